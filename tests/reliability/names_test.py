"""Names at the file system's length limit (255 bytes on ext4 and tmpfs):
where the backup suffix makes a name too long, the file gets the
backup-error line, stays unchanged, counts as an error, and the run goes on.

    names_test.py --exe build/native/src/kodrena
    names_test.py --exe build/windows/src/kodrena.exe --runner build/windows/wine-run --windows
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import (  # noqa: E402
    BOM, Report, converted, crash_text, encode_cp1250, line_backup_error, line_done, parse_target, remove_tree, run, show,
    snapshot, summary, temp_root, write_tree,
)

ANSI = encode_cp1250("Árvíztűrő tükörfúrógép\r\n")


def main() -> None:
    target, _ = parse_target(__doc__.splitlines()[0])
    report = Report(f"names ({target.name})")
    limit = 255
    fits = "a" * (limit - 4 - 4) + ".txt"  # ".~1~" brings it to exactly 255 bytes
    over_by_one = "a" * (limit - 4 - 3) + ".txt"
    at_limit = "a" * (limit - 4) + ".txt"
    tenth = "b" * (limit - 4 - 4) + ".txt"  # ".~1~" to ".~9~" exist; ".~10~" is 256 bytes
    letters_over = "ő" * 125 + ".txt"  # 254 bytes, 129 characters: the suffix makes 258 bytes
    letters_fit = "ű" * 123 + "x.txt"  # 251 bytes
    long_dir = "D" * limit + "/f.txt"
    files = {name: ANSI for name in (fits, over_by_one, at_limit, tenth, letters_over, letters_fit, "z.txt")}
    files[long_dir] = ANSI
    old = {f"{tenth}.~{n}~": f"old {n}".encode() for n in range(1, 10)}
    sep = target.sep

    # Native: the name fails the status query as too long, and the run
    # says so. Wine answers the query with "not found" and the create with
    # the system's text for that.
    def too_long(path: str, backup: str) -> str:
        text = "File not found." if target.windows else \
            "the backup name is too long or not allowed on this file system"
        return line_backup_error(path, f"open {backup}: {text}")

    order = [long_dir, fits, over_by_one, at_limit, tenth, "z.txt", letters_over, letters_fit]
    lines = {
        over_by_one: too_long(over_by_one, over_by_one + ".~1~"),
        at_limit: too_long(at_limit, at_limit + ".~1~"),
        tenth: too_long(tenth, tenth + ".~10~"),
        letters_over: too_long(letters_over, letters_over + ".~1~"),
    }
    failing = set(lines)
    stdout = "".join(lines.get(p) or line_done(p.replace("/", sep), ANSI) for p in order)
    stdout += summary(len(order), converted=len(order) - len(failing), errors=len(failing))

    root = temp_root("names")
    try:
        write_tree(root, {**files, **old})
        before = snapshot(root)
        r = run(target, ["-r", "*.txt"], root, timeout=120)
        crash = crash_text(target, r)
        report.check(crash is None, f"run: {crash}")
        report.check(r.code == 0, f"exit code {r.code}")
        report.check(r.stdout == stdout.encode(), f"stdout\n  got  {show(r.stdout, 3000)}\n  want "
                                                   f"{show(stdout.encode(), 3000)}")
        want = dict(before)
        for p in order:
            if p not in failing:
                want[p] = converted(ANSI)
                want[p + ".~1~"] = ANSI
        got = snapshot(root)
        for p in sorted(set(want) | set(got)):
            report.check(got.get(p) == want.get(p), f"file {p}: {show(got.get(p))}, want {show(want.get(p))}")
        report.check(all(len(os.fsencode(os.path.basename(p))) <= limit for p in got), "a name over the limit")
        report.note(f"{len(order)} files, {len(failing)} whose backup name is too long; "
                    f"longest backup made: {max(len(os.fsencode(os.path.basename(p))) for p in got)} bytes")
        assert converted(ANSI).startswith(BOM)
    finally:
        remove_tree(root)
    report.exit()


if __name__ == "__main__":
    main()
