"""SIGKILL at random moments of a run over 2,000 files, then runs that
finish the job: no byte of any file may be lost.

    kill_test.py --exe build/native/src/kodrena [--kills 40] [--successive 15] [--seed 1250]

What a killed run may leave, worked out from how the run writes: for each
file in list order it reads the content C, writes the backup as an unnamed
file and links it in under the lowest free number n (so it appears whole or
not at all), then rewrites the file in place into the new content N, which is
always longer than C (the mark is added): first a record beside the file
names it and the whole copy of C to complete it from (the backup, or with
-no-backup a copy inside the record); the record is the directory's,
.~kodrena~, which the files there take in turn, or one of the file's own,
name.~kodrena~; then N goes in from the start. A run that ends removes its
records. A kill can therefore leave one file, the one in progress, in one
of these states:

  - C, and no backup n, or the whole backup n == C;
  - the backup n == C, a record naming it, and a content that is part N,
    part C (or N whole, when the kill came before the record was cleared).

Every file before it in the list is done (N, backup n == C; or left alone
when C starts with the mark), every file after it is untouched, no other
entry appears, and every report line printed belongs to a done file. The
next run completes a file that a record names, to exactly N, before
anything else ("megszakított átírás befejezve"). Whatever else it finds it
takes as content: it backs it up under the next free number and converts
it, or skips it when it starts with the mark. After that run every file
must be exactly the conversion of its original, with and without backups.

The trees live on /dev/shm where there is one: SIGKILL leaves the page cache
as it was, so what the program wrote is what the next run sees, and making
and removing a tree of 2,000 files there costs no journal.
"""

from __future__ import annotations

import dataclasses
from typing import Optional
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import (  # noqa: E402
    BOM, RECORD_MAGIC, Report, converted, encode_cp1250, fnv1a, line_done, parse_target, remove_tree,
    show, summary, temp_root, write_tree,
)

HUNGARIAN = [
    "Árvíztűrő tükörfúrógép",
    "ÁRVÍZTŰRŐ TÜKÖRFÚRÓGÉP",
    "Öt szép szűz lány őrült írót nyúz.",
    "Jó foxim és don Quijote húszwattos lámpánál ülve egy pár bűvös cipőt készít.",
    "Mit sütsz, kis szűcs? Sós húst sütsz, kis szűcs?",
    "Az őszi éjjel izzik a galagonya ruhája – „idézet” és €‰ jelek",
    "ő ű Ő Ű á é í ó ú ö ü Á É Í Ó Ú Ö Ü",
]
ASCII_LINES = ["program Main;", "begin", "  WriteLn('hello');", "end.", "// plain ASCII line"]


def text(rng: random.Random, lines: int) -> str:
    return "".join(rng.choice(HUNGARIAN + ASCII_LINES) + "\r\n" for _ in range(lines))


def make_tree(seed: int, count: int) -> tuple[dict[str, bytes], dict[str, bytes]]:
    """(the files '*.txt' selects, other files that must never change)."""
    rng = random.Random(seed)
    dirs = [""]
    for top in ["a", "B", "ő-mappa", "src", "zz"]:
        dirs.append(top)
        for sub in ["x", "Ákos", "deep/er", "m1"]:
            dirs.append(f"{top}/{sub}")
    selected: dict[str, bytes] = {}
    others: dict[str, bytes] = {}
    while len(selected) < count:
        d = rng.choice(dirs)
        name = rng.choice(["f", "jegyzet ", "ű", "Z", "unit"]) + f"{len(selected):04d}"
        path = f"{d}/{name}.txt" if d else f"{name}.txt"
        roll = rng.random()
        lines = rng.randrange(0, 40)
        if rng.random() < 0.01:
            lines = rng.randrange(2000, 8000)  # a few larger files: longer writes to land in
        if roll < 0.45:
            data = encode_cp1250(text(rng, max(lines, 1)))
        elif roll < 0.70:
            data = text(rng, lines).encode("utf-8")
        elif roll < 0.85:
            data = BOM + text(rng, lines).encode("utf-8")
        elif roll < 0.93:
            data = b""
        else:
            data = "".join(rng.choice(ASCII_LINES) + "\n" for _ in range(lines)).encode()
        selected[path] = data
        if len(selected) % 500 == 250:
            # A few files of megabytes: their backup and rewrite take long
            # enough for kills to land inside them.
            big = text(rng, 120_000)
            selected[path.replace(".txt", " nagy.txt")] = (encode_cp1250(big) if len(selected) % 1000 == 250
                                                             else big.encode("utf-8"))
        if rng.random() < 0.03:
            others[f"{d}/{name}.dat" if d else f"{name}.dat"] = encode_cp1250(text(rng, 3))
            others[f"{d}/{name}.TXT" if d else f"{name}.TXT"] = encode_cp1250(text(rng, 3))
    return selected, others


