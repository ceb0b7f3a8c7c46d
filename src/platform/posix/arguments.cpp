/*
 * Copies the arguments after the program's name into strings, bytes unchanged.
 */
#include "platform/arguments.h"

namespace kodrena::platform {

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> args;
    // An argc of 0 or 1 yields an empty list.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

}  // namespace kodrena::platform
