#pragma once
// The process's arguments as UTF-8 text, without the program's own name.
#include <string>
#include <vector>

namespace kodrena::platform {

// On Windows the arguments come from the UTF-16 command line, never from a
// wildcard-expanding runtime; elsewhere they are the bytes as given.
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace kodrena::platform
