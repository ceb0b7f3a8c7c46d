"""Shared pieces of the reliability tests: the program under test, what a
conversion must give (from the published code page table, not from the
program), tree snapshots, and a gate that holds the running program at a
known file so the test can change the disk before a later file's turn."""

from __future__ import annotations

import argparse
import codecs
import dataclasses
import fcntl
import functools
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
from typing import Callable, Optional, Sequence, Union

HERE = os.path.dirname(os.path.abspath(__file__))
Arg = Union[str, bytes]


# The program under test is described as in the end-to-end harness.
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402
# The report lines and the tree snapshot, as the e2e suite writes them.
from cases.common import (  # noqa: E402,F401
    BOM, backup_error as line_backup_error, no_file, read_error as line_read_error, search_error, summary,
    write_error as line_write_error,
)
from harness import snapshot  # noqa: E402,F401

SEARCH_ERROR = search_error()


class Target(harness.Target):
    def command(self, args: Sequence[Arg]) -> list[bytes]:
        return [os.fsencode(a) for a in (*self.runner, self.exe)] + [
            a if isinstance(a, bytes) else a.encode("utf-8") for a in args
        ]


# The record of an unfinished rewrite, as the program writes it: a slot
# begins with this, and its checksum tells a whole slot from a torn one.
# The record of a rewrite in progress, beside the file, and of the layout
# that earlier versions wrote.
RECORD_MAGIC = b"kodrena journal2"
OUTDATED_RECORD_MAGIC = b"kodrena rewrite\0"
RECORD_COPY_AT = 4096


def fnv1a(data: bytes) -> int:
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & ((1 << 64) - 1)
    return h


def birth_of(path: str) -> int:
    """The birth time in nanoseconds as the program reads it (0 where the
    file system keeps none)."""
    out = subprocess.run(["stat", "-c", "%.9W", path], capture_output=True, text=True, check=True).stdout.strip()
    if out in ("0", "-", "?") or out.startswith("0."):
        return 0
    seconds, _, fraction = out.partition(".")
    return int(seconds) * 1_000_000_000 + int(fraction.ljust(9, "0")[:9])


def make_record(path: str, copy: bytes, new_size: int, prefix: bytes = b"", decode: bool = False,
                birth: Optional[int] = None) -> bytes:
    """The bytes of a record of a rewrite of `path` in progress, whose copy
    of the original (inside the record) is `copy`."""
    st = os.stat(path)
    u64 = lambda v: (v % (1 << 64)).to_bytes(8, "little")  # noqa: E731
    volume = (os.major(st.st_dev) << 32) | os.minor(st.st_dev)
    head = RECORD_MAGIC + bytes([0]) + u64(volume) + u64(st.st_ino) + u64(birth_of(path) if birth is None else birth)
    head += u64(len(copy)) + u64(new_size) + bytes([1 if decode else 0])
    head += bytes([len(prefix)]) + prefix.ljust(8, b"\0") + bytes([0]) + bytes(16) + bytes(48)
    head += u64(fnv1a(head))
    return head.ljust(RECORD_COPY_AT, b"\0") + copy


