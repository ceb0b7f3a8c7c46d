"""Which files a mask selects and how they are listed, seen through dry runs."""

import os

from harness import Case
from cases.common import marked_bom, no_file, search_error, summary


def listed(*paths: str) -> str:
    """The dry-run report of UTF-8 files without mark, in this order."""
    return "".join(marked_bom(p) for p in paths) + summary(len(paths), converted=len(paths))


def dry(name, mask, files, paths, dirs=(), links=None, recursive=False, only=None, setup=None, user=None):
    args = ["-dry-run", *(["-r"] if recursive else []), mask]
    stdout = listed(*paths) if paths else no_file(mask)
    return Case(f"selection/{name}", args, files={f: b"x" for f in files}, dirs=list(dirs),
                links=links or {}, stdout=stdout, only=only, setup=setup, user=user)


TREE = ["B/x.pas", "a.pas", "sub/b.pas", "sub/deeper/c.pas", "z.pas", "sub/note.txt"]

CASES = [
    dry("case-sensitive order, directories left out", "*.pas",
        ["b.pas", "A.pas", "a.PAS", "c.txt"], ["A.pas", "b.pas"], dirs=["d.pas"]),
    dry("star selects hidden names and backups", "*", [".hidden", "a", "a.~1~"], [".hidden", "a", "a.~1~"]),
    dry("dot slash is cleaned away", "./*.pas", ["a.pas"], ["a.pas"]),
    dry("a directory part is joined with the separator", "src/*.pas", ["src/a.pas", "src/b.txt"], ["src{/}a.pas"]),
    dry("wildcard directory level looks one level down", "*/*.pas",
        ["top.pas", "s1/a.pas", "s1/b.pas", "s2/c.pas", "s2/deep/d.pas"], ["s1{/}a.pas", "s1{/}b.pas", "s2{/}c.pas"]),
    dry("elements after a wildcard level match case-sensitively", "*/SRC/*.pas", ["p/src/a.pas"], []),
    dry("empty element behind a wildcard level", "*//a.pas", ["d/a.pas"], []),
    dry("trailing separator behind a wildcard", "*/", ["d/a.pas"], []),
    dry("mask without wildcards is listed as typed", "./src/Main.pas", ["src/Main.pas"], ["./src/Main.pas"]),
    dry("mask naming a directory", "src", ["src/a.pas"], []),
    dry("mask naming a directory with a separator", "src/", ["src/a.pas"], []),
    dry("mask naming nothing", "missing.pas", ["a.pas"], []),
    dry("question mark takes one letter, not one byte", "?.txt", ["ő.txt", "ab.txt", "o.txt"], ["o.txt", "ő.txt"]),
    dry("classes and negation", "[^a]*", ["a1", "b1", "!x"], ["!x", "b1"]),
    dry("exclamation mark does not negate", "[!a]*", ["a1", "b1", "!x"], ["!x", "a1"]),
    dry("recursive tree order", "*.pas", TREE,
        ["B{/}x.pas", "a.pas", "sub{/}b.pas", "sub{/}deeper{/}c.pas", "z.pas"], recursive=True),
    dry("recursive with dot slash", "./*.pas", ["a.pas", "sub/b.pas"], ["a.pas", "sub{/}b.pas"], recursive=True),
    dry("recursive from a directory", "src/*.pas", ["src/a.pas", "src/sub/b.pas", "other/c.pas"],
        ["src{/}a.pas", "src{/}sub{/}b.pas"], recursive=True),
    dry("recursive with a wildcard root", "src*/*.pas", ["src1/a.pas"], [], recursive=True),
    dry("recursive with a missing root", "missing/*.pas", ["a.pas"], [], recursive=True),
    dry("recursive plain name anywhere", "unit1.pas", ["unit1.pas", "a/unit1.pas", "a/b/unit1.pas", "a/unit2.pas"],
        ["a{/}b{/}unit1.pas", "a{/}unit1.pas", "unit1.pas"], recursive=True),
    # Links (the Linux build; Wine shows Unix links as plain files or directories).
    dry("plain search: link to a file selected, to a directory not, dangling dropped", "*",
        ["f"], ["f", "lf"], dirs=["d"], links={"lf": "f", "ld": "d", "dangling": "gone"}, only="native"),
    dry("plain search follows a link to a directory at a wildcard level", "*/*.pas",
        ["real/a.pas"], ["link{/}a.pas", "real{/}a.pas"], links={"link": "real"}, only="native"),
    # Links to directories are listed like files, so their read fails.
    Case("selection/recursive search never enters a link", ["-r", "-dry-run", "*"], files={"real/a": b"x"},
         links={"loop": ".", "up": ".."}, only="native",
         stdout="loop: HIBA - read loop: Is a directory\n" + marked_bom("real/a") +
         "up: HIBA - read up: Is a directory\n" + summary(3, converted=1, errors=2)),
    # Wine shows Unix links as the directories they point to; a directory that
    # is its own ancestor is not entered again, so the walk ends.
    dry("recursive search ends where links show as directories", "*.txt", ["x.txt", "sub/y.txt"],
        ["sub{/}y.txt", "x.txt"], links={"s1": ".", "s2": ".", "sub/up": ".."}, recursive=True, only="windows"),
    Case("selection/recursive dangling link is listed and fails to read", ["-r", "-dry-run", "*.txt"],
         files={"a.txt": b"x"}, links={"b.txt": "gone"}, only="native",
         stdout=marked_bom("a.txt") + "b.txt: HIBA - open b.txt: No such file or directory\n" +
         summary(2, converted=1, errors=1)),
    dry("unreadable directory passed over silently", "*/*.pas", ["a/x.pas", "b/y.pas", "c/z.pas"],
        ["a{/}x.pas", "c{/}z.pas"], setup=lambda root, t: os.chmod(f"{root}/b", 0), user=65534, only="native"),
    dry("recursive: unreadable directory passed over silently", "*.pas", ["a/x.pas", "b/y.pas", "c/z.pas"],
        ["a{/}x.pas", "c{/}z.pas"], recursive=True, setup=lambda root, t: os.chmod(f"{root}/b", 0), user=65534,
        only="native"),
    Case("selection/malformed class fails before any directory is read", ["*.[tx"], files={"a.txt": b"x"},
         stderr=search_error(), code=1),
    Case("selection/backslash is an ordinary character on Linux", ["-dry-run", "a\\*"],
         files={"a\\b": b"x", "a/c": b"x"}, stdout=listed("a\\b"), only="native"),
    Case("selection/backslash separates on Windows", ["-dry-run", "a\\*"],
         files={"a/b": b"x"}, stdout=listed("a\\b"), only="windows"),
    dry("drive-relative mask on Windows", "Z:*.pas", ["a.pas"], ["Z:a.pas"], only="windows"),
]
