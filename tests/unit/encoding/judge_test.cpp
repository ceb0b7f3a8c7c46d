// The judge's verdicts on short texts of each kind a user has, its code page
// tables against Python's codecs, that parts cut anywhere give the verdict of
// the whole, and (with KODRENA_JUDGE_CORPUS set) its verdicts on a directory
// of files, for tests/corpus/judge_corpus.py.
#include "encoding/judge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/cp1250.h"
#include "encoding/encoding.h"
#include "encoding/kernels.h"
#include "reference_utf8.h"

namespace kodrena::encoding {
namespace {

using namespace std::string_view_literals;
using Kind = Verdict::Kind;

Verdict judged(std::string_view content) {
    Judge judge;
    judge.feed(content);
    return judge.verdict(scanText(content));
}

std::string kindName(Kind k) {
    switch (k) {
        case Kind::none:
            return "none";
        case Kind::otherCodePage:
            return "otherCodePage";
        case Kind::undefinedBytes:
            return "undefinedBytes";
        case Kind::mixedUtf8:
            return "mixedUtf8";
        case Kind::utf8LooksCp1250:
            return "utf8LooksCp1250";
    }
    return "?";
}

std::string describe(const Verdict& v) {
    std::string s = kindName(v.kind);
    if (v.kind == Kind::otherCodePage) s.append(" ").append(v.codePage);
    if (v.kind == Kind::undefinedBytes) s.append(" ").append(std::to_string(v.undefined));
    return s;
}

// Each code page table, byte by byte, against what Python's codecs say now.
// Skipped where no Python runs (the Windows build under Wine).
TEST(JudgeTables, AgreeWithPythonCodecs) {
    const struct {
        std::string_view name, codec;
    } pages[] = {
        {"CP1250", "cp1250"}, {"CP852", "cp852"}, {"ISO-8859-2", "iso8859_2"}, {"Mac CE", "mac_latin2"}};
    for (const auto& page : pages) {
        const std::string command =
            "python3 -c \"import sys; sys.stdout.write(' '.join("
            "'%x' % ord(bytes([b]).decode('" +
            std::string(page.codec) + "', 'replace')) for b in range(128, 256)))\" 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) GTEST_SKIP() << "no python3";
        std::string out;
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        if (pclose(pipe) != 0 || out.empty()) GTEST_SKIP() << "no python3 with codecs";
        std::istringstream in(out);
        const auto table = detail::codePageHigh(page.name);
        ASSERT_EQ(table.size(), 128u) << page.name;
        for (int b = 0x80; b < 0x100; ++b) {
            std::string hexCode;
            in >> hexCode;
            const auto expected = static_cast<char32_t>(std::stoul(hexCode, nullptr, 16));
            EXPECT_EQ(static_cast<std::uint32_t>(table[static_cast<std::size_t>(b - 0x80)]),
                      static_cast<std::uint32_t>(expected))
                << page.name << " byte " << std::hex << b;
        }
    }
}

// The content of each row is written in UTF-8 here and encoded by the row's
// page with the judge's own tables (checked above against Python's).
std::string encode(std::string_view utf8, std::string_view page) {
    const auto table = detail::codePageHigh(page);
    std::string out;
    const bool ok = testing::referenceDecodeUtf8(utf8, [&](char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
            return;
        }
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (table[i] == c) {
                out += static_cast<char>(0x80 + i);
                return;
            }
        }
        out += '?';
    });
    EXPECT_TRUE(ok);
    return out;
}

struct Row {
    const char* name;
    std::string_view text;  // UTF-8
    std::string_view page;  // the page it is encoded in; "" for UTF-8 as it stands
    std::string_view expected;
};

void checkRows(std::span<const Row> rows) {
    for (const Row& r : rows) {
        const std::string content = r.page.empty() ? std::string(r.text) : encode(r.text, r.page);
        EXPECT_EQ(describe(judged(content)), r.expected) << r.name;
    }
}

