r"""Names that Windows would clean (a trailing dot or space) or take for a
device (nul, con, aux, com1, lpt1, with an extension or without): the run
reaches the very entry that was listed, on both builds.

The files are made from the Linux side, and Wine lists them under these
same names; opened by a plain Win32 path it strips the trailing dot or space
(so "x.txt." opens "x.txt"), and opens "nul.txt" as the NUL device, fails on
"con.txt" and waits on "aux.txt"; through a "\\?\" path it opens each entry
itself, as Windows does."""

from harness import Case
from cases.common import BOM, converted_ansi, marked_ansi, marked_bom, summary


def text(path: str) -> str:
    """Content that names its own file, so a file read in another's place shows."""
    return f"{path}: árvíztűrő\r\n"


def ansi(path: str) -> bytes:
    return text(path).encode("cp1250")


def converted(paths: list[str]) -> dict[str, bytes]:
    """Every file of paths is ANSI; after the run each holds its own text in
    UTF-8 with the mark, and its backup beside it its old bytes."""
    changes = {}
    for p in paths:
        changes[p] = BOM + text(p).encode("utf-8")
        changes[p + ".~1~"] = ansi(p)
    return changes


DEVICE_NAMES = ["aux.txt", "com1.txt", "con.txt", "lpt1.txt", "nul.txt"]
FILES = DEVICE_NAMES + ["x.txt", "x.txt.", "y.txt", "y.txt "]  # in byte order

# Directories of each kind, a file of the same name in every one.
DIRS = ["aux", "con", "d", "d.", "e", "e ", "lpt1.txt"]
IN_DIRS = [f"{d}/a.txt" for d in DIRS]


def shown(path: str) -> str:
    return path.replace("/", "{/}")


CASES = [
    Case("windows-names/trailing dots and spaces and device names, converted as listed", ["*.txt*"],
         files={f: ansi(f) for f in FILES},
         stdout="".join(converted_ansi(f) for f in FILES) + summary(len(FILES), converted=len(FILES)),
         changes=converted(FILES)),
    Case("windows-names/recursive search enters such directories", ["-r", "*.txt"],
         files={f: ansi(f) for f in IN_DIRS},
         stdout="".join(converted_ansi(shown(f)) for f in IN_DIRS) + summary(len(IN_DIRS), converted=len(IN_DIRS)),
         changes=converted(IN_DIRS)),
    # Neighbours of different kinds: a dry run that read the wrong one would
    # give the other line.
    Case("windows-names/wildcard level lists such directories", ["-dry-run", "*/a.txt"],
         files={f: (ansi(f) if i % 2 == 0 else text(f).encode("utf-8")) for i, f in enumerate(IN_DIRS)},
         stdout="".join((marked_ansi if i % 2 == 0 else marked_bom)(shown(f)) for i, f in enumerate(IN_DIRS)) +
         summary(len(IN_DIRS), converted=len(IN_DIRS))),
    # A typed name goes exactly as well: it is the one the line reports.
    Case("windows-names/mask naming a file with a trailing dot", ["x.txt."],
         files={"x.txt": ansi("x.txt"), "x.txt.": ansi("x.txt.")},
         stdout=converted_ansi("x.txt.") + summary(1, converted=1), changes=converted(["x.txt."])),
    Case("windows-names/mask naming a file with a trailing space", ["y.txt "],
         files={"y.txt": ansi("y.txt"), "y.txt ": ansi("y.txt ")},
         stdout=converted_ansi("y.txt ") + summary(1, converted=1), changes=converted(["y.txt "])),
    Case("windows-names/mask naming a device name", ["con.txt"],
         files={"con.txt": ansi("con.txt")},
         stdout=converted_ansi("con.txt") + summary(1, converted=1), changes=converted(["con.txt"])),
]


# A mask in the system's own form "\??\Z:\..." names the temporary directory,
# which is known only when the case runs: setup writes the arguments and the
# expected lines then. Its full path is past 248 characters, where the long
# form used to be made from it.
LONG_DIR = "n" * 220


def _nt_mask_case(name: str, recursive: bool, files: list[str]) -> Case:
    case = Case(f"windows-names/{name}", [], files={f"{LONG_DIR}/{f}": ansi(f) for f in files}, only="windows",
                changes={f"{LONG_DIR}/{k}": v for k, v in converted(files).items()})

    def setup(root: str, target) -> None:
        base = "\\??\\Z:" + root.replace("/", "\\") + "\\" + LONG_DIR
        mask = base + "\\*"
        assert len(mask) >= 248, len(mask)
        case.args = [*(["-r"] if recursive else []), mask]
        case.stdout = "".join(converted_ansi(base + "\\" + f.replace("/", "\\")) for f in files) + \
            summary(len(files), converted=len(files))

    case.setup = setup
    return case


CASES += [
    _nt_mask_case("system form mask past 248 characters", False, ["a.txt", "x.txt."]),
    _nt_mask_case("system form mask past 248 characters, recursive", True, ["a.txt", "sub/b.txt", "sub/nul.txt"]),
]
