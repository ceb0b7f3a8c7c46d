#!/usr/bin/env python3
"""Benchmark data for bench/run, the same bytes for the same seed.

Writes into OUT_DIR, for each kind of text (--kinds, both by default):
  KIND.cp1250     SIZE bytes of code page 1250 text
  KIND.utf8       the same text in UTF-8, without the byte order mark
  KIND-mid.cp1250 the first SIZE/4 bytes of KIND.cp1250 (growth check)
where KIND is
  pascal          Pascal-like source with Hungarian comments and strings
                  (about 5% of the code page bytes above 7F, in lines of
                  their own between long ASCII runs)
  prose           Hungarian prose in long paragraph lines mixed with runs of
                  short lines: dialogue, lists, records (about 11% of the
                  UTF-8 bytes above 7F, few long ASCII runs); written with no
                  kernel of ours in mind
and, from the pascal text:
  tree/dNNN/*.pas FILES code page 1250 files in DIRS directories, 200 bytes
                  to 12 KiB each
  g2/with/f.pas   a small code page 1250 file with backups ~1~ .. ~BACKUPS~
  g2/none/f.pas   the same file without backups
  g2/orig.pas     that file again, to restore the others from

One block of a few MiB is made with random.Random(seed); a big file is that
block repeated, each copy rotated to another line start, so generation takes
seconds and the UTF-8 form follows from the block without decoding it all.
"""

import argparse
import os
import random

HIGH_SHARE = 0.05  # share of bytes above 7F the Pascal generator aims at
BLOCK_SIZE = 2 * 1024 * 1024
EOL = "\r\n"  # Windows sources

WORDS = (
    "fájl érték hibás ellenőrzés művelet számláló következő előző betöltés "
    "mentés törlés módosítás felhasználó jelszó beállítás időpont dátum összeg "
    "különbség eredmény üzenet kérés válasz sikeres sikertelen nyomtató képernyő "
    "ablak menü lista elem tétel készlet vevő szállító számla bruttó nettó "
    "fizetés határidő megjegyzés mező tűrés fűtés gyűjtő szűrő betű kötés tükör "
    "erőforrás rendelés árlista kimutatás összesítés létrehozás frissítés "
    "Üres Érvénytelen Ügyfél Őrző Óra Új Ütemezés Űrlap Írás Átvétel Élő "
    "Öröklés Ürítés Ismétlés Ára Ó Ú Í É Á Ő Ű Ö Ü "
    "a az és vagy ha akkor kell lehet után előtt között alatt fölött nem "
    "most itt ott már még csak is de hogy mert amely amíg"
).split()

IDENTS = (
    "Count Index Value Item Items Result Total Name Caption Text Line Buffer "
    "Stream Position Size Flags State Owner Parent Next Prev Key Data"
).split()

TYPES = "Integer Cardinal Int64 Boolean string Char Byte Double TStrings TObject".split()


class Source:
    """Pascal-like lines, Hungarian ones chosen while the share of high bytes
    is below the aim."""

    def __init__(self, rnd):
        self.rnd = rnd
        self.total = 0
        self.high = 0

    def sentence(self):
        r = self.rnd
        words = [r.choice(WORDS) for _ in range(r.randint(3, 10))]
        text = " ".join(words)
        return text[0].upper() + text[1:]

    def hungarian_line(self):
        r = self.rnd
        ind = "  " * r.randint(0, 3)
        kind = r.randrange(5)
        s = self.sentence()
        if kind == 0:
            return f"{ind}// {s}."
        if kind == 1:
            return f"{ind}{{ {s} }}"
        if kind == 2:
            return f"{ind}ShowMessage('{s}: ' + IntToStr({r.choice(IDENTS)}));"
        if kind == 3:
            return f"{ind}{r.choice(IDENTS)}.Caption := '{s}';"
        return f"{ind}raise Exception.Create('{s}!');"

    def code_line(self):
        r = self.rnd
        a, b = r.choice(IDENTS), r.choice(IDENTS)
        ind = "  " * r.randint(0, 3)
        kind = r.randrange(10)
        if kind == 0:
            return f"procedure T{a}{r.randint(1, 99)}.{b}Click(Sender: TObject);"
        if kind == 1:
            return "begin"
        if kind == 2:
            return "end;"
        if kind == 3:
            return f"{ind}if F{a} > {r.randint(0, 1000)} then"
        if kind == 4:
            return f"{ind}F{a} := F{b} + {r.randint(1, 64)};"
        if kind == 5:
            return f"{ind}for i := 0 to F{a}.Count - 1 do"
        if kind == 6:
            return f"{ind}{a.lower()}{r.randint(1, 9)}: {r.choice(TYPES)};"
        if kind == 7:
            return f"{ind}Result := F{a}[{r.randint(0, 15)}] and not F{b};"
        if kind == 8:
            return ""
        return f"{ind}inherited {b};"

    def line(self):
        if self.high < HIGH_SHARE * self.total:
            text = self.hungarian_line()
        else:
            text = self.code_line()
        data = (text + EOL).encode("cp1250")
        self.total += len(data)
        self.high += sum(1 for c in data if c > 0x7F)
        return text + EOL


