#!/usr/bin/env python3
"""Checks a tree that kodrena converted with default options against the
original: every file is the byte order mark and the UTF-8 form of its
original, beside it a backup ~1~ with the original bytes, and nothing else.

usage: check_tree.py ORIGINAL_TREE CONVERTED_TREE
Exits 1 with the first difference on standard error.
"""

import os
import sys

BOM = b"\xef\xbb\xbf"


def main():
    src, dst = sys.argv[1], sys.argv[2]
    expected = set()
    for dirpath, _, names in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        for name in names:
            path = os.path.normpath(os.path.join(rel, name))
            with open(os.path.join(src, path), "rb") as f:
                original = f.read()
            # The generated files never start with the mark; well-formed
            # UTF-8 (pure ASCII) only gets the mark.
            try:
                original.decode("utf-8")
                want = BOM + original
            except UnicodeDecodeError:
                want = BOM + original.decode("cp1250").encode("utf-8")
            for got_path, want_bytes in ((path, want), (path + ".~1~", original)):
                expected.add(got_path)
                try:
                    with open(os.path.join(dst, got_path), "rb") as f:
                        got = f.read()
                except OSError as e:
                    sys.exit(f"{got_path}: {e.strerror}")
                if got != want_bytes:
                    sys.exit(f"{got_path}: content differs")
    for dirpath, _, names in os.walk(dst):
        rel = os.path.relpath(dirpath, dst)
        for name in names:
            path = os.path.normpath(os.path.join(rel, name))
            if path not in expected:
                sys.exit(f"{path}: unexpected file")


if __name__ == "__main__":
    main()