def list_order(paths) -> list[str]:
    """The order of a recursive search: depth first, each directory's
    entries in byte order of their names, a directory where its name falls."""
    tree: dict = {}
    for p in paths:
        node = tree
        parts = p.split("/")
        for part in parts[:-1]:
            node = node.setdefault(part, {})
        node[parts[-1]] = None
    out: list[str] = []

    def walk(node: dict, prefix: str) -> None:
        for name in sorted(node, key=lambda n: n.encode("utf-8")):
            if node[name] is None:
                out.append(prefix + name)
            else:
                walk(node[name], prefix + name + "/")

    walk(tree, "")
    return out


@dataclasses.dataclass
class FileState:
    content: bytes
    backups: dict[int, bytes]  # number -> bytes
    record: bool = False  # the record of a rewrite in progress is beside it

    def next_free(self) -> int:
        n = 1
        while n in self.backups:
            n += 1
        return n


DIRECTORY_RECORD = ".~kodrena~"


def pending_inode(record: bytes) -> Optional[int]:
    """The inode of the file whose rewrite a record holds, or None when it
    names none: nothing in progress, or a header cut short (which the
    program takes for nothing in progress, as it changes a file only once
    the header naming it is whole)."""
    if not record.startswith(RECORD_MAGIC) or len(record) < 17 + 24 or record[16] != 0:
        return None
    # The header's fields, up to its checksum (see make_record in support.py).
    length = 16 + 1 + 24 + 16 + 1 + 9 + 17 + 24 + 24
    if int.from_bytes(record[length:length + 8], "little") != fnv1a(record[:length]):
        return None
    return int.from_bytes(record[25:33], "little")


def read_states(root: str, order: list[str], others: dict[str, bytes]
                ) -> tuple[dict[str, FileState], list[str], list[str]]:
    """The state of every selected file, every entry that should not be
    there, and the directories that hold a record of their own."""
    states = {p: FileState(b"", {}) for p in order}
    strays = []
    records = []
    seen = set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for name in filenames:
            key = name if rel == "." else f"{rel}/{name}"
            full = os.path.join(dirpath, name)
            with open(full, "rb") as f:
                data = f.read()
            if name == DIRECTORY_RECORD:
                # The files of a directory take turns in one record.
                records.append(rel)
                inode = pending_inode(data)
                for other in filenames:
                    okey = other if rel == "." else f"{rel}/{other}"
                    if inode is not None and okey in states and os.stat(os.path.join(dirpath, other)).st_ino == inode:
                        states[okey].record = True
                continue
            if key in states:
                states[key].content = data
                seen.add(key)
                continue
            if key in others:
                if data != others[key]:
                    strays.append(f"{key} is not selected but changed")
                continue
            base, _, tail = key.rpartition(".~")
            if base in states and tail == "kodrena~":
                states[base].record = True
            elif base in states and tail.endswith("~") and tail[:-1].isdigit():
                states[base].backups[int(tail[:-1])] = data
            else:
                strays.append(f"unexpected entry {key}")
    strays += [f"{p} is missing" for p in order if p not in seen]
    return states, strays, records