COMMON = "a az a az és hogy nem is egy de meg már csak még ha mint volt van lesz ez itt ott most akkor aki ami ahol sem se".split()

PROSE = (
    "ő ők én te mi amikor amely után előtt között alatt fölött mellett nélkül miatt szerint felé óta "
    "ember idő év nap élet kéz szem fej ház város ország világ szó víz föld út ajtó ablak asztal könyv levél "
    "kérdés válasz gyerek anya apa férfi nő barát család munka iskola történet hír dolog rész oldal hely erő "
    "hang szív lélek gondolat érzés reggel este éjszaka tél nyár ősz tavasz kert utca tér híd folyó erdő hegy "
    "mond lát tud akar kell jön megy ad vesz hall érez gondol ért beszél kérdez válaszol ír olvas él szeret "
    "vár keres talál marad indul érkezik fordul néz mosolyog nevet sír fél hisz remél emlékszik felejt "
    "nagy kicsi jó rossz szép új régi fiatal öreg hosszú rövid magas mély fehér fekete piros zöld kék sötét "
    "világos csendes hideg meleg gyönyörű különös egész első utolsó következő fáradt boldog szomorú büszke "
    "mondta kérdezte válaszolta látta tudta érezte gondolta nézett ült állt ment jött maradt hallotta "
    "nagyon talán mindig soha néha újra együtt egyedül lassan gyorsan csöndben végül hirtelen persze"
).split()

SURNAMES = (
    "Kovács Szabó Tóth Nagy Horváth Varga Kiss Molnár Németh Farkas Balogh Papp Takács Juhász "
    "Lakatos Mészáros Oláh Simon Rácz Fekete"
).split()
GIVEN = "Anna Béla Csaba Dóra Éva Ferenc Gábor Ildikó János Katalin László Mária Péter Zoltán Ágnes Ödön Zsófia".split()


class Prose:
    """Paragraphs of one to four long lines, or runs of 3 to 40 short lines."""

    def __init__(self, rnd):
        self.rnd = rnd

    def word(self):
        r = self.rnd
        return r.choice(COMMON) if r.random() < 0.6 else r.choice(PROSE)

    def sentence(self, lo, hi):
        r = self.rnd
        words = [self.word() for _ in range(r.randint(lo, hi))]
        if len(words) > 6 and r.random() < 0.5:
            words[r.randrange(2, len(words) - 2)] += ","
        text = " ".join(words)
        return text[0].upper() + text[1:] + r.choice(".....!?")

    def date(self):
        r = self.rnd
        return f"{r.randint(1990, 2024)}.{r.randint(1, 12):02d}.{r.randint(1, 28):02d}"

    def short_line(self):
        r = self.rnd
        kind = r.randrange(8)
        if kind == 0:
            return "\u2013 " + self.sentence(2, 5)
        if kind == 1:
            return (f"{r.randint(1, 40)}. {r.choice(GIVEN)} {r.choice(SURNAMES)}, "
                    f"{r.randint(1000, 9999)} {r.choice(SURNAMES)}ville")
        if kind == 2:
            return (f"{self.date()};{r.randint(0, 99999)};{r.randint(0, 999)},{r.randint(0, 99):02d};"
                    f"{r.choice(SURNAMES)}")
        if kind == 3:
            return ""
        if kind == 4:
            return f"Tel: +36 {r.randint(1, 99)} {r.randint(100, 999)} {r.randint(1000, 9999)}"
        if kind == 5:
            return "\u201e" + self.sentence(2, 6) + "\u201d"
        if kind == 6:
            return f"{r.randint(1, 400)}. oldal"
        return f"{self.date()};{r.randint(0, 99999)};{r.randint(0, 999)},{r.randint(0, 99):02d};{r.randint(0, 9)}"

    def lines(self):
        r = self.rnd
        if r.random() < 0.4:
            return [" ".join(self.sentence(6, 18) for _ in range(r.randint(2, 9)))
                    for _ in range(r.randint(1, 4))]
        return [self.short_line() for _ in range(r.randint(3, 40))]