def parse_target(description: str, extra: Optional[Callable[[argparse.ArgumentParser], None]] = None):
    """The command line every script here takes: --exe, --runner, --windows."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--runner", action="append", default=[])
    parser.add_argument("--windows", action="store_true")
    if extra:
        extra(parser)
    args = parser.parse_args()
    runner = [os.path.abspath(r) if os.path.exists(r) else r for r in args.runner]
    return Target(os.path.abspath(args.exe), runner, args.windows), args


@dataclasses.dataclass
class Result:
    code: Optional[int]  # None: it had to be stopped
    stdout: bytes
    stderr: bytes
    seconds: float


def as_user(uid: Optional[int]) -> list[str]:
    """The prefix that runs a command as another user (root ignores permissions)."""
    if uid is None:
        return []
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"]


def run(target: Target, args: Sequence[Arg], cwd: str, timeout: float = 60, user: Optional[int] = None,
        stdin=subprocess.DEVNULL, limit_memory: Optional[int] = None) -> Result:
    """Runs the program to its end, or stops it (and its children) after
    timeout; once more when Wine ended it at once without a word (see
    harness.wine_did_not_start), which changes nothing on disk."""
    result = _run_once(target, args, cwd, timeout, user, stdin, limit_memory)
    if stdin is subprocess.DEVNULL and result.code is not None and \
            harness.wine_did_not_start(target, result.code, result.stdout, result.stderr):
        print(f"note: Wine ended {' '.join(map(str, args))!r} at once with no output; run again", flush=True)
        result = _run_once(target, args, cwd, timeout, user, stdin, limit_memory)
    return result


def _run_once(target: Target, args: Sequence[Arg], cwd: str, timeout: float, user: Optional[int], stdin,
              limit_memory: Optional[int]) -> Result:
    preexec = None
    if limit_memory is not None:
        import resource

        def preexec():
            resource.setrlimit(resource.RLIMIT_AS, (limit_memory, limit_memory))

    start = time.monotonic()
    proc = subprocess.Popen([os.fsencode(a) for a in as_user(user)] + target.command(args), cwd=cwd,
                            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, preexec_fn=preexec)
    try:
        out, err = proc.communicate(timeout=timeout)
        return Result(proc.returncode, out, err, time.monotonic() - start)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        out, err = proc.communicate()
        return Result(None, out, err, time.monotonic() - start)


def crash_text(target: Target, result: Result) -> Optional[str]:
    """Why the result is not an orderly end with 0, 1 or 2; None when it is."""
    if result.code is None:
        return f"did not end within {result.seconds:.0f} s"
    if result.code < 0:
        return f"killed by signal {-result.code}"
    if result.code not in (0, 1, 2):
        return f"exit code {result.code}"
    # Wine reports a crash of the program on standard error.
    if target.windows and (b"Unhandled exception" in result.stderr or b"Unhandled page fault" in result.stderr):
        return "crashed under Wine"
    return None


# The published mapping of code page 1250, kept with the end-to-end tests.
def _cp1250_table() -> list[str]:
    table = [chr(b) for b in range(0x80)] + [""] * 0x80
    with open(os.path.join(HERE, "..", "e2e", "data", "cp1250-table.txt"), encoding="ascii") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            cols = line.split("\t")
            code = cols[1].strip()
            table[int(cols[0], 16)] = chr(int(code, 16)) if code else "\ufffd"
    assert all(table), "the table leaves a byte out"
    return table


CP1250 = _cp1250_table()
_DECODE = "".join(CP1250)


def decode_cp1250(data: bytes) -> bytes:
    return codecs.charmap_decode(data, "strict", _DECODE)[0].encode("utf-8")


_ENCODE = codecs.charmap_build(_DECODE)


def encode_cp1250(text: str) -> bytes:
    return codecs.charmap_encode(text, "strict", _ENCODE)[0]


def is_utf8(data: bytes) -> bool:
    # Python's strict decoder takes exactly the well-formed sequences.
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


@functools.lru_cache(maxsize=4096)
def converted(data: bytes) -> bytes:
    """The file after one run with default options; itself when it is skipped."""
    if data.startswith(BOM):
        return data
    return BOM + (data if is_utf8(data) else decode_cp1250(data))


def kind(data: bytes) -> str:
    """The display name the program gives the content."""
    if data.startswith(BOM):
        return "UTF-8 BOM"
    return "UTF-8" if is_utf8(data) else "ANSI"


# Report lines, as users are promised them.
def line_done(path: str, data: bytes) -> str:
    """The line of a file processed with default options and no failure."""
    k = kind(data)
    if k == "UTF-8 BOM":
        return f"{path}: UTF-8 BOM (kihagyva)\n"
    return f"{path}: {k} → UTF-8 BOM konvertálva\n"


def write_tree(root: str, files: dict[str, bytes]) -> None:
    for path, content in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)


def remove_tree(root: str) -> None:
    """Removes the tree, however deep, giving back the permissions cases took.
    It walks relative to one open directory at a time, so no path grows with
    the depth (rm and shutil take seconds or fail on a chain of thousands of
    levels), and it leaves the working directory alone."""
    if not os.path.lexists(root):
        return
    if os.path.islink(root) or not os.path.isdir(root):
        os.unlink(root)
        return
    os.chmod(root, 0o700)
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW
    fd = os.open(root, flags)
    names: list[str] = []  # the way down from root
    try:
        while True:
            down = None
            with os.scandir(fd) as entries:
                for e in entries:
                    if e.is_dir(follow_symlinks=False):
                        down = e.name
                        break
                    os.unlink(e.name, dir_fd=fd)
            if down is not None:
                os.chmod(down, 0o700, dir_fd=fd)
                inner = os.open(down, flags, dir_fd=fd)
                names.append(down)
            elif names:
                inner = os.open("..", flags, dir_fd=fd)
                os.rmdir(names.pop(), dir_fd=inner)
            else:
                break
            os.close(fd)
            fd = inner
    finally:
        os.close(fd)
    os.rmdir(root)


def temp_root(prefix: str, memory: bool = False) -> str:
    """A fresh directory; with memory, on /dev/shm where there is one (many
    small trees made and removed: no disk journal to wait for)."""
    where = "/dev/shm" if memory and os.access("/dev/shm", os.W_OK) else None
    return tempfile.mkdtemp(prefix=f"kodrena-{prefix}-", dir=where)


def show(b: object, limit: int = 600) -> str:
    text = repr(b)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} chars)"


class Gate:
    """Holds the running program at the report line of a blocker, so the test
    can change the disk before the next file's turn, deterministically.

    The program reads a file only after it has written the report line of the
    file before it, and writes every line as soon as it is complete. Its
    standard output here is a pipe of one page. The blocker is a FIFO with a
    long path; its line is a read error that names the path twice and is
    longer than the pipe holds. Once the first bytes of that line have been
    read here, the program is inside that write and stays there until the
    rest is read: no later file has been touched.
    """

    NAME = "gate"  # top directory of the blocker: files named after it come later

    def __init__(self, root: str):
        self.read_end, self.write_end = os.pipe()
        fcntl.fcntl(self.read_end, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
        self.capacity = fcntl.fcntl(self.read_end, getattr(fcntl, "F_GETPIPE_SZ", 1032))
        # The line must outgrow the pipe by more than the bytes read to find it.
        segment = "g" * 200
        levels = (self.capacity // 2 + 200) // (len(segment) + 1) + 1
        self.parts = [self.NAME, *([segment] * levels), "fifo"]
        if len(self.path("/")) > 3500:
            raise RuntimeError(f"a pipe of {self.capacity} bytes needs a blocker path longer than Linux allows")
        full = os.path.join(root, *self.parts[:-1])
        os.makedirs(full)
        os.mkfifo(os.path.join(full, "fifo"))
        self.proc: Optional[subprocess.Popen] = None
        self.out = b""

    def path(self, sep: str) -> str:
        return sep.join(self.parts)

    def line(self, sep: str) -> str:
        p = self.path(sep)
        return line_read_error(p, f"read {p}: not a regular file")

    def start(self, cmd: list[bytes], cwd: str, user: Optional[int] = None) -> None:
        self.proc = subprocess.Popen([os.fsencode(a) for a in as_user(user)] + cmd, cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=self.write_end,
                                     stderr=subprocess.PIPE, start_new_session=True)
        os.close(self.write_end)

    def wait_at_blocker(self, timeout: float = 60) -> bool:
        """True once the program is held in the blocker's line."""
        marker = ("\n" + self.NAME).encode()
        deadline = time.monotonic() + timeout
        while not (self.out.endswith(marker) or self.out == marker[1:]):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.read_end], [], [], left)[0]:
                return False
            byte = os.read(self.read_end, 1)  # one at a time: never read past the point
            if not byte:
                return False
            self.out += byte
        return True

    def stop(self) -> None:
        """Ends the program if it still runs (when a case fails half way)."""
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()

    def finish(self, timeout: float = 60) -> Result:
        """Reads the rest of the output and waits for the end; code None when
        the program had to be stopped."""
        assert self.proc is not None
        deadline = time.monotonic() + timeout
        stopped = False
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.read_end], [], [], left)[0]:
                os.killpg(self.proc.pid, 9)
                stopped = True
                break
            chunk = os.read(self.read_end, 65536)
            if not chunk:
                break
            self.out += chunk
        os.close(self.read_end)
        err = self.proc.stderr.read()
        self.proc.wait()
        return Result(None if stopped else self.proc.returncode, self.out, err, 0)