def classify(before: FileState, after: FileState) -> str:
    """How one run changed one file: untouched, done, a named partial state,
    or illegal."""
    c = before.content
    n = before.next_free()
    new = converted(c)
    if after.content == c and after.backups == before.backups:
        return "untouched"
    if new == c:
        return "illegal"  # a skipped file changed
    extra = {k: v for k, v in after.backups.items() if k not in before.backups or before.backups[k] != v}
    if any(before.backups[k] != after.backups.get(k) for k in before.backups):
        return "illegal"  # an older backup changed or vanished
    if set(extra) != {n}:
        return "illegal"
    backup = extra[n]
    if after.content == c:
        if backup == c:
            return "backup written, rewrite not begun"
        return "illegal"  # a backup appears only once it is whole
    if backup != c:
        return "illegal"  # the file changed before its backup was complete
    if after.content == new:
        return "done"
    padded = c + b"\0" * (len(new) - len(c))
    x = after.content
    if len(c) <= len(x) < len(new):
        # Grown part of the way: a reservation cut short, or a write that
        # went past the old end and was cut short (a copy reserves nothing).
        # Such a file reads as if the rest were the zeros a reservation adds.
        x = x + b"\0" * (len(new) - len(x))
    elif len(x) != len(new):
        return "illegal"
    # Small files are written from the start: x == new[:k] + padded[k:] for
    # some k. Large ones, written over their own bytes, go a piece at
    # a time from the end, each piece from its start: x == padded[:i] +
    # new[i:k] + padded[k:j] + new[j:].
    def split(lo: int, hi: int, first: bytes, second: bytes) -> bool:
        """Whether x[lo:hi] == first[lo:k] + second[k:hi] for some k."""
        head = lo
        while head < hi and x[head] == first[head]:
            head += 1
        tail = hi
        while tail > lo and x[tail - 1] == second[tail - 1]:
            tail -= 1
        return tail <= head

    if split(0, len(x), new, padded):
        return "partial rewrite, mark in place" if x.startswith(BOM) else "partial rewrite"
    old_head = 0
    while old_head < len(x) and x[old_head] == padded[old_head]:
        old_head += 1
    new_tail = len(x)
    while new_tail > old_head and x[new_tail - 1] == new[new_tail - 1]:
        new_tail -= 1
    if split(old_head, new_tail, new, padded):
        return "partial rewrite from the end"
    return "illegal"


def printed_lines(out: bytes) -> list[str]:
    complete = out[: out.rfind(b"\n") + 1] if b"\n" in out else b""
    return [line + "\n" for line in complete.decode("utf-8").split("\n")[:-1]]


