#include "platform/arguments.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/win32/utf16.h"

// The runtime must not expand wildcards: the program expands the mask itself.
extern "C" {
int _dowildcard = 0;
}

namespace kodrena::platform {

std::vector<std::string> arguments(int, char**) {
    // The narrow argv is in the ANSI code page and would lose letters; take
    // the UTF-16 command line instead and convert it once, here.
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return args;
    for (int i = 1; i < count; ++i) args.push_back(win32::toUtf8(wide[i]));
    LocalFree(wide);
    return args;
}

}  // namespace kodrena::platform