def make_block(rnd, size, kind):
    """Lines of about `size` bytes: (cp1250 bytes, utf-8 bytes, line starts
    as (cp1250 offset, utf-8 offset))."""
    lines = []
    n = 0
    if kind == "pascal":
        src = Source(rnd)
        while n < size:
            line = src.line()
            lines.append(line)
            n += len(line.encode("cp1250"))
    else:
        src = Prose(rnd)
        while n < size:
            for text in src.lines():
                lines.append(text + EOL)
                n += len(lines[-1].encode("cp1250"))
    starts = []
    cp_off = u8_off = 0
    cp_parts, u8_parts = [], []
    for line in lines:
        starts.append((cp_off, u8_off))
        c, u = line.encode("cp1250"), line.encode("utf-8")
        cp_parts.append(c)
        u8_parts.append(u)
        cp_off += len(c)
        u8_off += len(u)
    return b"".join(cp_parts), b"".join(u8_parts), starts


def write_big(out_dir, kind, size, block, rnd):
    cp, u8, starts = block
    with open(os.path.join(out_dir, f"{kind}.cp1250"), "wb") as fc, \
         open(os.path.join(out_dir, f"{kind}.utf8"), "wb") as fu, \
         open(os.path.join(out_dir, f"{kind}-mid.cp1250"), "wb") as fm:
        written = 0
        mid = size // 4
        while written < size:
            c_at, u_at = starts[rnd.randrange(len(starts))]
            c = cp[c_at:] + cp[:c_at]
            u = u8[u_at:] + u8[:u_at]
            if written + len(c) > size:
                c = c[: size - written]
                u = c.decode("cp1250").encode("utf-8")
            if written < mid:
                fm.write(c[: mid - written])
            fc.write(c)
            fu.write(u)
            written += len(c)


def write_tree(out_dir, files, dirs, block, rnd):
    cp, _, starts = block
    doubled = cp + cp  # slices may run past the block's end
    per_dir = -(-files // dirs)
    for i in range(files):
        d = os.path.join(out_dir, "tree", f"d{i // per_dir:03d}")
        if i % per_dir == 0:
            os.makedirs(d, exist_ok=True)
        at, _ = starts[rnd.randrange(len(starts))]
        n = rnd.randint(200, 12 * 1024)
        with open(os.path.join(d, f"unit{i:05d}.pas"), "wb") as f:
            f.write(doubled[at : at + n])


def write_backups(out_dir, backups, block):
    cp, _, starts = block
    content = cp[: starts[min(60, len(starts) - 1)][0]]
    for name in ("with/f.pas", "none/f.pas", "orig.pas"):
        path = os.path.join(out_dir, "g2", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    d = os.path.join(out_dir, "g2", "with")
    for k in range(1, backups + 1):
        with open(os.path.join(d, f"f.pas.~{k}~"), "wb") as f:
            f.write(content)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out_dir")
    ap.add_argument("--size", type=int, default=256 * 1024 * 1024, help="bytes of each KIND.cp1250")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--dirs", type=int, default=200)
    ap.add_argument("--backups", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1250)
    ap.add_argument("--kinds", default="pascal,prose", help="comma-separated: pascal, prose")
    a = ap.parse_args()
    kinds = a.kinds.split(",")
    for kind in kinds:
        if kind not in ("pascal", "prose"):
            ap.error(f"unknown kind of text: {kind}")

    os.makedirs(a.out_dir, exist_ok=True)
    shares = []
    # The Pascal text first and always: the tree and the backup search are
    # made of it, from the same generator after the big file, as before
    # there was a second kind.
    rnd = random.Random(a.seed)
    pascal = make_block(rnd, min(BLOCK_SIZE, a.size), "pascal")
    for kind in kinds:
        if kind == "pascal":
            block = pascal
            write_big(a.out_dir, kind, a.size, block, rnd)
        else:
            other = random.Random(f"{a.seed}:{kind}")
            block = make_block(other, min(BLOCK_SIZE, a.size), kind)
            write_big(a.out_dir, kind, a.size, block, other)
        high = sum(1 for c in block[1] if c > 0x7F)
        shares.append(f"{kind} {100.0 * high / len(block[1]):.1f}%")
    write_tree(a.out_dir, a.files, a.dirs, pascal, rnd)
    write_backups(a.out_dir, a.backups, pascal)
    print("UTF-8 bytes above 7F: " + ", ".join(shares))


if __name__ == "__main__":
    main()
