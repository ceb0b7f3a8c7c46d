#pragma once
// A file's bytes as read, and the new content a rewrite makes from them.
// The new content is made and written a slice at a time, so a large file
// costs no second file-sized buffer, and its pieces come out in either
// order: from the end backwards, a rewrite can work in place over the very
// bytes it reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kodrena::platform {

// Memory for a buffer of at least `size` bytes, at a page boundary; `at`
// is nullptr when there is none. From `largePagesFrom` on, where the system
// has them, it comes in large pages, a buffer of up to half of one in
// shares of one: on some virtual machines the first touch of each small page
// costs more than reading it from a file (measured, 8 MiB: 21 ms in small
// pages, 0.4 ms in large ones). Where the system lets it, memory given back
// is kept a while for the next buffers, already touched.
inline constexpr std::size_t largePagesFrom = std::size_t{256} << 10;
// The page every buffer begins at.
inline constexpr std::size_t pageBytes = 4096;
// A large page: a buffer of up to this many bytes, given back, serves any
// other that fits in it, already touched.
inline constexpr std::size_t largePageBytes = std::size_t{2} << 20;
struct Pages {
    void* at = nullptr;
    std::size_t size = 0;  // how much there is
};
[[nodiscard]] Pages allocatePages(std::size_t size) noexcept;
void freePages(Pages pages) noexcept;

// Memory that begins at a page boundary, for the system to read into. Its
// copy into a buffer that begins a few bytes past one runs five times slower
// here (loads and stores alias), and the allocator's large blocks begin 16
// bytes past one.
class PageBuffer {
public:
    PageBuffer() = default;
    // Throws std::bad_alloc.
    explicit PageBuffer(std::size_t size) : size_(size) {
        const Pages pages = allocatePages(std::max<std::size_t>(size, 1));
        if (pages.at == nullptr) throw std::bad_alloc();
        bytes_ = {static_cast<char*>(pages.at), Free{pages.size}};
    }

