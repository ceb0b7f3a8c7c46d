#!/usr/bin/env python3
"""Checks the two Windows guides in the zip that reproducible_test.py made.

- OLVASSEL.txt and README.txt each begin with the byte order mark, end every
  line in CRLF, hold no Markdown (headings, tables, fences, underlines) and
  no line of 80 columns or more, so that Notepad shows them as written.
- Every example the guides show at the prompt of the sample folder
  ("  C:\\Munka>..." for cmd, "  PS C:\\Munka> ..." for PowerShell) is run,
  in the order the guide gives, under Wine's cmd in a scratch folder holding
  the sample files the guide lists and the kodrena.exe of the zip; what it
  prints (standard output and error, as a console shows them) must be the
  lines the guide shows under it, and its exit code 0. A shown "..." stands
  for the rest of the output. PowerShell lines are run by cmd as well: the
  guide keeps them to what both shells read alike (.\\kodrena.exe, double
  quotes). Both guides must show the same commands with the same output.
- A prompt of any other folder fails the test, so that no example escapes it.

Usage: guides_test.py --dist DIST --build BUILD --version 0.3.0
BUILD is the build root scripts/package used (BUILD/package/windows/wine-run).
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

BOM = b"\xef\xbb\xbf"
GUIDES = ("OLVASSEL.txt", "README.txt")
PROMPT = re.compile(r"^  (?:PS C:\\Munka> |C:\\Munka>)(.+)$")
ANY_PROMPT = re.compile(r"^\s*(?:PS )?[A-Za-z]:\\[^>\s]*>")
# What a plain text reader would see as markup rather than text.
MARKDOWN = [
    ("a heading", re.compile(r"^#")),
    ("a table", re.compile(r"^\s*\|")),
    ("a code fence", re.compile(r"^\s*(```|~~~)")),
    ("a heading underline", re.compile(r"^\s*(={3,}|-{3,})\s*$")),
    ("bold text", re.compile(r"\*\*[^*\s][^*]*\*\*")),
]
STEP = re.compile(r"^==STEP-(\d+) (\d+)==\r?$", re.M)

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"FAIL: {message}")
    return condition


def cp1250(text):
    return text.replace("\n", "\r\n").encode("cp1250")


def utf8(text):
    return text.replace("\n", "\r\n").encode("utf-8")


def bitmap():
    """A 1x1 24-bit BMP: a header full of NUL bytes, as pictures have."""
    info = struct.pack("<IiiHHIIiiII", 40, 1, 1, 1, 24, 0, 4, 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 58, 0, 0, 54) + info + b"\xff\xff\xff\x00"


# The sample folder the guides describe, as they describe it. Real Hungarian
# text with letters enough that nothing about its code page is in doubt.
SAMPLES = {
    "szamla.pas": cp1250("{ Számla nyomtatása: árvíztűrő tükörfúrógép }\nprogram Szamla;\n"
                         "const Fejlec = 'Összesen fizetendő: ';\nbegin\n"
                         "  WriteLn(Fejlec, 'Őszi szüret, ünnepi vásár');\nend.\n"),
    "konstans.pas": utf8("unit Konstans;\ninterface\nconst\n"
                         "  Cim = 'Kérjük, ellenőrizze a szállítási címet!';\nimplementation\nend.\n"),
    "jegyzet.txt": utf8("Jegyzet: a megbeszélés jövő héten csütörtökön lesz.\n"),
    "leiras.txt": BOM + utf8("Leírás: ez a fájl már UTF-8, BOM-mal.\n"),
    "export.txt": "\ufeffNév;Város\r\nKovács Éva;Győr\r\n".encode("utf-16-le"),
    "logo.bmp": bitmap(),
    "Forms/fomenu.pas": cp1250("unit Fomenu;\n{ Főmenü: új ügyfél felvétele, keresés név és város szerint }\n"
                               "interface\nimplementation\nend.\n"),
    "Régi anyagok/level.txt": cp1250("Tisztelt Ügyfelünk!\n\n"
                                     "Köszönjük megrendelését, a szállítás jövő kedden várható.\n"),
}


def check_format(name, data):
    """The guide as Notepad gets it; returns its text, or None."""
    if not check(data.startswith(BOM), f"{name} does not begin with the byte order mark"):
        return None
    body = data[len(BOM):]
    check(b"\n" not in body.replace(b"\r\n", b"") and b"\r" not in body.replace(b"\r\n", b""),
          f"{name} has a line end that is not CRLF")
    check(body.endswith(b"\r\n"), f"{name} does not end with a line end")
    try:
        text = body.decode("utf-8").replace("\r\n", "\n")
    except UnicodeDecodeError as e:
        check(False, f"{name} is not UTF-8: {e}")
        return None
    for number, line in enumerate(text.split("\n"), 1):
        check(len(line) < 80, f"{name}:{number} has {len(line)} columns: {line!r}")
        for what, pattern in MARKDOWN:
            check(not pattern.search(line), f"{name}:{number} holds Markdown ({what}): {line!r}")
    return text


def examples(name, text):
    """[(line number, command, shown output lines)] in the guide's order. The
    output runs to the first empty line, or past it to the summary."""
    lines = text.split("\n")
    found = []
    for i, line in enumerate(lines):
        match = PROMPT.match(line)
        if not match:
            check(not ANY_PROMPT.match(line), f"{name}:{i + 1} shows a prompt the test does not run: {line!r}")
            continue
        shown = []
        j = i + 1
        while j < len(lines) and not PROMPT.match(lines[j]):
            if lines[j] == "":
                if j + 1 < len(lines) and lines[j + 1].startswith("  Összesen: "):
                    shown.append("")
                    j += 1
                    continue
                break
            shown.append(lines[j][2:] if lines[j].startswith("  ") else lines[j])
            j += 1
        found.append((i + 1, match.group(1), shown))
    return found


def run_in_cmd(wine_run, folder, commands):
    """Runs the commands one after the other in one cmd, as typed at its
    prompt; returns [(output, exit code)] per command, or None."""
    script = ["echo ==STEP-0 0=="]
    for n, command in enumerate(commands, 1):
        script += [command, f"echo ==STEP-{n} %ERRORLEVEL%=="]
    try:
        # cmd reads what is typed in the console's code page, 437 here.
        data = "".join(line + "\r\n" for line in script).encode("cp437")
    except UnicodeEncodeError as e:
        check(False, f"a command holds a character Wine's cmd cannot be given here: {e}")
        return None
    typed = os.path.join(os.path.dirname(folder), "typed.txt")
    with open(typed, "wb") as f:
        f.write(data)
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    # Standard input from a file: from a pipe, Wine's cmd stops at the first
    # program it starts.
    with open(typed, "rb") as stdin:
        result = subprocess.run([wine_run, "cmd", "/q"], stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, cwd=folder, env=env, timeout=600)
    output = result.stdout.decode("utf-8", errors="replace")
    marks = list(STEP.finditer(output))
    if not check([int(m.group(1)) for m in marks] == list(range(len(commands) + 1)),
                 f"cmd did not run every command; it printed:\n{output[-3000:]}"):
        return None
    steps = []
    for before, after in zip(marks, marks[1:]):
        text = output[before.end():after.start()].replace("\r\n", "\n").strip("\n")
        steps.append((text.split("\n") if text else [], int(after.group(2))))
    return steps


def check_examples(name, found, wine_run, exe, scratch):
    folder = os.path.join(scratch, name.replace(".", "_"), "Munka")
    for path, data in SAMPLES.items():
        target = os.path.join(folder, *path.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
    shutil.copy(exe, os.path.join(folder, "kodrena.exe"))
    steps = run_in_cmd(wine_run, folder, [command for _, command, _ in found])
    if steps is None:
        return
    for (number, command, shown), (printed, code) in zip(found, steps):
        where = f"{name}:{number} {command!r}"
        check(code == 0, f"{where} exited with {code}")
        runs_tool = re.match(r"(\.\\)?kodrena(\.exe)?\b", command, re.I) is not None
        if not shown:
            check(not runs_tool or ">" in command, f"{where} runs the tool but the guide shows no output")
            continue
        if shown[-1] == "...":
            expected, got = shown[:-1], printed[:len(shown) - 1]
        else:
            expected, got = shown, printed
        check(got == expected, f"{where} printed\n    " + "\n    ".join(printed) +
              "\n  where the guide shows\n    " + "\n    ".join(shown))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True, help="the package version, 0.3.0")
    args = parser.parse_args()
    if os.environ.get("KODRENA_SKIP_WINDOWS", "") not in ("", "0"):
        print("KODRENA_SKIP_WINDOWS is set: there is no zip to check")
        return

    with zipfile.ZipFile(os.path.join(args.dist, f"kodrena-{args.version}-windows-x64.zip")) as archive:
        names = archive.namelist()
        contents = {name: archive.read(name) for name in names}
    check(all(name in contents for name in GUIDES + ("kodrena.exe",)), f"the zip holds {names}")
    texts = {name: check_format(name, contents[name]) for name in GUIDES if name in contents}
    found = {name: examples(name, text) for name, text in texts.items() if text is not None}

    for name, text in texts.items():
        for path in SAMPLES:
            check(text is None or path.replace("/", "\\") in text,
                  f"{name} does not list the sample file {path} its examples run on")
    if len(found) == 2:
        hungarian, english = ([(c, s) for _, c, s in found[name]] for name in GUIDES)
        check(hungarian == english, "the two guides show different examples:\n"
              f"{[c for c, _ in hungarian]}\n{[c for c, _ in english]}")
    for name in found:
        check(found[name], f"{name} shows no example at the prompt")

    wine_run = os.path.join(args.build, "package", "windows", "wine-run")
    with tempfile.TemporaryDirectory() as scratch:
        exe = os.path.join(scratch, "kodrena.exe")
        with open(exe, "wb") as f:
            f.write(contents.get("kodrena.exe", b""))
        prefix = os.path.join(os.path.dirname(wine_run), "wineprefix")
        if not os.path.exists(os.path.join(prefix, "system.reg")):
            subprocess.run([wine_run, "wineboot", "-i"], capture_output=True, timeout=300)
        for name in found:
            print(f"{name}: {len(found[name])} examples")
            check_examples(name, found[name], wine_run, exe, scratch)

    if failures:
        sys.exit(f"{len(failures)} check(s) failed")
    print("both guides are plain text, and every example works as shown")


if __name__ == "__main__":
    main()
