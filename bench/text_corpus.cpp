/*
 * Builds the benchmark corpora. Two generators turn fixed-seed Mersenne Twister draws into whole
 * CRLF-ended lines. The Pascal generator yields one line per call, and the prose generator yields
 * a block of lines. makeCorpus appends lines until the UTF-8 text reaches the requested size. It
 * then maps that text to code page 1250 through the kLetters table, and makes the ASCII form by
 * overwriting every high byte of the code page text.
 */
#include "text_corpus.h"

#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kodrena::bench {
namespace {

// Words for Pascal comments and strings. Every non-ASCII letter used here, or in any list below,
// needs a pair in kLetters, or toCp1250 throws.
constexpr std::string_view kWords[] = {
    "fájl",        "függvény", "érték",    "változó", "hossz",  "szöveg",   "bemenet", "kimenet",
    "hiba",        "üzenet",   "művelet",  "első",    "utolsó", "tömb",     "elem",    "számláló",
    "ciklus",      "feltétel", "eredmény", "olvasás", "írás",   "kódolás",  "összeg",  "különbség",
    "betű",        "sor",      "oszlop",   "mező",    "rekord", "típus",    "eljárás", "paraméter",
    "Érvénytelen", "Ügyfél",   "Összesen", "Őrző",    "Új",     "Árfolyam", "Időpont", "és",
    "vagy",        "nem",      "a",        "az",      "egy",    "ha",       "akkor",   "különben",
    "amíg",        "után",     "előtt",    "között",  "számla", "vevő",
};
// All ASCII, so the identifiers, operators and numbers in Pascal lines never add non-ASCII bytes;
// only comments and string literals do.
constexpr std::string_view kNames[] = {"Result", "Count", "Index", "Buffer", "Value",    "Total",  "Item",
                                       "List",   "Str",   "Len",   "Pos",    "FileName", "Szamla", "Osszeg",
                                       "Vevo",   "Datum", "Tetel", "I",      "J"};

// Prose: words that carry most sentences, and the rest.
constexpr std::string_view kCommon[] = {"a",  "az",  "a",    "az",  "és",  "hogy", "nem",   "is",    "egy",
                                        "de", "meg", "már",  "csak", "még", "ha",   "mint",  "volt",  "van",
                                        "lesz", "ez", "itt", "ott", "most", "akkor", "aki", "ami", "ahol", "sem",
                                        "se"};
// word() draws from this list 40 times in 100 and from kCommon otherwise; "a" and "az" appear
// twice in kCommon, which doubles their weight there.
constexpr std::string_view kProse[] = {
    "ő",        "ők",        "én",        "te",        "mi",       "amikor",   "amely",    "után",
    "előtt",    "között",    "alatt",     "fölött",    "mellett",  "nélkül",   "miatt",    "szerint",
    "felé",     "óta",       "ember",     "idő",       "év",       "nap",      "élet",     "kéz",
    "szem",     "fej",       "ház",       "város",     "ország",   "világ",    "szó",      "víz",
    "föld",     "út",        "ajtó",      "ablak",     "asztal",   "könyv",    "levél",    "kérdés",
    "válasz",   "gyerek",    "anya",      "apa",       "férfi",    "nő",       "barát",    "család",
    "munka",    "iskola",    "történet",  "hír",       "dolog",    "rész",     "oldal",    "hely",
    "erő",      "hang",      "szív",      "lélek",     "gondolat", "érzés",    "reggel",   "este",
    "éjszaka",  "tél",       "nyár",      "ősz",       "tavasz",   "kert",     "utca",     "tér",
    "híd",      "folyó",     "erdő",      "hegy",      "mond",     "lát",      "tud",      "akar",
    "kell",     "jön",       "megy",      "ad",        "vesz",     "hall",     "érez",     "gondol",
    "ért",      "beszél",    "kérdez",    "válaszol",  "ír",       "olvas",    "él",       "szeret",
    "vár",      "keres",     "talál",     "marad",     "indul",    "érkezik",  "fordul",   "néz",
    "mosolyog", "nevet",     "sír",       "fél",       "hisz",     "remél",    "emlékszik", "felejt",
    "nagy",     "kicsi",     "jó",        "rossz",     "szép",     "új",       "régi",     "fiatal",
    "öreg",     "hosszú",    "rövid",     "magas",     "mély",     "fehér",    "fekete",   "piros",
    "zöld",     "kék",       "sötét",     "világos",   "csendes",  "hideg",    "meleg",    "gyönyörű",
    "különös",  "egész",     "első",      "utolsó",    "következő", "fáradt",  "boldog",   "szomorú",
    "büszke",   "mondta",    "kérdezte",  "válaszolta", "látta",   "tudta",    "érezte",   "gondolta",
    "nézett",   "ült",       "állt",      "ment",      "jött",     "maradt",   "hallotta", "nagyon",
    "talán",    "mindig",    "soha",      "néha",      "újra",     "együtt",   "egyedül",  "lassan",
    "gyorsan",  "csöndben",  "végül",     "hirtelen",  "persze",
};
// Used only by shortLine, for list entries and the last field of record lines.
constexpr std::string_view kSurnames[] = {"Kovács", "Szabó",  "Tóth",   "Nagy",     "Horváth", "Varga", "Kiss",
                                          "Molnár", "Németh", "Farkas", "Balogh",   "Papp",    "Takács", "Juhász",
                                          "Lakatos", "Mészáros", "Oláh", "Simon", "Rácz",  "Fekete"};
constexpr std::string_view kGiven[] = {"Anna",  "Béla",     "Csaba", "Dóra",   "Éva",   "Ferenc",
                                       "Gábor", "Ildikó",   "János", "Katalin", "László", "Mária",
                                       "Péter", "Zoltán",   "Ágnes", "Ödön",   "Zsófia"};

// The letters and signs above 7F in the word lists, UTF-8 and code page 1250.
constexpr std::pair<std::string_view, char> kLetters[] = {
    {"\u2013", '\x96'}, {"\u201E", '\x84'}, {"\u201D", '\x94'},  // en dash, low and high double quotes
    {"á", '\xE1'}, {"é", '\xE9'}, {"í", '\xED'}, {"ó", '\xF3'}, {"ö", '\xF6'}, {"ő", '\xF5'},
    {"ú", '\xFA'}, {"ü", '\xFC'}, {"ű", '\xFB'}, {"Á", '\xC1'}, {"É", '\xC9'}, {"Í", '\xCD'},
    {"Ó", '\xD3'}, {"Ö", '\xD6'}, {"Ő", '\xD5'}, {"Ú", '\xDA'}, {"Ü", '\xDC'}, {"Ű", '\xDB'},
};

// Each line() call returns one line with no terminator; makeCorpus adds the CRLF.
class PascalGenerator {
public:
    std::string line() {
        // Cases 0 to 6 each have a chance of 1 in 12; draws 7 to 11 fall to the default, so
        // assignment lines make up 5 in 12.
        switch (next(12)) {
            case 0:
                return "  { " + sentence() + " }";
            case 1:
                return "  WriteLn('" + sentence() + "');";
            case 2:
                return "procedure T" + name() + "." + name() + "(const " + name() + ": string);";
            case 3:
                return "  for " + name() + " := 0 to " + name() + ".Count - 1 do";
            case 4:
                return "  if " + name() + " > " + std::to_string(next(1000)) + " then";
            case 5:
                return "  begin";
            case 6:
                return "  end;";
            default:
                return "    " + name() + " := " + name() + " + " + name() + "[" + std::to_string(next(100)) +
                       "];";
        }
    }

private:
    // n must be nonzero; every caller passes a constant or an array size.
    std::uint32_t next(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
    std::string name() { return std::string(kNames[next(std::size(kNames))]); }
    std::string sentence() {
        std::string s(kWords[next(std::size(kWords))]);
        // Adds 2 to 6 more words, so a sentence holds 3 to 7 words.
        for (std::uint32_t n = 2 + next(5); n > 0; --n) {
            s += ' ';
            s += kWords[next(std::size(kWords))];
        }
        return s;
    }

    // A constant seed means each new generator repeats the same lines, so every run measures
    // identical bytes.
    std::mt19937_64 rng_{20240611};
};

class ProseGenerator {
public:
    // A paragraph or two, or a run of short lines, as whole lines.
    std::string lines() {
        std::string out;
        // Paragraph blocks come 4 times in 10; otherwise the block is a run of short lines.
        if (next(10) < 4) {
            // 1 to 4 paragraphs, each of 2 to 9 sentences of 6 to 18 words, joined by spaces on a
            // single line.
            for (std::uint32_t n = 1 + next(4); n > 0; --n) {
                std::string paragraph = sentence(6, 18);
                for (std::uint32_t k = 1 + next(8); k > 0; --k) {
                    paragraph += ' ';
                    paragraph += sentence(6, 18);
                }
                out += paragraph;
                out += "\r\n";
            }
        } else {
            // 3 to 40 short lines; case 3 of shortLine makes some of them blank.
            for (std::uint32_t n = 3 + next(38); n > 0; --n) {
                out += shortLine();
                out += "\r\n";
            }
        }
        return out;
    }

private:
    std::uint32_t next(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
    // Inclusive on both ends and requires lo <= hi. For example, between(6, 18) is 6 + next(13),
    // which gives 6 to 18.
    std::uint32_t between(std::uint32_t lo, std::uint32_t hi) { return lo + next(hi - lo + 1); }
    template <std::size_t N>
    std::string pick(const std::string_view (&list)[N]) {
        return std::string(list[next(N)]);
    }
    std::string number(std::uint32_t lo, std::uint32_t hi, int width = 0) {
        std::string s = std::to_string(between(lo, hi));
        // Left-pads with zeros up to width. For example, number(1, 12, 2) drawing 7 gives "07";
        // width 0 never pads.
        if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
        return s;
    }
    std::string word() { return next(100) < 60 ? pick(kCommon) : pick(kProse); }
    std::string sentence(std::uint32_t lo, std::uint32_t hi) {
        const std::uint32_t n = between(lo, hi);
        // A comma goes after word index `comma`. Only sentences of 7 or more words qualify, and
        // then half the time. For n = 10, the comma falls after word 2 to 7. Otherwise comma = n,
        // which the loop never reaches.
        const std::uint32_t comma = n > 6 && next(2) == 0 ? between(2, n - 3) : n;
        std::string s;
        for (std::uint32_t k = 0; k < n; ++k) {
            if (k != 0) s += ' ';
            s += word();
            if (k == comma) s += ',';
        }
        capitalise(s);
        // The seven characters before the terminator end a sentence with a period 5 times in 7,
        // and with '!' or '?' once each.
        static constexpr char kEnds[] = ".....!?";
        return s + kEnds[next(7)];
    }
    // An accented first letter stays small: a capital would change nothing
    // the benchmarks look at.
    static void capitalise(std::string& s) {
        // s is never empty, because every sentence has at least two words. Only ASCII a to z is
        // raised.
        if (s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    }
    // The day stops at 28, so every month gives a real date.
    std::string date() { return number(1990, 2024) + "." + number(1, 12, 2) + "." + number(1, 28, 2); }
    std::string shortLine() {
        switch (next(8)) {
            case 0:
                // The dash prefix is in kLetters, so these dialogue lines convert.
                return "\u2013 " + sentence(2, 5);
            case 1:
                // Numbered list entry: a given name and surname, then a four-digit number and a
                // place built from a surname.
                return number(1, 40) + ". " + pick(kGiven) + " " + pick(kSurnames) + ", " + number(1000, 9999) +
                       " " + pick(kSurnames) + "ville";
            case 2:
                // Semicolon-separated record: date, count, and an amount with two padded decimals,
                // ending with a surname; the default case ends with a digit instead.
                return date() + ";" + number(0, 99999) + ";" + number(0, 999) + "," + number(0, 99, 2) + ";" +
                       pick(kSurnames);
            case 3:
                return "";
            case 4:
                return "Tel: +36 " + number(1, 99) + " " + number(100, 999) + " " + number(1000, 9999);
            case 5:
                // Both quote marks are in kLetters.
                return "\u201E" + sentence(2, 6) + "\u201D";
            case 6:
                return number(1, 400) + ". oldal";
            default:
                return date() + ";" + number(0, 99999) + ";" + number(0, 999) + "," + number(0, 99, 2) + ";" +
                       number(0, 9);
        }
    }

    // A seed distinct from PascalGenerator's, so the two kinds draw independent sequences.
    std::mt19937_64 rng_{20240612};
};

// Copies ASCII bytes unchanged. At any other byte, it tries each kLetters sequence as a prefix at
// i and writes its single byte. substr clamps at the end, so a cut-off sequence never matches and
// throws. The output is at most as long as the input.
std::string toCp1250(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        if (static_cast<unsigned char>(utf8[i]) < 0x80) {
            out += utf8[i++];
            continue;
        }
        bool found = false;
        for (const auto& [letter, byte] : kLetters) {
            if (utf8.substr(i, letter.size()) == letter) {
                out += byte;
                i += letter.size();
                found = true;
                break;
            }
        }
        // Reached by any character absent from kLetters, so a new word with a new letter fails at
        // the first corpus build.
        if (!found) throw std::logic_error("corpus letter without a code page 1250 byte");
    }
    return out;
}

}  // namespace

// Adds whole chunks until utf8 reaches size, so the result ends on a line boundary and overshoots
// by less than one chunk.
Corpus makeCorpus(std::size_t size, Kind kind) {
    Corpus corpus;
    // The slack holds the last chunk that crosses size, so that append seldom reallocates.
    corpus.utf8.reserve(size + 8192);
    if (kind == Kind::pascal) {
        PascalGenerator generator;
        while (corpus.utf8.size() < size) corpus.utf8 += generator.line() + "\r\n";
    } else {
        ProseGenerator generator;
        while (corpus.utf8.size() < size) corpus.utf8 += generator.lines();
    }
    // CRLF and all other ASCII pass through unchanged, so cp1250 has the same lines as utf8.
    corpus.cp1250 = toCp1250(corpus.utf8);
    corpus.ascii = corpus.cp1250;
    // Replaces each byte at 0x80 or above in place, so ascii keeps the cp1250 length and line
    // positions byte for byte.
    for (char& c : corpus.ascii) {
        if (static_cast<unsigned char>(c) >= 0x80) c = 'e';
    }
    return corpus;
}

// Any value other than pascal gives "prose".
std::string_view name(Kind kind) { return kind == Kind::pascal ? "pascal" : "prose"; }

}  // namespace kodrena::bench
