# Cross build of the 64-bit Windows console program with MinGW-w64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KODRENA_MINGW_PREFIX x86_64-w64-mingw32)
# The posix thread model gives GoogleTest a complete <mutex>; it is linked statically.
set(CMAKE_C_COMPILER ${KODRENA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KODRENA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KODRENA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KODRENA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

