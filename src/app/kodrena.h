#pragma once
// The whole program behind the entry point.
#include <string>
#include <vector>

namespace kodrena::app {

// Runs kodrena on the arguments (UTF-8, without the program's name) and
// returns the exit code.
int main(const std::vector<std::string>& args);

}  // namespace kodrena::app