TEST(Judge, RealCp1250TextNeverWarns) {
    const Row rows[] = {
        {"Hungarian prose with typographic quotes and dashes",
         "Az „árvíztűrő tükörfúrógép” – mondta – nem működik… Ő is látta.", "CP1250", "none"},
        {"Czech with quotes, dash and ellipsis", "„Příliš žluťoučký kůň“ úpěl ďábelské ódy – a pak… nic.",
         "CP1250", "none"},
        {"Slovak with guillemets", "«Kôň» a «ďateľ» sú slová; »ťava« tiež. Ľúbim ťa.", "CP1250", "none"},
        {"Polish with quotes", "„Zażółć gęślą jaźń” — powiedział. Źródło: ©2001, ±5%, 10 µm, 20 °C.",
         "CP1250", "none"},
        {"symbols a Windows text holds", "§ 5 ± 3 ° © µ « » € ‰ ™ • † — – … „x”", "CP1250", "none"},
        {"Croatian and Slovenian", "Čitaj što želiš, đače; ćevapčići. Šola je že končana.", "CP1250", "none"},
        {"Romanian", "Această ţară îşi păstrează tradiţiile; şi în Braşov.", "CP1250", "none"},
        {"Pascal source, comments and strings",
         "{ Számlák összesítése } ShowMessage('Hibás érték: ' + S); // ellenőrzés", "CP1250", "none"},
        {"upper case", "ÁRVÍZTŰRŐ TÜKÖRFÚRÓGÉP; PŘÍLIŠ ŽLUŤOUČKÝ KŮŇ", "CP1250", "none"},
        {"Hungarian in ISO-8859-2 reads the same in CP1250", "Árvíztűrő tükörfúrógép, ő is ott volt.",
         "ISO-8859-2", "none"},
        {"one accented letter in another page: too little to name it", "Program verze 2 (cs): příkaz",
         "CP852", "none"},
    };
    checkRows(rows);
}

TEST(Judge, OtherCodePagesAreNamed) {
    const Row rows[] = {
        {"Hungarian DOS text", "Árvíztűrő tükörfúrógép. Ez a szöveg régi DOS-os fájlból való, ékezetekkel.",
         "CP852", "otherCodePage CP852"},
        {"Czech in CP852", "Příliš žluťoučký kůň úpěl ďábelské ódy, řekl jsem včera večer.", "CP852",
         "otherCodePage CP852"},
        {"Polish in ISO-8859-2", "Zażółć gęślą jaźń; śnieg pada, źrebię śpi, są tu ślady.", "ISO-8859-2",
         "otherCodePage ISO-8859-2"},
        {"Czech in ISO-8859-2", "Příliš žluťoučký kůň úpěl ďábelské ódy; ještě šest šálků.", "ISO-8859-2",
         "otherCodePage ISO-8859-2"},
        {"Slovak ť in ISO-8859-2", "Žltučký ťava sa pasie; chuť byť ťažký, šťastie a ľúbosť.", "ISO-8859-2",
         "otherCodePage ISO-8859-2"},
        {"Czech on a Mac", "Příliš žluťoučký kůň úpěl ďábelské ódy, řekl jsem včera večer.", "Mac CE",
         "otherCodePage Mac CE"},
        {"Hungarian on a Mac",
         "Árvíztűrő tükörfúrógép. Ez a szöveg régi Macintosh fájlból való, ékezetekkel.", "Mac CE",
         "otherCodePage Mac CE"},
    };
    checkRows(rows);
}

// Short texts whose letters tie between the readings until the spelling of
// one language breaks the tie: where its letters may stand, which of them
// never follow each other, and quotes that nothing pairs.
TEST(Judge, SpellingBreaksTiesInShortTexts) {
    const Row rows[] = {
        {"Slovak ť ends words in ISO-8859-2: CP1250 reads closing guillemets no quote opens",
         "Treba zavrieť okno, zapnúť svetlo, vypnúť rádio a odísť.", "ISO-8859-2",
         "otherCodePage ISO-8859-2"},
        {"Slovenian č in CP852: CP1250 reads Polish ź, which Polish never puts before a vowel",
         "Počasi pričakujem odgovor, ki je točen.", "CP852", "otherCodePage CP852"},
        {"Croatian š in ISO-8859-2: CP1250 reads Polish ą between vowels",
         "Greška je u tome što više nema miša.", "ISO-8859-2", "otherCodePage ISO-8859-2"},
        {"Polish ż on a Mac: CP1250 reads ý after a vowel", "Może każdy użyć tego", "Mac CE",
         "otherCodePage Mac CE"},
        {"Czech ž on a Mac: CP1250 reads ě where Czech never writes it", "Každý muž ví, že je to tak.",
         "Mac CE", "otherCodePage Mac CE"},
        {"Slovak on a Mac: the CP1250 words are of no one language", "Nemožno uložiť všetky reťazce",
         "Mac CE", "otherCodePage Mac CE"},
    };
    checkRows(rows);
}

