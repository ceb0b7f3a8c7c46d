/*
 * Joins a failed operation's verb, path and message into one line.
 */
#include "output/file_system.h"

namespace kodrena::output {

std::string describe(const FileError& error) { return error.op + " " + error.path + ": " + error.message; }

}  // namespace kodrena::output
