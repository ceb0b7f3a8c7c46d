"""Nasty argument lists and masks through the real program: it ends in
time with exit code 0, 1 or 2, never crashes, and loses no byte of the
files around it, whatever it makes of them.

    args_test.py --exe build/native/src/kodrena
    args_test.py --exe build/windows/src/kodrena.exe --runner build/windows/wine-run --windows
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os
import random
import subprocess
import sys
from typing import Optional, Union

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import (  # noqa: E402
    Report, converted, crash_text, encode_cp1250, parse_target, remove_tree, run, show, snapshot, temp_root,
    write_tree,
)

Arg = Union[str, bytes]
ANSI = encode_cp1250("Árvíztűrő tükörfúrógép\r\n")
FILES = {
    "a.txt": ANSI,
    "b.txt": "már UTF-8\n".encode(),
    "c.txt": b"\xef\xbb\xbfjel\n",
    "e.pas": ANSI,
    "sub/d.txt": ANSI,
    "a" * 250: ANSI,
    "[a].txt": ANSI,
}
# The Windows command line holds at most 32,767 characters.
WINDOWS_LIMIT = 30_000


@dataclasses.dataclass
class Row:
    name: str
    args: list[Arg]
    code: Optional[int] = None  # None: any of 0, 1, 2
    only: Optional[str] = None  # "native" or "windows"
    silent_stdin: bool = False  # standard input is a pipe that never ends


def junk(rng: random.Random, n: int) -> bytes:
    return bytes(rng.randrange(1, 256) for _ in range(n))


def rows() -> list[Row]:
    rng = random.Random(7)
    out = [
        Row("no arguments: the usage text", [], 0),
        Row("help", ["-h"], 0),
        Row("help with two dashes", ["--help"], 0),
        Row("a lone dash", ["-"]),
        Row("a lone double dash", ["--"]),
        Row("three dashes", ["---r", "*.txt"], 2),
        Row("an empty name with a value", ["-=x", "*"], 2),
        Row("an undefined option", ["-undefined", "*"], 2),
        Row("a boolean that is no boolean", ["-r=maybe", "*"], 2),
        Row("an empty boolean value", ["-r=", "*"], 2),
        Row("values in capitals and digits", ["-dry-run=TRUE", "-no-backup=1", "-no-bom=0", "*.txt"], 0),
        Row("an option given three times", ["-r", "-r", "-r", "-dry-run", "*.txt"], 0),
        Row("options after the mask", ["*.txt", "-dry-run", "-r"], 0),
        Row("a double dash before an option", ["*.txt", "--", "-r"]),
        Row("an empty mask", [""], 0),
        Row("an empty mask, recursive", ["-r", ""], 0),
        Row("the current directory", ["."], 0),
        Row("the parent directory's files", ["../*"], 0),
        Row("recursive from the parent", ["-r", "../*.txt"], 0),
        Row("10,000 stars", ["*" * 10000], 0),
        Row("10,000 stars, recursive", ["-r", "*" * 10000], 0),
        Row("10,000 question marks", ["?" * 10000], 0),
        Row("a storm of 10,000 '['", ["[" * 10000], 1),
        Row("a storm of 10,000 '[', recursive", ["-r", "[" * 10000], 0),
        Row("10,000 ']'", ["]" * 10000], 0),
        Row("5,000 '[^'", ["[^" * 5000], 1),
        Row("3,000 open ranges", ["[a-" * 3000], 1),
        Row("a class of 3,000 ranges", ["-dry-run", "*[" + "a-z" * 3000 + "]*"], 0),
        Row("']' first in a class", ["[]]*"], 1),
        Row("an empty negated class", ["[^]"], 1),
        Row("a reversed range", ["[z-a]*"]),
        Row("a class cut short after a star", ["*.[tx"], 1),
        Row("a class cut short that only a name reaches", ["a*["], 1),
        Row("a class cut short, recursive", ["-r", "*["], 0),
        Row("a class around the name of a file", ["-dry-run", "[[]a].txt"], 0),
        Row("backslashes after '['", ["[" + "\\" * 100], 1),
        Row("double stars", ["**/**"], 0),
        Row("double stars, recursive", ["-r", "**/**"], 0),
        Row("10,000 stars in 5,000 pairs", ["**" * 5000], 0),
        Row("5,000 levels with a separator at the end", ["*/" * 5000], 0),
        Row("star and letter, 5,000 times, against a 250-letter name",
            ["-r", "-dry-run", "*a" * 5000 + "b"], 0),
        Row("250 question marks and a star", ["-r", "-dry-run", "?" * 250 + "*"], 0),
        Row("a name longer than any file system allows", ["a" * 300], 0),
        Row("an element longer than any file system allows", ["*" + "a" * 300 + "/*"], 0),
        Row("a mask of 100,000 letters", ["-dry-run", "a" * 100_000], 0, only="native"),
        Row("a mask of 30,000 letters", ["-dry-run", "a" * 29_000], 0, only="windows"),
        Row("5,000 options", ["-dry-run"] * 5000 + ["*"], 0, only="native"),
        Row("2,000 options", ["-dry-run"] * 2000 + ["*"], 0, only="windows"),
        Row("5,000 masks", ["-dry-run"] + ["x"] * 5000, 0),
        # Bytes that are no UTF-8.
        Row("a lone byte FF", [b"\xff\xfe*"]),
        Row("a cut-off sequence at the end", [b"*\xc3"]),
        Row("a range between broken sequences", [b"[\xc3-\xa9]*"]),
        Row("a surrogate", [b"\xed\xa0\x80*"]),
        Row("a CP1250 letter in the mask, recursive", [b"-r", b"\xe9*"]),
        Row("an option name that is no UTF-8", [b"-\xff", b"*"], 2),
        Row("an option value that is no UTF-8", [b"-no-bom=\xff", b"*"], 2),
        # Device and special names.
        Row("CON", ["CON"]),
        Row("NUL", ["NUL"]),
        Row("CONIN$", ["CONIN$"]),
        Row("COM1", ["COM1"]),
        Row("nul.txt", ["nul.txt"]),
        Row("AUX*", ["AUX*"]),
        Row("a drive-relative mask", ["-dry-run", "Z:*"], 0, only="windows"),
        Row("a device path", ["-dry-run", "\\\\.\\nul"], 0, only="windows"),
        Row("a long-path prefix", ["-dry-run", "\\\\?\\" + "x" * 10], 0, only="windows"),
        Row("/dev/zero", ["-dry-run", "/dev/zero"], 0, only="native"),
        Row("/dev/tty", ["-dry-run", "/dev/tty"], 0, only="native"),
        Row("standard input that never ends", ["-dry-run", "/dev/stdin"], 0, only="native", silent_stdin=True),
        Row("/proc/self/mem", ["-dry-run", "/proc/self/mem"], 0, only="native"),
        Row("/proc/self/status", ["-dry-run", "/proc/self/status"], 0, only="native"),
    ]
    # Random bytes without NUL, fixed by the seed.
    for n in (1, 7, 100, 1000, 4000):
        out.append(Row(f"{n} bytes of junk as the mask", [junk(rng, n)]))
        out.append(Row(f"{n} bytes of junk as the mask, recursive", [b"-r", junk(rng, n)]))
    out.append(Row("junk as an option", [b"-" + junk(rng, 50), b"*"]))
    out.append(Row("five junk arguments", [junk(rng, 20) for _ in range(5)]))
    return out


def lost_bytes(before: dict, after: dict) -> list[str]:
    """Every file is as it was, or converted with its first backup holding
    the old bytes; nothing else may appear but such backups."""
    problems = []
    for path, old in before.items():
        new = after.get(path)
        if new == old:
            continue
        if not (isinstance(old, bytes) and new == converted(old) and after.get(path + ".~1~") == old):
            problems.append(f"{path}: {show(new)} (was {show(old)})")
    for path in after:
        if path not in before and not (path.endswith(".~1~") and path[:-4] in before):
            problems.append(f"new entry {path}")
    return problems


def run_row(row: Row, target, report: Report) -> None:
    top = temp_root("args")
    root = os.path.join(top, "w")
    stdin = subprocess.DEVNULL
    silent = None
    try:
        os.mkdir(root)
        write_tree(root, FILES)
        before = snapshot(top)
        if row.silent_stdin:
            stdin, silent = os.pipe()
        r = run(target, row.args, root, timeout=120 if target.windows else 30, stdin=stdin)
        crash = crash_text(target, r)
        ok = report.check(crash is None, f"{row.name}: {crash}\n  stderr {show(r.stderr)}")
        if ok and row.code is not None:
            ok = report.check(r.code == row.code, f"{row.name}: exit code {r.code}, want {row.code}\n"
                                                  f"  stdout {show(r.stdout)}\n  stderr {show(r.stderr)}")
        for problem in lost_bytes(before, snapshot(top)):
            ok = report.check(False, f"{row.name}: {problem}")
        if ok:
            report.note(f"ok {row.name}: exit code {r.code} ({r.seconds:.1f} s)")
    finally:
        if silent is not None:
            os.close(stdin)
            os.close(silent)
        remove_tree(top)


def main() -> None:
    target, _ = parse_target(__doc__.splitlines()[0])
    report = Report(f"args ({target.name})")
    selected = [r for r in rows() if r.only in (None, target.name)]
    if target.windows:
        too_long = [r.name for r in selected if sum(len(a) + 3 for a in r.args) > WINDOWS_LIMIT]
        assert not too_long, f"longer than a Windows command line: {too_long}"
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        list(pool.map(lambda row: run_row(row, target, report), selected))
    report.note(f"argument lists run: {len(selected)}")
    report.exit()


if __name__ == "__main__":
    main()
