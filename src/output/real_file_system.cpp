// The system's file system behind the seam: the platform layer does the work,
// this file turns its failures into file errors with the path as given.
#include <algorithm>
#include <new>

#include "output/file_system.h"
#include "output/rewrite.h"
#include "platform/files.h"

namespace kodrena::output {

namespace {

// Our own texts, where the system has none or its text would mislead.
constexpr const char* isDirectoryText = "is a directory";
// These replace the system's message for the matching causes in fileError below; the cause alone
// says what went wrong, so the line shows this text instead of whatever the system reported.
constexpr const char* notRegularText = "not a regular file";
constexpr const char* tooLargeText = "the file is too large to hold in memory";
constexpr const char* untrustedLinkText =
    "a link on the way belongs to neither the running user nor its target's owner; not followed";
constexpr const char* replacedText = "the file was replaced during the run; nothing was written";
constexpr const char* inUseText = "another run of this program is rewriting it; nothing was changed";
constexpr const char* cutShortText = "the file could not be read to its end";
constexpr const char* unwantedText = "the copy was not needed";

// The word names the step that failed in the FileError; a value outside the four listed cases
// falls out of the switch and is reported as "open".
const char* opWord(platform::FileOp op) {
    switch (op) {
        case platform::FileOp::open:
            return "open";
        case platform::FileOp::read:
            return "read";
        case platform::FileOp::write:
            return "write";
        case platform::FileOp::close:
            return "close";
    }
    return "open";
}

// The error carries the path exactly as the caller gave it and, by default, the system's own
// message. nameTaken keeps that message and only sets the flag. The other causes listed here
// overwrite it with this file's texts. A cause the switch does not list keeps the system's
// message.
FileError fileError(platform::Failure failure, const std::string& path) {
    FileError error{opWord(failure.op), path, std::move(failure.message)};
    switch (failure.cause) {
        case platform::Cause::system:
            break;
        case platform::Cause::nameTaken:
            error.nameTaken = true;
            break;
        case platform::Cause::isDirectory:
            error.message = isDirectoryText;
            break;
        case platform::Cause::notRegular:
            error.message = notRegularText;
            break;
        case platform::Cause::tooLarge:
            error.message = tooLargeText;
            break;
        case platform::Cause::untrustedLink:
            error.message = untrustedLinkText;
            break;
        case platform::Cause::replaced:
            error.message = replacedText;
            break;
        case platform::Cause::inUse:
            error.message = inUseText;
            break;
        case platform::Cause::cutShort:
            error.message = cutShortText;
            break;
        case platform::Cause::unwanted:
            error.message = unwantedText;
            break;
    }
    return error;
}

// Turns a platform result into this layer's result by attaching the path. For example, a failed
// readFile becomes an unexpected FileError whose path is path_. For T = void a success becomes an
// empty expected; otherwise the value is moved out.
template <typename T>
std::expected<T, FileError> withPath(std::expected<T, platform::Failure>&& result, const std::string& path) {
    if (!result) return std::unexpected(fileError(std::move(result.error()), path));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// A one-to-one mapping; an out-of-range value falls through and is reported as failed rather than
// as exists or missing.
Existence existence(platform::Presence presence) {
    switch (presence) {
        case platform::Presence::exists:
            return Existence::exists;
        case platform::Presence::missing:
            return Existence::missing;
        case platform::Presence::failed:
            return Existence::failed;
        case platform::Presence::badName:
            return Existence::badName;
    }
    return Existence::failed;
}

// Keeps the path the user named, used in every error, and the opened platform file whose size was
// fixed when it was opened. It also keeps a reference to the file system's shared Records, which
// rewrite and resume hand on. That reference stays valid because the owning RealFileSystem is a
// function-local static.
class RealOpenFile final : public OpenFile {
public:
    RealOpenFile(std::string path, platform::OpenedFile file, detail::Records& records)
        : path_(std::move(path)), file_(std::move(file)), records_(records) {}

    const std::string& path() const override { return path_; }
    std::expected<Content, FileError> read() override { return withPath(platform::readFile(file_), path_); }
    // Delivers bytes [from, to) to take in consecutive parts through one reused buffer. to is
    // first clamped to the size at open, so a range past the end only reaches the end. For from >=
    // to the buffer is empty and the loop never runs.
    std::expected<bool, FileError> readParts(std::uint64_t from, std::uint64_t to, const TakePart& take) override {
        to = std::min(to, file_.size);
        platform::PageBuffer buffer;
        try {
            // The buffer is never larger than one part or the range itself. If allocation fails,
            // the result is a read error with the tooLarge text rather than an exception.
            buffer = platform::PageBuffer(static_cast<std::size_t>(std::min<std::uint64_t>(partBytes, to - std::min(from, to))));
        } catch (const std::bad_alloc&) {
            return std::unexpected(fileError({platform::FileOp::read, platform::Cause::tooLarge, {}}, path_));
        }
        while (from < to) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(partBytes, to - from));
            auto got = platform::readPart(file_, from, buffer.data(), n);
            if (!got) return std::unexpected(fileError(std::move(got.error()), path_));
            // A short read means the file now ends before its opening size; this is reported as
            // false, not as an error.
            if (*got < n) return false;
            // take returning false stops the reading early. That is a wanted stop, so the result
            // is true.
            if (!take(std::string_view(buffer.data(), n))) return true;
            from += n;
        }
        return true;
    }
    std::uint64_t size() const override { return file_.size; }
    Existence existsBeside(std::string_view suffix) override {
        // The sibling is named from the opened file's own name plus the suffix and looked up
        // through file_ itself, not through path_.
        return existence(platform::presenceBeside(file_, file_.name + std::string(suffix)));
    }
    std::expected<void, FileError> createBeside(std::string_view suffix,
                                                std::span<const std::string_view> parts) override {
        // Errors name path_ + suffix, the new file as the user would write it, not the original.
        return withPath(platform::createBeside(file_, file_.name + std::string(suffix), parts),
                        path_ + std::string(suffix));
    }
    std::expected<void, FileError> copyBeside(std::string_view suffix, const platform::Wanted* wanted) override {
        return withPath(platform::copyBeside(file_, file_.name + std::string(suffix), wanted),
                        path_ + std::string(suffix));
    }
    std::expected<void, FileError> rewrite(const NewContent& content, std::string_view original) override {
        return withPath(detail::rewriteInPlace(records_, file_, content, original), path_);
    }
    std::expected<Resumed, FileError> resume(bool dryRun, std::span<const Transform* const> transforms) override {
        return withPath(detail::resumeRewrite(records_, file_, dryRun, transforms), path_);
    }

private:
    std::string path_;
    platform::OpenedFile file_;
    detail::Records& records_;
};

class RealFileSystem final : public FileSystem {
public:
    // Both return nullopt when the platform cannot tell; status follows a final link, while
    // linkStatus looks at the link itself.
    std::optional<Status> status(const std::string& path) override { return statusOf(path, true); }
    std::optional<Status> linkStatus(const std::string& path) override { return statusOf(path, false); }