class Report:
    """Collects failures, prints them with the figures, gives the exit code."""

    def __init__(self, title: str):
        self.lock = threading.Lock()  # cases may run two at a time
        self.title = title
        self.failures: list[str] = []
        self.notes: list[str] = []
        self.start = time.monotonic()

    def fail(self, text: str) -> None:
        with self.lock:
            self.failures.append(text)
            print("FAIL " + text.replace("\n", "\n  "), flush=True)

    def check(self, ok: bool, text: str) -> bool:
        if not ok:
            self.fail(text)
        return ok

    def note(self, text: str) -> None:
        with self.lock:
            print(text, flush=True)

    def exit(self) -> None:
        took = time.monotonic() - self.start
        state = f"{len(self.failures)} failed" if self.failures else "passed"
        print(f"{self.title}: {state} ({took:.1f} s)", flush=True)
        sys.exit(1 if self.failures else 0)


# Holding the program at a system call (Linux, through strace): where a gate
# at a report line is too early, between a file's reading and its rewrite.

@dataclasses.dataclass
class Call:
    thread: str
    name: str
    text: str  # the arguments and the result, as strace prints them
    n: int = 0  # the n-th call of this name in its thread, from 1

    def path(self, index: int = 0) -> Optional[str]:
        """The index-th quoted argument (a path, in the calls traced here)."""
        found = re.findall(r'"((?:[^"\\]|\\.)*)"', self.text)
        return found[index] if index < len(found) else None

    def fd(self) -> Optional[int]:
        """The first argument as a descriptor."""
        m = re.match(r"(-?\d+)[,)]", self.text)
        return int(m.group(1)) if m else None

    def result(self) -> Optional[int]:
        m = re.search(r"\) += (-?\d+)", self.text)
        return int(m.group(1)) if m else None


