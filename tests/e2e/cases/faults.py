"""Real faults on a real disk: a full file system during the backup and the
rewrite, with and without backups. Nothing may be lost."""

from harness import Case
from cases.common import BOM, backup_error, converted_ansi, summary, write_error

# 20 KiB of euro signs: 5 pages as read, 15 pages once decoded (3 bytes each).
BIG = b"\x80" * 20480
BIG_UTF8 = BOM + "€".encode() * 20480
K = 1024
# From a mebibyte on, a file is never held whole: it is read a part at a time
# and rewritten over its own bytes: 1.25 MiB as read, 3.75 MiB once decoded.
LARGE = b"\x80" * (1280 * K)
LARGE_UTF8 = BOM + "€".encode() * (1280 * K)


def disk_full(t) -> str:
    # Wine's text for ERROR_DISK_FULL.
    return "Disk full." if t.windows else "No space left on device"


CASES = [
    # 16 pages: the file and its backup fit, the decoded text does not.
    Case("faults/disk full during the rewrite keeps file and backup", ["big.txt"], files={"big.txt": BIG},
         tmpfs=64 * K,
         stdout=lambda t: write_error("big.txt", f"write big.txt: {disk_full(t)}") + summary(1, errors=1),
         changes={"big.txt.~1~": BIG}),
    # 12 pages and no backup: the only copy must survive.
    Case("faults/disk full during the rewrite without backup keeps the file", ["-no-backup", "big.txt"],
         files={"big.txt": BIG}, tmpfs=48 * K,
         stdout=lambda t: write_error("big.txt", f"write big.txt: {disk_full(t)}") + summary(1, errors=1)),
    # 8 pages: not even the backup fits; no partial copy is left behind.
    Case("faults/disk full during the backup leaves the file alone", ["big.txt"], files={"big.txt": BIG},
         tmpfs=32 * K,
         stdout=lambda t: backup_error("big.txt", f"write big.txt.~1~: {disk_full(t)}") + summary(1, errors=1)),
    # The run goes on: a small file after the failed one still converts.
    Case("faults/the run goes on after a full disk", ["*.txt"], files={"big.txt": BIG, "small.txt": b"\xe9"},
         tmpfs=64 * K,
         stdout=lambda t: write_error("big.txt", f"write big.txt: {disk_full(t)}") + converted_ansi("small.txt") +
         summary(2, converted=1, errors=1),
         changes={"big.txt.~1~": BIG, "small.txt": BOM + b"\xc3\xa9", "small.txt.~1~": b"\xe9"}),
    Case("faults/enough room converts", ["-no-backup", "big.txt"], files={"big.txt": BIG}, tmpfs=96 * K,
         stdout=converted_ansi("big.txt") + summary(1, converted=1), changes={"big.txt": BIG_UTF8}),
    # The same for a large file: the room is reserved before its pages are touched.
    Case("faults/a large file: disk full during the rewrite keeps file and backup", ["big.txt"],
         files={"big.txt": LARGE}, tmpfs=3 * K * K,
         stdout=lambda t: write_error("big.txt", f"write big.txt: {disk_full(t)}") + summary(1, errors=1),
         changes={"big.txt.~1~": LARGE}),
    Case("faults/a large file: disk full without backup keeps the file", ["-no-backup", "big.txt"],
         files={"big.txt": LARGE}, tmpfs=2 * K * K,
         stdout=lambda t: write_error("big.txt", f"write big.txt: {disk_full(t)}") + summary(1, errors=1)),
    Case("faults/a large file with enough room converts", ["big.txt"], files={"big.txt": LARGE}, tmpfs=8 * K * K,
         stdout=converted_ansi("big.txt") + summary(1, converted=1),
         changes={"big.txt": LARGE_UTF8, "big.txt.~1~": LARGE}),
]


def _wine_attrib(flag: str, name: str):
    def setup(root, target):
        import subprocess
        subprocess.run([*target.runner, "cmd", "/c", "attrib", flag, name], cwd=root, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return setup


def _attrib_listing(root, target) -> str:
    import subprocess
    out = subprocess.run([*target.runner, "cmd", "/c", "attrib"], cwd=root, capture_output=True, check=True)
    return out.stdout.decode()


def _still_hidden(root, target) -> list[str]:
    lines = {line.split("\\")[-1].strip(): line[:12] for line in _attrib_listing(root, target).splitlines() if line}
    problems = []
    if "H" not in lines.get("h.txt", ""):
        problems.append(f"h.txt lost its hidden attribute: {lines}")
    if "H" in lines.get("h.txt.~1~", "H"):
        problems.append(f"the backup of a hidden file should be an ordinary file: {lines}")
    return problems


CASES += [
    # Windows attributes, seen under Wine.
    Case("faults/read-only file is not rewritten, its backup stays", ["ro.txt"], files={"ro.txt": b"\xe9"},
         setup=lambda root, t: __import__("os").chmod(f"{root}/ro.txt", 0o444), only="windows",
         stdout=write_error("ro.txt", "open ro.txt: Access denied.") + summary(1, errors=1),
         changes={"ro.txt.~1~": b"\xe9"}),
    Case("faults/hidden file is rewritten and stays hidden", ["h.txt"], files={"h.txt": b"\xe9"},
         setup=_wine_attrib("+h", "h.txt"), only="windows", check=_still_hidden,
         stdout=converted_ansi("h.txt") + summary(1, converted=1),
         changes={"h.txt": BOM + b"\xc3\xa9", "h.txt.~1~": b"\xe9"}),
]
