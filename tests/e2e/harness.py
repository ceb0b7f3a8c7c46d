"""Runs the real program on a case in a fresh temporary directory and
compares standard output, standard error, the exit code and every file."""

from __future__ import annotations

import dataclasses
import os
import shutil
import stat
import subprocess
import tempfile
from typing import Callable, Optional, Union

Text = Union[str, bytes]


@dataclasses.dataclass
class Target:
    exe: str
    runner: list[str]
    windows: bool

    @property
    def name(self) -> str:
        return "windows" if self.windows else "native"

    @property
    def sep(self) -> str:
        return "\\" if self.windows else "/"


@dataclasses.dataclass
class Case:
    name: str
    args: list[Union[str, bytes]]
    files: dict[str, bytes] = dataclasses.field(default_factory=dict)
    dirs: list[str] = dataclasses.field(default_factory=list)
    links: dict[str, str] = dataclasses.field(default_factory=dict)  # link path -> target text
    stdout: Union[Text, Callable[[Target], Text]] = ""
    stderr: Union[Text, Callable[[Target], Text]] = ""
    code: int = 0
    # Files after the run, over the files before it; None removes one.
    # Unchanged when empty.
    changes: dict[str, Optional[bytes]] = dataclasses.field(default_factory=dict)
    only: Optional[str] = None  # "native" or "windows"
    setup: Optional[Callable[[str, Target], None]] = None  # after files are made
    cwd: str = "."  # where the program runs, inside the temporary directory
    timeout: float = 120
    tmpfs: Optional[int] = None  # run on a file system of this many bytes
    user: Optional[int] = None  # run as this user id (root ignores permissions)
    stdout_file: bool = False  # standard output goes to a file, not a pipe
    check: Optional[Callable[[str, Target], list[str]]] = None  # more checks after the run


def _expected(value, target: Target) -> bytes:
    if callable(value):
        value = value(target)
    if isinstance(value, str):
        # "{/}" stands for the separator the build joins paths with.
        value = value.replace("{/}", target.sep).encode("utf-8")
    return value


def snapshot(root: str) -> dict[str, object]:
    """Every entry below root: bytes for a file, "<dir>", "<fifo>", "<other>"
    or ("link", target). Pipes and devices are named, never read."""
    tree: dict[str, object] = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            key = name if rel == "." else f"{rel}/{name}"
            mode = os.lstat(full).st_mode
            if stat.S_ISLNK(mode):
                tree[key] = ("link", os.readlink(full))
            elif stat.S_ISDIR(mode):
                tree[key] = "<dir>"
            elif stat.S_ISFIFO(mode):
                tree[key] = "<fifo>"
            elif not stat.S_ISREG(mode):
                tree[key] = "<other>"
            else:
                with open(full, "rb") as f:
                    tree[key] = f.read()
        dirnames[:] = [d for d in dirnames if not os.path.islink(os.path.join(dirpath, d))]
    return tree


def _make(root: str, case: Case) -> None:
    for d in case.dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for path, content in case.files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)
    for path, target in case.links.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        os.symlink(target, full)


def wine_did_not_start(target: Target, code: int, stdout: bytes, stderr: bytes) -> bool:
    """What Wine leaves when, about once in a thousand runs, the program ends
    at once: exit code 1 and no output at all. kodrena itself never ends with
    1 without saying why on standard error."""
    return target.windows and code == 1 and not stdout and not stderr


def _show(b: bytes) -> str:
    return repr(b) if len(b) < 2000 else repr(b[:2000]) + "..."


def run_case(case: Case, target: Target) -> list[str]:
    """Returns the differences; empty when the case passed."""
    root = tempfile.mkdtemp(prefix="kodrena-e2e-")
    mounted = False
    try:
        if case.tmpfs:
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={case.tmpfs}", "tmpfs", root], check=True)
            mounted = True
        if case.user is not None:
            os.chmod(root, 0o777)
        _make(root, case)
        if case.user is not None:
            _open_up(root)
        if case.setup:
            case.setup(root, target)
        before = snapshot(root)
        args = [a if isinstance(a, bytes) else a.encode("utf-8") for a in case.args]
        prefix = []
        if case.user is not None:
            prefix = ["setpriv", f"--reuid={case.user}", f"--regid={case.user}", "--clear-groups", "--"]
        for attempt in (1, 2):
            with tempfile.TemporaryFile() as out_file:
                try:
                    proc = subprocess.run(
                        [*prefix, *target.runner, target.exe, *args],
                        cwd=os.path.join(root, case.cwd),
                        stdin=subprocess.DEVNULL,
                        stdout=out_file if case.stdout_file else subprocess.PIPE,
                        stderr=subprocess.PIPE,
                        timeout=case.timeout,
                    )
                except subprocess.TimeoutExpired:
                    return [f"timed out after {case.timeout} s"]
                if case.stdout_file:
                    out_file.seek(0)
                    proc.stdout = out_file.read()
            if attempt == 1 and wine_did_not_start(target, proc.returncode, proc.stdout, proc.stderr) \
                    and snapshot(root) == before:
                print(f"note: {case.name}: Wine ended the program at once with no output and nothing written; "
                      "run again", flush=True)
                continue
            break
        problems = []
        for label, got, want in (
            ("stdout", proc.stdout, _expected(case.stdout, target)),
            ("stderr", proc.stderr, _expected(case.stderr, target)),
        ):
            if got != want:
                problems.append(f"{label}:\n    got  {_show(got)}\n    want {_show(want)}")
        if proc.returncode != case.code:
            problems.append(f"exit code: got {proc.returncode}, want {case.code}")
        want_tree = dict(before)
        for path, content in case.changes.items():
            if content is None:
                want_tree.pop(path, None)
            else:
                want_tree[path] = content
        if case.check:
            problems.extend(case.check(root, target))
        got_tree = snapshot(root)
        for path in sorted(set(want_tree) | set(got_tree)):
            got, want = got_tree.get(path), want_tree.get(path)
            if got != want:
                problems.append(
                    f"file {path}:\n    got  {_show(got) if isinstance(got, bytes) else got}"
                    f"\n    want {_show(want) if isinstance(want, bytes) else want}"
                )
        return problems
    finally:
        _unlock(root)
        if mounted:
            subprocess.run(["umount", root], check=False)
        shutil.rmtree(root, ignore_errors=True)


def _open_up(root: str) -> None:
    # What the case makes belongs to root; let the case's user write it.
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            os.chmod(os.path.join(dirpath, d), 0o777)
        for f in filenames:
            if not os.path.islink(os.path.join(dirpath, f)):
                os.chmod(os.path.join(dirpath, f), 0o666)


def _unlock(root: str) -> None:
    # Cases take permissions away; give them back so the tree can go.
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            if not os.path.islink(full):
                try:
                    os.chmod(full, 0o755)
                except OSError:
                    pass
