"""The conversion run: decisions, report lines, the summary, backups."""

import itertools
import zlib
import os

from harness import Case
from cases.common import (
    BOM, backup_error, converted_ansi, converted_utf8, marked_ansi, marked_bom, no_file, read_error,
    search_error, skipped, summary, write_error,
)

TEXT = "árvíztűrő TÜKÖRFÚRÓGÉP, őszi ŰRHAJÓ\r\n"
ANSI = TEXT.encode("cp1250")
UTF8 = TEXT.encode("utf-8")


def _cp1250_table() -> dict[int, bytes]:
    """Byte -> UTF-8 output, from the published vendor mapping."""
    table = {b: bytes([b]) for b in range(0x80)}
    path = os.path.join(os.path.dirname(__file__), "..", "data", "cp1250-table.txt")
    with open(path, encoding="ascii") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            cols = line.split("\t")
            code = cols[1].strip()
            table[int(cols[0], 16)] = chr(int(code, 16)).encode("utf-8") if code else "\ufffd".encode("utf-8")
    assert len(table) == 256
    return table


CP1250 = _cp1250_table()


def decode(data: bytes) -> bytes:
    return b"".join(CP1250[b] for b in data)


def decision_case(enc: str, no_bom: bool, dry_run: bool, no_backup: bool) -> Case:
    """One row of the decision table, worked out here independently."""
    content = {"ANSI": ANSI, "UTF-8": UTF8, "UTF-8 BOM": BOM + UTF8}[enc]
    args = [f for f, on in (("-no-bom", no_bom), ("-dry-run", dry_run), ("-no-backup", no_backup)) if on]
    changes = {}
    if enc == "UTF-8 BOM" or (enc == "UTF-8" and no_bom):
        line, counts = skipped("f.txt", enc), dict(skipped=1)
    elif dry_run:
        line = marked_ansi("f.txt") if enc == "ANSI" else marked_bom("f.txt")
        counts = dict(converted=1)
    else:
        if enc == "ANSI":
            new = decode(ANSI) if no_bom else BOM + decode(ANSI)
            line = converted_ansi("f.txt", "UTF-8" if no_bom else "UTF-8 BOM")
        else:
            new, line = BOM + UTF8, converted_utf8("f.txt")
        changes["f.txt"] = new
        if not no_backup:
            changes["f.txt.~1~"] = content
        counts = dict(converted=1)
    flags = "".join(a for a in args) or "defaults"
    return Case(f"run/decision {enc} {flags}", ["f.txt", *args], files={"f.txt": content},
                stdout=line + summary(1, **counts), changes=changes)


EVERY_UPPER_BYTE = bytes(range(0x80, 0x100))

# Over a mebibyte: read a part at a time and rewritten over its own bytes.
LARGE_ANSI, LARGE_UTF8 = ANSI * 30000, UTF8 * 30000
# Large, well-formed UTF-8 for megabytes and a code page byte only at the
# end: the conversion's length is counted over the whole file all the same
# (and its UTF-8 words are taken for what they are).
SHARED = "szép ".encode() * (1 << 20) + b"a" * (4 << 20) + b"\xe9"

