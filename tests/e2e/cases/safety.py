"""Trees that hold more than our text, and trees that other users can write:
only the files that were meant are converted, and only the very file that
was read is written."""

import os
import stat

from harness import Case
from cases.common import BOM, converted_ansi, marked_ansi, marked_bom, no_file, read_error, skipped, summary

ANSI = "Árvíztűrő tükörfúrógép\r\n".encode("cp1250")
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01"
UTF16LE = "\ufeffÁrvíz\r\n".encode("utf-16-le")
UTF16BE = "\ufeffÁrvíz\r\n".encode("utf-16-be")
UTF8_NUL = "Árvíz\x00tűrő".encode()
NOBODY = 65534


def utf16(p: str) -> str:
    return f"{p}: UTF-16 (kihagyva)\n"


def binary(p: str) -> str:
    return f"{p}: bináris (kihagyva)\n"


NOT_TEXT = {"a.png": PNG, "b.txt": UTF16LE, "c.txt": UTF16BE, "d.txt": UTF8_NUL, "e.txt": ANSI}
NOT_TEXT_LINES = binary("a.png") + utf16("b.txt") + utf16("c.txt") + binary("d.txt")

UNTRUSTED = "a link on the way belongs to neither the running user nor its target's owner; not followed"


def owned_by_nobody(*paths):
    def setup(root, t):
        for p in paths:
            os.lchown(os.path.join(root, p), NOBODY, NOBODY)
    return setup


def outside(root: str) -> str:
    # A root-owned file beside the tree, which no run may touch.
    return os.path.join(os.path.dirname(root), os.path.basename(root) + "-outside")


def plant_outside(content: bytes, mode: int = 0o600):
    def setup(root, t):
        os.makedirs(outside(root), exist_ok=True)
        path = os.path.join(outside(root), "secret.txt")
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        os.symlink(path, os.path.join(root, "tree", "planted.txt"))
        os.lchown(os.path.join(root, "tree", "planted.txt"), NOBODY, NOBODY)
    return setup


def outside_unchanged(content: bytes):
    def check(root, t):
        d = outside(root)
        problems = []
        if sorted(os.listdir(d)) != ["secret.txt"]:
            problems.append(f"outside the tree: {sorted(os.listdir(d))}")
        with open(os.path.join(d, "secret.txt"), "rb") as f:
            if f.read() != content:
                problems.append("the file outside the tree changed")
        for name in os.listdir(d):
            os.unlink(os.path.join(d, name))
        os.rmdir(d)
        return problems
    return check


def backup_mode(path: str, mode: int, uid: int):
    def check(root, t):
        if not os.path.exists(os.path.join(root, path)):
            return [f"{path}: missing"]
        st = os.stat(os.path.join(root, path))
        if stat.S_IMODE(st.st_mode) != mode or st.st_uid != uid:
            return [f"{path}: mode {oct(stat.S_IMODE(st.st_mode))} owner {st.st_uid}, want {oct(mode)} {uid}"]
        return []
    return check


CASES = [
    # Files that are no code page 1250 text: untouched and without backup,
    # whatever the options; text beside them is converted as ever.
    Case("safety/binary and UTF-16 files are left alone", ["*.*"], files=NOT_TEXT,
         stdout=NOT_TEXT_LINES + converted_ansi("e.txt") + summary(5, converted=1, skipped=4),
         changes={"e.txt": BOM + ANSI.decode("cp1250").encode(), "e.txt.~1~": ANSI}),
    Case("safety/binary and UTF-16 files in a dry run", ["-dry-run", "*.*"], files=NOT_TEXT,
         stdout=NOT_TEXT_LINES + marked_ansi("e.txt") + summary(5, converted=1, skipped=4)),
    Case("safety/binary and UTF-16 files without the mark", ["-no-bom", "-no-backup", "*.*"], files=NOT_TEXT,
         stdout=NOT_TEXT_LINES + converted_ansi("e.txt", "UTF-8") + summary(5, converted=1, skipped=4),
         changes={"e.txt": ANSI.decode("cp1250").encode()}),
    # A mark in front of a NUL: such files are still skipped unexamined.
    Case("safety/a marked file is skipped as before whatever follows", ["x.txt"], files={"x.txt": BOM + b"\x00\x01"},
         stdout="x.txt: UTF-8 BOM (kihagyva)\n" + summary(1, skipped=1)),
    # A NUL far into a large file, which is read a part at a time.
    Case("safety/a large file with one NUL late is binary", ["big.txt"],
         files={"big.txt": ANSI * 60000 + b"\x00"},
         stdout=binary("big.txt") + summary(1, skipped=1)),

    # A dry run looks at a large file in shares at once: what lies where they
    # meet or late in it counts as in one pass.
    Case("safety/a dry run over large files, whatever lies at their middle", ["-dry-run", "*.txt"],
         files={"a.txt": b"a" * (4500 * 1024 - 1) + "é".encode() + b"a" * (4500 * 1024),
                "b.txt": b"a" * (9 << 20) + b"\x00",
                "c.txt": "é".encode() * (5 << 20) + b"\xe9",
                "d.txt": b"\xe9" + b"a" * (9 << 20) + b"\x00",
                "e.txt": b"\x00" + b"a" * (9 << 20) + b"\xe9",
                "f.txt": BOM + b"\x00" * (9 << 20)},
         stdout=marked_bom("a.txt") + binary("b.txt") + marked_ansi("c.txt") + binary("d.txt") + binary("e.txt") +
         skipped("f.txt", "UTF-8 BOM") + summary(6, converted=2, skipped=4)),

    # Names that would forge lines or drive a terminal come out escaped.
    Case("safety/hostile names are escaped in report lines", ["*.txt"],
         files={"a\nb: UTF-8 BOM (kihagyva)\n\nÖsszesen: 9 fájl.txt": ANSI,
                "\x1b[2Jcls.txt": ANSI, b"\xff\xfe-bad.txt".decode("latin-1"): b""},
         only="native",
         stdout=None),
]


