# Shared steps of scripts/build and scripts/test.
jobs=$(nproc)

build_native() {
  cmake -S "$root" -B "$root/build/native" -DCMAKE_BUILD_TYPE=Release -DKODRENA_WERROR=ON >/dev/null
  cmake --build "$root/build/native" -j "$jobs"
}

have_windows_toolchain() {
  command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1
}

have_wine() {
  command -v wine >/dev/null 2>&1
}

build_windows() {
  cmake -S "$root" -B "$root/build/windows" -DCMAKE_BUILD_TYPE=Release -DKODRENA_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
  cmake --build "$root/build/windows" -j "$jobs"
}

# Makes the build's own Wine prefix once, so the first test does not pay for it.
prepare_wine() {
  if [ ! -f "$root/build/windows/wineprefix/system.reg" ]; then
    "$root/build/windows/wine-run" wineboot -i >/dev/null 2>&1 || true
  fi
}
