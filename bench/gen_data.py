#!/usr/bin/env python3
"""Benchmark data for bench/run, the same bytes for the same seed.

Writes into OUT_DIR:
  big.cp1250      SIZE bytes of Pascal-like code page 1250 source with
                  Hungarian comments and strings (about 5% of the bytes above 7F)
  big.utf8        the same text in UTF-8, without the byte order mark
  mid.cp1250      the first SIZE/4 bytes of big.cp1250 (growth check)
  tree/dNNN/*.pas FILES code page 1250 files in DIRS directories, 200 bytes
                  to 12 KiB each
  g2/with/f.pas   a small code page 1250 file with backups ~1~ .. ~BACKUPS~
  g2/none/f.pas   the same file without backups
  g2/orig.pas     that file again, to restore the others from

One block of a few MiB is made with random.Random(seed); the big file is that
block repeated, each copy rotated to another line start, so generation takes
seconds and the UTF-8 form follows from the block without decoding it all.
"""

import argparse
import os
import random

HIGH_SHARE = 0.05  # share of bytes above 7F the generator aims at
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


def make_block(rnd, size):
    """Lines of about `size` bytes: (cp1250 bytes, utf-8 bytes, line starts
    as (cp1250 offset, utf-8 offset))."""
    src = Source(rnd)
    lines = []
    n = 0
    while n < size:
        line = src.line()
        lines.append(line)
        n += len(line.encode("cp1250"))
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


def write_big(out_dir, size, block, rnd):
    cp, u8, starts = block
    with open(os.path.join(out_dir, "big.cp1250"), "wb") as fc, \
         open(os.path.join(out_dir, "big.utf8"), "wb") as fu, \
         open(os.path.join(out_dir, "mid.cp1250"), "wb") as fm:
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
    ap.add_argument("--size", type=int, default=256 * 1024 * 1024, help="bytes of big.cp1250")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--dirs", type=int, default=200)
    ap.add_argument("--backups", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1250)
    a = ap.parse_args()

    rnd = random.Random(a.seed)
    block = make_block(rnd, min(BLOCK_SIZE, a.size))
    os.makedirs(a.out_dir, exist_ok=True)
    write_big(a.out_dir, a.size, block, rnd)
    write_tree(a.out_dir, a.files, a.dirs, block, rnd)
    write_backups(a.out_dir, a.backups, block)
    high = sum(1 for c in block[0] if c > 0x7F)
    print(f"high bytes {100.0 * high / len(block[0]):.2f}%")


if __name__ == "__main__":
    main()
