#!/usr/bin/env python3
"""The judge's figures on real text: translated manual pages and message
catalogues that Debian packages install (Hungarian, Czech, Slovak, Polish,
Slovenian, Croatian, Romanian), made at run time into the files users have
(prose, Pascal sources, INI, CSV, one-liners, upper case, typographic text)
in CP1250, CP852, ISO-8859-2 and Mac CE, in UTF-8 with and without the mark,
mixed, and CP1250 that is UTF-8 by chance. Nothing of the text is kept.

    judge_corpus.py --tests build/tests/kodrena_unit_tests [--keep DIR] [--check]

Prints the table of the targets; with --check, fails when one is missed.
"""
import argparse
import gettext
import gzip
import os
import random
import re
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

LANGS = ["hu", "cs", "sk", "pl", "sl", "hr", "ro"]
PAGES = {"cp1250": "CP1250", "cp852": "CP852", "iso8859_2": "ISO-8859-2", "mac_latin2": "Mac CE"}
PER_CELL = 24  # files per language, page and kind


def catalogue_texts(lang):
    texts = []
    for mo in sorted(Path("/usr/share/locale", lang, "LC_MESSAGES").glob("*.mo")):
        try:
            with open(mo, "rb") as f:
                catalog = gettext.GNUTranslations(f)._catalog
        except Exception:
            continue
        for key, value in catalog.items():
            if key and isinstance(value, str) and len(value) > 3:
                texts.append(re.sub(r"\s+", " ", value.replace("\\n", " ")).strip())
    return texts


ROFF_ESCAPE = re.compile(r"\\f[BIRP]|\\f\(..|\\f\[[^]]*\]|\\\(..|\\\[[^]]*\]|\\[-&e|^~%0 ]|\\\*.|\\s[-+]?\d")


def manual_texts(lang):
    texts = []
    for page in sorted(Path("/usr/share/man", lang).glob("man*/*.gz")):
        try:
            raw = gzip.open(page).read().decode("utf-8")
        except Exception:
            continue
        para = []
        for line in raw.splitlines():
            if line.startswith((".", "'")):
                if para and line[:3] in (".PP", ".SH", ".TP", ".IP", ".LP", ".P", ".SS"):
                    texts.append(" ".join(para))
                    para = []
                if line.startswith((".B ", ".I ", ".BR ", ".IR ", ".BI ", ".RB ", ".RI ")):
                    para.append(ROFF_ESCAPE.sub("", line.split(" ", 1)[1]).replace('"', ""))
                continue
            para.append(ROFF_ESCAPE.sub("", line))
        if para:
            texts.append(" ".join(para))
    return [re.sub(r"\s+", " ", t).strip() for t in texts if len(t) > 20]


def encodable(text):
    return all(_try(text, codec) for codec in PAGES)


def _try(text, codec):
    try:
        text.encode(codec)
        return True
    except UnicodeEncodeError:
        return False


def plain(text):
    """What a DOS or old Mac text has where Windows has typography."""
    for a, b in (("„", '"'), ("“", '"'), ("”", '"'), ("‚", "'"), ("‘", "'"), ("’", "'"), ("–", "-"),
                 ("—", "-"), ("…", "..."), ("«", '"'), ("»", '"'), ("\u00a0", " ")):
        text = text.replace(a, b)
    return text


