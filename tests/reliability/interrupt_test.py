"""Interruptions: Ctrl+C (and on Linux SIGTERM, SIGHUP) in the middle of a
large file, and a reader of the report that goes away.

    interrupt_test.py --exe build/native/src/kodrena [--runner R --windows]

The run is held at a blocker's report line (see support.Gate), released, and
signalled at once: the large file after the blocker is then being converted.
It must be finished, not cut: it holds either its old bytes (the signal came
first) or exactly its conversion, with a whole backup; no later file is
touched; the summary counts the files done; the exit code is 130.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import (  # noqa: E402
    Gate, Report, converted, encode_cp1250, line_done, parse_target, remove_tree, show, summary, temp_root,
    write_tree,
)

TEXT = encode_cp1250("Árvíztűrő tükörfúrógép – őszi éjjel izzik a galagonya\r\n")
FILES = {
    "a.txt": TEXT,
    "h-big.txt": TEXT * ((48 << 20) // len(TEXT)),  # about 48 MiB: many pieces
    "i.txt": TEXT,
    "j.txt": TEXT,
}


def listing(root: str) -> dict[str, bytes]:
    found = {}
    for name in os.listdir(root):
        full = os.path.join(root, name)
        if os.path.isfile(full):
            with open(full, "rb") as f:
                found[name] = f.read()
    return found


def interrupted_run(target, report: Report, base: str, sig: int) -> None:
    label = f"signal {signal.Signals(sig).name}"
    root = os.path.join(base, "tree")
    remove_tree(root)
    os.makedirs(root)
    write_tree(root, FILES)
    gate = Gate(root)
    try:
        gate.start(target.command(["-r", "*"]), root)
        if not report.check(gate.wait_at_blocker(), f"{label}: the run never reached the blocker"):
            return
        result = {}
        reader = threading.Thread(target=lambda: result.setdefault("r", gate.finish(120)))
        reader.start()
        time.sleep(0.02)
        os.kill(gate.proc.pid, sig)
        reader.join()
    finally:
        gate.stop()
    r = result["r"]
    sep = "\\" if target.windows else "/"
    lines = r.stdout.decode("utf-8", "replace").split("\n")
    big_done = any(line.startswith("h-big.txt:") for line in lines)
    done = 2 + big_done  # a.txt, the blocker, and the large file if it was begun
    want_out = (line_done("a.txt", TEXT) + gate.line(sep) +
                (line_done("h-big.txt", FILES["h-big.txt"]) if big_done else "") +
                summary(done, converted=1 + big_done, errors=1))
    report.check(r.code == 130, f"{label}: exit code {r.code}, want 130")
    report.check(r.stdout.decode("utf-8", "replace") == want_out, f"{label}: output {show(r.stdout)}, want {show(want_out)}")
    report.check(not r.stderr, f"{label}: standard error {show(r.stderr)}")
    after = listing(root)
    want = dict(FILES)
    want["a.txt"], want["a.txt.~1~"] = converted(TEXT), TEXT
    if big_done:
        want["h-big.txt"], want["h-big.txt.~1~"] = converted(FILES["h-big.txt"]), FILES["h-big.txt"]
    for name in sorted(set(after) | set(want)):
        if after.get(name) != want.get(name):
            report.fail(f"{label}: {name} holds {show(after.get(name), 80)}, want {show(want.get(name), 80)}")
    report.note(f"{label}: the large file was {'finished' if big_done else 'not begun'}")


def closed_reader(target, report: Report, base: str) -> None:
    """`kodrena ... | head -1`: the report has no reader, the work goes on."""
    root = os.path.join(base, "pipe")
    remove_tree(root)
    os.makedirs(root)
    small = {f"f{i}.txt": TEXT for i in range(20)}
    write_tree(root, small)
    read_end, write_end = os.pipe()
    os.close(read_end)
    proc = subprocess.run(target.command(["*.txt"]), cwd=root, stdin=subprocess.DEVNULL, stdout=write_end,
                          stderr=subprocess.PIPE, timeout=120)
    os.close(write_end)
    report.check(proc.returncode == 0, f"closed reader: exit code {proc.returncode}")
    after = listing(root)
    for name, content in small.items():
        report.check(after.get(name) == converted(content) and after.get(name + ".~1~") == content,
                     f"closed reader: {name} not converted: {show(after.get(name), 80)}")


def main() -> None:
    target, _ = parse_target(__doc__.splitlines()[0])
    report = Report(f"interrupt ({target.name})")
    base = temp_root("interrupt", memory=True)
    try:
        # Wine turns SIGINT into the console's Ctrl+C event; SIGTERM and
        # SIGHUP end a Wine process outright.
        for sig in [signal.SIGINT] if target.windows else [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]:
            interrupted_run(target, report, base, sig)
        closed_reader(target, report, base)
    finally:
        remove_tree(base)
    report.exit()


if __name__ == "__main__":
    main()
