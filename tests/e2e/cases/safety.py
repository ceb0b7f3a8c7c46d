"""Trees that hold more than our text, and trees that other users can write:
only the files that were meant are converted, and only the very file that
was read is written."""

import os
import stat
import struct
import subprocess
import sys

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

# POSIX access lists, as the system keeps them: an extended attribute of a
# version and then (tag, permissions, id) per entry.
ACCESS_LIST = "system.posix_acl_access"
_OWNER, _USER, _GROUP, _MASK, _OTHER = 0x01, 0x02, 0x04, 0x10, 0x20


def access_list_for(uid: int, perms: int):
    """Gives each .txt file rw-r--r-- and a list that grants `uid` `perms` (0: nothing)."""
    entries = [(_OWNER, 6, 0xFFFFFFFF), (_USER, perms, uid), (_GROUP, 4, 0xFFFFFFFF), (_MASK, 4, 0xFFFFFFFF),
               (_OTHER, 4, 0xFFFFFFFF)]
    value = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)

    def setup(root, t):
        for dirpath, _, filenames in os.walk(root):
            for name in filenames:
                if name.endswith(".txt") and not os.path.islink(os.path.join(dirpath, name)):
                    os.chmod(os.path.join(dirpath, name), 0o644)
                    os.setxattr(os.path.join(dirpath, name), ACCESS_LIST, value)
    return setup


def access_list(path: str):
    try:
        return os.getxattr(path, ACCESS_LIST)
    except OSError:
        return None


def nobody_reads(path: str) -> str:
    """"read", "denied" (the file is reached but may not be opened) or "unreached", as nobody."""
    code = ("import os, sys\ntry: os.stat(sys.argv[1])\nexcept OSError: sys.exit(4)\n"
            "try: open(sys.argv[1], 'rb').close()\nexcept PermissionError: sys.exit(3)\n")
    r = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
                        sys.executable, "-c", code, path], capture_output=True)
    return {0: "read", 3: "denied"}.get(r.returncode, "unreached")


def backup_shows_nobody(backup: str, mode: int, acl_of):
    """The backup has this mode, root's ownership and the access list of
    `acl_of` (None: none), and nobody, who reaches it, cannot read it."""
    def check(root, t):
        os.chmod(root, 0o755)  # so that only the backup's own permissions keep nobody out
        problems = backup_mode(backup, mode, 0)(root, t)
        want = access_list(os.path.join(root, acl_of)) if acl_of else None
        if want is None and acl_of:
            problems.append(f"{acl_of} lost its access list")
        if access_list(os.path.join(root, backup)) != want:
            problems.append(f"{backup}: access list {access_list(os.path.join(root, backup))!r}, "
                            f"want {want!r}")
        seen = nobody_reads(os.path.join(root, backup))
        if seen != "denied":
            problems.append(f"{backup}: nobody's attempt to read it: {seen}, want denied")
        return problems
    return check


def private_tree(root, t):
    # A share anyone may write, beside a directory only root may enter.
    os.chmod(os.path.join(root, "share"), 0o1777)
    os.chmod(os.path.join(root, "private"), 0o700)


CONVERTED = BOM + ANSI.decode("cp1250").encode()

CASES += [
    # A backup shows nobody more than the file it copies: the access list
    # goes with the permission bits...
    Case("safety/the backup keeps the file's access list", ["t.txt"], files={"t.txt": ANSI},
         setup=access_list_for(NOBODY, 0),
         stdout=converted_ansi("t.txt") + summary(1, converted=1),
         changes={"t.txt": CONVERTED, "t.txt.~1~": ANSI},
         check=backup_shows_nobody("t.txt.~1~", 0o644, "t.txt"), only="native"),
    # ...and one made beside a link in a share, for a file that only a
    # private directory kept from others, is its owner's alone (the file's
    # list, which lets nobody read it there, does not go with it).
    Case("safety/a backup beside a link in a share to a private directory's file is private",
         ["share/l.txt"], files={"private/t.txt": ANSI}, dirs=["share"],
         links={"share/l.txt": "../private/t.txt"},
         setup=lambda root, t: (access_list_for(NOBODY, 4)(root, t), private_tree(root, t)),
         stdout=converted_ansi("share/l.txt") + summary(1, converted=1),
         changes={"private/t.txt": CONVERTED, "share/l.txt.~1~": ANSI},
         check=backup_shows_nobody("share/l.txt.~1~", 0o600, None), only="native"),
    # A link to a file of its own directory, however it spells the way, keeps the file's access.
    Case("safety/a backup beside a link in the file's own directory keeps its access", ["d/l.txt"],
         files={"d/t.txt": ANSI}, links={"d/l.txt": "../d/t.txt"}, setup=access_list_for(NOBODY, 0),
         stdout=converted_ansi("d/l.txt") + summary(1, converted=1),
         changes={"d/t.txt": CONVERTED, "d/l.txt.~1~": ANSI},
         check=backup_shows_nobody("d/l.txt.~1~", 0o644, "d/t.txt"), only="native"),

    # The search goes down by handle: another user's link in a share to a
    # directory only root may list is passed over, and nothing in it is named.
    Case("safety/a recursive search passes over another user's link to a private directory",
         ["-r", "share/*.txt"],
         files={"share/a.txt": ANSI, "share/real/b.txt": ANSI, "private/s.txt": ANSI},
         links={"share/sub": "../private"},
         setup=lambda root, t: (private_tree(root, t), owned_by_nobody("share/sub")(root, t)),
         stdout=converted_ansi("share/a.txt") + converted_ansi("share/real/b.txt") + summary(2, converted=2),
         changes={"share/a.txt": CONVERTED, "share/a.txt.~1~": ANSI,
                  "share/real/b.txt": CONVERTED, "share/real/b.txt.~1~": ANSI},
         only="native"),
    Case("safety/a wildcard directory passes over another user's link to a private directory",
         ["share/*/*.txt"],
         files={"share/real/b.txt": ANSI, "private/s.txt": ANSI}, links={"share/sub": "../private"},
         setup=lambda root, t: (private_tree(root, t), owned_by_nobody("share/sub")(root, t)),
         stdout=converted_ansi("share/real/b.txt") + summary(1, converted=1),
         changes={"share/real/b.txt": CONVERTED, "share/real/b.txt.~1~": ANSI},
         only="native"),
]
