#!/usr/bin/env python3
"""Checks the release files that reproducible_test.py made with scripts/package.

- SHA256SUMS names the zip and the .deb, with their sums.
- The zip holds kodrena.exe, LICENSE.txt, OLVASSEL.txt and README.txt and
  nothing else, sorted, all with one time; the two guides are docs/OLVASSEL.txt
  and docs/README.txt with the byte order mark and CRLF line ends, LICENSE.txt
  the licence with CRLF; the kodrena.exe in it prints the usage text under Wine
  (through the release build's wine-run). guides_test.py checks the guides'
  text and runs their examples.
- The .deb has the right name, fields and files; it installs with dpkg -i into
  a scratch root, where kodrena -h prints the same usage text, man -l shows
  the English and the Hungarian manual page without a warning, each telling
  of every report line, warning and exit code, and the changelog begins with
  this version's entry; lintian reports no error and no warning.

Usage: package_test.py --dist DIST --build BUILD --source REPO
                       --version 0.3.0 --version-text 0.3
BUILD is the build root scripts/package used (BUILD/package/windows/wine-run).
With KODRENA_SKIP_WINDOWS=1 (see scripts/lib.sh) the zip is not looked for.
"""
import argparse
import gzip
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import zipfile

BOM = b"\xef\xbb\xbf"
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"FAIL: {message}")
    return condition


def run(command, **kwargs):
    kwargs.setdefault("timeout", 300)
    return subprocess.run(command, capture_output=True, **kwargs)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_sums(dist, names):
    listed = {}
    for line in read(os.path.join(dist, "SHA256SUMS")).decode().splitlines():
        digest, name = line.split(None, 1)
        listed[name.lstrip("*")] = digest
    check(set(listed) == set(names), f"SHA256SUMS lists {sorted(listed)}, not {sorted(names)}")
    for name in names:
        digest = hashlib.sha256(read(os.path.join(dist, name))).hexdigest()
        check(listed.get(name) == digest, f"SHA256SUMS has a wrong sum for {name}")


def check_windows_text(what, data, source, bom):
    if bom:
        if not check(data.startswith(BOM), f"{what} does not start with the byte order mark"):
            return
        data = data[len(BOM):]
    check(not data.startswith(BOM), f"{what} has a byte order mark")
    check(b"\n" not in data.replace(b"\r\n", b""), f"{what} has a line end that is not CRLF")
    check(data.replace(b"\r\n", b"\n") == source, f"{what} is not its source with CRLF line ends")


def usage_of(command, what, cwd):
    """Standard error of `command -h`, where the usage text goes; checked to be
    the usage text with this version."""
    result = run(command + ["-h"], cwd=cwd)
    check(result.returncode == 0, f"{what} -h exited with {result.returncode}")
    check(result.stdout == b"", f"{what} -h wrote to standard output: {result.stdout[:200]!r}")
    return result.stderr


def check_zip(path, source, wine_run, scratch):
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        names = [info.filename for info in infos]
        expected = ["LICENSE.txt", "OLVASSEL.txt", "README.txt", "kodrena.exe"]
        check(names == expected, f"the zip holds {names}, not exactly {expected} in this order")
        check(len({info.date_time for info in infos}) == 1, "the zip's entries have different times")
        check(archive.testzip() is None, "an entry of the zip has a wrong CRC")
        contents = {name: archive.read(name) for name in names}
    for guide in ("OLVASSEL.txt", "README.txt"):
        if guide in contents:
            check_windows_text(guide, contents[guide], read(os.path.join(source, "docs", guide)), bom=True)
    if "LICENSE.txt" in contents:
        check_windows_text("LICENSE.txt", contents["LICENSE.txt"], read(os.path.join(source, "LICENSE")), bom=False)
    exe = contents.get("kodrena.exe", b"")
    if not check(exe.startswith(b"MZ"), "kodrena.exe in the zip is not a Windows program"):
        return None
    folder = os.path.join(scratch, "zip")
    os.makedirs(folder)
    with open(os.path.join(folder, "kodrena.exe"), "wb") as f:
        f.write(exe)
    # Wine tells on standard error when it makes its prefix: make it first.
    prefix = os.path.join(os.path.dirname(wine_run), "wineprefix")
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        run([wine_run, "wineboot", "-i"])
    return usage_of([wine_run, os.path.join(folder, "kodrena.exe")], "kodrena.exe from the zip (Wine)", folder)


def deb_listing(path):
    """{path: (mode, owner)} of the files in the package, directories left out."""
    listing = run(["dpkg-deb", "-c", path], check=True).stdout.decode()
    files = {}
    for line in listing.splitlines():
        mode, owner, _size, _date, _time, name = line.split(None, 5)
        if not mode.startswith("d"):
            files[name] = (mode, owner)
    return files


