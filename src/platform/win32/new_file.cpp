// A new file appears whole: made under a temporary name, shared with nobody,
// and renamed to its own name (never over an entry) once it is whole.
#include "platform/win32/new_file.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/win32/native.h"
#include "platform/win32/security.h"
#include "platform/win32/utf16.h"
// Last: in a measuring build it renames the calls counted.
#include "platform/win32/call_count.h"

namespace kodrena::platform::win32 {

namespace {

// A copy goes through a buffer of at most this size.
constexpr std::size_t copyBytes = std::size_t{1} << 20;
// What a new file is written under until it is whole. A killed run's
// leftover is removed by the next run that makes a file beside the same one.
constexpr std::wstring_view temporarySuffix = L".~kodrena-tmp~";

// Shared with nobody while it is held, before it is published and after:
// another run cannot open it, nor clear it as a leftover. It can still be
// written once published (a record says what is in progress).
class SystemNewFile final : public NewFile {
public:
    SystemNewFile(std::string path, DirectoryPtr directory, std::wstring target, std::wstring temporary,
                  Handle h, std::vector<BYTE> security)
        : path_(std::move(path)),
          directory_(std::move(directory)),
          target_(std::move(target)),
          temporary_(std::move(temporary)),
          h_(std::move(h)),
          security_(std::move(security)) {}

    // Once published it stays, and is let go of here.
    ~SystemNewFile() override {
        if (!published_) discard();
    }

    void remove() noexcept override {
        // Held since it was made, so its name still leads to it.
        if (published_ && h_.valid()) markDeleted(h_.get());
        published_ = false;
        discard();
    }

    std::expected<void, FileError> write(std::uint64_t offset, std::string_view bytes) override {
        if (!h_.valid()) return fail(FileOp::write, ERROR_INVALID_HANDLE, path_);
        if (const DWORD code = writeAt(h_.get(), offset, bytes); code != 0)
            return fail(FileOp::write, code, path_);
        end_ = std::max(end_, offset + bytes.size());
        return {};
    }

    std::expected<std::size_t, FileError> read(std::uint64_t offset, std::span<char> into) override {
        if (!h_.valid()) return fail(FileOp::read, ERROR_INVALID_HANDLE, path_);
        DWORD err = 0;
        const std::size_t got = readAt(h_.get(), offset, into.data(), into.size(), err);
        if (err != 0) return fail(FileOp::read, err, path_);
        return got;
    }

    std::expected<void, FileError> copy(File& from, std::uint64_t offset, std::uint64_t length) override {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(length, copyBytes));
        const std::unique_ptr<char[]> buffer(new (std::nothrow) char[std::max<std::size_t>(size, 1)]);
        if (buffer == nullptr) return fail(FileOp::write, ERROR_NOT_ENOUGH_MEMORY, path_);
        for (std::uint64_t done = 0; done < length;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, size));
            auto got = from.read(done, std::span<char>(buffer.get(), want));
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got < want) return fail(FileOp::read, Cause::cutShort, from.path());
            if (auto written = write(offset + done, std::string_view(buffer.get(), want)); !written)
                return written;
            done += want;
        }
        return {};
    }

    std::expected<std::pair<FileId, Stamp>, FileError> publish() override {
        if (!h_.valid() || published_) return fail(FileOp::open, ERROR_INVALID_HANDLE, path_);
        bool changed = false;
        if (const DWORD code = giveSecurity(security_, h_.get(), changed); code != 0)
            return fail(FileOp::write, code, path_);
        if (changed) {
            if (const DWORD code = keepWritable(h_.get()); code != 0) return fail(FileOp::write, code, path_);
        }
        if (const DWORD code = rename(target_); code != 0) {
            // A directory of that name refuses the rename as access denied.
            if (code == ERROR_ACCESS_DENIED && namesDirectory(target_))
                return fail(FileOp::open, Cause::nameTaken, path_);
            return fail(FileOp::open, code, path_);
        }
        temporary_ = target_;
        FileId id;
        Status status;
        DWORD code = indexOf(h_.get(), id.index);
        if (code == 0) code = directory_->volumeSerial(id.volume);
        if (code == 0) code = statusOf(h_.get(), status);
        if (code != 0) return fail(FileOp::write, code, path_);
        published_ = true;
        return std::pair{id, Stamp{end_, status.written, status.changed}};
    }

private:
    static bool markDeleted(HANDLE h) {
        FILE_DISPOSITION_INFO info{};
        info.DeleteFile = TRUE;
        return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
    }
    // Unpublished or not whole: it goes, under whichever name it has.
    void discard() noexcept {
        if (!h_.valid()) return;
        const bool marked = markDeleted(h_.get());
        h_.reset();
        if (!marked) DeleteFileW(temporary_.c_str());
    }

    // Never in place of an entry; 0 or the code.
    DWORD rename(const std::wstring& target) {
        const std::size_t bytes = target.size() * sizeof(wchar_t);
        std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + bytes);
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        info->ReplaceIfExists = FALSE;
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(bytes);
        std::copy(target.begin(), target.end(), info->FileName);
        return SetFileInformationByHandle(h_.get(), FileRenameInfo, info, static_cast<DWORD>(buffer.size()))
                   ? 0
                   : GetLastError();
    }

    std::string path_;
    DirectoryPtr directory_;  // held while it is made, so its path leads there
    std::wstring target_;
    std::wstring temporary_;  // the name it has now
    Handle h_;
    std::vector<BYTE> security_;  // what it takes from the file it is beside
    std::uint64_t end_ = 0;       // its size: nobody else can write it
    bool published_ = false;
};

bool nameTooLong(DWORD code) {
    return code == ERROR_FILENAME_EXCED_RANGE || code == ERROR_INVALID_NAME || code == ERROR_BAD_PATHNAME;
}

}  // namespace

std::expected<std::unique_ptr<NewFile>, FileError> createNewFile(DirectoryPtr directory, std::wstring_view entry,
                                                                 std::wstring target, std::string label,
                                                                 std::vector<BYTE> security) {
    constexpr DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC;
    // The entry's name and the suffix, or the suffix alone where that name
    // would be too long. File systems allow 255 UTF-16 units in a name, those
    // under Wine 255 bytes of UTF-8, which is never fewer.
    const bool fits = toUtf8(entry).size() + temporarySuffix.size() <= 255;
    for (const bool shortForm : {false, true}) {
        if (!shortForm && !fits) continue;
        const std::wstring temporary =
            join(directory->path, (shortForm ? std::wstring() : std::wstring(entry)) + std::wstring(temporarySuffix));
        for (int attempt = 0; attempt < 2; ++attempt) {
            Handle h = openPath(temporary, access, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
            if (h.valid())
                return std::make_unique<SystemNewFile>(std::move(label), std::move(directory), std::move(target),
                                                       temporary, std::move(h), std::move(security));
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
                // A killed run's leftover goes once; one shared with nobody is
                // another run's, being made.
                if (attempt == 0 && DeleteFileW(temporary.c_str())) continue;
                const DWORD why = attempt == 0 ? GetLastError() : code;
                if (why == ERROR_SHARING_VIOLATION) return fail(FileOp::open, Cause::inUse, label);
                // Not the new file's name that is taken: no other name helps.
                return std::unexpected(
                    FileError{FileOp::open, Cause::system, label, fileError(FileOp::open, why, {}).message});
            }
            if (nameTooLong(code) && !shortForm) break;
            return fail(FileOp::open, code, label);
        }
    }
    return fail(FileOp::open, ERROR_FILENAME_EXCED_RANGE, label);
}

}  // namespace kodrena::platform::win32
