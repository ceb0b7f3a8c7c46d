#!/usr/bin/env python3
"""What kodrena.exe shows on a real console equals what it writes to a pipe.

When a Windows program's standard streams are a Unix terminal, Wine starts
its console (conhost in terminal mode): the program gets real console
handles and writes with WriteConsoleW. Each case runs once with standard
output and error on one pipe, and once per console code page with both on
a pseudo-terminal; the terminal's bytes are played on a grid of cells, as a
terminal would show them, and the rows must be the pipe's lines with tabs
expanded. A code page other than UTF-8 shows wrong letters unless the
program writes characters, not bytes.

    console_test.py --exe kodrena.exe --helper kodrena_console_helper.exe --runner wine-run
"""

from __future__ import annotations

import argparse
import dataclasses
import fcntl
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
from typing import Optional

from screen import Screen

CODE_PAGES = (437, 852, 65001)
# As wide as a console buffer may be (its coordinates are 16-bit signed), so
# that no line of the cases wraps; the height is enough for every case.
COLUMNS = 32767
ROWS = 60
RUN_TIMEOUT = 60.0
# Wine's console hides the cursor before it draws; without a console the
# program's bytes would reach the terminal as they are and could match.
CONSOLE_DREW = b"\x1b[?25l"
# Wine writes the cells in the locale's character set.
ENV = dict(os.environ, LC_ALL="C.UTF-8")


def cp1250(text: str) -> bytes:
    return text.encode("cp1250")


BOM = b"\xef\xbb\xbf"
TREE = {
    "árvíztűrő.txt": cp1250("Árvíztűrő tükörfúrógép\r\n"),
    "日本語.txt": "日本語のテキスト\n".encode("utf-8"),
    "kész.txt": BOM + "kész\n".encode("utf-8"),
    "alkönyvtár/中文 szöveg.txt": cp1250("Öt szép szűzlány őrült írót nyúz\n"),
}
# Over 32 KiB of UTF-8 in one line, Hungarian and CJK letters crossing every
# piece boundary the program may cut at.
LONG_MASK = "ő日" * 8300


@dataclasses.dataclass
class Case:
    name: str
    args: list[str]
    files: dict[str, bytes] = dataclasses.field(default_factory=dict)
    longest: int = 0  # the longest line must have at least this many bytes


CASES = [
    Case("report lines and summary", ["-r", "*.txt"], TREE),
    Case("dry run", ["-dry-run", "-r", "*.txt"], TREE),
    Case("usage text", ["-h"]),
    Case("option error and usage text", ["-kész"]),
    Case("search failure", ["[*.txt"], TREE),
    Case("line over 32 KiB", [LONG_MASK], longest=32 * 1024 + 1),
]


def shown(text: str) -> list[str]:
    """The rows a console shows for a text: cells, so tabs become blanks."""
    return [line.expandtabs(8).rstrip(" ") for line in text.split("\n")]


def make_tree(files: dict[str, bytes]) -> str:
    root = tempfile.mkdtemp(prefix="kodrena-console-")
    for path, content in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)
    return root


