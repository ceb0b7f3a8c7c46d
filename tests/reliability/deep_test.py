"""Deep trees, masks of thousands of levels and link loops: the program
ends, without a crash, and reports what it cannot reach sensibly.

    deep_test.py --exe build/native/src/kodrena
    deep_test.py --exe build/windows/src/kodrena.exe --runner build/windows/wine-run --windows

Linux passes a path to a system call only when it is shorter than PATH_MAX
(4096) bytes; the search and the run reach every directory a directory at a
time, from a handle of the one above, so on Linux a chain of one-letter
directories is listed, and its files converted and backed up, far below
the 2,048 levels such a path allows. Wine adds its own
absolute prefix and is slow on deep paths, so its chain is shorter (still
far beyond the classic 260 characters).
"""

from __future__ import annotations

import concurrent.futures
import itertools
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import (  # noqa: E402
    BOM, SEARCH_ERROR, Report, crash_text, line_done, line_read_error, line_backup_error, no_file,
    parse_target, remove_tree, run, show, summary, temp_root,
)

CONTENT = b"hi"  # UTF-8 without the mark: marked, then converted


def marked(path: str) -> str:
    return f"{path}: UTF-8 → BOM hozzáadásra jelölve\n"


def make_chain(root: str, depth: int, files_at: list[int]) -> None:
    """root/d/d/.../d, depth levels, with x.txt inside the directories at
    the given depths; made relative to open directories, as no path can
    name the deep ones."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(1, depth + 1):
            os.mkdir("d", dir_fd=fd)
            inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
            if level in files_at:
                f = os.open("x.txt", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
                os.write(f, CONTENT)
                os.close(f)
    finally:
        os.close(fd)


def chain_entries(root: str, depth: int) -> dict[str, bytes]:
    """Name -> content of the files in the directory depth levels down."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        out = {}
        for name in os.listdir(fd):
            if name != "d":
                f = os.open(name, os.O_RDONLY, dir_fd=fd)
                out[name] = os.read(f, 1 << 20)
                os.close(f)
        return out
    finally:
        os.close(fd)


