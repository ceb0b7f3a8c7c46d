// The letters of the Central European languages, where their spelling puts
// them, and the code page tables the judge reads bytes 80-FF with.
#include "encoding/judge_letters.h"

#include "encoding/kernels.h"

namespace kodrena::encoding::letters {

namespace {

struct Letter {
    char32_t lower, upper;
    std::uint16_t languages;
};
// clang-format off
constexpr Letter kLetters[] = {
    {U'á', U'Á', HU | CS | SK | OT}, {U'â', U'Â', RO | OT}, {U'ă', U'Ă', RO}, {U'ä', U'Ä', SK | DE},
    {U'ĺ', U'Ĺ', SK}, {U'ć', U'Ć', PL | HR}, {U'ç', U'Ç', OT}, {U'č', U'Č', CS | SK | HR},
    {U'é', U'É', HU | CS | SK | OT}, {U'ę', U'Ę', PL}, {U'ë', U'Ë', OT}, {U'ě', U'Ě', CS},
    {U'í', U'Í', HU | CS | SK}, {U'î', U'Î', RO | OT}, {U'ď', U'Ď', CS | SK}, {U'đ', U'Đ', HR},
    {U'ń', U'Ń', PL}, {U'ň', U'Ň', CS | SK}, {U'ó', U'Ó', HU | CS | SK | PL}, {U'ô', U'Ô', SK | OT},
    {U'ő', U'Ő', HU}, {U'ö', U'Ö', HU | DE}, {U'ř', U'Ř', CS}, {U'ů', U'Ů', CS},
    {U'ú', U'Ú', HU | CS | SK}, {U'ű', U'Ű', HU}, {U'ü', U'Ü', HU | DE}, {U'ý', U'Ý', CS | SK},
    {U'ţ', U'Ţ', RO}, {U'ş', U'Ş', RO | OT}, {U'ŕ', U'Ŕ', SK}, {U'š', U'Š', CS | SK | HR},
    {U'ś', U'Ś', PL}, {U'ť', U'Ť', CS | SK}, {U'ž', U'Ž', CS | SK | HR | PL}, {U'ź', U'Ź', PL},
    {U'ł', U'Ł', PL}, {U'ą', U'Ą', PL}, {U'ľ', U'Ľ', SK}, {U'ż', U'Ż', PL},
    {U'õ', U'Õ', OT}, {U'ā', U'Ā', BL}, {U'ē', U'Ē', BL}, {U'ė', U'Ė', BL}, {U'ģ', U'Ģ', BL},
    {U'į', U'Į', BL}, {U'ī', U'Ī', BL}, {U'ķ', U'Ķ', BL}, {U'ļ', U'Ļ', BL}, {U'ņ', U'Ņ', BL},
    {U'ō', U'Ō', BL}, {U'ŗ', U'Ŗ', BL}, {U'ū', U'Ū', BL}, {U'ų', U'Ų', BL},
};

// Bytes 80-FF of the other pages.
constexpr std::array<char32_t, 128> kCp852{
    U'Ç', U'ü', U'é', U'â', U'ä', U'ů', U'ć', U'ç', U'ł', U'ë', U'Ő', U'ő', U'î', U'Ź', U'Ä', U'Ć',  // 80
    U'É', U'Ĺ', U'ĺ', U'ô', U'ö', U'Ľ', U'ľ', U'Ś', U'ś', U'Ö', U'Ü', U'Ť', U'ť', U'Ł', U'×', U'č',  // 90
    U'á', U'í', U'ó', U'ú', U'Ą', U'ą', U'Ž', U'ž', U'Ę', U'ę', U'¬', U'ź', U'Č', U'ş', U'«', U'»',  // A0
    U'░', U'▒', U'▓', U'│', U'┤', U'Á', U'Â', U'Ě', U'Ş', U'╣', U'║', U'╗', U'╝', U'Ż', U'ż', U'┐',  // B0
    U'└', U'┴', U'┬', U'├', U'─', U'┼', U'Ă', U'ă', U'╚', U'╔', U'╩', U'╦', U'╠', U'═', U'╬', U'¤',  // C0
    U'đ', U'Đ', U'Ď', U'Ë', U'ď', U'Ň', U'Í', U'Î', U'ě', U'┘', U'┌', U'█', U'▄', U'Ţ', U'Ů', U'▀',  // D0
    U'Ó', U'ß', U'Ô', U'Ń', U'ń', U'ň', U'Š', U'š', U'Ŕ', U'Ú', U'ŕ', U'Ű', U'ý', U'Ý', U'ţ', U'´',  // E0
    U'\u00AD', U'˝', U'˛', U'ˇ', U'˘', U'§', U'÷', U'¸', U'°', U'¨', U'˙', U'ű', U'Ř', U'ř', U'■', U'\u00A0',  // F0
};
constexpr std::array<char32_t, 128> kIso8859_2{
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,  // 80: C1 controls
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,
    U'\u00A0', U'Ą', U'˘', U'Ł', U'¤', U'Ľ', U'Ś', U'§', U'¨', U'Š', U'Ş', U'Ť', U'Ź', U'\u00AD', U'Ž', U'Ż',  // A0
    U'°', U'ą', U'˛', U'ł', U'´', U'ľ', U'ś', U'ˇ', U'¸', U'š', U'ş', U'ť', U'ź', U'˝', U'ž', U'ż',  // B0
    U'Ŕ', U'Á', U'Â', U'Ă', U'Ä', U'Ĺ', U'Ć', U'Ç', U'Č', U'É', U'Ę', U'Ë', U'Ě', U'Í', U'Î', U'Ď',  // C0
    U'Đ', U'Ń', U'Ň', U'Ó', U'Ô', U'Ő', U'Ö', U'×', U'Ř', U'Ů', U'Ú', U'Ű', U'Ü', U'Ý', U'Ţ', U'ß',  // D0
    U'ŕ', U'á', U'â', U'ă', U'ä', U'ĺ', U'ć', U'ç', U'č', U'é', U'ę', U'ë', U'ě', U'í', U'î', U'ď',  // E0
    U'đ', U'ń', U'ň', U'ó', U'ô', U'ő', U'ö', U'÷', U'ř', U'ů', U'ú', U'ű', U'ü', U'ý', U'ţ', U'˙',  // F0
};
constexpr std::array<char32_t, 128> kMacCe{
    U'Ä', U'Ā', U'ā', U'É', U'Ą', U'Ö', U'Ü', U'á', U'ą', U'Č', U'ä', U'č', U'Ć', U'ć', U'é', U'Ź',  // 80
    U'ź', U'Ď', U'í', U'ď', U'Ē', U'ē', U'Ė', U'ó', U'ė', U'ô', U'ö', U'õ', U'ú', U'Ě', U'ě', U'ü',  // 90
    U'†', U'°', U'Ę', U'£', U'§', U'•', U'¶', U'ß', U'®', U'©', U'™', U'ę', U'¨', U'≠', U'ģ', U'Į',  // A0
    U'į', U'Ī', U'≤', U'≥', U'ī', U'Ķ', U'∂', U'∑', U'ł', U'Ļ', U'ļ', U'Ľ', U'ľ', U'Ĺ', U'ĺ', U'Ņ',  // B0
    U'ņ', U'Ń', U'¬', U'√', U'ń', U'Ň', U'∆', U'«', U'»', U'…', U'\u00A0', U'ň', U'Ő', U'Õ', U'ő', U'Ō',  // C0
    U'–', U'—', U'“', U'”', U'‘', U'’', U'÷', U'◊', U'ō', U'Ŕ', U'ŕ', U'Ř', U'‹', U'›', U'ř', U'Ŗ',  // D0
    U'ŗ', U'Š', U'‚', U'„', U'š', U'Ś', U'ś', U'Á', U'Ť', U'ť', U'Í', U'Ž', U'ž', U'Ū', U'Ó', U'Ô',  // E0
    U'ū', U'Ů', U'Ú', U'ů', U'Ű', U'ű', U'Ų', U'ų', U'Ý', U'ý', U'ķ', U'Ż', U'Ł', U'ż', U'Ģ', U'ˇ',  // F0
};
// clang-format on

// Where the languages never write a letter, as its spelling rules say:
// Polish ą ę only after a consonant or i and before a consonant or the
// end, and ć ń ś ź never before a vowel (ci ni si zi are written there);
// Czech ě only after b p v f m d t n and not before a vowel, ů never first;
// Czech and Slovak ý only after a consonant, é not after a, e, o, u or y
// (Hungarian not after a, o or u),
// never y after č š ž ř; Slovak ä only after b m p v.
constexpr void placeRules(ByteInfo& b, char32_t low) {
    constexpr std::u32string_view vowels = U"áâăäéęëěîóôőöůúűüýąõāēėįīōūų";
    if (low == U'í') b.kind = kI;
    if (vowels.find(low) != std::u32string_view::npos) b.kind = kVowel;
    if (low == U'ą' || low == U'ę') b.notFirst = b.notAfterVowel = PL;
    if (low == U'ą' || low == U'ę' || low == U'ć' || low == U'ń' || low == U'ś' || low == U'ź')
        b.notBeforeVowel = PL;
    if (low == U'ě') {
        b.notBeforeVowel = CS;
        b.needs = kBeforeE;
        b.needLanguages = CS;
    }
    if (low == U'ů') b.notFirst = CS;
    if (low == U'ý') {
        b.kind |= kY;
        b.notFirst = b.notAfterVowel = CS | SK;
    }
    if (low == U'é') {
        b.notAfterVowel = CS | SK;
        b.notAfterAou = HU;
    }
    if (low == U'č' || low == U'š' || low == U'ž' || low == U'ř') b.notBeforeY = kAnyLanguage;
    if (low == U'ä') {
        b.needs = kLabial;
        b.needLanguages = SK;
    }
}

constexpr ByteInfo classify(char32_t c) {
    for (const Letter& l : kLetters) {
        if (c == l.lower || c == l.upper) {
            const char32_t low = l.lower;
            ByteInfo b{c == l.lower ? lower : upper, l.languages, low == U'ő',
                       low == U'ď' || low == U'ť' || low == U'ň' || low == U'ľ',
                       low == U'é' || low == U'í' || low == U'ě' || low == U'ý'};
            placeRules(b, low);
            return b;
        }
    }
    switch (c) {
        case U'ß':
            return {caseless, DE};
        case U'„':
        case U'‚':
            return {opening};
        case U'”':
            return {closing};
        case U'“':
        case U'‘':
        case U'«':
        case U'»':
        case U'‹':
        case U'›':
            return {either};
        case U'’':
        case U'´':
            return {apostrophe};
        case U'–':
        case U'—':
            return {dash};
        case U'…':
            return {ellipsis};
        case 0xA0:
            return {nbsp};
        case 0xAD:
            return {shy};
        default:
            break;
    }
    if (c < 0xA0 || c == 0xFFFD || (c >= 0x2500 && c <= 0x25A0)) return {junk};
    return {symbol};
}

}  // namespace

constexpr std::array<std::span<const char32_t, 128>, Judge::kPages> kHigh{
    std::span<const char32_t, 128>(detail::cp1250High), std::span<const char32_t, 128>(kCp852),
    std::span<const char32_t, 128>(kIso8859_2), std::span<const char32_t, 128>(kMacCe)};
constexpr std::array<std::string_view, Judge::kPages> kNames = {"CP1250", "CP852", "ISO-8859-2", "Mac CE"};

// What classify() says of U+00C0-U+017F, the letters UTF-8 writes in two
// bytes that mixed content shows.
constexpr std::array<ByteInfo, 0xC0> kLatinLetters = [] {
    std::array<ByteInfo, 0xC0> t{};
    for (char32_t c = 0xC0; c < 0x180; ++c) t[c - 0xC0] = classify(c);
    return t;
}();

constexpr Tables kTables = [] {
    Tables t{};
    for (int p = 0; p < Judge::kPages; ++p) {
        for (int i = 0; i < 128; ++i) t.info[p][i] = classify(kHigh[p][i]);
    }
    for (int i = 0; i < 128; ++i) {
        for (int p = 1; p < Judge::kPages; ++p) {
            if (kHigh[p][i] != kHigh[0][i]) t.differs[i] |= static_cast<std::uint8_t>(1 << p);
        }
    }
    return t;
}();

}  // namespace kodrena::encoding::letters
