// The system's file system behind the seam: the platform layer does the work,
// this file turns its failures into file errors with the path as given.
#include "output/file_system.h"
#include "platform/files.h"

namespace kodrena::output {

namespace {

// Our own texts, where the system has none or its text would mislead.
constexpr const char* isDirectoryText = "is a directory";
constexpr const char* notRegularText = "not a regular file";
constexpr const char* tooLargeText = "the file is too large to hold in memory";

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
    }
    return error;
}

template <typename T>
std::expected<T, FileError> withPath(std::expected<T, platform::Failure>&& result, const std::string& path) {
    if (!result) return std::unexpected(fileError(std::move(result.error()), path));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

class RealFileSystem final : public FileSystem {
public:
    std::optional<Status> status(const std::string& path) override { return statusOf(path, true); }
    std::optional<Status> linkStatus(const std::string& path) override { return statusOf(path, false); }

    Existence exists(const std::string& path) override {
        switch (platform::presence(path)) {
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

    std::optional<std::vector<DirEntry>> list(const std::string& dir) override {
        auto entries = platform::listDirectory(dir);
        if (!entries) return std::nullopt;
        std::vector<DirEntry> out;
        out.reserve(entries->size());
        for (auto& e : *entries) out.push_back({std::move(e.name), e.isDirectory});
        return out;
    }

    std::optional<DirId> directoryId(const std::string& dir) override {
        const auto id = platform::directoryId(dir);
        if (!id) return std::nullopt;
        return DirId{id->volume, id->index};
    }

    std::expected<Content, FileError> readFile(const std::string& path) override {
        return withPath(platform::readFile(path), path);
    }
    std::expected<void, FileError> createFile(const std::string& path,
                                              std::span<const std::string_view> parts,
                                              unsigned permissions) override {
        return withPath(platform::createFile(path, parts, permissions), path);
    }
    std::expected<void, FileError> rewriteFile(const std::string& path, const NewContent& content,
                                               std::string_view original, unsigned permissions) override {
        return withPath(platform::rewriteFile(path, content, original, permissions), path);
    }

private:
    static std::optional<Status> statusOf(const std::string& path, bool followLast) {
        const auto directory = platform::isDirectory(path, followLast);
        if (!directory) return std::nullopt;
        return Status{*directory};
    }
};

}  // namespace

FileSystem& realFileSystem() {
    static RealFileSystem fs;
    return fs;
}

}  // namespace kodrena::output
