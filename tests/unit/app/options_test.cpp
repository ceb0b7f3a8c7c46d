/*
 * Table tests for two helpers. quote wraps a string in double quotes and escapes what a terminal
 * would not show. reorderArgs moves option arguments ahead of positional ones and keeps each group
 * in its given order.
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace kodrena::app {
namespace {

TEST(Quote, EscapesWhatATerminalWouldNotShow) {
    struct Row {
        const char* why;
        std::string value;
        std::string quoted;
    } rows[] = {
        {"plain text", "yes", "\"yes\""},
        {"empty", "", "\"\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"named control escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        {"other controls as hex", std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
        {"Hungarian letters stay", "árvíztűrő ŐŰ", "\"árvíztűrő ŐŰ\""},
        {"arrow and emoji stay", "→😀", "\"→😀\""},
        {"C1 control", "\xc2\x85", "\"\\u0085\""},
        {"no-break space", "\xc2\xa0", "\"\\u00a0\""},
        {"zero-width space", "\xe2\x80\x8b", "\"\\u200b\""},
        {"byte order mark", "\xef\xbb\xbf", "\"\\ufeff\""},
        {"private use", "\xee\x80\x80", "\"\\ue000\""},
        {"supplementary private use", "\xf3\xb0\x80\x80", "\"\\U000f0000\""},
        {"invalid bytes one by one", "\xff\xc3", "\"\\xff\\xc3\""},
        {"overlong form", "\xc0\xaf", "\"\\xc0\\xaf\""},
        {"encoded surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        {"truncated sequence then ASCII", "\xe2\x86" "a", "\"\\xe2\\x86a\""},
    };
    for (const Row& r : rows) EXPECT_EQ(quote(r.value), r.quoted) << r.why;
}

// As these rows show, an argument that begins with a dash is an option, lone dash and double dash
// included, while the empty string stays positional.
TEST(ReorderArgs, OptionsFirstEachGroupInOrder) {
    using Args = std::vector<std::string>;
    struct Row {
        const char* why;
        Args in, out;
    } rows[] = {
        {"mask first", {"*.pas", "-r"}, {"-r", "*.pas"}},
        {"empty string is positional", {"", "-r", "x"}, {"-r", "", "x"}},
        {"lone dash and double dash are options", {"a", "-", "b", "--", "-x"}, {"-", "--", "-x", "a", "b"}},
        {"nothing", {}, {}},
    };
    for (const Row& r : rows) EXPECT_EQ(reorderArgs(r.in), r.out) << r.why;
}

}  // namespace
}  // namespace kodrena::app
