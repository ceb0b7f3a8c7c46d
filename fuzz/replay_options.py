#!/usr/bin/env python3
"""Runs the real kodrena on each input of the option parser's fuzz corpus,
as an argument list split the way the fuzz target splits it (each argument
ends at a NUL byte, the last NUL may be left out). Each run gets an empty
directory and 10 seconds, and must end with exit code 0, 1 or 2, never by a
signal.

A fuzzed argument list may name any path ('-r /*'), and the program converts
what it finds, so every run is jailed: chroot into a directory that holds
only the program and its libraries, as user 65534, who may write nothing
there but the empty working directory. That needs root; without it the
replay is skipped.

    replay_options.py --exe build/native/src/kodrena DIR...
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

NOBODY = 65534
TIMEOUT = 10


def split_at_nul(data: bytes) -> list[bytes]:
    if not data:
        return []
    parts = data.split(b"\0")
    if parts[-1] == b"":
        parts.pop()  # a NUL after the last argument
    return parts


def make_jail(exe: str) -> str:
    jail = tempfile.mkdtemp(prefix="kodrena-replay-")
    os.chmod(jail, 0o755)
    shutil.copy2(exe, os.path.join(jail, "kodrena"))
    libraries = subprocess.run(["ldd", exe], capture_output=True, text=True, check=True).stdout
    for path in re.findall(r"(/\S+) \(0x", libraries):
        target = os.path.join(jail, path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(path, target)
    work = os.path.join(jail, "work")
    os.mkdir(work)
    os.chown(work, NOBODY, NOBODY)
    return jail


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("dirs", nargs="+")
    args = parser.parse_args()

    if os.geteuid() != 0:
        print("warning: replaying the option corpus needs root (chroot); skipped", file=sys.stderr)
        return 0

    inputs = sorted(os.path.join(d, f) for d in args.dirs if os.path.isdir(d) for f in os.listdir(d))
    jail = make_jail(os.path.abspath(args.exe))
    work = os.path.join(jail, "work")

    def enter():
        os.chroot(jail)
        os.chdir("/work")
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)

    failures = 0
    try:
        for path in inputs:
            with open(path, "rb") as f:
                argv = split_at_nul(f.read())
            try:
                proc = subprocess.run(["/kodrena", *argv], preexec_fn=enter, env={}, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=TIMEOUT)
                problem = None
                if proc.returncode < 0:
                    problem = f"killed by signal {-proc.returncode}"
                elif proc.returncode not in (0, 1, 2):
                    problem = f"exit code {proc.returncode}"
            except subprocess.TimeoutExpired:
                problem = f"still running after {TIMEOUT} s"
            if problem:
                failures += 1
                print(f"FAIL {path}: {problem}; arguments {argv!r}")
            # Each run starts in an empty directory.
            for name in os.listdir(work):
                full = os.path.join(work, name)
                shutil.rmtree(full) if os.path.isdir(full) and not os.path.islink(full) else os.remove(full)
    finally:
        shutil.rmtree(jail, ignore_errors=True)

    print(f"replay of the option corpus through {args.exe}: {len(inputs)} argument lists, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
