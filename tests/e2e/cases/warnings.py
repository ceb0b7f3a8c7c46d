"""The warnings about a file's content, on standard error after the file's
line, and content that is no text: compressed data, a git working copy."""

import itertools
import os
import subprocess
import zlib

from harness import Case
from cases.common import BOM, converted_ansi, converted_utf8, marked_ansi, marked_bom, skipped, summary
from cases.run import decode


def other_page(p: str, page: str) -> str:
    return f"{p}: FIGYELEM - nem CP1250-nek, hanem {page}-nek látszik\n"


def chance_utf8(p: str) -> str:
    return f"{p}: FIGYELEM - érvényes UTF-8, de CP1250-nek látszik\n"


def undefined(p: str, n: int) -> str:
    return f"{p}: FIGYELEM - {n} bájtja nem CP1250 karakter, a helyükre U+FFFD kerül\n"


def mixed(p: str) -> str:
    return f"{p}: FIGYELEM - UTF-8 és CP1250 szöveg keverve, az UTF-8 részek kétszer kódolódnak\n"


CZECH = "Příliš žluťoučký kůň úpěl ďábelské ódy, řekl jsem včera večer.\r\n"
POLISH = "Zażółć gęślą jaźń; śnieg pada, źrebię śpi, są tu ślady.\r\n"
HUNGARIAN = "Árvíztűrő tükörfúrógép. Ez a szöveg régi Macintosh fájlból való, ékezetekkel.\r\n"

# In file name order; each file's bytes, whether they are UTF-8, and its warning.
FILES = [
    ("a.txt", CZECH.encode("cp852"), False, lambda p: other_page(p, "CP852")),
    ("b.txt", POLISH.encode("iso8859_2"), False, lambda p: other_page(p, "ISO-8859-2")),
    ("c.txt", HUNGARIAN.encode("mac_latin2"), False, lambda p: other_page(p, "Mac CE")),
    # Ó Ł in code page 1250 (D3 A3) are a well-formed UTF-8 letter of another script.
    ("d.txt", "Kierunek=PÓŁNOC\r\n".encode("cp1250"), True, chance_utf8),
    ("e.txt", "Árvíztűrő tükörfúrógép".encode("cp1250") + b" \x81\x90 zb\x98z\r\n", False, lambda p: undefined(p, 3)),
    ("f.txt", "Első sor: árvíztűrő\r\n".encode("cp1250") + "Második sor: tükörfúrógép\r\n".encode("utf-8"),
     False, mixed),
    # Real code page 1250 text: no warning.
    ("g.txt", "„Első” fájl – értéke 12 Ft… © 2026 ±0,5 °C § 3 µm «x»\r\n".encode("cp1250"), False, None),
]


def _case(no_bom: bool, dry_run: bool, no_backup: bool) -> Case:
    """Every warning in one run: one line each, after its file's, whatever the options."""
    args = [f for f, on in (("-no-bom", no_bom), ("-dry-run", dry_run), ("-no-backup", no_backup)) if on]
    out, err, changes, counts = "", "", {}, {"converted": 0, "skipped": 0}
    for name, data, utf8, warning in FILES:
        if utf8 and no_bom:
            out += skipped(name, "UTF-8")
            counts["skipped"] += 1
        else:
            counts["converted"] += 1
            if dry_run:
                out += marked_bom(name) if utf8 else marked_ansi(name)
            else:
                out += converted_utf8(name) if utf8 else converted_ansi(name, "UTF-8" if no_bom else "UTF-8 BOM")
                changes[name] = BOM + data if utf8 else (b"" if no_bom else BOM) + decode(data)
                if not no_backup:
                    changes[name + ".~1~"] = data
        if warning:
            err += warning(name)
    return Case(f"warnings/every kind, {' '.join(args) or 'defaults'}", [*args, "*.txt"],
                files={name: data for name, data, _, _ in FILES},
                stdout=out + summary(len(FILES), **counts), stderr=err, changes=changes)


# Compressed data without a NUL byte in it: zlib and raw deflate streams.
def _deflate(data: bytes) -> bytes:
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def _without_nul(make, count: int) -> list[bytes]:
    """The first streams that hold no NUL, which alone made them binary before."""
    streams = (make(i) for i in range(1, 1000))
    return list(itertools.islice((s for s in streams if b"\0" not in s), count))


COMPRESSED = {
    **{f"{i}.z": s for i, s in enumerate(_without_nul(lambda i: zlib.compress(CZECH.encode("utf-8") * i, 9), 4))},
    **{f"{i}.deflate": s for i, s in enumerate(_without_nul(lambda i: _deflate(POLISH.encode("utf-8") * i), 4))},
}


def _git_working_copy() -> Case:
    """`kodrena -r -no-bom '*'` over a git working copy: its one code page
    file converted, and every file of .git left as it was, so `git fsck`
    still finds nothing wrong. The lines of .git's files are worked out
    when the case runs, from what git wrote."""
    case = Case("warnings/a git working copy keeps its objects", ["-r", "-no-bom", "*"],
                files={"notes.txt": HUNGARIAN.encode("cp1250")})

    def setup(root: str, target) -> None:
        env = {**os.environ, "GIT_CONFIG_NOSYSTEM": "1", "HOME": root, "GIT_AUTHOR_DATE": "2026-01-01T00:00:00",
               "GIT_COMMITTER_DATE": "2026-01-01T00:00:00"}
        for cmd in (["init", "-q"], ["add", "notes.txt"],
                    ["-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "notes"]):
            subprocess.run(["git", *cmd], cwd=root, env=env, check=True)
        lines, counts = [], {"converted": 0, "skipped": 0}
        paths = []
        for dirpath, _, names in os.walk(root):
            for n in names:
                paths.append(os.path.relpath(os.path.join(dirpath, n), root))
        for rel in sorted(paths, key=lambda r: r.encode().split(b"/")):
            with open(os.path.join(root, rel), "rb") as f:
                data = f.read()
            shown = rel.replace("/", target.sep)
            if any(b < 0x20 and b not in b"\t\n\v\f\r\x1a\x1b" for b in data):
                lines.append(f"{shown}: bináris (kihagyva)\n")
                counts["skipped"] += 1
            elif rel == "notes.txt":
                lines.append(converted_ansi(shown, "UTF-8"))
                counts["converted"] += 1
            else:
                data.decode("utf-8")  # git's own text files are plain ASCII
                lines.append(skipped(shown, "UTF-8"))
                counts["skipped"] += 1
        case.stdout = "".join(lines) + summary(len(paths), **counts)

    def check(root: str, target) -> list[str]:
        fsck = subprocess.run(["git", "fsck", "--strict", "--no-progress"], cwd=root, capture_output=True)
        return [] if fsck.returncode == 0 else [f"git fsck: {fsck.stderr.decode(errors='replace')}"]

    case.setup, case.check = setup, check
    case.changes = {"notes.txt": decode(HUNGARIAN.encode("cp1250")), "notes.txt.~1~": HUNGARIAN.encode("cp1250")}
    return case


CASES = [
    *[_case(*opts) for opts in itertools.product((False, True), repeat=3)],
    Case("warnings/compressed data is left alone", ["*"], files=COMPRESSED,
         stdout="".join(f"{n}: bináris (kihagyva)\n" for n in sorted(COMPRESSED)) + summary(len(COMPRESSED),
                                                                                         skipped=len(COMPRESSED))),
    _git_working_copy(),
]
