#pragma once
// The command line: four boolean options and one file mask.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kodrena::app {

struct Options {
    bool noBom = false;      // no-bom
    bool noBackup = false;   // no-backup
    bool dryRun = false;     // dry-run
    bool recursive = false;  // r
    std::string mask;
};

// How the program ends instead of running: the text for standard error and
// the exit code (0 for the usage text, 2 for an option error).
struct Exit {
    std::string text;
    int code = 0;
};

// Options first, then the rest, each group in its own order.
[[nodiscard]] std::vector<std::string> reorderArgs(const std::vector<std::string>& args);

// Parses the arguments (the program's name not among them). Returns the
// options with a mask, or how the program ends: the usage text for a help
// request or a missing mask, an error line and the usage text otherwise.
[[nodiscard]] std::expected<Options, Exit> parseCommandLine(const std::vector<std::string>& args);

// The whole usage text, option list included.
[[nodiscard]] std::string usageText();

// value as "%q" prints it: between double quotes, with backslash escapes.
[[nodiscard]] std::string quote(std::string_view value);

// The text with control characters (C0, DEL, C1) and bytes that begin no
// well-formed UTF-8 sequence written as %q writes them (\n, \x1b, \xff,
// \u0085); everything else, backslashes and quotes included, as it is. A
// name printed so cannot pass for other output or drive a terminal.
[[nodiscard]] std::string escapeControls(std::string_view text);

}  // namespace kodrena::app
