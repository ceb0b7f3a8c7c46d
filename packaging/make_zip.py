#!/usr/bin/env python3
"""Makes the Windows zip: kodrena.exe, OLVASSEL.txt, README.txt, LICENSE.txt, nothing else.

OLVASSEL.txt and README.txt are the Windows guide in Hungarian and in
English (docs/, kept as UTF-8 with LF there), written as UTF-8 with the byte
order mark and CRLF line ends, so that Notepad on any Windows shows them
right; LICENSE.txt is the licence with CRLF line ends. The entries are sorted by name and all carry the
same time, SOURCE_DATE_EPOCH, and the same attributes, so the same inputs give
the same bytes wherever and whenever the zip is made.

Usage: make_zip.py --exe kodrena.exe --guide-hu docs/OLVASSEL.txt
                   --guide-en docs/README.txt --license LICENSE
                   --epoch SECONDS OUT.zip
"""
import argparse
import os
import time
import zipfile

BOM = b"\xef\xbb\xbf"


def windows_text(data, bom):
    """The text with CRLF line ends (whatever it had), with or without the mark."""
    if data.startswith(BOM):
        data = data[len(BOM):]
    data.decode("utf-8")  # a guide that is not UTF-8 would show garbled
    data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    return (BOM if bom else b"") + data


def dos_time(epoch):
    """The zip format's local time fields hold 1980 to 2107; taken as UTC."""
    year, month, day, hour, minute, second = time.gmtime(epoch)[:6]
    if year < 1980:
        return (1980, 1, 1, 0, 0, 0)
    if year > 2107:
        return (2107, 12, 31, 23, 59, 58)
    return (year, month, day, hour, minute, second)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--guide-hu", required=True)
    parser.add_argument("--guide-en", required=True)
    parser.add_argument("--license", required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("out")
    args = parser.parse_args()

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    entries = {
        "kodrena.exe": (read(args.exe), 0o755),
        "OLVASSEL.txt": (windows_text(read(args.guide_hu), bom=True), 0o644),
        "README.txt": (windows_text(read(args.guide_en), bom=True), 0o644),
        "LICENSE.txt": (windows_text(read(args.license), bom=False), 0o644),
    }
    stamp = dos_time(args.epoch)
    partial = args.out + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        for name in sorted(entries):
            data, mode = entries[name]
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 3  # Unix, so that the modes below are read
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)
    os.replace(partial, args.out)


if __name__ == "__main__":
    main()
