#pragma once
// Every text the program shows a user, in one place, so the Hungarian can be
// read together.
#include <string>
#include <string_view>

namespace kodrena::app::messages {

inline constexpr std::string_view version = "0.2";

// Usage text, around the generated option list.
inline std::string banner() { return "Kodrena v" + std::string(version) + " - ANSI (CP1250) → UTF-8 konverter\n"; }
inline constexpr std::string_view notice = "© 2026 Kodrena fejlesztők\n\n";
inline constexpr std::string_view usageLine = "Használat: kodrena [opciók] <fájlmaszk>\n\n";
inline constexpr std::string_view optionsHeading = "Opciók:\n";
inline constexpr std::string_view examples =
    "\nPéldák:\n"
    "  kodrena *.pas              Aktuális könyvtárban\n"
    "  kodrena -r src/*.pas       Rekurzív keresés\n"
    "  kodrena -no-bom *.txt      UTF-8 BOM nélkül\n"
    "  kodrena -dry-run *.pas     Előnézet mód\n";

// Help texts of the options.
inline constexpr std::string_view helpNoBom = "UTF-8 BOM elhagyása (alapértelmezetten BOM-mal készül)";
inline constexpr std::string_view helpNoBackup = "Backup készítés kikapcsolása";
inline constexpr std::string_view helpDryRun = "Csak kiírja mit csinálna, nem módosít";
inline constexpr std::string_view helpRecursive = "Rekurzív keresés alkönyvtárakban";

// Option errors; these follow the wording of the usual flag parsers, in English.
inline std::string badSyntax(std::string_view arg) { return "bad flag syntax: " + std::string(arg); }
inline std::string undefinedFlag(std::string_view name) {
    return "flag provided but not defined: -" + std::string(name);
}
inline std::string invalidBoolean(std::string_view quotedValue, std::string_view name) {
    return "invalid boolean value " + std::string(quotedValue) + " for -" + std::string(name) + ": parse error";
}

}  // namespace kodrena::app::messages