def windows_path(path: str) -> str:
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def holders(tty: str) -> list[int]:
    """The processes that hold the terminal open."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == tty:
                    pids.append(int(pid))
                    break
            except OSError:
                pass
    return pids


def describe(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        return f"{pid} {command[:80]}"
    except OSError:
        return str(pid)


@dataclasses.dataclass
class Tools:
    exe: str
    helper: str
    runner: list[str]


def run_pipe(tools: Tools, case: Case) -> tuple[Optional[int], bytes]:
    """Standard output and error on one pipe, in the order written. The
    exit code is None if the run had to be stopped."""
    root = make_tree(case.files)
    try:
        proc = subprocess.Popen([*tools.runner, tools.exe, *case.args], cwd=root, env=ENV,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=RUN_TIMEOUT)
            return proc.returncode, out
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate(timeout=10)
            return None, out
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run_console(tools: Tools, case: Case, page: int) -> tuple[Optional[int], bytes, list[str]]:
    """Both streams on a new terminal, the console at the given code page.
    Returns the exit code (None if it had to be stopped), the terminal's
    bytes, and what went wrong with the run itself."""
    root = make_tree(case.files)
    master, slave = pty.openpty()
    tty = os.ttyname(slave)
    problems = []
    try:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        proc = subprocess.Popen(
            [*tools.runner, tools.helper, "with-cp", str(page), windows_path(tools.exe), *case.args],
            cwd=root, env=ENV, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        slave = -1
        raw = bytearray()
        deadline = time.monotonic() + RUN_TIMEOUT
        ended = None  # when the program was seen to have ended
        closed = False  # every writer, the console too, is gone
        while not closed:
            now = time.monotonic()
            if ended is None and proc.poll() is not None:
                ended = now
            # The console follows the program within moments.
            if now >= deadline or (ended is not None and now - ended > 10):
                break
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                continue
            try:
                data = os.read(master, 1 << 16)
            except OSError:  # EIO: no writer left
                data = b""
            raw += data
            closed = not data
        code = proc.poll()
        if code is None and closed:
            # The terminal closes as the program ends, a moment before the
            # process can be waited for.
            try:
                code = proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if code is None:
            problems.append(f"did not end within {RUN_TIMEOUT:.0f} s; stopped")
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
        elif not closed:
            problems.append("the terminal stayed open after the program ended")
        stray = [] if closed else holders(tty)
        if stray:
            # Nothing else has this terminal: a console or a Wine process of
            # this run that hangs.
            problems.append("the terminal was held by: " + "; ".join(map(describe, stray)))
            for pid in stray:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        return code, bytes(raw), problems
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)
        shutil.rmtree(root, ignore_errors=True)


def first_difference(got: list[str], want: list[str]) -> str:
    def show(line: str) -> str:
        return repr(line) if len(line) <= 200 else repr(line[:200]) + f"... ({len(line)} characters)"

    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return f"row {i + 1}:\n    shown {show(g)}\n    pipe  {show(w)}"
    return f"{len(got)} rows shown, {len(want)} lines on the pipe"


def check(tools: Tools, case: Case) -> list[str]:
    """The problems of one case at every code page; empty when it passed."""
    pipe_code, pipe = run_pipe(tools, case)
    if pipe_code is None:
        return [f"the run on a pipe did not end within {RUN_TIMEOUT:.0f} s; stopped"]
    try:
        want = shown(pipe.decode("utf-8"))
    except UnicodeDecodeError as e:
        return [f"the pipe output is no UTF-8: {e}"]
    longest = max(map(len, pipe.split(b"\n")))
    if not pipe.strip() or longest < case.longest:
        return [f"the case shows nothing it is meant to: longest line {longest} bytes, output {pipe[:200]!r}"]
    if max(map(len, want)) >= COLUMNS:
        return [f"a line is {max(map(len, want))} cells wide, wider than the console ({COLUMNS})"]
    problems = []
    for page in CODE_PAGES:
        code, raw, run_problems = run_console(tools, case, page)
        where = f"code page {page}"
        problems += [f"{where}: {p}" for p in run_problems]
        if CONSOLE_DREW not in raw:
            problems.append(f"{where}: no console drew (no ESC[?25l): {raw[:200]!r}")
            continue
        screen = Screen(COLUMNS, ROWS)
        try:
            screen.feed(raw, final=True)
        except (ValueError, UnicodeDecodeError) as e:
            problems.append(f"{where}: the terminal got what no console writes: {e}")
            continue
        got = screen.lines()
        if got != want:
            problems.append(f"{where}: the console shows other text than the pipe got, {first_difference(got, want)}")
        if code != pipe_code:
            problems.append(f"{where}: exit code {code} on the console, {pipe_code} on the pipe")
    return problems


class Keeper:
    """A Windows process that lives for the whole test, started with no
    terminal. Wine's server and its service processes start with the first
    program and inherit its Unix standard error: started from a test's
    terminal, they would keep it open after the program ended."""

    def __init__(self, tools: Tools):
        self.proc = subprocess.Popen([*tools.runner, tools.helper, "ctrl-wait", "600"], env=ENV,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        out = b""
        deadline = time.monotonic() + RUN_TIMEOUT
        while b"ready" not in out and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 1.0)
            if ready:
                data = os.read(self.proc.stdout.fileno(), 4096)
                if not data:
                    break
                out += data
        if b"ready" not in out:
            self.stop()
            raise RuntimeError(f"the Wine keeper process did not start: {out!r}")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # its handler returns, and it ends
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self.proc.stdout.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--runner", action="append", default=[])
    parser.add_argument("-k", dest="only", help="run only the cases whose name contains this")
    args = parser.parse_args()
    runner = [os.path.abspath(r) if os.path.exists(r) else r for r in args.runner]
    tools = Tools(os.path.abspath(args.exe), os.path.abspath(args.helper), runner)
    cases = [c for c in CASES if not args.only or args.only in c.name]
    if not cases:
        parser.error(f"no case is named like {args.only!r}")
    keeper = Keeper(tools)
    failed = 0
    try:
        for case in cases:
            start = time.monotonic()
            problems = check(tools, case)
            took = time.monotonic() - start
            if problems:
                failed += 1
                print(f"FAIL {case.name} ({took:.1f} s)")
                for p in problems:
                    print("  " + p.replace("\n", "\n  "))
            else:
                print(f"ok   {case.name} ({took:.1f} s)")
    finally:
        keeper.stop()
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