def parse_trace(text: str) -> list[Call]:
    """The calls of an `strace -f -o` log, a call split across threads joined
    again, each numbered within its thread as strace's `when=` counts."""
    calls: list[Call] = []
    pending: dict[str, Call] = {}
    seen: dict[tuple[str, str], int] = {}
    for line in text.splitlines():
        m = re.match(r"(\d+) +(.*)", line)
        if not m:
            continue
        thread, rest = m.groups()
        resumed = re.match(r"<\.\.\. ([a-z0-9_]+) resumed>(.*)", rest)
        if resumed:
            if thread in pending:
                pending.pop(thread).text += resumed.group(2)
            continue
        call = re.match(r"([a-z0-9_]+)\((.*)", rest)
        if not call:
            continue  # signals and exits
        key = (thread, call.group(1))
        seen[key] = seen.get(key, 0) + 1
        c = Call(thread, call.group(1), call.group(2).removesuffix(" <unfinished ...>"), seen[key])
        calls.append(c)
        if rest.endswith("<unfinished ...>"):
            pending[thread] = c
    return calls


def trace_calls(strace: str, cmd: list[bytes], cwd: str, calls: Sequence[str],
                timeout: float = 120) -> list[Call]:
    """The calls of these kinds that a whole run makes."""
    with tempfile.NamedTemporaryFile() as log:
        subprocess.run([strace, "-f", "-qq", "-o", log.name, "-e", "trace=" + ",".join(calls)] + cmd, cwd=cwd,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, check=True)
        return parse_trace(open(log.name, encoding="utf-8", errors="replace").read())


class HeldAtCall:
    """Runs the program under strace and stops it with SIGSTOP once the n-th
    call of a kind in a thread has been made (the signal comes on entering
    and is taken as the call returns), so the test can change the disk
    between that call and the next, then lets it go on."""

    def __init__(self, strace: str, cmd: list[bytes], cwd: str, call: str, n: int):
        self.log = tempfile.NamedTemporaryFile()
        self.proc = subprocess.Popen(
            [strace, "-f", "-qq", "-o", self.log.name, "-e", f"trace={call}",
             "-e", f"inject={call}:signal=SIGSTOP:when={n}"] + cmd,
            cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)

    def wait_stopped(self, timeout: float = 60) -> bool:
        """True once the program is stopped there; False when it ended or
        never got there."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(self.log.name, encoding="utf-8", errors="replace") as f:
                if "--- stopped by SIGSTOP ---" in f.read():
                    return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.01)
        return False

    def finish(self, timeout: float = 120) -> Result:
        """Lets the program go on and waits for its end (strace's own lines
        are left out of standard error)."""
        start = time.monotonic()
        try:
            os.killpg(self.proc.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
        try:
            out, err = self.proc.communicate(timeout=timeout)
            code: Optional[int] = self.proc.returncode
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            out, err = self.proc.communicate()
            code = None
        self.log.close()
        return Result(code, out, err, time.monotonic() - start)

    def stop(self) -> None:
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.log.close()