class Cases:
    def __init__(self, target, report: Report):
        self.t = target
        self.report = report
        self.sep = target.sep
        self.timeout = 300 if target.windows else 60

    def expect(self, label: str, args, cwd: str, stdout: str = "", stderr: str = "", code: int = 0,
               **kw) -> None:
        r = run(self.t, args, cwd, timeout=self.timeout, **kw)
        crash = crash_text(self.t, r)
        if crash:
            self.report.fail(f"{label}: {crash}\n  stderr {show(r.stderr)}")
            return
        ok = self.report.check(r.code == code, f"{label}: exit code {r.code}, want {code}")
        ok &= self.report.check(r.stdout == stdout.encode(),
                                f"{label}: stdout\n  got  {show(r.stdout)}\n  want {show(stdout.encode())}")
        # Wine may add its own complaints (a missing 32-bit part) to standard error.
        if not self.t.windows:
            ok &= self.report.check(r.stderr == stderr.encode(), f"{label}: stderr {show(r.stderr)}")
        elif stderr:
            ok &= self.report.check(stderr.encode() in r.stderr, f"{label}: stderr {show(r.stderr)}")
        if ok:
            self.report.note(f"ok {label} ({r.seconds:.1f} s)")

    def path(self, depth: int) -> str:
        return self.sep.join(["d"] * depth + ["x.txt"])

    def deep_chain(self) -> None:
        if self.t.windows:
            depth, files_at = 600, [300, 600]
            reachable, unreadable, too_long_backup = [600, 300], [], []
        else:
            limit = os.pathconf("/", "PC_PATH_MAX")
            # The search and the run reach every directory a directory at a
            # time, so the system's limit on a whole path plays no part: the
            # files around it (at depth k the file is "d/" * k + "x.txt",
            # 2k + 5 bytes) and far below it are all reached.
            depth = 5000
            k_backup = (limit - 1 - 9) // 2
            k_file = (limit - 1 - 5) // 2
            k_list = limit // 2
            files_at = [1000, k_backup, k_backup + 1, k_file + 1, k_list, k_list + 1, depth]
            reachable, unreadable = sorted(files_at, reverse=True), []
            too_long_backup = []
        root = temp_root("deep", memory=True)
        try:
            make_chain(root, depth, files_at)
            # Deepest first: "d" sorts before "x.txt".
            listed = sorted(reachable + unreadable, reverse=True)

            def read_error(k: int) -> str:
                return line_read_error(self.path(k), f"open {self.path(k)}: File name too long")

            lines = "".join(read_error(k) if k in unreadable else marked(self.path(k)) for k in listed)
            self.expect(f"recursive dry run down a chain {depth} levels deep", ["-r", "-dry-run", "*.txt"],
                        root, lines + summary(len(listed), converted=len(reachable), errors=len(unreadable)))

            mask = "*/" * 1000 + "x.txt"
            if self.t.windows:
                mask = "*/" * 300 + "x.txt"
                self.expect("plain search 300 wildcard levels down", ["-dry-run", mask], root,
                            marked(self.path(300)) + summary(1, converted=1))
            else:
                self.expect("plain search 1,000 wildcard levels down", ["-dry-run", mask], root,
                            marked(self.path(1000)) + summary(1, converted=1))
                mask = "*/" * depth + "x.txt"
                self.expect(f"plain search {depth} wildcard levels down", ["-dry-run", mask], root,
                            marked(self.path(depth)) + summary(1, converted=1))

            def converted_line(k: int) -> str:
                if k in too_long_backup:
                    b = self.path(k) + ".~1~"
                    return line_backup_error(
                        self.path(k), f"open {b}: the backup name is too long or not allowed on this file system")
                return line_done(self.path(k), CONTENT)

            lines = "".join(read_error(k) if k in unreadable else converted_line(k) for k in listed)
            done = [k for k in reachable if k not in too_long_backup]
            self.expect(f"recursive run down a chain {depth} levels deep", ["-r", "*.txt"], root,
                        lines + summary(len(listed), converted=len(done),
                                        errors=len(unreadable) + len(too_long_backup)))
            for k in files_at:
                want = {"x.txt": BOM + CONTENT, "x.txt.~1~": CONTENT} if k in done else {"x.txt": CONTENT}
                if k <= depth:
                    got = chain_entries(root, k)
                    self.report.check(got == want, f"files {k} levels down: {show(got)}, want {show(want)}")
        finally:
            remove_tree(root)

    def level_limit(self) -> None:
        """10,000 or more elements behind the first one with wildcards fail the
        plain search; fewer do not, however long the mask."""
        root = temp_root("levels")
        try:
            os.makedirs(os.path.join(root, "d", "d"))
            with open(os.path.join(root, "d", "d", "x.txt"), "wb") as f:
                f.write(CONTENT)
            rows = [
                ("9,999 wildcard levels behind the first", "*" + "/*" * 9999, False),
                ("10,000 wildcard levels behind the first", "*" + "/*" * 10000, True),
                ("10,000 empty elements behind a wildcard", "*" + "/" * 10000, True),
            ]
            if self.t.windows:
                rows.append(("20,000 separators before a wildcard", "/" * 20000 + "*", False))
            else:
                # Reached a directory at a time, no length limit stands in
                # the way: the same as one separator.
                rows.append(("20,000 separators before a wildcard", "/" * 20000 + "*", "/*"))
            if not self.t.windows:  # each start of Wine costs seconds; these add no Windows code
                rows += [
                    ("9,999 empty elements behind a wildcard", "*" + "/" * 9999, False),
                    ("elements before the first wildcard do not count", "d/d/*" + "/*" * 9999, False),
                    ("10,000 levels behind a literal prefix", "d/d/*" + "/*" * 10000, True),
                    ("20,000 separators", "/" * 20000, False),
                    ("a wildcard behind 20,000 separators", "*" + "/" * 20000, True),
                ]

            def one(row) -> None:
                label, mask, fails = row
                if isinstance(fails, str):
                    like = run(self.t, ["-dry-run", fails], root, timeout=self.timeout)
                    self.expect(label, ["-dry-run", mask], root, like.stdout.decode("utf-8", "surrogateescape"))
                elif fails:
                    self.expect(label, ["-dry-run", mask], root, stderr=SEARCH_ERROR, code=1)
                else:
                    self.expect(label, ["-dry-run", mask], root, no_file(mask))

            # Two at a time: under Wine most of a case is the start of the program.
            with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
                list(pool.map(one, rows))
        finally:
            remove_tree(root)

    def link_loops(self) -> None:
        """Links are never entered by the recursive search, whatever they point
        to, so loops cannot trap it; each is listed and fails at the read."""
        root = temp_root("loops")
        try:
            os.makedirs(os.path.join(root, "a", "b"))
            with open(os.path.join(root, "a", "b", "x.txt"), "wb") as f:
                f.write(CONTENT)
            links = {"a/b/up": "..", "a/b/upup": "../..", "a/self": ".", "s1": ".", "s2": ".",
                     "loop1": "loop2", "loop2": "loop1", "slash": "/"}
            for link, to in links.items():
                os.symlink(to, os.path.join(root, link))
            order = ["a/b/up", "a/b/upup", "a/b/x.txt", "a/self", "loop1", "loop2", "s1", "s2", "slash"]

            def line(p: str, dry: bool) -> str:
                if p == "a/b/x.txt":
                    return marked(p) if dry else line_done(p, CONTENT)
                if p.startswith("loop"):
                    return line_read_error(p, f"open {p}: Too many levels of symbolic links")
                return line_read_error(p, f"read {p}: Is a directory")

            for dry in (True, False):
                self.expect(f"recursive {'dry run' if dry else 'run'} over link loops",
                            ["-r", *(["-dry-run"] if dry else []), "*"], root,
                            "".join(line(p, dry) for p in order) + summary(len(order), converted=1, errors=8))
            for link, to in links.items():
                self.report.check(os.readlink(os.path.join(root, link)) == to, f"link {link} changed")

            # The plain search follows links to directories at every wildcard
            # level, as far as the mask goes: two links to "." double the paths
            # with each level.
            plain = temp_root("plain-loops")
            try:
                os.mkdir(os.path.join(plain, "a"))
                for name in ("x.txt", "a/x.txt"):
                    with open(os.path.join(plain, name), "wb") as f:
                        f.write(CONTENT)
                os.symlink(".", os.path.join(plain, "s1"))
                os.symlink(".", os.path.join(plain, "s2"))
                levels = 10
                paths = ["/".join([*ways, last, "x.txt"])
                         for ways in itertools.product(["s1", "s2"], repeat=levels - 1)
                         for last in ["a", "s1", "s2"]]
                self.expect(f"plain search {levels} levels through two links to the directory itself",
                            ["-dry-run", "*/" * levels + "x.txt"], plain,
                            "".join(marked(p) for p in paths) + summary(len(paths), converted=len(paths)))
            finally:
                remove_tree(plain)
        finally:
            remove_tree(root)

    def huge_search_result(self) -> None:
        """A search whose list outgrows memory must end with a message, not
        abort: two links to "." and 26 wildcard levels make 2^26 paths."""
        plain = temp_root("huge")
        try:
            with open(os.path.join(plain, "x.txt"), "wb") as f:
                f.write(CONTENT)
            os.symlink(".", os.path.join(plain, "s1"))
            os.symlink(".", os.path.join(plain, "s2"))
            r = run(self.t, ["-dry-run", "*/" * 26 + "x.txt"], plain, timeout=120, limit_memory=256 << 20)
            crash = crash_text(self.t, r)
            label = "a file list larger than memory (address space limited to 256 MiB)"
            self.report.check(crash is None, f"{label}: {crash}; stderr {show(r.stderr)}")
            self.report.check(r.code == 1 and r.stderr.startswith("Hiba a fájlok keresésekor: ".encode()),
                              f"{label}: exit code {r.code}, stderr {show(r.stderr)}")
        finally:
            remove_tree(plain)


def main() -> None:
    target, _ = parse_target(__doc__.splitlines()[0])
    report = Report(f"deep ({target.name})")
    cases = Cases(target, report)
    cases.deep_chain()
    cases.level_limit()
    if not target.windows:
        # Wine shows Unix links as the directories they point to, so it
        # walks into loops; see the report of these tests.
        cases.link_loops()
        cases.huge_search_result()
    report.exit()


if __name__ == "__main__":
    main()
