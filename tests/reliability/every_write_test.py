"""A kill before each call of a run that changes the disk, one at a time:
the next run completes every file exactly and leaves nothing else.

    every_write_test.py --exe build/native/src/kodrena

Where a random kill lands is luck; here strace stops the program on
entering the n-th call of one kind (a write, a copy, a link, a removal, an
open, a reservation, a change of length), for every n a traced run makes, so
the run is stopped between every two of its changes: among them between the
copy put in a record and the header that names it, between the header and
the first write to the file, and between the writes of a large file. After
each kill every file must be as it was, fully converted, or the one a
record names; every report line printed must name a file that is done.
The next run must then leave each file converted, each backup equal to the
original, and no record or unnamed copy. The same again for the run that
completes a rewrite left in the middle: it is killed at each of its calls,
and the run after it must finish the job.
"""

from __future__ import annotations

import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kill_test import DIRECTORY_RECORD, pending_inode  # noqa: E402
from support import (  # noqa: E402
    BOM, Report, converted, encode_cp1250, parse_target, remove_tree, snapshot, temp_root, write_tree,
)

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
    # 1.1 MB and more: not held, copied by the system, rewritten from the
    # copy a buffer at a time.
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


def in_progress(root: str, now: dict[str, object], path: str) -> bool:
    """Whether a record beside the file names it as the one in progress."""
    if path + DIRECTORY_RECORD in now:
        return True
    record = now.get(DIRECTORY_RECORD)
    return record is not None and pending_inode(record) == os.stat(os.path.join(root, path)).st_ino


class Case:
    def __init__(self, report: Report, strace: str, root: str, name: str, cmd: list[bytes],
                 files: dict[str, bytes], backups: bool):
        self.report, self.strace, self.root, self.name, self.cmd = report, strace, root, name, cmd
        self.files, self.backups = files, backups
        self.want = {path: converted(data) for path, data in files.items()}

    def fresh(self) -> None:
        remove_tree(self.root)
        os.makedirs(self.root)
        write_tree(self.root, self.files)

    def points(self) -> list[tuple[str, int]]:
        """The calls the next run makes over the tree as it is."""
        with tempfile.NamedTemporaryFile() as t:
            subprocess.run([self.strace, "-f", "-qq", "-o", t.name, "-e", "trace=" + ",".join(CALLS)] + self.cmd,
                           cwd=self.root, stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=120)
            return call_points(open(t.name, encoding="utf-8", errors="replace").read())

    def kill(self, where: str, call: str, n: int) -> bool:
        """Runs the program killed entering call #n and checks what it left;
        False when it ended before it got there."""
        killed = subprocess.run([self.strace, "-f", "-qq", "-o", os.devnull, "-e", f"trace={call}",
                                 "-e", f"inject={call}:signal=SIGKILL:when={n}"] + self.cmd, cwd=self.root,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if not self.report.check(killed.returncode == -signal.SIGKILL,
                                 f"{where}: not killed there (exit {killed.returncode}): {killed.stderr!r}"):
            return False
        now = snapshot(self.root)
        for path, data in self.files.items():
            if now.get(path) not in (data, self.want[path]) and not in_progress(self.root, now, path):
                self.report.fail(f"{where}: {path} is neither as it was nor converted, nor named by a record")
        for line in killed.stdout.decode("utf-8", "replace").splitlines():
            path = line.split(": ", 1)[0]
            if path in self.files and now.get(path) != self.want[path]:
                self.report.fail(f"{where}: reported {line!r} before the file was done")
        return True

    def partial(self) -> bool:
        now = snapshot(self.root)
        return any(now.get(p) not in (d, self.want[p]) for p, d in self.files.items())

    def finish(self, where: str) -> None:
        """The next run, to its end, leaves every file done and nothing else."""
        done = subprocess.run(self.cmd, cwd=self.root, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if not self.report.check(done.returncode == 0,
                                 f"{where}: the next run ended with {done.returncode}: {done.stdout!r} {done.stderr!r}"):
            return
        now = snapshot(self.root)
        for path, data in self.files.items():
            self.report.check(now.pop(path, None) == self.want[path], f"{where}: {path} is not its conversion")
            backups = {e: now.pop(e) for e in list(now) if re.fullmatch(re.escape(path) + r"\.~\d+~", e)}
            if self.backups and self.want[path] != data:
                self.report.check(bool(backups), f"{where}: {path} has no backup")
            for e, b in backups.items():
                self.report.check(b == data, f"{where}: {e} is not the original")
        self.report.check(not now, f"{where}: left behind: {sorted(now)}")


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
            case = Case(report, strace, os.path.join(base, "tree"), name, target.command(args), files,
                        "-no-backup" not in args)
            case.fresh()
            points = case.points()
            for call, n in points:
                where = f"{name}, killed entering {call} #{n}"
                case.fresh()
                if case.kill(where, call, n):
                    case.finish(where)

            # A kill in the middle of the large file's rewrite, then the run
            # that completes it killed at each of its calls in turn.
            writes = [p for p in points if p[0] == "pwrite64"]
            first = None
            for point in writes[len(writes) // 2:]:
                case.fresh()
                if case.kill(name, *point) and case.partial():
                    first = point
                    break
            if not report.check(first is not None, f"{name}: no kill left a file part way"):
                continue
            again = case.points()
            report.note(f"{name}: {len(points)} calls to stop at, then {len(again)} of the run that completes "
                        f"what a kill at {first[0]} #{first[1]} left")
            for call, n in again:
                where = f"{name}, killed entering {first[0]} #{first[1]}, then entering {call} #{n}"
                case.fresh()
                if case.kill(where, *first) and case.kill(where, call, n):
                    case.finish(where)
    finally:
        remove_tree(base)
    report.exit()


if __name__ == "__main__":
    main()