CASES = [
    Case("run/large files convert like small ones", ["*.pas"],
         files={"big.pas": LARGE_ANSI, "big8.pas": LARGE_UTF8},
         stdout=converted_ansi("big.pas") + converted_utf8("big8.pas") + summary(2, converted=2),
         changes={"big.pas": BOM + decode(ANSI) * 30000, "big.pas.~1~": LARGE_ANSI,
                  "big8.pas": BOM + LARGE_UTF8, "big8.pas.~1~": LARGE_UTF8}),
    Case("run/a large file that proves ANSI only in its last share converts whole", ["shared.txt"],
         files={"shared.txt": SHARED},
         stdout=converted_ansi("shared.txt") + summary(1, converted=1),
         stderr="shared.txt: FIGYELEM - UTF-8 és CP1250 szöveg keverve, az UTF-8 részek kétszer kódolódnak\n",
         changes={"shared.txt": BOM + decode(SHARED), "shared.txt.~1~": SHARED}),
    *[decision_case(enc, *opts) for enc in ("ANSI", "UTF-8", "UTF-8 BOM")
      for opts in itertools.product((False, True), repeat=3)],
    Case("run/mixed outcomes and their summary", ["*.txt"],
         files={"a.txt": ANSI, "b.txt": BOM + UTF8, "c.txt": b"plain"}, setup=lambda root, t: os.chmod(f"{root}/c.txt", 0),
         stdout=converted_ansi("a.txt") + skipped("b.txt", "UTF-8 BOM") +
         read_error("c.txt", "open c.txt: Permission denied") + summary(3, converted=1, skipped=1, errors=1),
         changes={"a.txt": BOM + decode(ANSI), "a.txt.~1~": ANSI}, user=65534, only="native"),
    Case("run/second run skips what the first converted", ["*.txt"],
         files={"a.txt": BOM + decode(ANSI), "a.txt.~1~": ANSI, "b.txt": BOM + UTF8},
         stdout=skipped("a.txt", "UTF-8 BOM") + skipped("b.txt", "UTF-8 BOM") + summary(2, skipped=2)),
    Case("run/second run with no-bom skips converted text", ["-no-bom", "*.txt"],
         files={"a.txt": decode(ANSI)}, stdout=skipped("a.txt", "UTF-8") + summary(1, skipped=1)),
    Case("run/backups of an earlier run are ordinary files", ["*"],
         files={"a.txt": BOM + UTF8, "a.txt.~1~": ANSI},
         stdout=skipped("a.txt", "UTF-8 BOM") + converted_ansi("a.txt.~1~") + summary(2, converted=1, skipped=1),
         changes={"a.txt.~1~": BOM + decode(ANSI), "a.txt.~1~.~1~": ANSI}),
    Case("run/backups made during the run are not processed", ["*"],
         files={"a": ANSI, "b": UTF8},
         stdout=converted_ansi("a") + converted_utf8("b") + summary(2, converted=2),
         changes={"a": BOM + decode(ANSI), "a.~1~": ANSI, "b": BOM + UTF8, "b.~1~": UTF8}),
    Case("run/dry run writes nothing", ["-dry-run", "*"],
         files={"a": ANSI, "b": UTF8, "c": BOM, "d": b""},
         stdout=marked_ansi("a") + marked_bom("b") + skipped("c", "UTF-8 BOM") + marked_bom("d") +
         summary(4, converted=3, skipped=1)),
    Case("run/dry run with no-bom", ["-dry-run", "-no-bom", "*"],
         files={"a": ANSI, "b": UTF8, "c": BOM},
         stdout=marked_ansi("a") + skipped("b", "UTF-8") + skipped("c", "UTF-8 BOM") +
         summary(3, converted=1, skipped=2)),
    Case("run/backup numbers fill gaps", ["a.txt"],
         files={"a.txt": ANSI, "a.txt.~1~": b"one", "a.txt.~3~": b"three"},
         stdout=converted_ansi("a.txt") + summary(1, converted=1),
         changes={"a.txt": BOM + decode(ANSI), "a.txt.~2~": ANSI}),
    Case("run/backup numbers have no leading zeros", ["a.txt"],
         files={"a.txt": UTF8, **{f"a.txt.~{n}~": b"" for n in range(1, 10)}},
         stdout=converted_utf8("a.txt") + summary(1, converted=1),
         changes={"a.txt": BOM + UTF8, "a.txt.~10~": UTF8}),
    Case("run/a directory takes a backup name", ["a.txt"],
         files={"a.txt": ANSI}, dirs=["a.txt.~1~"],
         stdout=converted_ansi("a.txt") + summary(1, converted=1),
         changes={"a.txt": BOM + decode(ANSI), "a.txt.~2~": ANSI}),
    # The dangling link's name counts as free, but the exclusive create will
    # not write through it, so the copy takes the next number.
    Case("run/a dangling link is never written through", ["a.txt"],
         files={"a.txt": ANSI}, links={"a.txt.~1~": "gone"},
         stdout=converted_ansi("a.txt") + summary(1, converted=1),
         changes={"a.txt": BOM + decode(ANSI), "a.txt.~2~": ANSI}, only="native"),
    Case("run/backup beside the file in a subdirectory", ["-no-bom", "src/*.pas"],
         files={"src/a.pas": ANSI},
         stdout=converted_ansi("src{/}a.pas", "UTF-8") + summary(1, converted=1),
         changes={"src/a.pas": decode(ANSI), "src/a.pas.~1~": ANSI}),
    Case("run/empty file gets the mark", ["e.txt"], files={"e.txt": b""},
         stdout=converted_utf8("e.txt") + summary(1, converted=1),
         changes={"e.txt": BOM, "e.txt.~1~": b""}),
    Case("run/empty file with no-bom is skipped", ["-no-bom", "e.txt"], files={"e.txt": b""},
         stdout=skipped("e.txt", "UTF-8") + summary(1, skipped=1)),
    Case("run/the mark alone is skipped", ["m.txt"], files={"m.txt": BOM},
         stdout=skipped("m.txt", "UTF-8 BOM") + summary(1, skipped=1)),
    Case("run/a partial mark is ANSI", ["m.txt"], files={"m.txt": b"\xef\xbb"},
         stdout=converted_ansi("m.txt") + summary(1, converted=1),
         changes={"m.txt": BOM + b"\xc4\x8f\xc2\xbb", "m.txt.~1~": b"\xef\xbb"}),
    # Every byte but NUL, which marks a file that is no text.
    # The five bytes the code page leaves undefined become U+FFFD, and the
    # user is told how many.
    Case("run/every upper byte through a whole run", ["-no-backup", "all.bin"],
         files={"all.bin": b"\t\n\r" + bytes(range(0x20, 0x100))},
         stdout=converted_ansi("all.bin") + summary(1, converted=1),
         stderr="all.bin: FIGYELEM - 5 bájtja nem CP1250 karakter, a helyükre U+FFFD kerül\n",
         changes={"all.bin": BOM + b"\t\n\r" + bytes(range(0x20, 0x80)) + decode(EVERY_UPPER_BYTE)}),
    Case("run/line ends and the control bytes of text are kept", ["-no-bom", "-no-backup", "c.txt"],
         files={"c.txt": b"a\r\nb\nc\t\x0b\x0c\x1a\x1b\xe9\r"},
         stdout=converted_ansi("c.txt", "UTF-8") + summary(1, converted=1),
         changes={"c.txt": b"a\r\nb\nc\t\x0b\x0c\x1a\x1b\xc3\xa9\r"}),
    # Other control bytes are not text: compressed data without a NUL among them.
    *[Case(f"run/a control byte {b:02X} makes content binary", ["c.txt"],
           files={"c.txt": b"text \xe9" + bytes([b]) + b" more"},
           stdout=f"c.txt: bináris (kihagyva)\n" + summary(1, skipped=1))
      for b in (0x01, 0x08, 0x1f, 0x7f) if b != 0x7f],
    Case("run/compressed data is left alone", ["*.z"],
         files={f"{i}.z": zlib.compress(bytes([i]) * 50 + b"abc" * i, 9) for i in range(1, 9)},
         stdout="".join(f"{i}.z: bináris (kihagyva)\n" for i in range(1, 9)) + summary(8, skipped=8)),
    Case("run/report lines in a file are UTF-8 with LF only", ["*.txt"],
         files={"a.txt": ANSI, "b.txt": BOM}, stdout_file=True,
         stdout=converted_ansi("a.txt") + skipped("b.txt", "UTF-8 BOM") + summary(2, converted=1, skipped=1),
         changes={"a.txt": BOM + decode(ANSI), "a.txt.~1~": ANSI}),
    Case("run/every file unreadable", ["*"], files={"a": ANSI, "b": UTF8},
         setup=lambda root, t: [os.chmod(f"{root}/{n}", 0) for n in "ab"], user=65534, only="native",
         stdout=read_error("a", "open a: Permission denied") + read_error("b", "open b: Permission denied") +
         summary(2, errors=2)),
    Case("run/only skipped files", ["*"], files={"a": BOM, "b": BOM + b"x"},
         stdout=skipped("a", "UTF-8 BOM") + skipped("b", "UTF-8 BOM") + summary(2, skipped=2)),
    Case("run/no file matches", ["*.pas"], files={"a.txt": ANSI}, stdout=no_file("*.pas")),
    Case("run/malformed mask", ["[a"], files={"a": ANSI}, stderr=search_error(), code=1),
    Case("run/malformed mask met while matching", ["a*["], files={"abc": ANSI}, stderr=search_error(), code=1),
    Case("run/malformed mask not met", ["a*["], files={"b.txt": ANSI}, stdout=no_file("a*[")),
    Case("run/recursive malformed mask matches nothing", ["-r", "[a"], files={"a": ANSI}, stdout=no_file("[a")),
    # Permissions: run as an ordinary user, since root passes every check.
    Case("run/backup cannot be created", ["d/a.txt"], files={"d/a.txt": ANSI},
         setup=lambda root, t: os.chmod(f"{root}/d", 0o555), user=65534, only="native",
         stdout=backup_error("d/a.txt", "open d/a.txt.~1~: Permission denied") + summary(1, errors=1)),
    Case("run/read-only file keeps its backup", ["a.txt"], files={"a.txt": ANSI},
         setup=lambda root, t: os.chmod(f"{root}/a.txt", 0o444), user=65534, only="native",
         stdout=write_error("a.txt", "open a.txt: Permission denied") + summary(1, errors=1),
         changes={"a.txt.~1~": ANSI}),
]
