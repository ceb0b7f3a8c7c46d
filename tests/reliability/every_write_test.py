"""A kill before each call of a run that changes the disk, one at a time:
the next run completes every file exactly and leaves nothing else.

    every_write_test.py --exe build/native/src/kodrena

Where a random kill lands is luck; here strace stops the program on
entering the n-th call of one kind (a write, a copy, a link, a removal, an
open, a reservation), so every instant between two changes is reached: among
them the one between a record slot's header and the saved bytes behind it,
and between a piece and the slot that covers the next. After each kill the
files must each be as they were, fully converted, or (beside a record) part
way, with every report line printed naming a file that is done; the next run
must then leave each file converted, each backup equal to the original,
and no record or unnamed copy.
"""

from __future__ import annotations

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import BOM, Report, converted, encode_cp1250, parse_target, remove_tree, temp_root  # noqa: E402

# The calls a run changes the disk with, or opens what it then changes.
CALLS = ["openat", "pwrite64", "write", "copy_file_range", "fallocate", "ftruncate", "linkat", "unlinkat",
         "renameat2", "flock"]
WORDS = ["Árvíztűrő tükörfúrógép", "őrült írót nyúz", "„idézet” – €‰", "begin", "end.", "x := 1;", "ő ű Ő Ű"]


def text(rng: random.Random, size: int) -> str:
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 12))) + "\r\n"
        out.append(line)
        n += len(line)
    return "".join(out)


def scenarios() -> list[tuple[str, list[str], dict[str, bytes]]]:
    rng = random.Random(1250)
    # 1.2 MB and more: read in parts, copied by the system, rewritten from the
    # file itself in several pieces, each behind its record slot.
    big_ansi = encode_cp1250(text(rng, 1_300_000))
    big_utf8 = text(rng, 1_100_000).encode("utf-8")
    small_ansi = encode_cp1250(text(rng, 9_000))
    small_utf8 = text(rng, 3_000).encode("utf-8")
    return [
        # Default options: backups, the directory's shared record for the small files.
        ("default options", ["*.txt"], {"a.txt": small_ansi, "b nagy.txt": big_ansi, "c.txt": small_utf8,
                                        "d nagy.txt": big_utf8, "e.txt": BOM + small_utf8}),
        ("-no-backup", ["-no-backup", "*.txt"], {"a nagy.txt": big_ansi, "b nagy.txt": big_utf8,
                                                 "c.txt": small_ansi}),
    ]


def call_points(trace: str) -> list[tuple[str, int]]:
    """(call, n) for each call in the trace: the n-th of its kind in its thread."""
    seen: dict[tuple[str, str], int] = {}
    points: list[tuple[str, int]] = []
    for line in trace.splitlines():
        m = re.match(r"(\d+) +([a-z0-9_]+)\(", line)
        if not m:
            continue
        key = (m.group(1), m.group(2))
        seen[key] = seen.get(key, 0) + 1
        point = (m.group(2), seen[key])
        if point not in points:
            points.append(point)
    return points


def entries(root: str) -> dict[str, bytes]:
    out = {}
    for name in os.listdir(root):
        with open(os.path.join(root, name), "rb") as f:
            out[name] = f.read()
    return out


def main() -> None:
    target, _ = parse_target(__doc__.splitlines()[0])
    report = Report(f"every write ({target.name})")
    strace = shutil.which("strace")
    if target.windows or strace is None:
        report.fail("needs the Linux build and strace (Debian: apt-get install -y strace)")
        report.exit()
    base = temp_root("every-write", memory=True)
    try:
        for name, args, files in scenarios():
            root = os.path.join(base, "tree")
            cmd = target.command(args)

            def fresh() -> None:
                remove_tree(root)
                os.makedirs(root)
                for path, data in files.items():
                    with open(os.path.join(root, path), "wb") as f:
                        f.write(data)

            fresh()
            with tempfile.NamedTemporaryFile() as t:
                subprocess.run([strace, "-f", "-qq", "-o", t.name, "-e", "trace=" + ",".join(CALLS)] + cmd,
                               cwd=root, stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=120)
                points = call_points(open(t.name, encoding="utf-8", errors="replace").read())
            report.note(f"{name}: {len(points)} calls to stop at")
            want = {path: converted(data) for path, data in files.items()}
            for call, n in points:
                where = f"{name}, killed entering {call} #{n}"
                fresh()
                killed = subprocess.run([strace, "-f", "-qq", "-o", os.devnull, "-e", f"trace={call}",
                                         "-e", f"inject={call}:signal=SIGKILL:when={n}"] + cmd, cwd=root,
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                now = entries(root)
                record = any(e.endswith(".~kodrena~") for e in now)
                for path, data in files.items():
                    content = now.get(path)
                    if content not in (data, want[path]) and not record:
                        report.fail(f"{where}: {path} is neither as it was nor converted, and no record is beside it")
                for line in killed.stdout.decode("utf-8", "replace").splitlines():
                    path = line.split(": ", 1)[0]
                    if path in files and now.get(path) != want[path]:
                        report.fail(f"{where}: reported {line!r} before the file was done")

                done = subprocess.run(cmd, cwd=root, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                if not report.check(done.returncode == 0,
                                    f"{where}: the next run ended with {done.returncode}: {done.stdout!r} {done.stderr!r}"):
                    continue
                now = entries(root)
                for path, data in files.items():
                    report.check(now.pop(path, None) == want[path], f"{where}: {path} is not its conversion")
                    backups = {e: now.pop(e) for e in list(now) if re.fullmatch(re.escape(path) + r"\.~\d+~", e)}
                    if "-no-backup" not in args and want[path] != data:
                        report.check(bool(backups), f"{where}: {path} has no backup")
                    for e, b in backups.items():
                        report.check(b == data, f"{where}: {e} is not the original")
                report.check(not now, f"{where}: left behind: {sorted(now)}")
    finally:
        remove_tree(base)
    report.exit()


if __name__ == "__main__":
    main()
