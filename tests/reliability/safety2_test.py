"""Another program at work on the same files, held at exact moments of a run
on the real disk: a file changed between its reading and its rewrite, a
directory swapped while the search lists the tree, and records of an
unfinished rewrite that do not belong to the file beside them.

    safety2_test.py --exe build/native/src/kodrena

Linux only: strace stops the program (SIGSTOP) as it returns from a chosen
call, found in a trace of the same run over the same tree, so every case is
deterministic; a kill entering a call (SIGKILL) leaves a genuine record.
What a run reports about a file must be true of the file: converted means
exactly the conversion of what was read.
"""

from __future__ import annotations

import dataclasses
import os
import shutil
import signal
import stat
import subprocess
import sys
from typing import Callable, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import (  # noqa: E402
    Call, HeldAtCall, Report, converted, crash_text, encode_cp1250, line_done, line_read_error,
    line_write_error, parse_target, remove_tree, show, snapshot, summary, temp_root, trace_calls,
    write_tree,
)

NOBODY = 65534
ANSI = encode_cp1250("Öt szép szűz lány őrült írót nyúz – árvíztűrő tükörfúrógép.\r\n")
SMALL = ANSI * 20
LARGE = ANSI * ((5 << 19) // len(ANSI))  # about 2.5 MiB: never held whole, rewritten in pieces
FORGED = encode_cp1250("Ezt más írta ide, nem a fájl gazdája!\r\n")
# The calls a stop is chosen among, and those that say which file a descriptor is.
CALLS = ["openat", "close", "read", "pread64", "linkat", "fallocate", "pwrite64", "ftruncate", "getdents64",
         "statx", "newfstatat"]

CHANGED = "another program changed the file after it was read; nothing was written"
CHANGED_WHILE = ("another program changed the file while it was rewritten; the backup copy, if one was made, "
                 "holds it as it was, and the next run completes the rewrite")
FOREIGN = "the record of an unfinished rewrite beside it does not fit this file; nothing was changed"
UNTRUSTED = ("the record of an unfinished rewrite beside it belongs to neither the running user nor the "
             "file's owner; nothing was changed")
RESUMED = "t.txt: megszakított átírás befejezve\n"


# Where in the trace a run is held: the call after which the change comes.
def writes_to(calls: list[Call], name: str) -> list[Call]:
    """The calls on the descriptors the file `name` was opened with for writing."""
    open_fds: set[int] = set()
    found = []
    for c in calls:
        if c.name == "openat" and c.path() == name and "O_WRONLY" in c.text and (c.result() or -1) >= 0:
            open_fds.add(c.result())
            found.append(c)
        elif c.name == "close":
            open_fds.discard(c.fd())
        elif c.name in ("fallocate", "pwrite64", "ftruncate") and c.fd() in open_fds:
            found.append(c)
    return found


def before_rewrite(calls: list[Call], name: str) -> Optional[Call]:
    """The run's opening of the file for writing: the backup and the record
    are made, and the file, open for writing, is about to be checked against
    what was read before its room is reserved and its first byte written."""
    for c in calls:
        if c.name == "openat" and c.path() == name and (c.result() or -1) >= 0:
            if "O_WRONLY" in c.text or "O_RDWR" in c.text:
                return c
    return None


def reserved(calls, name):
    return next((c for c in writes_to(calls, name) if c.name == "fallocate"), None)


def first_piece(calls, name):
    return next((c for c in writes_to(calls, name) if c.name == "pwrite64"), None)


def last_piece(calls, name):
    pieces = [c for c in writes_to(calls, name) if c.name == "pwrite64"]
    return pieces[-1] if pieces else None


def first_listing(calls, name):
    return next((c for c in calls if c.name == "getdents64"), None)


# What another program does to the file.
def truncated(path: str) -> None:
    os.truncate(path, 0)


def appended(path: str) -> None:
    with open(path, "ab") as f:
        f.write(FORGED)


def patched(path: str) -> None:
    # The same size, other bytes in the middle.
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.seek(size // 2)
        f.write(FORGED[:max(0, min(len(FORGED), size - size // 2))])


@dataclasses.dataclass
class Change:
    name: str
    content: bytes
    args: list[str]
    at: Callable[[list[Call], str], Optional[Call]]
    change: Callable[[str], None]
    # Before the rewrite begins the only answer is CHANGED; once it has
    # begun the run may also finish the job or leave it to the next run.
    strict: bool = True


def change_rows() -> list[Change]:
    rows = []
    for size, content in (("small", SMALL), ("large", LARGE)):
        for args in ([], ["-no-backup"]):
            label = f"{size} file{' without backup' if args else ''}"
            for how, change in (("truncated to nothing", truncated), ("appended to", appended),
                                ("patched in place", patched)):
                rows.append(Change(f"{label} {how} after it was read", content, args, before_rewrite, change))
            # Held once the run has taken the file on: what it reports must
            # still be true. (A change of bytes already written, the size
            # kept, no program can tell from its own writes; a cut can be.)
            # (The run sets no length: the new content is never shorter
            # than the old, so its last write leaves the file at its size.)
            for when, at in (("once its room is reserved", reserved),
                             ("after its last piece went in", last_piece)):
                rows.append(Change(f"{label} truncated {when}", content, args, at, truncated, strict=False))
    # Part new and part old.
    rows.append(Change("large file truncated after its first piece went in", LARGE, [], first_piece,
                       truncated, strict=False))
    return rows


def differs(got: object, want: bytes) -> str:
    if not isinstance(got, bytes):
        return f"the file is {show(got)}"
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    zeros = len(got) - len(got.lstrip(b"\0"))
    return (f"the file ({len(got)} bytes, {zeros} zero bytes at its start) differs from the conversion "
            f"({len(want)} bytes) from byte {at}")


class Bench:
    """One case's tree, the program and strace."""

    def __init__(self, report: Report, strace: str, target, prefix: str):
        self.report, self.strace, self.target = report, strace, target
        self.root = temp_root(prefix)

    def fresh(self, files: dict[str, bytes]) -> str:
        remove_tree(self.root)
        os.makedirs(self.root)
        write_tree(self.root, files)
        return self.root

    def run(self, args: list[str]):
        r = subprocess.run(self.target.command(args), cwd=self.root, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
        return r.returncode, r.stdout, r.stderr

    def held(self, where: str, files: dict[str, bytes], args: list[str], name: str,
             at: Callable[[list[Call], str], Optional[Call]], change: Callable[[], None]):
        """Runs `args` over `files` held after the call `at` finds for the
        file `name`, makes the change there, lets the run end; the result,
        or None when the run could not be held there."""
        self.fresh(files)
        point = at(trace_calls(self.strace, self.target.command(args), self.root, CALLS), name)
        if not self.report.check(point is not None, f"{where}: the run makes no such call"):
            return None
        self.fresh(files)
        run = HeldAtCall(self.strace, self.target.command(args), self.root, point.name, point.n)
        try:
            if not self.report.check(run.wait_stopped(), f"{where}: not held at {point.name} #{point.n}"):
                return None
            change()
            r = run.finish()
        finally:
            run.stop()
        crash = crash_text(self.target, r)
        if not self.report.check(crash is None, f"{where}: {crash}; stderr {show(r.stderr)}"):
            return None
        return r

    def same_tree(self, where: str, want: dict[str, object]) -> bool:
        got = snapshot(self.root)
        ok = True
        for p in sorted(set(want) | set(got)):
            ok &= self.report.check(got.get(p) == want.get(p),
                                    f"{where}: file {p}: {show(got.get(p))}, want {show(want.get(p))}")
        return ok

    def close(self) -> None:
        remove_tree(self.root)


def check_change(bench: Bench, row: Change) -> None:
    where = f"changed: {row.name}"
    files = {"t.txt": row.content, "z.txt": ANSI}
    backup = "-no-backup" not in row.args
    left: dict[str, bytes] = {}

    def change() -> None:
        path = os.path.join(bench.root, "t.txt")
        row.change(path)
        with open(path, "rb") as f:
            left["t.txt"] = f.read()
        bench.report.check(left["t.txt"] != row.content, f"{where}: the change changed nothing")

    r = bench.held(where, files, [*row.args, "*.txt"], "t.txt", row.at, change)
    if r is None:
        return
    z = {"z.txt": converted(ANSI), **({"z.txt.~1~": ANSI} if backup else {})}
    copy = {"t.txt.~1~": row.content} if backup else {}
    lines = r.stdout.decode("utf-8", "replace").splitlines(keepends=True)
    t_line = lines[0] if lines else ""
    changed_line = line_write_error("t.txt", f"write t.txt: {CHANGED}")
    ok = bench.report.check(r.code == 0 and not r.stderr, f"{where}: exit {r.code}, stderr {show(r.stderr)}")
    if row.strict or t_line == changed_line:
        # Left exactly as the other program left it; the backup holds what was read.
        want_out = changed_line + line_done("z.txt", ANSI) + summary(2, converted=1, errors=1)
        ok &= bench.report.check(r.stdout == want_out.encode(),
                                 f"{where}: stdout\n  got  {show(r.stdout)}\n  want {show(want_out)}")
        ok &= bench.same_tree(where, {"t.txt": left["t.txt"], **copy, **z})
    elif t_line == line_done("t.txt", row.content):
        # Reported converted: then it is the conversion of what was read.
        got, want = snapshot(bench.root).get("t.txt"), converted(row.content)
        if got != want:
            ok = bench.report.check(False, f"{where}: reported converted, but {differs(got, want)}")
        else:
            ok &= bench.same_tree(where, {"t.txt": want, **copy, **z})
    elif t_line == line_write_error("t.txt", f"write t.txt: {CHANGED_WHILE}"):
        # Left to the next run, which completes it from the copy.
        code, out, err = bench.run([*row.args, "*.txt"])
        ok &= bench.report.check(out.decode("utf-8", "replace").startswith(RESUMED),
                                 f"{where}: the next run: {show(out)} {show(err)}")
        ok &= bench.same_tree(where + ", after the next run", {"t.txt": converted(row.content), **copy, **z})
    else:
        ok = bench.report.check(False, f"{where}: the file's line: {show(t_line)}; "
                                       f"the file {show(snapshot(bench.root).get('t.txt'), 120)}")
    if ok:
        bench.report.note(f"ok {where}")


# A directory swapped while the search lists the tree.
@dataclasses.dataclass
class Swap:
    name: str
    args: list[str]
    lines: str  # the lines of the files that remain, in order


SWAPS = [
    Swap("recursive search", ["-r", "*.txt"], line_done("a.txt", ANSI) + line_done("zz/c.txt", ANSI)),
    Swap("plain mask with a wildcard directory", ["*/*.txt"], line_done("zz/c.txt", ANSI)),
]


def check_swap(bench: Bench, row: Swap) -> None:
    where = f"swapped while listed: {row.name}"
    outside = bench.root + "-outside"
    files = {"a.txt": ANSI, "sub/b.txt": ANSI, "zz/c.txt": ANSI}

    def swap() -> None:
        # The real directory goes; another user's link to a directory only root may list comes instead.
        write_tree(outside, {"private/s.txt": ANSI})
        os.chmod(os.path.join(outside, "private"), 0o700)
        os.rename(os.path.join(bench.root, "sub"), os.path.join(outside, "sub-was"))
        os.symlink(os.path.join(outside, "private"), os.path.join(bench.root, "sub"))
        os.lchown(os.path.join(bench.root, "sub"), NOBODY, NOBODY)

    try:
        r = bench.held(where, files, row.args, "", first_listing, swap)
        if r is None:
            return
        n = row.lines.count("\n")
        want_out = row.lines + summary(n, converted=n)
        ok = bench.report.check(r.code == 0 and r.stdout == want_out.encode(),
                                f"{where}: exit {r.code}, stdout\n  got  {show(r.stdout)}\n"
                                f"  want {show(want_out)}")
        converted_files = [line.split(":")[0] for line in row.lines.splitlines()]
        want = {"a.txt": ANSI, "sub": ("link", os.path.join(outside, "private")), "zz": "<dir>",
                "zz/c.txt": ANSI}
        for p in converted_files:
            want.update({p: converted(ANSI), p + ".~1~": ANSI})
        ok &= bench.same_tree(where, want)
        found = snapshot(outside)
        kept = {"private": "<dir>", "private/s.txt": ANSI, "sub-was": "<dir>", "sub-was/b.txt": ANSI}
        ok &= bench.report.check(found == kept, f"{where}: outside the tree: {show(found)}")
        if ok:
            bench.report.note(f"ok {where}")
    finally:
        remove_tree(outside)


# Records of an unfinished rewrite that do not belong to the file beside them.
def records(tree: dict[str, object]) -> list[str]:
    """The records in a snapshot: the file's own, or the directory's."""
    return [p for p, v in tree.items() if p.endswith(".~kodrena~") and isinstance(v, bytes)]


@dataclasses.dataclass
class Stray:
    name: str
    # Gets the bench after a run was killed with its record published; may
    # return a check for the end.
    then: Callable[[Bench], Optional[Callable[[], list[str]]]]
    line: str  # t.txt's line in the next run
    # The file made anew, which a record in the directory's name does not
    # name: it may instead be taken as any other file.
    anew: bool = False
    # The directory's record name taken (by a directory), so that the file
    # gets a record of its own.
    own_record: bool = False


def made_anew(keep_inode_busy: bool) -> Callable[[Bench], Callable[[], list[str]]]:
    def then(bench: Bench):
        path = os.path.join(bench.root, "t.txt")
        before = os.stat(path).st_ino
        if keep_inode_busy:
            os.rename(path, bench.root + "-old")  # the old file lives on, so the new one gets another inode
        else:
            os.unlink(path)
        write_tree(bench.root, {"t.txt": ANEW})
        # The system hands a freed inode on nearly always; where it did not,
        # the inode it chose is held aside and another file made.
        spares = []
        while not keep_inode_busy and os.stat(path).st_ino != before and len(spares) < 20:
            spares.append(f"{bench.root}-spare{len(spares)}")
            os.rename(path, spares[-1])
            write_tree(bench.root, {"t.txt": ANEW})
        same = os.stat(path).st_ino == before
        if not keep_inode_busy and not same:
            bench.report.note("  the file made anew did not get its inode back")

        def check():
            for spare in spares + ([bench.root + "-old"] if keep_inode_busy else []):
                os.unlink(spare)
            return ["the new file got the old one's inode"] if keep_inode_busy and same else []
        return check
    return then


# The same size as the old file, so that only its identity tells them apart.
ANEW = FORGED.ljust(len(SMALL), b".")


def given_away(bench: Bench):
    for name in records(snapshot(bench.root)):
        os.chown(os.path.join(bench.root, name), NOBODY, NOBODY)


def hard_linked(bench: Bench):
    # The record becomes a file of root's that only root may read, linked in
    # at its name: believed, it could be written over or make us write.
    name = records(snapshot(bench.root))[0]
    secret = bench.root + "-secret"
    os.rename(os.path.join(bench.root, name), secret)
    os.chmod(secret, 0o600)
    os.link(secret, os.path.join(bench.root, name))
    with open(secret, "rb") as f:
        data = f.read()

    def check():
        st = os.stat(secret)
        with open(secret, "rb") as f:
            same = f.read() == data
        os.unlink(secret)
        if same and stat.S_IMODE(st.st_mode) == 0o600:
            return []
        return ["root's file at the record's name changed"]
    return check


STRAYS = [
    # The record the killed run left, believed: the run is completed (so the
    # records of the other rows are genuine).
    Stray("its own record", lambda bench: None, RESUMED),
    Stray("the file deleted and made anew under another inode", made_anew(True),
          line_read_error("t.txt", "read t.txt: " + FOREIGN), anew=True),
    Stray("the file deleted and made anew, its inode taken again", made_anew(False),
          line_read_error("t.txt", "read t.txt: " + FOREIGN), anew=True),
    Stray("the file deleted and made anew, its inode taken again, beside its own record", made_anew(False),
          line_read_error("t.txt", "read t.txt: " + FOREIGN), own_record=True),
    Stray("the file deleted and made anew under another inode, beside its own record", made_anew(True),
          line_read_error("t.txt", "read t.txt: " + FOREIGN), own_record=True),
    Stray("the record handed to another user", given_away,
          line_read_error("t.txt", "read t.txt: " + UNTRUSTED)),
    Stray("the record a hard link to root's private file", hard_linked,
          line_read_error("t.txt", "read t.txt: " + UNTRUSTED)),
]


def check_stray(bench: Bench, row: Stray) -> None:
    where = f"record: {row.name}"

    def fresh() -> None:
        bench.fresh({"t.txt": SMALL})
        if row.own_record:
            os.mkdir(os.path.join(bench.root, ".~kodrena~"))

    fresh()
    # Killed entering its first write to the file: the record is published, the file untouched.
    calls = trace_calls(bench.strace, bench.target.command(["t.txt"]), bench.root, CALLS)
    point = first_piece(calls, "t.txt")
    if not bench.report.check(point is not None, f"{where}: the run never writes the file"):
        return
    fresh()
    killed = subprocess.run([bench.strace, "-f", "-qq", "-o", os.devnull, "-e", f"trace={point.name}",
                             "-e", f"inject={point.name}:signal=SIGKILL:when={point.n}",
                             *bench.target.command(["t.txt"])], cwd=bench.root, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=120)
    left = snapshot(bench.root)
    published = killed.returncode == -signal.SIGKILL and left.get("t.txt") == SMALL and records(left)
    if not bench.report.check(published,
                              f"{where}: the killed run left {sorted(left)} (exit {killed.returncode})"):
        return
    own = "t.txt.~kodrena~" in left
    kind = "its own" if own else "the directory's"
    check = row.then(bench)
    before = snapshot(bench.root)
    code, out, err = bench.run(["t.txt"])
    counts = dict(converted=1) if row.line == RESUMED else dict(errors=1)
    want_out = row.line + summary(1, **counts)
    if row.anew and not own and out == (line_done("t.txt", ANEW) + summary(1, converted=1)).encode():
        # Taken as a new file: converted from its own bytes, never from the old file's copy.
        ok = bench.same_tree(where, {**before, "t.txt": converted(ANEW), "t.txt.~2~": ANEW})
    else:
        ok = bench.report.check(code == 0 and out == want_out.encode() and not err,
                                f"{where} ({kind} record): exit {code}, stdout\n"
                                f"  got  {show(out)}\n  want {show(want_out)}\n  stderr {show(err)}")
        if row.line == RESUMED:
            ok &= bench.same_tree(where, {"t.txt": converted(SMALL), "t.txt.~1~": SMALL})
        else:
            ok &= bench.same_tree(where, before)  # nothing changed, the record included
    for problem in check() if check else []:
        ok &= bench.report.check(False, f"{where}: {problem}")
    if ok:
        bench.report.note(f"ok {where} ({kind} record)")


def main() -> None:
    target, _ = parse_target(__doc__.splitlines()[0])
    report = Report(f"safety2 ({target.name})")
    strace = shutil.which("strace")
    if target.windows or strace is None:
        report.fail("needs the Linux build and strace (Debian: apt-get install -y strace)")
        report.exit()
    # On the disk, not /dev/shm: a file system that hands a freed inode to the next new file.
    bench = Bench(report, strace, target, "safety2")
    try:
        for row in change_rows():
            check_change(bench, row)
        if os.geteuid() == 0:
            for swap in SWAPS:
                check_swap(bench, swap)
            for stray in STRAYS:
                check_stray(bench, stray)
        else:
            report.note("not root: the cases with another user's links and records are left out")
    finally:
        bench.close()
    report.exit()


if __name__ == "__main__":
    main()
