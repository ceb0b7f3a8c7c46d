// The new content of a rewrite, made and handed out in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "encoding/cp1250.h"
#include "platform/content.h"

namespace kodrena::platform {
namespace {

const Transform decode{encoding::decodedSizeCP1250, encoding::decodeCP1250Into, 3, 1};

std::string randomBytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Plays a rewrite over a "file" whose body is read from the same memory the
// pieces are written to, as with a large file: backwards, every piece must
// land after the bytes still to be read.
std::string rewriteInPlace(std::string_view prefix, const std::string& body, const Transform* t) {
    const NewContent sized{prefix, body, t};
    const std::uint64_t total = sizeOf(sized);
    std::string file = body;
    file.resize(total, '\0');
    const NewContent content{prefix, std::string_view(file).substr(0, body.size()), t, true};
    putPieces(content, total, true, [&](std::uint64_t at, std::string_view piece) {
        EXPECT_LE(at + piece.size(), total);
        file.replace(at, piece.size(), piece);
        return 0;
    });
    return file;
}

TEST(Pieces, EveryOrderMakesTheSameContent) {
    const std::size_t slice = sliceBytes;
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, slice - 1, slice, slice + 1, 3 * slice + 5}) {
        const std::string body = randomBytes(n);
        for (const std::string_view prefix : {std::string_view{}, std::string_view{"\xEF\xBB\xBF"}}) {
            for (const Transform* t : {static_cast<const Transform*>(nullptr), &decode}) {
                const std::string want =
                    t != nullptr ? encoding::decodeCP1250(body, prefix) : std::string(prefix) + body;
                const std::string label = std::to_string(n) + " bytes, prefix " +
                                          std::to_string(prefix.size()) +
                                          (t != nullptr ? ", decoded" : ", copied");
                std::string forward;
                const NewContent content{prefix, body, t};
                putPieces(content, sizeOf(content), false, [&](std::uint64_t at, std::string_view piece) {
                    EXPECT_EQ(at, forward.size()) << label << ": forwards, pieces come in file order";
                    forward += piece;
                    return 0;
                });
                EXPECT_TRUE(forward == want) << label;
                EXPECT_TRUE(rewriteInPlace(prefix, body, t) == want) << label << ", in place from the end";
            }
        }
    }
}

TEST(Pieces, TheFirstFailureStopsThePieces) {
    const std::string body = randomBytes(3 * sliceBytes);
    const NewContent content{"\xEF\xBB\xBF", body, &decode};
    for (const bool backward : {false, true}) {
        int calls = 0;
        const int r = putPieces(content, sizeOf(content), backward,
                                [&](std::uint64_t, std::string_view) { return ++calls == 2 ? 28 : 0; });
        EXPECT_EQ(r, 28) << backward;
        EXPECT_EQ(calls, 2) << backward;
    }
}

// Small buffers come from the heap, large ones straight from the system
// (in large pages where it has them): each is writable over its whole
// size, begins at a page, and goes back whole, however many are held at once.
TEST(PageBuffer, EverySizeIsWholeAndBeginsAtAPage) {
    const std::size_t large = largePagesFrom;
    std::vector<PageBuffer> held;
    for (const std::size_t n : {std::size_t{1}, std::size_t{4095}, large - 1, large, large + 1, 3 * large,
                                std::size_t{1} << 20, (std::size_t{1} << 20) + 1, std::size_t{2} << 20,
                                (std::size_t{2} << 20) + 1, std::size_t{5} << 20}) {
        PageBuffer b(n);
        ASSERT_NE(b.data(), nullptr) << n;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 4096, 0u) << n;
        ASSERT_EQ(b.size(), n);
        std::fill_n(b.data(), n, static_cast<char>(n));
        EXPECT_EQ(std::count(b.data(), b.data() + n, static_cast<char>(n)), static_cast<std::ptrdiff_t>(n)) << n;
        held.push_back(std::move(b));
    }
    // Those held are still whole after the others came and went.
    for (const PageBuffer& b : held) {
        EXPECT_EQ(std::count(b.data(), b.data() + b.size(), static_cast<char>(b.size())),
                  static_cast<std::ptrdiff_t>(b.size()));
    }
    // Shrunk, a buffer still goes back at the size it was given.
    PageBuffer shrunk(std::size_t{3} << 20);
    shrunk.shrink(10);
    EXPECT_EQ(shrunk.size(), 10u);
}

// Memory given back is handed out again, from any thread: never to two
// buffers at once, and never too short.
TEST(PageBuffer, BuffersGivenBackServeTheNextOnEveryThread) {
    const std::size_t sizes[] = {100,          5000, largePagesFrom - 1, largePagesFrom, 3 * largePagesFrom + 1,
                                 std::size_t{1} << 20, std::size_t{3} << 20};
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 gen(static_cast<unsigned>(t));
            for (int i = 0; i < 200; ++i) {
                PageBuffer a(sizes[gen() % std::size(sizes)]), b(sizes[gen() % std::size(sizes)]);
                std::fill_n(a.data(), a.size(), static_cast<char>(2 * t));
                std::fill_n(b.data(), b.size(), static_cast<char>(2 * t + 1));
                if (std::count(a.data(), a.data() + a.size(), static_cast<char>(2 * t)) !=
                        static_cast<std::ptrdiff_t>(a.size()) ||
                    std::count(b.data(), b.data() + b.size(), static_cast<char>(2 * t + 1)) !=
                        static_cast<std::ptrdiff_t>(b.size()))
                    ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kodrena::platform