// What those spelling rules leave alone in real CP1250 text: Polish ą ę
// after i, Czech "výuka" (ý before a vowel after a prefix), Hungarian é after
// e and gy, Croatian ć before a vowel, Slovak ľ before n, a lone closing
// guillemet as an arrow.
TEST(Judge, SpellingRulesKeepRealCp1250Quiet) {
    const Row rows[] = {
        {"Polish ą ę after i", "Pierwszą część widzę; ciągle się uczę, piszą mi.", "CP1250", "none"},
        {"Czech výuka and ě after its consonants", "Výuka dětí v městě je věc, která mě těší.", "CP1250",
         "none"},
        {"Hungarian é after e and gy", "Beépített egyéb eszközök, egyértelmű eredmény.", "CP1250", "none"},
        {"Croatian ć before vowels", "Kuća je veća, a vraćanje ključeva sutra.", "CP1250", "none"},
        {"Slovak ľ before n, ä after lip consonants", "Čitateľný text, päť mäsových jedál, viditeľné.",
         "CP1250", "none"},
        {"a lone guillemet as an arrow", "Fájl » Mentés másként » Kilépés", "CP1250", "none"},
    };
    checkRows(rows);
}

TEST(Judge, UndefinedBytesAreCounted) {
    const Row rows[] = {
        {"bytes CP1250 does not define, no other page likelier",
         "\xC1rv\xEDzt\xFBr\xF5 t\xFCk\xF6rf\xFAr\xF3g\xE9p: 1\x81 2\x83 3\x88 4\x90 5\x98 6\x81", "",
         "undefinedBytes 6"},
    };
    checkRows(rows);
}

TEST(Judge, MixedAndChanceUtf8) {
    const std::string mixed = encode("Első sor: árvíztűrő\n", "CP1250") + "Második sor: tükörfúrógép\n";
    EXPECT_EQ(describe(judged(mixed)), "mixedUtf8");
    EXPECT_EQ(describe(judged(encode("Kierunek=PÓŁNOC\n", "CP1250"))), "utf8LooksCp1250");
    EXPECT_EQ(describe(judged("Első sor: árvíztűrő tükörfúrógép\n")), "none");
    EXPECT_EQ(describe(judged("Příliš žluťoučký kůň – „úpěl“ ďábelské ódy…\n")), "none");
}

// Parts cut anywhere, down to single bytes, give the whole content's verdict.
TEST(Judge, PartsCutAnywhereGiveTheWholeVerdict) {
    const std::string texts[] = {
        encode("Příliš žluťoučký kůň úpěl ďábelské ódy, řekl jsem včera večer.", "CP852"),
        encode("Zażółć gęślą jaźń; śnieg pada, źrebię śpi, są tu ślady.", "ISO-8859-2"),
        encode("Első sor: árvíztűrő\n", "CP1250") + "Második sor: tükörfúrógép\n",
        encode("Kierunek=PÓŁNOC\n", "CP1250"),
    };
    std::mt19937 rng(23);
    for (const std::string& text : texts) {
        const Verdict whole = judged(text);
        const TextScan classified = scanText(text);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            Judge judge;
            judge.feed(std::string_view(text).substr(0, cut));
            judge.feed(std::string_view(text).substr(cut));
            ASSERT_EQ(describe(judge.verdict(classified)), describe(whole)) << "cut at " << cut;
        }
        Judge judge;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 4, text.size() - at);
            judge.feed(std::string_view(text).substr(at, n));
            at += n;
        }
        EXPECT_EQ(describe(judge.verdict(classified)), describe(whole)) << "in small parts";
    }
}

// What the judge has weighed: the verdict, each page's tally and the
// letters CP1250 reads outside the text's language.
std::string weighed(const Judge& judge, const TextScan& classified) {
    std::string s = describe(judge.verdict(classified));
    for (int p = 1; p < Judge::kPages; ++p) {
        const Judge::Tally& t = judge.tally(p);
        for (const std::int64_t n : {t.score, t.base, t.wins, t.losses}) s.append(" ").append(std::to_string(n));
    }
    return s.append(" ").append(std::to_string(judge.misfits(0)));
}