def check_copyright(text, license_text):
    """The licence paragraph of the Debian copyright file is LICENSE's text."""
    match = re.search(r"^License: Expat\n((?: .*\n?)+)", text, re.M)
    if not check(match, "the copyright file has no stand-alone Expat licence paragraph"):
        return
    body = "".join(("" if line == " ." else line[1:]) + "\n" for line in match.group(1).splitlines())
    check(license_text.endswith(body), "the copyright file's licence text is not the one in LICENSE")


def check_deb(path, version, arch, source, scratch):
    fields = run(["dpkg-deb", "-f", path, "Package", "Version", "Architecture"], check=True).stdout.decode()
    check(fields.splitlines() == [f"Package: kodrena", f"Version: {version}", f"Architecture: {arch}"],
          f"the package's fields are {fields.splitlines()}")
    files = deb_listing(path)
    expected = {
        "./usr/bin/kodrena": ("-rwxr-xr-x", "root/root"),
        "./usr/share/doc/kodrena/changelog.gz": ("-rw-r--r--", "root/root"),
        "./usr/share/doc/kodrena/copyright": ("-rw-r--r--", "root/root"),
        "./usr/share/man/man1/kodrena.1.gz": ("-rw-r--r--", "root/root"),
        "./usr/share/man/hu/man1/kodrena.1.gz": ("-rw-r--r--", "root/root"),
    }
    check(files == expected, f"the package holds {files}, not {expected}")

    # A scratch root with an empty package database of its own. The libraries
    # kodrena depends on are the system's, not in that database: hence
    # --force-depends. The log goes into the scratch root, not /var/log.
    target = os.path.join(scratch, "root")
    admin = os.path.join(target, "var", "lib", "dpkg")
    for folder in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, folder))
    os.makedirs(os.path.join(target, "var", "log"))
    for name in ("status", "available"):
        open(os.path.join(admin, name), "w").close()
    options = [f"--root={target}", f"--log={target}/var/log/dpkg.log", "--force-depends"]
    if os.geteuid() != 0:
        options.append("--force-not-root")
    install = run(["dpkg"] + options + ["-i", path])
    if not check(install.returncode == 0, f"dpkg -i into a scratch root failed:\n"
                 f"{install.stdout.decode(errors='replace')}{install.stderr.decode(errors='replace')}"):
        return None
    status = run(["dpkg", f"--root={target}", "-s", "kodrena"]).stdout.decode()
    check("Status: install ok installed" in status and f"Version: {version}" in status,
          f"dpkg does not list kodrena {version} as installed in the scratch root:\n{status}")

    copyright_file = os.path.join(target, "usr", "share", "doc", "kodrena", "copyright")
    check_copyright(read(copyright_file).decode(), read(os.path.join(source, "LICENSE")).decode())
    check(read(copyright_file) == read(os.path.join(source, "packaging", "copyright")),
          "the installed copyright file is not packaging/copyright")

    for page, headings in MANUAL_PAGES.items():
        check_manual_page(os.path.join(target, "usr", "share", "man", page), page, headings, version)
    check_changelog(os.path.join(target, "usr", "share", "doc", "kodrena", "changelog.gz"), version)

    return usage_of([os.path.join(target, "usr", "bin", "kodrena")], "the installed kodrena", scratch)


# The installed pages and the headings each must show, in its language.
MANUAL_PAGES = {
    "man1/kodrena.1.gz": ("SYNOPSIS", "OPTIONS", "MASK", "REPORT LINES", "WARNINGS", "BACKUPS", "NOTES",
                          "EXIT STATUS", "EXAMPLES"),
    "hu/man1/kodrena.1.gz": ("ÁTTEKINTÉS", "OPCIÓK", "MASZK", "KIÍRT SOROK", "FIGYELMEZTETÉSEK",
                             "BIZTONSÁGI MÁSOLATOK", "MEGJEGYZÉSEK", "KILÉPÉSI KÓD", "PÉLDÁK"),
}
# What both pages must tell, in the tool's own words: every option, report
# line, warning and exit code, the backup and record names, U+FFFD.
BOTH_PAGES_SHOW = (
    "-dry-run", "-no-bom", "-no-backup", "-r", "-help",
    "ANSI → UTF-8 BOM konvertálva", "ANSI → UTF-8 konvertálva", "UTF-8 → UTF-8 BOM konvertálva",
    "UTF-8 BOM (kihagyva)", "UTF-8 (kihagyva)", "ANSI → konvertálásra jelölve",
    "UTF-8 → BOM hozzáadásra jelölve", "UTF-16 (kihagyva)", "bináris (kihagyva)",
    "megszakított átírás befejezve", "megszakított átírás → befejezésre jelölve", "HIBA -",
    "HIBA backup készítésekor -", "HIBA íráskor -", "Összesen:", "Nem található fájl a megadott maszkkal:",
    "FIGYELEM - nem CP1250-nek, hanem CP852-nek látszik", "ISO-8859-2", "Mac CE",
    "bájtja nem CP1250 karakter, a helyükre U+FFFD kerül",
    "FIGYELEM - UTF-8 és CP1250 szöveg keverve, az UTF-8 részek kétszer kódolódnak",
    "FIGYELEM - érvényes UTF-8, de CP1250-nek látszik",
    "Hiba a fájlok keresésekor: syntax error in pattern", "flag provided but not defined: -x",
    ".~1~", ".~1~.~1~", ".~kodrena~", "U+FFFD", "130",
)


