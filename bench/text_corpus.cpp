#include "text_corpus.h"

#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kodrena::bench {
namespace {

constexpr std::string_view kWords[] = {
    "fájl",        "függvény", "érték",    "változó", "hossz",  "szöveg",   "bemenet", "kimenet",
    "hiba",        "üzenet",   "művelet",  "első",    "utolsó", "tömb",     "elem",    "számláló",
    "ciklus",      "feltétel", "eredmény", "olvasás", "írás",   "kódolás",  "összeg",  "különbség",
    "betű",        "sor",      "oszlop",   "mező",    "rekord", "típus",    "eljárás", "paraméter",
    "Érvénytelen", "Ügyfél",   "Összesen", "Őrző",    "Új",     "Árfolyam", "Időpont", "és",
    "vagy",        "nem",      "a",        "az",      "egy",    "ha",       "akkor",   "különben",
    "amíg",        "után",     "előtt",    "között",  "számla", "vevő",
};
constexpr std::string_view kNames[] = {"Result", "Count", "Index", "Buffer", "Value",    "Total",  "Item",
                                       "List",   "Str",   "Len",   "Pos",    "FileName", "Szamla", "Osszeg",
                                       "Vevo",   "Datum", "Tetel", "I",      "J"};

// The accented letters in the word list, UTF-8 and code page 1250.
constexpr std::pair<std::string_view, char> kLetters[] = {
    {"á", '\xE1'}, {"é", '\xE9'}, {"í", '\xED'}, {"ó", '\xF3'}, {"ö", '\xF6'}, {"ő", '\xF5'},
    {"ú", '\xFA'}, {"ü", '\xFC'}, {"ű", '\xFB'}, {"Á", '\xC1'}, {"É", '\xC9'}, {"Í", '\xCD'},
    {"Ó", '\xD3'}, {"Ö", '\xD6'}, {"Ő", '\xD5'}, {"Ú", '\xDA'}, {"Ü", '\xDC'}, {"Ű", '\xDB'},
};

class Generator {
public:
    std::string line() {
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
    std::uint32_t next(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
    std::string name() { return std::string(kNames[next(std::size(kNames))]); }
    std::string sentence() {
        std::string s(kWords[next(std::size(kWords))]);
        for (std::uint32_t n = 2 + next(5); n > 0; --n) {
            s += ' ';
            s += kWords[next(std::size(kWords))];
        }
        return s;
    }

    std::mt19937_64 rng_{20240611};
};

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
        if (!found) throw std::logic_error("corpus letter without a code page 1250 byte");
    }
    return out;
}

}  // namespace

Corpus makeCorpus(std::size_t size) {
    Corpus corpus;
    Generator generator;
    corpus.utf8.reserve(size + 200);
    while (corpus.utf8.size() < size) corpus.utf8 += generator.line() + "\r\n";
    corpus.cp1250 = toCp1250(corpus.utf8);
    corpus.ascii = corpus.cp1250;
    for (char& c : corpus.ascii) {
        if (static_cast<unsigned char>(c) >= 0x80) c = 'e';
    }
    return corpus;
}

}  // namespace kodrena::bench
