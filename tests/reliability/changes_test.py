"""Files and directories that vanish, change kind or lose permissions
between the search and their turn, on the real disk: each such file gets
its one line, nothing hangs, nothing else changes, the run goes on.

    changes_test.py --exe build/native/src/kodrena
    changes_test.py --exe build/windows/src/kodrena.exe --runner build/windows/wine-run --windows

The program is held at a blocker (support.Gate) between the search and the
changed file's turn, so every case is deterministic.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os
import socket
import sys
from typing import Callable, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import (  # noqa: E402
    OUTDATED_RECORD_MAGIC, Gate, Report, make_record, converted, crash_text, encode_cp1250, line_backup_error, line_done, line_read_error,
    line_write_error, parse_target, remove_tree, show, snapshot, summary, temp_root, write_tree,
)

ANSI = encode_cp1250("Öt szép szűz lány őrült írót nyúz.\r\n")
OTHER_ANSI = encode_cp1250("Mit sütsz, kis szűcs?\r\n")
BOM_TEXT = b"\xef\xbb\xbfm\xc3\xa1r k\xc3\xa9sz\n"
NOBODY = 65534  # permissions mean nothing to root


@dataclasses.dataclass
class Row:
    name: str
    # Gets the tree's root while the program is held, and a list for what
    # must stay open until the case ends.
    mutate: Callable[[str, list], None]
    # The changed file's line on each build; None: the case does not run there.
    native: Optional[str]
    windows: Optional[str]
    target: str = "t.txt"  # the file whose turn comes after the change
    outcome: str = "error"  # or "converted", "skipped"
    files: dict = dataclasses.field(default_factory=dict)  # besides a.txt, the target and z.txt
    # What the target's entries hold afterwards, over what the change left;
    # None: as the change left them.
    after: Optional[dict] = None
    user: Optional[int] = None
    content: bytes = ANSI  # what the target holds at its turn, when it is read


UNTRUSTED = "a link on the way belongs to neither the running user nor its target's owner; not followed"


def plant_link(root: str, held: "Held", name: str, target: str) -> None:
    """A link made by another user in place of `name`, to root's file
    `target` outside the tree, which must stay as it is."""
    outside = root + "-outside"
    write_tree(outside, {target: OTHER_ANSI})
    path = at(root, name)
    if os.path.lexists(path) and not os.path.isdir(path):
        os.remove(path)
    os.symlink(os.path.join(outside, os.path.dirname(target)) if "/" in target else os.path.join(outside, target),
               path)
    os.lchown(path, NOBODY, NOBODY)

    def check() -> list[str]:
        found = {k: v for k, v in snapshot(outside).items() if isinstance(v, bytes)}
        remove_tree(outside)
        return [] if found == {target: OTHER_ANSI} else [f"outside the tree: {sorted(found)}"]
    held.checks.append(check)


def replace(path: str, make: Callable[[str], None]) -> None:
    os.remove(path)
    make(path)


class Held:
    """Things a change opens and that stay open until the case ends."""

    def __init__(self):
        self.sockets: list[socket.socket] = []
        self.fds: list[int] = []
        self.checks: list[Callable[[], list[str]]] = []  # run after the program ended

    def socket_at(self, path: str) -> None:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        self.sockets.append(s)

    def fifo_with_writer(self, path: str) -> None:
        os.mkfifo(path)
        # A writer that neither writes nor closes.
        self.fds.append(os.open(path, os.O_RDWR | os.O_NONBLOCK))

    def close(self) -> None:
        for s in self.sockets:
            s.close()
        for fd in self.fds:
            os.close(fd)


def at(root: str, *parts: str) -> str:
    return os.path.join(root, *parts)


FORGED = encode_cp1250("Ezt más írta ide, nem a fájl gazdája!\r\n")[:len(ANSI)].ljust(len(ANSI), b"!")
OUTDATED_RECORD = ("the record of an unfinished rewrite beside it was left by an earlier version of this "
                   "program, which this one does not complete; nothing was changed")
UNTRUSTED_RECORD = ("the record of an unfinished rewrite beside it belongs to neither the running user "
                    "nor the file's owner; nothing was changed")


def plant_record(root: str, uid: int, outdated: bool = False) -> None:
    """A record beside t.txt of a rewrite left unfinished, made by `uid`,
    which would put FORGED in place of the file's bytes; `outdated`: in the
    layout of earlier versions."""
    path = at(root, "t.txt")
    if outdated:
        data = OUTDATED_RECORD_MAGIC + bytes(112) + FORGED
    else:
        data = make_record(path, FORGED, len(FORGED))
    record = path + ".~kodrena~"
    with open(record, "wb") as f:
        f.write(data)
    os.chown(record, uid, uid)


def replaced_by(make: Callable[[str], None]) -> Callable[[str, Held], None]:
    return lambda r, held: replace(at(r, "t.txt"), make)


ROWS = [
    Row("removed", lambda r, h: os.remove(at(r, "t.txt")),
        "open t.txt: No such file or directory", "open t.txt: File not found."),
    Row("replaced by a directory", replaced_by(os.mkdir),
        "read t.txt: Is a directory", "read t.txt: is a directory"),
    Row("replaced by a FIFO", replaced_by(os.mkfifo),
        "read t.txt: not a regular file", "read t.txt: not a regular file"),
    Row("replaced by a FIFO that a silent writer holds open",
        lambda r, h: replace(at(r, "t.txt"), h.fifo_with_writer),
        "read t.txt: not a regular file", "read t.txt: not a regular file"),
    Row("replaced by a link to /dev/zero", replaced_by(lambda p: os.symlink("/dev/zero", p)),
        "read t.txt: not a regular file", "read t.txt: not a regular file"),
    Row("replaced by a socket", lambda r, h: replace(at(r, "t.txt"), h.socket_at),
        "read t.txt: not a regular file", None),
    # Another user swaps in links to root's files: not followed, nothing written there.
    Row("replaced by another user's link to root's file", lambda r, h: plant_link(r, h, "t.txt", "secret.txt"),
        "open t.txt: " + UNTRUSTED, None),
    Row("its directory swapped for another user's link to root's directory",
        lambda r, h: (os.rename(at(r, "sub"), at(r, "sub-was")), plant_link(r, h, "sub", "private/t.txt")),
        "open sub/t.txt: " + UNTRUSTED, None, target="sub/t.txt"),
    Row("replaced by a link to itself", replaced_by(lambda p: os.symlink("t.txt", p)),
        "open t.txt: Too many levels of symbolic links", None),
    Row("its directory removed", lambda r, h: remove_tree(at(r, "sub")),
        "open sub/t.txt: No such file or directory", "open sub\\t.txt: Path not found.",
        target="sub/t.txt"),
    Row("its directory replaced by a file",
        lambda r, h: (remove_tree(at(r, "sub")), write_tree(r, {"sub": b"now a file"})),
        "open sub/t.txt: Not a directory", "open sub\\t.txt: Path not found.", target="sub/t.txt"),
    Row("its content replaced by UTF-8 with the mark", lambda r, h: write_tree(r, {"t.txt": BOM_TEXT}),
        None, None, outcome="skipped", after={"t.txt": BOM_TEXT}, content=BOM_TEXT),
    Row("its content replaced by other ANSI text", lambda r, h: write_tree(r, {"t.txt": OTHER_ANSI}),
        None, None, outcome="converted", after={"t.txt": converted(OTHER_ANSI), "t.txt.~1~": OTHER_ANSI},
        content=OTHER_ANSI),
    Row("its first backup name taken by a directory", lambda r, h: os.mkdir(at(r, "t.txt.~1~")),
        None, None, outcome="converted", after={"t.txt": converted(ANSI), "t.txt.~2~": ANSI}),
    # A record of an unfinished rewrite appears beside it: believed when the
    # running user made it; another user's could write what he likes into a
    # file he may not write.
    Row("given another user's record of an unfinished rewrite", lambda r, h: plant_record(r, NOBODY),
        "read t.txt: " + UNTRUSTED_RECORD, None),
    # (The record names the file by its inode: made here for Linux only.)
    Row("given a record of ours of an unfinished rewrite", lambda r, h: plant_record(r, os.geteuid()),
        "t.txt", None, outcome="resumed", after={"t.txt": FORGED, "t.txt.~kodrena~": None}),
    # Earlier versions rewrote backwards, with records of another layout: such
    # a record is reported and left alone, with the file.
    Row("given a record an earlier version left", lambda r, h: plant_record(r, os.geteuid(), outdated=True),
        "read t.txt: " + OUTDATED_RECORD, None),
    # Permissions, as an ordinary user.
    Row("made unreadable", lambda r, h: os.chmod(at(r, "t.txt"), 0),
        "open t.txt: Permission denied", None, user=NOBODY),
    Row("its directory made unsearchable", lambda r, h: os.chmod(at(r, "sub"), 0),
        "open sub/t.txt: Permission denied", None, target="sub/t.txt", user=NOBODY),
    Row("its directory made read-only: no backup, the file stays", lambda r, h: os.chmod(at(r, "sub"), 0o555),
        "sub/t.txt.~1~", None, target="sub/t.txt", outcome="backup error", user=NOBODY),
    Row("made read-only: the backup stays, the file too", lambda r, h: os.chmod(at(r, "t.txt"), 0o444),
        "t.txt", None, outcome="write error", after={"t.txt": ANSI, "t.txt.~1~": ANSI}, user=NOBODY),
]


def expected_line(row: Row, target, path: str) -> str:
    text = row.windows if target.windows else row.native
    if row.outcome in ("converted", "skipped"):
        return line_done(path, row.content)
    if row.outcome == "resumed":
        return f"{path}: megszakított átírás befejezve\n"
    if row.outcome == "backup error":
        return line_backup_error(path, f"open {text}: Permission denied")
    if row.outcome == "write error":
        return line_write_error(path, f"open {text}: Permission denied")
    return line_read_error(path, text)


def chown_tree(root: str, uid: int) -> None:
    for dirpath, dirnames, filenames in os.walk(root):
        os.chown(dirpath, uid, uid)
        for name in filenames:
            os.chown(os.path.join(dirpath, name), uid, uid, follow_symlinks=False)


def run_row(row: Row, target, report: Report) -> None:
    sep = target.sep
    root = temp_root("changes")
    held = Held()
    gate = None
    try:
        files = {"a.txt": ANSI, row.target: ANSI, "z.txt": ANSI, **row.files}
        write_tree(root, files)
        gate = Gate(root)
        if row.user is not None:
            chown_tree(root, row.user)
        gate.start(target.command(["-r", "*"]), root, user=row.user)
        reached = gate.wait_at_blocker()
        if not report.check(reached, f"{row.name}: the program did not reach the blocker: {show(gate.out)}"):
            gate.finish(5)
            return
        # What the program has done so far: a.txt, nothing after the blocker.
        before = snapshot(root)
        report.check(before.get("a.txt.~1~") == ANSI and row.target + ".~1~" not in before,
                     f"{row.name}: not held where expected: {sorted(before)[:8]}")
        row.mutate(root, held)
        changed = snapshot(root)
        r = gate.finish()
        crash = crash_text(target, r)
        if not report.check(crash is None, f"{row.name}: {crash}; stderr {show(r.stderr)}"):
            return
        target_path = row.target.replace("/", sep)
        ok = row.outcome in ("converted", "skipped", "resumed")
        lines = (line_done("a.txt", ANSI) + gate.line(sep) + expected_line(row, target, target_path) +
                 line_done("z.txt", ANSI))
        counts = dict(converted=2 + (row.outcome in ("converted", "resumed")), skipped=int(row.outcome == "skipped"),
                      errors=1 + (not ok))
        want_out = lines + summary(4, **counts)
        okay = report.check(r.code == 0, f"{row.name}: exit code {r.code}")
        okay &= report.check(r.stdout == want_out.encode(),
                             f"{row.name}: stdout\n  got  {show(r.stdout, 6000)}\n  want {show(want_out, 6000)}")
        # Apart from a.txt and z.txt, only what the row says changes; the
        # record the run keeps in the directory while it works there is gone.
        want = dict(changed)
        want.pop(".~kodrena~", None)
        want.update({"z.txt": converted(ANSI), "z.txt.~1~": ANSI})
        want.update(row.after or {})
        want = {k: v for k, v in want.items() if v is not None}
        for check in held.checks:
            for problem in check():
                okay &= report.check(False, f"{row.name}: {problem}")
        got = snapshot(root)
        for p in sorted(set(want) | set(got)):
            okay &= report.check(got.get(p) == want.get(p),
                                 f"{row.name}: file {p}: {show(got.get(p))}, want {show(want.get(p))}")
        if okay:
            report.note(f"ok {row.name}")
    finally:
        if gate is not None:
            gate.stop()
        held.close()
        remove_tree(root)


def main() -> None:
    target, _ = parse_target(__doc__.splitlines()[0])
    report = Report(f"changes ({target.name})")
    rows = [r for r in ROWS if (r.windows if target.windows else r.native) is not None or r.outcome in
            ("converted", "skipped")]
    if os.geteuid() != 0:
        report.note("not root: the cases as another user are left out")
        rows = [r for r in rows if r.user is None]
    # Two at a time: under Wine most of a case is the start of the program.
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        list(pool.map(lambda row: run_row(row, target, report), rows))
    report.note(f"faults injected on the real disk: {len(rows)}")
    report.exit()


if __name__ == "__main__":
    main()