def check_manual_page(path, page, headings, version):
    """Renders the page as man shows it, with warnings on, 80 columns wide."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    man = run(["man", "--warnings", "-P", "cat", "-l", path], env=env)
    # Joined across line breaks and runs of blanks, so that a message set on
    # two lines or in a justified line is found as one string.
    shown = " ".join(man.stdout.decode(errors="replace").split())
    check(man.returncode == 0, f"man -l of {page} exited with {man.returncode}")
    check(man.stderr == b"", f"man -l of {page} warned: {man.stderr.decode(errors='replace')}")
    for text in headings + BOTH_PAGES_SHOW + (f"kodrena {version}",):
        check(text in shown, f"the manual page {page} does not show {text!r}")


def check_changelog(path, version):
    """The changelog's first entry is this version's, and says what it brings."""
    text = gzip.decompress(read(path)).decode()
    entry = text.split("\n -- ", 1)[0]
    check(entry.startswith(f"kodrena ({version}) "), f"the changelog begins {text.splitlines()[0]!r}")
    check(entry.count("\n  * ") >= 2, f"the changelog's entry for {version} tells little: {entry!r}")


def check_lintian(path):
    result = run(["lintian", "--fail-on", "error,warning", path])
    report = result.stdout.decode(errors="replace")
    print("lintian:" + ("\n" + report.rstrip() if report.strip() else " nothing to report"))
    complaints = [line for line in report.splitlines() if line.startswith(("E:", "W:"))]
    check(result.returncode == 0 and not complaints,
          f"lintian exited with {result.returncode} and these errors and warnings: {complaints} "
          f"{result.stderr.decode(errors='replace')}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True, help="the package version, 0.3.0")
    parser.add_argument("--version-text", required=True, help="the version the program shows, 0.3")
    args = parser.parse_args()
    windows = os.environ.get("KODRENA_SKIP_WINDOWS", "") in ("", "0")
    arch = run(["dpkg", "--print-architecture"], check=True).stdout.decode().strip()

    zip_name = f"kodrena-{args.version}-windows-x64.zip"
    deb_name = f"kodrena_{args.version}_{arch}.deb"
    names = [zip_name, deb_name] if windows else [deb_name]
    present = sorted(os.listdir(args.dist))
    check(present == sorted(names + ["SHA256SUMS"]), f"dist holds {present}")
    check_sums(args.dist, names)

    banner = f"Kodrena v{args.version_text} - ANSI (CP1250) → UTF-8 konverter\n".encode()
    with tempfile.TemporaryDirectory() as scratch:
        native_usage = check_deb(os.path.join(args.dist, deb_name), args.version, arch, args.source, scratch)
        if native_usage is not None:
            check(native_usage.startswith(banner),
                  f"the installed kodrena's usage text does not begin with {banner!r}: {native_usage[:200]!r}")
        if windows:
            wine_run = os.path.join(args.build, "package", "windows", "wine-run")
            windows_usage = check_zip(os.path.join(args.dist, zip_name), args.source, wine_run, scratch)
            if windows_usage is not None and native_usage is not None:
                check(windows_usage == native_usage,
                      "kodrena.exe -h and kodrena -h print different usage texts:\n"
                      f"{windows_usage!r}\n{native_usage!r}")
        else:
            print("KODRENA_SKIP_WINDOWS is set: the zip is not checked")
    check_lintian(os.path.join(args.dist, deb_name))

    if failures:
        sys.exit(f"{len(failures)} check(s) failed")
    print("the release files are as expected")


if __name__ == "__main__":
    main()