    [[nodiscard]] char* data() const noexcept { return bytes_.get(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::string_view view() const noexcept { return {bytes_.get(), size_}; }
    // Keeps the first n bytes (n <= size()).
    void shrink(std::size_t n) noexcept { size_ = std::min(n, size_); }

private:
    struct Free {
        std::size_t size;
        void operator()(char* p) const noexcept { freePages({p, size}); }
    };
    std::unique_ptr<char[], Free> bytes_;
    std::size_t size_ = 0;
};

// The bytes of a file, copied into memory.
class Content {
public:
    Content() = default;
    Content(std::string copy) noexcept : copy_(std::move(copy)) {}
    Content(PageBuffer copy) noexcept : page_(std::move(copy)) {}
    // Only the start of a file that is known to hold a NUL byte further on (a
    // hole, or a NUL early in it): enough to tell what kind of file it is,
    // never enough to write from.
    static Content partOfBinary(std::string start) {
        Content c(std::move(start));
        c.heldNul_ = true;
        return c;
    }

    [[nodiscard]] std::string_view bytes() const noexcept {
        return page_.data() != nullptr ? page_.view() : std::string_view(copy_);
    }
    // The file holds a NUL byte, and bytes() is only its start (partOfBinary).
    [[nodiscard]] bool heldNul() const noexcept { return heldNul_; }

private:
    std::string copy_;
    PageBuffer page_;
    bool heldNul_ = false;
};

// What a part of the old bytes becomes. `measure` gives the exact length of
// what `render` writes; neither output is shorter than its input nor longer
// than `growth` times it, which is what lets a rewrite run in place.
struct Transform {
    std::size_t (*measure)(std::string_view part) noexcept;
    char* (*render)(std::string_view part, char* out) noexcept;  // returns the end
    std::size_t growth;
    // Names it in the record of an unfinished rewrite; 0 is "as it is".
    std::uint8_t tag;
};

// The new content of a file: `prefix`, then `body` as `transform` makes it
// (as it is without one).
struct NewContent {
    std::string_view prefix;
    std::string_view body;
    const Transform* transform = nullptr;
    // What transform->measure(body) gives, where it is known already: a
    // pass over a large body costs as much as reading it.
    std::optional<std::uint64_t> measured = std::nullopt;
    // The body is not in memory (`body` is empty): it is the file's first
    // `unread` bytes, read a piece at a time as the rewrite needs them, so a
    // large file is never held whole. The rewrite then works over the very
    // bytes it reads: none may be overwritten before it is used. Goes with
    // `measured` for a transform.
    std::optional<std::uint64_t> unread = std::nullopt;
};

// The length of the body, in memory or in the file.
[[nodiscard]] inline std::uint64_t bodySize(const NewContent& c) noexcept {
    return c.unread ? *c.unread : c.body.size();
}

[[nodiscard]] inline std::uint64_t sizeOf(const NewContent& c) noexcept {
    if (c.transform == nullptr) return c.prefix.size() + bodySize(c);
    return c.prefix.size() + (c.measured ? *c.measured : c.transform->measure(c.body));
}

// Body bytes made into one piece (a rewrite's are a few bytes shorter, to
// leave room for the prefix): small enough that the output of a piece stays
// in the caches between being made and being written.
inline constexpr std::size_t sliceBytes = std::size_t{256} << 10;

// Hands the content of `total` bytes (sizeOf) to put(offset, bytes) piece by
// piece and returns the first failure put reports; a value-initialised
// result is success. Forwards, the pieces come in file order. Backwards,
// the last comes first and the prefix last: as no output is shorter than its
// input, each piece then lands at or after the body bytes it was made from,
// never on bytes still to be used. Pieces are made in a scratch buffer, valid
// only during the call, except a large body copied as it is forwards, which
// goes out whole. Throws std::bad_alloc when the buffer cannot be had.
template <typename Put>
auto putPieces(const NewContent& c, std::uint64_t total, bool backward, Put&& put)
    -> std::invoke_result_t<Put&, std::uint64_t, std::string_view> {
    using Result = std::invoke_result_t<Put&, std::uint64_t, std::string_view>;
    // A small body goes through the buffer too, so that it and the prefix
    // are one write.
    const bool scratch = c.transform != nullptr || backward || c.body.size() <= sliceBytes;
    if (!scratch) {
        if (Result r = put(0, c.prefix); r != Result{}) return r;
        return put(c.prefix.size(), c.body);
    }
    const std::size_t growth = c.transform != nullptr ? c.transform->growth : 1;
    // Forwards the prefix goes in front of the first piece.
    const std::size_t lead = backward ? 0 : c.prefix.size();
    const std::unique_ptr<char[]> buffer(new char[lead + std::min(c.body.size(), sliceBytes) * growth]);

    // The piece of body bytes [from, from + n), behind `first` bytes already in the buffer.
    auto make = [&](std::size_t from, std::size_t n, std::size_t first) -> std::string_view {
        const std::string_view part = c.body.substr(from, n);
        char* at = buffer.get() + first;
        char* end =
            c.transform != nullptr ? c.transform->render(part, at) : std::copy(part.begin(), part.end(), at);
        return {buffer.get(), static_cast<std::size_t>(end - buffer.get())};
    };

    if (!backward) {
        std::copy(c.prefix.begin(), c.prefix.end(), buffer.get());
        std::uint64_t at = 0;
        std::size_t from = 0, first = lead;
        do {
            const std::size_t n = std::min(sliceBytes, c.body.size() - from);
            const std::string_view piece = make(from, n, first);
            if (Result r = put(at, piece); r != Result{}) return r;
            at += piece.size();
            from += n;
            first = 0;
        } while (from < c.body.size());
        return Result{};
    }
    std::uint64_t end = total;
    for (std::size_t to = c.body.size(); to > 0;) {
        const std::size_t from = to - std::min(sliceBytes, to);
        const std::string_view piece = make(from, to - from, 0);
        end -= piece.size();
        if (Result r = put(end, piece); r != Result{}) return r;
        to = from;
    }
    return put(0, c.prefix);
}

}  // namespace kodrena::platform