// Told that ANSI content is no UTF-8, at its start or after any cut, the
// judge passes over words it need not weigh and weighs the rest as before;
// told that UTF-8 content is UTF-8, it gives the same verdict.
TEST(Judge, ContentKnownAnsiIsWeighedAlike) {
    const std::string texts[] = {
        // Pages that lose word after word and leave; quotes and dashes ISO-8859-2 reads otherwise.
        encode("Az „első” fájl értéke – a mentés után – hibás; a törlés előtt ellenőrizze az összeget, "
               "a következő művelet a számláló frissítése… Ügyfél: Őrző Ödön, tétel 12 db, ár 3 Ft.\n",
               "CP1250"),
        encode("Zażółć gęślą jaźń; śnieg pada, źrebię śpi, są tu ślady.", "ISO-8859-2"),
        encode("Első sor: árvíztűrő\n", "CP1250") + "Második sor: tükörfúrógép, és még egy\n",
        encode("Příliš žluťoučký kůň úpěl ďábelské ódy, řekl jsem včera večer.", "CP852"),
        // Once every page has left: bytes CP1250 leaves undefined, inside
        // words and alone; past the words weighed, a Czech one.
        encode("„Első” – „második” – „harmadik” – „negyedik” – „ötödik” – „hatodik” – „hetedik” – "
               "„nyolcadik”; árvíztűrő tükörfúrógép, fájl érték művelet ",
               "CP1250") +
            "\x81\x90 zb\x98z v\x83\x88 " +
            encode("számláló következő előző betöltés mentés törlés módosítás felhasználó jelszó beállítás "
                   "időpont dátum összeg különbség eredmény üzenet kérés válasz sikeres sikertelen, řeka.",
                   "CP1250"),
    };
    for (const std::string& text : texts) {
        ASSERT_EQ(scanText(text).encoding, Encoding::ANSI);
        Judge plain;
        plain.feed(text);
        const std::string want = weighed(plain, scanText(text));
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            Judge judge;
            judge.feed(std::string_view(text).substr(0, cut));
            judge.know(Encoding::ANSI);
            judge.feed(std::string_view(text).substr(cut));
            ASSERT_EQ(weighed(judge, scanText(text)), want) << "told after " << cut << " bytes";
        }
    }
    const std::string utf8[] = {
        encode("Kierunek=PÓŁNOC\n", "CP1250"),
        "Árvíztűrő tükörfúrógép; „idézet” – és még sok más szó, hogy a szavak száma harminckettőnél "
        "több legyen: egy kettő három négy öt hat hét nyolc kilenc tíz tizenegy tizenkettő tizenhárom "
        "tizennégy tizenöt tizenhat tizenhét tizennyolc tizenkilenc húsz, vége.\n",
    };
    for (const std::string& text : utf8) {
        ASSERT_EQ(scanText(text).encoding, Encoding::UTF8);
        Judge judge;
        judge.know(Encoding::UTF8);
        judge.feed(text);
        EXPECT_EQ(describe(judge.verdict(scanText(text))), describe(judged(text)));
    }
}

// Binary content, and the bytes the code page table leaves undefined:
// every byte value, at every place of the first blocks (64 and 128 bytes a
// step in the SIMD searches) and in the tail after them, in each search the
// CPU can run, alone and beside an undefined byte of every block.
TEST(BinaryBytes, EveryByteAtEveryPlace) {
    for (int b = 0; b < 256; ++b) {
        const bool binary = b == 0 || (b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0B && b != 0x0C &&
                                       b != 0x0D && b != 0x1A && b != 0x1B);
        const bool undefined = b == 0x81 || b == 0x83 || b == 0x88 || b == 0x90 || b == 0x98;
        for (std::size_t size : {std::size_t{1}, std::size_t{63}, std::size_t{300}}) {
            for (std::size_t at = 0; at < size; ++at) {
                for (const bool others : {false, true}) {
                    std::string text(size, 'a');
                    std::size_t more = 0;
                    for (std::size_t k = 37; others && k < size; k += 64) {
                        text[k] = '\x98';
                        more += k != at;
                    }
                    text[at] = static_cast<char>(b);
                    for (const auto& v : detail::utf8Validators()) {
                        const detail::BinaryScan found =
                            v.binary(reinterpret_cast<const unsigned char*>(text.data()), text.size());
                        ASSERT_EQ(found.binary, binary)
                            << v.name << " byte " << std::hex << b << std::dec << " at " << at << " of " << size;
                        if (!binary) {
                            ASSERT_EQ(found.undefined, more + (undefined ? 1 : 0))
                                << v.name << " byte " << std::hex << b << std::dec << " at " << at << " of " << size;
                        }
                    }
                }
            }
        }
    }
}

