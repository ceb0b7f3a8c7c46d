"""Texts that the program prints, written out from what users are promised,
not taken from the program."""

USAGE = (
    "Kodrena v0.3 - ANSI (CP1250) → UTF-8 konverter\n"
    "© 2026 Kodrena fejlesztők\n"
    "\n"
    "Használat: kodrena [opciók] <fájlmaszk>\n"
    "\n"
    "Opciók:\n"
    "  -dry-run\n"
    "    \tCsak kiírja mit csinálna, nem módosít\n"
    "  -no-backup\n"
    "    \tBackup készítés kikapcsolása\n"
    "  -no-bom\n"
    "    \tUTF-8 BOM elhagyása (alapértelmezetten BOM-mal készül)\n"
    "  -r\tRekurzív keresés alkönyvtárakban\n"
    "\n"
    "Példák:\n"
    "  kodrena *.pas              Aktuális könyvtárban\n"
    "  kodrena -r src/*.pas       Rekurzív keresés\n"
    "  kodrena -no-bom *.txt      UTF-8 BOM nélkül\n"
    "  kodrena -dry-run *.pas     Előnézet mód\n"
)

BOM = b"\xef\xbb\xbf"


def no_file(mask: str) -> str:
    return f"Nem található fájl a megadott maszkkal: {mask}\n"


def summary(files: int, converted: int = 0, skipped: int = 0, errors: int = 0) -> str:
    line = f"\nÖsszesen: {files} fájl"
    if converted:
        line += f", {converted} konvertálva"
    if skipped:
        line += f", {skipped} kihagyva"
    if errors:
        line += f", {errors} hiba"
    return line + "\n"


# Report lines, one per outcome.
def marked_ansi(p: str) -> str:
    return f"{p}: ANSI → konvertálásra jelölve\n"


def marked_bom(p: str) -> str:
    return f"{p}: UTF-8 → BOM hozzáadásra jelölve\n"


def skipped(p: str, enc: str) -> str:
    return f"{p}: {enc} (kihagyva)\n"


def converted_ansi(p: str, to: str = "UTF-8 BOM") -> str:
    return f"{p}: ANSI → {to} konvertálva\n"


def converted_utf8(p: str) -> str:
    return f"{p}: UTF-8 → UTF-8 BOM konvertálva\n"


def read_error(p: str, err: str) -> str:
    return f"{p}: HIBA - {err}\n"


def backup_error(p: str, err: str) -> str:
    return f"{p}: HIBA backup készítésekor - {err}\n"


def write_error(p: str, err: str) -> str:
    return f"{p}: HIBA íráskor - {err}\n"


def search_error(err: str = "syntax error in pattern") -> str:
    return f"Hiba a fájlok keresésekor: {err}\n"