    Existence exists(const std::string& path) override { return existence(platform::presence(path)); }
    bool mayFollow(const std::string& path) override { return platform::linkTrusted(path); }

    std::optional<std::vector<DirEntry>> list(const std::string& dir) override {
        auto entries = platform::listDirectory(dir);
        if (!entries) return std::nullopt;
        std::vector<DirEntry> out;
        out.reserve(entries->size());
        for (auto& e : *entries) out.push_back({std::move(e.name), e.isDirectory, e.isLink});
        return out;
    }

    std::optional<DirId> directoryId(const std::string& dir) override {
        const auto id = platform::directoryId(dir);
        if (!id) return std::nullopt;
        return DirId{id->volume, id->index};
    }

    std::expected<std::unique_ptr<OpenFile>, FileError> open(const std::string& path) override {
        auto opened = platform::openFile(path);
        if (!opened) return std::unexpected(fileError(std::move(opened.error()), path));
        // The error path is the one given, and every opened file shares this file system's
        // records_.
        return std::make_unique<RealOpenFile>(path, std::move(*opened), records_);
    }

    // Records are left before the platform releases its directories, so anything the journal still
    // holds beside a file is dealt with first.
    void finish() noexcept override {
        records_.leave();
        platform::releaseDirectories();
    }

private:
    detail::Records records_;

    static std::optional<Status> statusOf(const std::string& path, bool followLast) {
        const auto directory = platform::isDirectory(path, followLast);
        if (!directory) return std::nullopt;
        return Status{*directory};
    }
};

}  // namespace

// Constructed on the first call and kept until the program exits, so every caller shares one
// Records object.
FileSystem& realFileSystem() {
    static RealFileSystem fs;
    return fs;
}

}  // namespace kodrena::output