class Checker:
    def __init__(self, report: Report, order: list[str], others: dict[str, bytes]):
        self.report = report
        self.order = order
        self.others = others
        self.files_checked = 0
        self.seen: dict[str, int] = {}

    def check_run(self, label: str, root: str, before: dict[str, FileState], out: bytes,
                  finished: bool) -> dict[str, FileState]:
        """Checks what one run, complete or killed, left; returns the new states."""
        after, strays, records = read_states(root, self.order, self.others)
        if finished:
            # A run that ends removes the records it made.
            strays += [f"a record left in {r!r}" for r in records]
        self.files_checked += len(self.order)
        for s in strays[:5]:
            self.report.fail(f"{label}: {s}")
        lines = printed_lines(out)
        report_lines = lines[: len(self.order)]
        counts = {"converted": 0, "skipped": 0}
        def original_of(p: str) -> Optional[bytes]:
            """The original of a file that a killed run left with its record."""
            if not before[p].record or not before[p].backups:
                return None
            return before[p].backups[max(before[p].backups)]

        def nothing_written(p: str) -> bool:
            # Room reserved at most (zeros behind the old bytes): the next run
            # may cut it back and take the file like any other, or complete
            # it from the record when the first piece was recorded.
            o, c = original_of(p), before[p].content
            return o is not None and c.startswith(o) and c[len(o):] == b"\0" * (len(c) - len(o))

        def lines_for(p: str) -> list[str]:
            o = original_of(p)
            if o is None:
                return [line_done(p, before[p].content)]
            return [f"{p}: megszakított átírás befejezve\n"] + ([line_done(p, o)] if nothing_written(p) else [])

        for p in self.order:
            resumed = original_of(p) is not None
            counts["skipped" if before[p].content.startswith(BOM) and not resumed else "converted"] += 1
        want = summary(len(self.order), **counts)
        tail = "".join(lines[len(self.order):])
        if finished:
            self.report.check(len(report_lines) == len(self.order) and tail == want,
                              f"{label}: {len(report_lines)} report lines of {len(self.order)} files, "
                              f"then {show(tail)}, want {show(want)}")
        else:
            # A kill after the last file may cut the summary off.
            self.report.check(want.startswith(tail), f"{label}: after the last file {show(tail)}, want {show(want)}")
        m = len(report_lines)
        for i, line in enumerate(report_lines):
            p = self.order[i]
            if line not in lines_for(p):
                self.report.fail(f"{label}: report line {i}: {show(line)}, want one of {show(lines_for(p))}")
                break
        for i, p in enumerate(self.order):
            o = original_of(p)
            if o is not None:
                # A rewrite a killed run left: completed from its record (or,
                # nothing written yet, done again), to the conversion of the
                # original its backup holds.
                complete = after[p].content == converted(o) and not after[p].record
                backups_ok = after[p].backups == before[p].backups or (
                    nothing_written(p) and after[p].backups == {**before[p].backups, before[p].next_free(): o})
                untouched = after[p].content == before[p].content and after[p].record
                must = finished or i < m
                if (must and not (complete and backups_ok)) or (i > m and not untouched):
                    self.report.fail(f"{label}: {p} left half done was not completed: {show(after[p].content)}")
                continue
            state = classify(before[p], after[p])
            if state == "illegal":
                self.report.fail(f"{label}: {p} in a state no run may leave:\n"
                                 f"before {show(before[p].content)} backups {show(before[p].backups)}\n"
                                 f"after  {show(after[p].content)} backups {show(after[p].backups)}")
                continue
            if i < m or finished:
                allowed = ("done", "untouched") if converted(before[p].content) == before[p].content else ("done",)
            elif i == m:
                allowed = None  # the file in progress: any legal state
            else:
                allowed = ("untouched",)
            if allowed is not None and state not in allowed:
                self.report.fail(f"{label}: {p} (file {i}, {m} lines printed) is {state!r}, want {allowed}")
            if state not in ("done", "untouched"):
                self.seen[state] = self.seen.get(state, 0) + 1
        return after