def typographic(text, lang, rng):
    """Windows typography: the language's quotes, dashes, ellipses and symbols."""
    opening, closing = {"hu": ("„", "”"), "pl": ("„", "”"), "ro": ("„", "”"), "hr": ("„", "”"),
                        "cs": ("„", "“"), "sk": ("„", "“"), "sl": ("»", "«")}[lang]
    if rng.random() < 0.3:
        opening, closing = "«", "»"
    text = re.sub(r'"([^"]*)"', lambda m: opening + m.group(1) + closing, text)
    text = text.replace(" - ", " – ").replace("...", "…").replace(" -- ", " — ")
    words = text.split(" ")
    for _ in range(max(1, len(words) // 12)):
        i = rng.randrange(len(words))
        words[i] = rng.choice([
            "„" + words[i] + "”", "«" + words[i] + "»", words[i] + "…", "– " + words[i], words[i] + " —",
            "± 5 %", "20 °C", "§ 12", "© 2003", "10 µm", "5 €", "‰", "•", "™", words[i] + "’s"])
    return " ".join(words)


def chunk(texts, rng, lo, hi):
    out = ""
    while len(out) < lo:
        out += (" " if out else "") + rng.choice(texts)
    return out[:hi].rsplit(" ", 1)[0] if len(out) > hi else out


def wrap(text, width):
    lines, line = [], ""
    for w in text.split(" "):
        if len(line) + len(w) + 1 > width and line:
            lines.append(line)
            line = w
        else:
            line = (line + " " + w).strip()
    if line:
        lines.append(line)
    return lines


def make(kind, texts, rng):
    """One file's text of the given kind."""
    if kind == "prose":
        return "\r\n".join(wrap(chunk(texts, rng, 300, 3000), 72)) + "\r\n"
    if kind == "upper":
        return "\r\n".join(wrap(chunk(texts, rng, 100, 800), 72)).upper() + "\r\n"
    if kind == "oneliner":
        return chunk(texts, rng, 20, 90) + "\n"
    if kind == "pascal":
        lines = ["unit Unit%d;" % rng.randrange(100), "", "interface", "", "implementation", ""]
        for n in range(rng.randrange(2, 8)):
            lines.append("{ " + " }\r\n{ ".join(wrap(chunk(texts, rng, 40, 300), 70)) + " }")
            lines.append("procedure TForm1.Button%dClick(Sender: TObject);" % n)
            lines.append("begin")
            for _ in range(rng.randrange(1, 4)):
                s = chunk(texts, rng, 10, 70).replace("'", "''")
                lines.append("  ShowMessage('%s');  // %s" % (s, chunk(texts, rng, 5, 40)))
                lines.append("  Label1.Caption := IntToStr(Count) + ' %s';" % chunk(texts, rng, 5, 30))
            lines.append("end;")
            lines.append("")
        lines.append("end.")
        return "\r\n".join(lines) + "\r\n"
    if kind == "ini":
        lines = ["[Settings]"]
        for n in range(rng.randrange(3, 15)):
            lines.append("Key%d=%s" % (n, chunk(texts, rng, 5, 60)))
        return "\r\n".join(lines) + "\r\n"
    if kind == "csv":
        lines = ["id;name;note;amount"]
        for n in range(rng.randrange(3, 30)):
            lines.append("%d;%s;%s;%d,%02d" % (n, chunk(texts, rng, 3, 30).replace(";", ","),
                                               chunk(texts, rng, 5, 60).replace(";", ","),
                                               rng.randrange(10000), rng.randrange(100)))
        return "\r\n".join(lines) + "\r\n"
    raise ValueError(kind)


KINDS = ["prose", "pascal", "ini", "csv", "oneliner", "upper"]


def changed_letters(text, data):
    """How many letters decoding the bytes as CP1250 changes."""
    back = data.decode("cp1250", "replace")
    return sum(1 for a, b in zip(text, back) if a != b and a.isalpha())


def valid_utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def build(root, rng):
    """Writes the corpus; returns {file name: (category, page, changed letters)}."""
    files = {}

    def put(name, data, category, page="", changed=0):
        (root / name).write_bytes(data)
        files[name] = (category, page, changed)

    sources = {}
    for lang in LANGS:
        texts = [t for t in manual_texts(lang) + catalogue_texts(lang) if encodable(plain(t))]
        # Texts with letters of their language, so that files carry evidence.
        sources[lang] = [t for t in texts if any(ord(c) > 127 for c in t)] or texts
        print("%s: %d texts" % (lang, len(sources[lang])), file=sys.stderr)
    n = 0
    chance_words = set()
    for lang in LANGS:
        texts = sources[lang]
        if not texts:
            continue
        for kind in KINDS + ["typographic"]:
            for i in range(PER_CELL):
                text = make("prose" if kind == "typographic" else kind, texts, rng)
                n += 1
                # CP1250, as Windows writes it.
                t1250 = typographic(text, lang, rng) if kind == "typographic" else text
                try:
                    data = t1250.encode("cp1250")
                except UnicodeEncodeError:
                    data = plain(t1250).encode("cp1250", "replace")
                if valid_utf8(data) and any(b > 127 for b in data):
                    put("%05d-%s-%s-cp1250-chance" % (n, lang, kind), data, "chance")
                elif not valid_utf8(data):
                    put("%05d-%s-%s-cp1250" % (n, lang, kind), data, "cp1250")
                else:
                    put("%05d-%s-%s-cp1250-ascii" % (n, lang, kind), data, "cp1250")
                if kind == "typographic":
                    continue
                p = plain(text)
                for codec in ("cp852", "iso8859_2", "mac_latin2"):
                    data = p.encode(codec, "replace")
                    put("%05d-%s-%s-%s" % (n, lang, kind, codec), data, "other", PAGES[codec],
                        changed_letters(p, data))
                u = text.encode("utf-8")
                put("%05d-%s-%s-utf8" % (n, lang, kind), u, "utf8")
                put("%05d-%s-%s-utf8bom" % (n, lang, kind), b"\xef\xbb\xbf" + u, "utf8")
                # Mixed: a UTF-8 part with three accented letters or more inside CP1250.
                if i % 2 == 0:
                    part = chunk(texts, rng, 20, 200)
                    while sum(1 for c in part if ord(c) > 127 and c.isalpha()) < 3:
                        part = chunk(texts, rng, 20, 200)
                    lines = plain(text).encode("cp1250", "replace").split(b"\n")
                    at = rng.randrange(len(lines))
                    lines.insert(at, part.encode("utf-8"))
                    data = b"\n".join(lines)
                    if not valid_utf8(data):
                        put("%05d-%s-%s-mixed" % (n, lang, kind), data, "mixed")
                for w in re.findall(r"\w+", text):
                    for form in (w, w.upper()):
                        try:
                            d = form.encode("cp1250")
                        except UnicodeEncodeError:
                            continue
                        if any(b > 127 for b in d) and valid_utf8(d):
                            chance_words.add((lang, form))
    # Compressed data: zlib and raw deflate streams of the texts.
    for i in range(2000):
        text = make(rng.choice(KINDS), sources[rng.choice(LANGS)], rng).encode("utf-8")
        if i % 2:
            data = zlib.compress(text, rng.randrange(1, 10))
        else:
            c = zlib.compressobj(rng.randrange(1, 10), zlib.DEFLATED, -15)
            data = c.compress(text) + c.flush()
        n += 1
        put("%05d-compressed" % n, data, "compressed")
    # CP1250 files that are UTF-8 by chance: INI entries and one-liners made of
    # words whose CP1250 bytes happen to be well-formed UTF-8.
    words = sorted(chance_words)
    print("chance words: %d" % len(words), file=sys.stderr)
    for i in range(min(300, 3 * len(words))):
        lang, w = rng.choice(words)
        filler = rng.choice(sources[lang])
        ascii_words = [x for x in re.findall(r"[A-Za-z]+", filler) if len(x) > 2] or ["Value"]
        if i % 3 == 0:
            text = "[Settings]\r\nKey=%s\r\nName=%s\r\n" % (w, rng.choice(ascii_words))
        elif i % 3 == 1:
            text = "%s %s %s\n" % (rng.choice(ascii_words), w, rng.choice(ascii_words))
        else:
            text = "%s=%s\n" % (rng.choice(ascii_words).capitalize(), w)
        data = text.encode("cp1250")
        if valid_utf8(data):
            n += 1
            put("%05d-%s-chance" % (n, lang), data, "chance")
    return files


def run(tests, root):
    out = root.with_suffix(".verdicts")
    env = dict(os.environ, KODRENA_JUDGE_CORPUS=str(root), KODRENA_JUDGE_OUT=str(out))
    subprocess.run([tests, "--gtest_filter=JudgeCorpus.*"], env=env, check=True, stdout=subprocess.DEVNULL)
    verdicts = {}
    for line in out.read_text().splitlines():
        name, cls, verdict, tallies = line.split("\t")
        verdicts[name] = (cls, verdict, tallies)
    out.unlink()
    return verdicts


def table(files, verdicts):
    rows = []
    other = [(n, f) for n, f in files.items() if f[0] == "other" and f[2] >= 3]
    warned = [n for n, f in other if verdicts[n][1] != "none"]
    right = [n for n, f in other if verdicts[n][1] == "otherCodePage " + f[1]]
    rows.append(("other page, CP1250 changes >= 3 letters: warned", len(warned), len(other), ">= 99%", 0.99))
    rows.append(("other page, CP1250 changes >= 3 letters: right page", len(right), len(other), ">= 95%", 0.95))
    for page in ("CP852", "ISO-8859-2", "Mac CE"):
        sub = [n for n, f in other if f[1] == page]
        ok = [n for n in sub if verdicts[n][1] == "otherCodePage " + page]
        rows.append(("  of them %s: right page" % page, len(ok), len(sub), "", None))
    few = [n for n, f in files.items() if f[0] == "other" and f[2] < 3]
    rows.append(("other page, CP1250 changes < 3 letters: warned", sum(verdicts[n][1] != "none" for n in few),
                 len(few), "(no target)", None))
    cp = [n for n, f in files.items() if f[0] == "cp1250"]
    rows.append(("CP1250 files: false alarms", sum(verdicts[n][1] != "none" for n in cp), len(cp), "0", 0))
    u8 = [n for n, f in files.items() if f[0] == "utf8"]
    rows.append(("UTF-8 files, with and without the mark: false alarms",
                 sum(verdicts[n][1] != "none" for n in u8), len(u8), "0", 0))
    mixed = [n for n, f in files.items() if f[0] == "mixed"]
    rows.append(("mixed files: warned (mixedUtf8)", sum(verdicts[n][1] == "mixedUtf8" for n in mixed), len(mixed),
                 ">= 99%", 0.99))
    comp = [n for n, f in files.items() if f[0] == "compressed"]
    rows.append(("zlib and deflate streams: binary", sum(verdicts[n][0].endswith("+binary") for n in comp),
                 len(comp), "100%", 1.0))
    text_files = [n for n, f in files.items() if f[0] != "compressed"]
    rows.append(("text files taken for binary", sum(verdicts[n][0].endswith("+binary") for n in text_files),
                 len(text_files), "0", 0))
    chance = [n for n, f in files.items() if f[0] == "chance"]
    rows.append(("CP1250 that is UTF-8 by chance: warned", sum(verdicts[n][1] == "utf8LooksCp1250" for n in chance),
                 len(chance), ">= 95%", 0.95))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tests", required=True, help="the unit-test binary")
    ap.add_argument("--keep", help="write the corpus here and keep it")
    ap.add_argument("--seed", type=int, default=23)
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--misses", type=int, default=0, help="list this many misses of each row")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(args.keep) if args.keep else Path(tmp) / "corpus"
        root.mkdir(parents=True, exist_ok=True)
        files = build(root, rng)
        verdicts = run(args.tests, root)
    print("%d files\n" % len(files))
    print("| row | count | of | share | target |")
    print("|---|---|---|---|---|")
    failed = False
    for name, k, total, target, bound in table(files, verdicts):
        share = k / total if total else 0
        print("| %s | %d | %d | %.1f%% | %s |" % (name, k, total, 100 * share, target))
        if bound is not None and total:
            failed |= (share < bound) if bound > 0 else (k > 0)
    if args.misses:
        for cat in ("cp1250", "utf8", "other", "mixed", "chance"):
            bad = [(n, verdicts[n][1]) for n, f in files.items() if f[0] == cat and
                   ((cat in ("cp1250", "utf8") and verdicts[n][1] != "none") or
                    (cat == "other" and f[2] >= 3 and verdicts[n][1] != "otherCodePage " + f[1]) or
                    (cat == "mixed" and verdicts[n][1] != "mixedUtf8") or
                    (cat == "chance" and verdicts[n][1] != "utf8LooksCp1250"))]
            for n, v in bad[:args.misses]:
                print("miss %s: %s -> %s  %s" % (cat, n, v, verdicts[n][2]))
    if args.check and failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