TEST(BinaryBytes, ScanTextAndTheScannerTellBinaryContent) {
    const std::string late = std::string(5000, 'a') + "\x01";
    const std::string ansiThenControl =
        std::string("\xE9").append(3000, 'a').append("\x1F").append(40, 'b');
    const struct {
        const char* name;
        std::string_view content;
        bool holdsNul, binary;
    } rows[] = {
        {"text with TAB LF VT FF CR SUB ESC", "a\tb\nc\vd\fe\rf\x1Ag\x1B[0m"sv, false, false},
        {"a NUL, as before", "ab\0cd"sv, true, true},
        {"SOH late in ASCII", late, false, true},
        {"a unit separator in ANSI content", ansiThenControl, false, true},
        {"backspace in UTF-8 text", "\xC3\xA1\x08"sv, false, true},
        {"DEL is no control here", "a\x7F"sv, false, false},
        {"C1 bytes are code page letters", "\x8A\x9A\x80"sv, false, false},
        {"the mark, then a control: not looked at", "\xEF\xBB\xBF\x01"sv, false, false},
    };
    for (const auto& r : rows) {
        const TextScan whole = scanText(r.content);
        EXPECT_EQ(whole.holdsNul, r.holdsNul) << r.name;
        EXPECT_EQ(whole.binary, r.binary) << r.name;
        if (r.content.starts_with(utf8BOM)) continue;
        // In parts of three bytes, so that the byte comes in any part.
        TextScanner scanner(true);
        for (std::size_t at = 0; at < r.content.size(); at += 3) scanner.feed(r.content.substr(at, 3));
        scanner.feed({}, true);
        EXPECT_EQ(scanner.binary(), r.binary) << r.name << ", in parts";
        EXPECT_EQ(scanner.result().binary, r.binary) << r.name << ", in parts";
        EXPECT_EQ(scanner.result().holdsNul, r.holdsNul) << r.name << ", in parts";
        EXPECT_EQ(String(scanner.result().encoding), String(whole.encoding)) << r.name << ", in parts";
    }
}

// With KODRENA_JUDGE_CORPUS=<dir>: one line per file of the directory, its
// name, class and verdict, to the file KODRENA_JUDGE_OUT names. Parts of
// 1 MiB as the run reads them, the first part cut short so that cuts fall
// inside words.
TEST(JudgeCorpus, VerdictsOfADirectory) {
    const char* dir = std::getenv("KODRENA_JUDGE_CORPUS");
    const char* outName = std::getenv("KODRENA_JUDGE_OUT");
    if (dir == nullptr || outName == nullptr)
        GTEST_SKIP() << "KODRENA_JUDGE_CORPUS and KODRENA_JUDGE_OUT unset";
    std::ofstream out(outName, std::ios::binary);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const TextScan scan = scanText(content);
        Verdict v;
        Judge judge;
        if (scan.encoding != Encoding::UTF8BOM) {
            // As the look feeds it: told once the scanner has found no UTF-8.
            TextScanner scanner;
            auto feed = [&](std::string_view part, bool last) {
                scanner.feed(part, last);
                if (scanner.illFormed() || last) judge.know(scanner.result().encoding);
                judge.feed(part);
            };
            const std::size_t first = std::min<std::size_t>(content.size(), 1 + content.size() / 3);
            feed(std::string_view(content).substr(0, first), first == content.size());
            for (std::size_t at = first; at < content.size(); at += std::size_t{1} << 20) {
                feed(std::string_view(content).substr(at, std::size_t{1} << 20), at + (std::size_t{1} << 20) >= content.size());
            }
            v = judge.verdict(scan);
        }
        out << entry.path().filename().string() << '\t' << String(scan.encoding)
            << (scan.binary ? "+binary" : "") << '\t' << describe(v) << '\t';
        for (int p = 1; p < Judge::kPages; ++p) {
            const Judge::Tally& t = judge.tally(p);
            out << t.score << '/' << t.base << '/' << t.wins << '/' << t.losses << '/' << judge.misfits(p)
                << ' ';
        }
        out << judge.misfits(0) << '\n';
    }
}

}  // namespace
}  // namespace kodrena::encoding