def run_killed(cmd: list[bytes], root: str, delay: float) -> tuple[bool, bytes, bytes]:
    """(killed while running, standard output, standard error)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(cmd, cwd=root, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        time.sleep(delay)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        out.seek(0)
        err.seek(0)
        return proc.returncode == -9, out.read(), err.read()


def run_complete(cmd: list[bytes], root: str) -> subprocess.CompletedProcess:
    # Output to files, as in the killed runs, so the timing is the same.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run(cmd, cwd=root, stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=120)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(cmd, proc.returncode, out.read(), err.read())


def main() -> None:
    def extra(p):
        p.add_argument("--kills", type=int, default=40,
                       help="kills that land while the program runs, each on a fresh copy of the tree")
        p.add_argument("--successive", type=int, default=20, help="kills one after another on one tree")
        p.add_argument("--files", type=int, default=2000)
        p.add_argument("--seed", type=int, default=1250)

    target, args = parse_target(__doc__.splitlines()[0], extra)
    report = Report(f"kill ({target.name})")
    rng = random.Random(args.seed)
    selected, others = make_tree(args.seed, args.files)
    order = list_order(selected)
    pristine = {p: FileState(selected[p], {}) for p in order}
    cmd = target.command(["-r", "*.txt"])
    checker = Checker(report, order, others)
    base = temp_root("kill", memory=True)
    tree_files = {**selected, **others}

    def fresh() -> str:
        root = os.path.join(base, "tree")
        remove_tree(root)
        os.makedirs(root)
        write_tree(root, tree_files)
        return root

    try:
        # A full run's length, so the kills spread over all of it. The
        # shortest of a few: on a busy machine runs take longer, not shorter.
        durations = []
        for _ in range(5):
            root = fresh()
            start = time.monotonic()
            done = run_complete(cmd, root)
            durations.append(time.monotonic() - start)
            report.check(done.returncode == 0 and not done.stderr, f"full run: {done.returncode} {show(done.stderr)}")
        full = min(durations)
        checker.check_run("full run", root, pristine, done.stdout, True)
        report.note(f"a full run over {len(order)} files takes {full * 1000:.0f} ms")

        kills = landed_before = finished_early = skipped_half = 0
        # Pattern 1: each kill on a fresh tree, then a run that finishes;
        # until that many kills landed while the program ran.
        for k in range(3 * args.kills):
            if kills == args.kills:
                break
            root = fresh()
            delay = rng.uniform(0, full)
            killed, out, err = run_killed(cmd, root, delay)
            label = f"kill {k} at {delay * 1000:.1f} ms"
            report.check(not err, f"{label}: standard error {show(err)}")
            kills += killed
            finished_early += not killed
            at_kill = checker.check_run(label, root, pristine, out, not killed)
            if not printed_lines(out):
                landed_before += 1
            done = run_complete(cmd, root)
            report.check(done.returncode == 0 and not done.stderr,
                         f"{label}, next run: {done.returncode} {show(done.stderr)}")
            final = checker.check_run(f"{label}, next run", root, at_kill, done.stdout, True)
            for p in order:
                o, s = pristine[p].content, final[p]
                if s.content != converted(o) or s.record:
                    report.fail(f"{label}: {p} is not exactly converted after the next run: {show(s.content)}")
                if o != s.content and o not in s.backups.values():
                    report.fail(f"{label}: no backup of {p} holds its original bytes: {show(s.backups)}")
                if s.content != converted(o) and at_kill[p].content.startswith(BOM):
                    skipped_half += 1

        # Pattern 2: kills one after another on the same tree, then a run that finishes.
        root = fresh()
        states = pristine
        for k in range(args.successive):
            delay = rng.uniform(0, full)
            killed, out, err = run_killed(cmd, root, delay)
            label = f"successive kill {k} at {delay * 1000:.1f} ms"
            report.check(not err, f"{label}: standard error {show(err)}")
            kills += killed
            finished_early += not killed
            states = checker.check_run(label, root, states, out, not killed)
        done = run_complete(cmd, root)
        report.check(done.returncode == 0, f"last run after the successive kills: {done.returncode}")
        states = checker.check_run("last run after the successive kills", root, states, done.stdout, True)
        for p in order:
            o, s = pristine[p].content, states[p]
            report.check(s.content == converted(o) and not s.record,
                         f"after the successive kills {p} is not exactly converted: {show(s.content)}")
            report.check(o == s.content or o in s.backups.values(),
                         f"after the successive kills no backup of {p} holds its original bytes")

        # Pattern 3: without backups the file itself is the only copy; a
        # killed rewrite must still end as the exact conversion.
        plain = target.command(["-no-backup", "-r", "*.txt"])
        for k in range(args.kills // 2):
            root = fresh()
            delay = rng.uniform(0, full / 2)
            killed, out, err = run_killed(plain, root, delay)
            kills += killed
            done = run_complete(plain, root)
            report.check(done.returncode == 0, f"-no-backup kill {k}, next run: {done.returncode}")
            after, strays, records = read_states(root, order, others)
            report.check(not strays and not records, f"-no-backup kill {k}: {strays[:3]}, records in {records[:3]}")
            for p in order:
                o, s = pristine[p].content, after[p]
                if s.content != converted(o) or s.record or s.backups:
                    report.fail(f"-no-backup kill {k} at {delay * 1000:.1f} ms: {p} is {show(s.content)}")

        report.note(f"kills done: {kills} while running ({landed_before} before the first report line), "
                    f"{finished_early} runs ended before their kill; files checked: {checker.files_checked}")
        report.note("files caught between two states: " +
                    (", ".join(f"{v} {k}" for k, v in sorted(checker.seen.items())) or "none"))
        report.check(not skipped_half, f"half-rewritten files that the next run skipped: {skipped_half}")
    finally:
        remove_tree(base)
    report.exit()


if __name__ == "__main__":
    main()
