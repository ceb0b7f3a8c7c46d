#pragma once
// Every text the program shows a user, in one place, so the Hungarian can be
// read together.
#include <cstdint>
#include <string>
#include <string_view>

#include "kodrena_version.h"
#include "platform/files.h"

namespace kodrena::app::messages {

inline constexpr std::string_view version = KODRENA_VERSION_TEXT;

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

namespace kodrena::app::messages {

// The run's lines. p is the path as listed; e an encoding's display name;
// err the text of the failed step.
inline std::string searchFailed(std::string_view err) {
    return "Hiba a fájlok keresésekor: " + std::string(err) + "\n";
}
inline std::string noFile(std::string_view mask) {
    return "Nem található fájl a megadott maszkkal: " + std::string(mask) + "\n";
}
inline std::string skipped(std::string_view p, std::string_view e) {
    return std::string(p) + ": " + std::string(e) + " (kihagyva)\n";
}
inline std::string markedForBom(std::string_view p, std::string_view e) {
    return std::string(p) + ": " + std::string(e) + " → BOM hozzáadásra jelölve\n";
}
inline std::string markedForConversion(std::string_view p, std::string_view e) {
    return std::string(p) + ": " + std::string(e) + " → konvertálásra jelölve\n";
}
inline std::string converted(std::string_view p, std::string_view from, std::string_view to) {
    return std::string(p) + ": " + std::string(from) + " → " + std::string(to) + " konvertálva\n";
}
inline std::string readFailed(std::string_view p, std::string_view err) {
    return std::string(p) + ": HIBA - " + std::string(err) + "\n";
}
inline std::string backupFailed(std::string_view p, std::string_view err) {
    return std::string(p) + ": HIBA backup készítésekor - " + std::string(err) + "\n";
}
inline std::string writeFailed(std::string_view p, std::string_view err) {
    return std::string(p) + ": HIBA íráskor - " + std::string(err) + "\n";
}
inline std::string utf16Skipped(std::string_view p) { return std::string(p) + ": UTF-16 (kihagyva)\n"; }
inline std::string binarySkipped(std::string_view p) { return std::string(p) + ": bináris (kihagyva)\n"; }
// A rewrite that a killed run left unfinished, completed by this one; in a
// dry run, found and left for a real run.
inline std::string resumed(std::string_view p) { return std::string(p) + ": megszakított átírás befejezve\n"; }
inline std::string resumePending(std::string_view p) {
    return std::string(p) + ": megszakított átírás → befejezésre jelölve\n";
}
// Warnings about a file's content, on standard error after its line. c is
// the code page it seems to be in; n a count of bytes.
inline std::string seemsOtherCodePage(std::string_view p, std::string_view c) {
    return std::string(p) + ": FIGYELEM - nem CP1250-nek, hanem " + std::string(c) + "-nek látszik\n";
}
inline std::string undefinedBytes(std::string_view p, std::int64_t n) {
    return std::string(p) + ": FIGYELEM - " + std::to_string(n) +
           " bájtja nem CP1250 karakter, a helyükre U+FFFD kerül\n";
}
inline std::string mixedUtf8(std::string_view p) {
    return std::string(p) + ": FIGYELEM - UTF-8 és CP1250 szöveg keverve, az UTF-8 részek kétszer kódolódnak\n";
}
inline std::string utf8LooksCp1250(std::string_view p) {
    return std::string(p) + ": FIGYELEM - érvényes UTF-8, de CP1250-nek látszik\n";
}
// Clauses with a count of zero are left out.
inline std::string summary(std::int64_t files, std::int64_t converted, std::int64_t skipped, std::int64_t errors) {
    std::string line = "\nÖsszesen: " + std::to_string(files) + " fájl";
    if (converted > 0) line += ", " + std::to_string(converted) + " konvertálva";
    if (skipped > 0) line += ", " + std::to_string(skipped) + " kihagyva";
    if (errors > 0) line += ", " + std::to_string(errors) + " hiba";
    return line + "\n";
}
inline constexpr std::string_view searchOutOfMemory = "not enough memory for the file list";

// The text of a failed file operation, "op path: message": the system's own
// message, or ours where it has none or its text would mislead.
inline std::string_view causeText(platform::Cause cause) {
    using platform::Cause;
    switch (cause) {
        case Cause::system:
        case Cause::nameTaken:
            return {};
        case Cause::isDirectory:
            return "is a directory";
        case Cause::notRegular:
            return "not a regular file";
        case Cause::tooLarge:
            return "the file is too large to hold in memory";
        case Cause::untrustedLink:
            return "a link on the way belongs to neither the running user nor its target's owner; not followed";
        case Cause::replaced:
            return "the file was replaced during the run; nothing was written";
        case Cause::inUse:
            return "another run of this program is rewriting it; nothing was changed";
        case Cause::cutShort:
            return "the file could not be read to its end";
        case Cause::changed:
            return "another program changed the file after it was read; nothing was written";
        case Cause::changedWhileWritten:
            return "another program changed the file while it was rewritten; the backup copy, if one was made, "
                   "holds it as it was, and the next run completes the rewrite";
        case Cause::recordForeign:
            return "the record of an unfinished rewrite beside it does not fit this file; nothing was changed";
        case Cause::recordOutdated:
            return "the record of an unfinished rewrite beside it was left by an earlier version of this program, "
                   "which this one does not complete; nothing was changed";
        case Cause::recordUntrusted:
            return "the record of an unfinished rewrite beside it belongs to neither the running user nor the "
                   "file's owner; nothing was changed";
        case Cause::recordInTheWay:
            return "a record of an unfinished rewrite is in the way";
        case Cause::copyChanged:
            return "the copy of the original that the record of an unfinished rewrite names has changed; nothing "
                   "was changed";
        case Cause::backupNameBad:
            return "the backup name is too long or not allowed on this file system";
        case Cause::backupNamesExhausted:
            return "no free backup name: every number up to this one is taken or cannot be checked";
    }
    return {};
}

inline std::string describe(const platform::FileError& e) {
    static constexpr std::string_view ops[] = {"open", "read", "write", "close"};
    const std::string_view text = causeText(e.cause);
    return std::string(ops[static_cast<int>(e.op)]) + " " + e.path + ": " +
           (text.empty() ? e.message : std::string(text));
}

}  // namespace kodrena::app::messages