def _hostile_names_case():
    names = {b"a\nb: x\n.txt": ANSI, b"\x1b[2Jcls.txt": ANSI, b"\xff-bad\\.txt": ANSI}
    lines = (converted_ansi("\\x1b[2Jcls.txt") + converted_ansi("a\\nb: x\\n.txt") +
             converted_ansi("\\xff-bad\\.txt"))

    def setup(root, t):
        for name, content in names.items():
            with open(os.path.join(root.encode(), name), "wb") as f:
                f.write(content)

    changes = {}
    for name in names:
        n = name.decode("utf-8", "surrogateescape")
        changes[n] = BOM + ANSI.decode("cp1250").encode()
        changes[n + ".~1~"] = ANSI
    return Case("safety/hostile names are escaped in report lines", ["*.txt"], setup=setup, only="native",
                stdout=lines + summary(3, converted=3), changes=changes)


CASES[-1] = _hostile_names_case()

CASES += [
    # Run by root over a tree that another user can write.
    Case("safety/a link planted by another user to root's file is not followed", ["-r", "tree/*.txt"],
         files={"tree/own.txt": ANSI}, setup=plant_outside(ANSI),
         stdout=converted_ansi("tree/own.txt") +
         read_error("tree/planted.txt", "open tree/planted.txt: " + UNTRUSTED) + summary(2, converted=1, errors=1),
         changes={"tree/own.txt": BOM + ANSI.decode("cp1250").encode(), "tree/own.txt.~1~": ANSI},
         check=outside_unchanged(ANSI), only="native"),
    Case("safety/a directory link planted by another user is not searched through", ["*/*.txt"],
         files={"real/a.txt": ANSI, "other/b.txt": ANSI}, links={"via": "other"},
         setup=lambda root, t: (os.chown(os.path.join(root, "other"), 0, 0),
                                os.lchown(os.path.join(root, "via"), NOBODY, NOBODY)),
         stdout=converted_ansi("other/b.txt") + converted_ansi("real/a.txt") + summary(2, converted=2),
         changes={"real/a.txt": BOM + ANSI.decode("cp1250").encode(), "real/a.txt.~1~": ANSI,
                  "other/b.txt": BOM + ANSI.decode("cp1250").encode(), "other/b.txt.~1~": ANSI},
         only="native"),
    # The search reaches every directory as the run opens a file: a link the
    # rule refuses is not listed through, typed or found (its target may be a
    # directory the other user could not list himself).
    Case("safety/a link on the way typed by the user is not searched through", ["via/*.txt"],
         files={"other/b.txt": ANSI}, links={"via": "other"},
         setup=owned_by_nobody("via"),
         stdout=no_file("via/*.txt"),
         only="native"),
    Case("safety/a file named through a link on the way is not listed", ["via/b.txt"],
         files={"other/b.txt": ANSI}, links={"via": "other"},
         setup=owned_by_nobody("via"),
         stdout=no_file("via/b.txt"),
         only="native"),
    # Our own links, and links of the target's owner, are followed as before.
    Case("safety/a link of the target's owner is followed", ["l.txt"],
         files={"t.txt": ANSI}, links={"l.txt": "t.txt"},
         setup=lambda root, t: [os.chown(os.path.join(root, "t.txt"), NOBODY, NOBODY),
                                os.lchown(os.path.join(root, "l.txt"), NOBODY, NOBODY)],
         stdout=converted_ansi("l.txt") + summary(1, converted=1),
         changes={"t.txt": BOM + ANSI.decode("cp1250").encode(), "l.txt.~1~": ANSI},
         only="native"),
    # A backup shows nobody more than the file it copies.
    Case("safety/the backup of another user's private file stays private", ["p.txt"],
         files={"p.txt": ANSI},
         setup=lambda root, t: (os.chown(os.path.join(root, "p.txt"), NOBODY, NOBODY),
                                os.chmod(os.path.join(root, "p.txt"), 0o600)),
         stdout=converted_ansi("p.txt") + summary(1, converted=1),
         changes={"p.txt": BOM + ANSI.decode("cp1250").encode(), "p.txt.~1~": ANSI},
         check=backup_mode("p.txt.~1~", 0o600, NOBODY), only="native"),
    Case("safety/a backup made by an ordinary user keeps the file's mode", ["p.txt"],
         files={"p.txt": ANSI}, user=NOBODY,
         setup=lambda root, t: (os.chown(os.path.join(root, "p.txt"), NOBODY, NOBODY),
                                os.chmod(os.path.join(root, "p.txt"), 0o640)),
         stdout=converted_ansi("p.txt") + summary(1, converted=1),
         changes={"p.txt": BOM + ANSI.decode("cp1250").encode(), "p.txt.~1~": ANSI},
         check=backup_mode("p.txt.~1~", 0o640, NOBODY), only="native"),
    # Devices and pipes are never opened, as a listed name or through a link.
    Case("safety/a pipe in the listing is not opened", ["*"], files={"a.txt": ANSI},
         setup=lambda root, t: os.mkfifo(os.path.join(root, "fifo")),
         stdout=converted_ansi("a.txt") + read_error("fifo", "read fifo: not a regular file") +
         summary(2, converted=1, errors=1),
         changes={"a.txt": BOM + ANSI.decode("cp1250").encode(), "a.txt.~1~": ANSI}, only="native"),
]
