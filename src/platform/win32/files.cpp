// Files opened for the run: a listed file read through the handle it was
// opened with, its siblings beside it in the held directory that listed it,
// and its rewrite through a handle made from that one, so every step
// reaches the very file that was read.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "platform/win32/native.h"
#include "platform/win32/security.h"
#include "platform/win32/utf16.h"
#include "platform/win32/walk.h"
// Last: in a measuring build it renames the calls counted.
#include "platform/win32/call_count.h"

namespace kodrena::platform::win32 {

namespace {

// ReadFile and WriteFile take at most a DWORD; stay well below it.
constexpr std::size_t ioChunk = std::size_t{1} << 30;
// A copy goes through a buffer of at most this size.
constexpr std::size_t copyBytes = std::size_t{1} << 20;
// What a new file is written under until it is whole. A killed run's
// leftover is removed by the next run that makes a file beside the same one.
constexpr std::wstring_view temporarySuffix = L".~kodrena-tmp~";

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// Reads into p[0, n) from `offset` until it is full or the file ends; the
// count read, and the error code in err when a read failed. A disk file
// gives less than asked only at its end.
std::size_t readAt(HANDLE h, std::uint64_t offset, char* p, std::size_t n, DWORD& err) {
    std::size_t got = 0;
    err = 0;
    while (got < n) {
        OVERLAPPED o = at(offset + got);
        const auto want = static_cast<DWORD>(std::min(n - got, ioChunk));
        DWORD read = 0;
        if (!ReadFile(h, p + got, want, &read, &o)) {
            err = GetLastError();
            if (err == ERROR_HANDLE_EOF) err = 0;
            break;
        }
        got += read;
        if (read < want) break;
    }
    return got;
}

// 0 or the error code.
DWORD writeAt(HANDLE h, std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        OVERLAPPED o = at(offset);
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), ioChunk)), &written, &o))
            return GetLastError();
        if (written == 0) return ERROR_DISK_FULL;
        offset += written;
        bytes.remove_prefix(written);
    }
    return 0;
}

// The attributes a name has, or INVALID_FILE_ATTRIBUTES.
bool namesDirectory(const std::wstring& wide) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The identity and stamp of a regular file opened for reading; 0 or the code.
DWORD describe(HANDLE h, Directory* directory, FileId& id, Stamp& stamp, DWORD& attributes,
               FILE_STANDARD_INFO& standard) {
    Basic basic;
    if (const DWORD code = basicOf(h, basic); code != 0) return code;
    if (const DWORD code = standardOf(h, standard); code != 0) return code;
    if (directory != nullptr) {
        // Beside its directory, on its volume: the serial is the directory's.
        if (const DWORD code = indexOf(h, id.index); code != 0) return code;
        if (const DWORD code = directory->volumeSerial(id.volume); code != 0) return code;
    } else if (const DWORD code = idOf(h, id); code != 0) {
        return code;
    }
    stamp = {static_cast<std::uint64_t>(std::max<LONGLONG>(standard.EndOfFile.QuadPart, 0)), basic.written,
             basic.changed};
    attributes = basic.attributes;
    return 0;
}

class SystemFile final : public File {
public:
    SystemFile(std::string path, DirectoryPtr directory, std::wstring name, Handle file, FileId id,
               Stamp stamp, DWORD attributes, bool throughLink)
        : path_(std::move(path)),
          directory_(std::move(directory)),
          name_(std::move(name)),
          nameText_(toUtf8(name_)),
          file_(std::move(file)),
          id_(id),
          stamp_(stamp),
          attributes_(attributes),
          throughLink_(throughLink) {}

    const std::string& path() const override { return path_; }
    const std::string& name() const override { return nameText_; }
    FileId directoryId() const override {
        FileId id;
        return directory_->identity(id) == 0 ? id : FileId{};
    }
    FileId id() const override { return id_; }
    Stamp stamp() const override { return stamp_; }

    std::expected<Stamp, FileError> stampNow() override {
        Basic basic;
        FILE_STANDARD_INFO standard{};
        DWORD code = basicOf(file_.get(), basic);
        if (code == 0) code = standardOf(file_.get(), standard);
        if (code != 0) return fail(FileOp::read, code, path_);
        // What openForWriting refuses is what the file is now.
        attributes_ = basic.attributes;
        return Stamp{static_cast<std::uint64_t>(std::max<LONGLONG>(standard.EndOfFile.QuadPart, 0)),
                     basic.written, basic.changed};
    }

    std::expected<std::size_t, FileError> read(std::uint64_t offset, std::span<char> into) override {
        DWORD err = 0;
        const std::size_t got = readAt(file_.get(), offset, into.data(), into.size(), err);
        if (err != 0) return fail(FileOp::read, err, path_);
        return got;
    }

    std::uint64_t firstHole() override {
        const std::uint64_t size = stamp_.size;
        // Only a sparse file has holes; asking costs nothing for the others.
        if ((attributes_ & FILE_ATTRIBUTE_SPARSE_FILE) == 0 || size == 0) return size;
        FILE_ALLOCATED_RANGE_BUFFER whole{};
        whole.Length.QuadPart = static_cast<LONGLONG>(size);
        FILE_ALLOCATED_RANGE_BUFFER first{};
        DWORD n = 0;
        // The first allocated range is enough: more data is no failure here.
        if (!DeviceIoControl(file_.get(), FSCTL_QUERY_ALLOCATED_RANGES, &whole, sizeof whole, &first,
                             sizeof first, &n, nullptr) &&
            GetLastError() != ERROR_MORE_DATA)
            return size;
        if (n < sizeof first || first.FileOffset.QuadPart > 0) return 0;
        return std::min<std::uint64_t>(size, static_cast<std::uint64_t>(first.Length.QuadPart));
    }

    Existence existsBeside(std::string_view sibling) override {
        try {
            const auto wide = besideName(sibling);
            if (!wide || tooLongForAName(toUtf16(sibling))) return Existence::badName;
            return statusOf(*wide);
        } catch (const std::bad_alloc&) {
            return Existence::failed;
        }
    }

    std::expected<std::unique_ptr<NewFile>, FileError> createBeside(std::string_view sibling,
                                                                    Readers readers) override;
    std::expected<std::optional<Sibling>, FileError> openBeside(std::string_view sibling) override;

    void removeBeside(std::string_view sibling) noexcept override {
        try {
            if (const auto wide = besideName(sibling)) DeleteFileW(wide->c_str());
        } catch (...) {
            // Nothing to report: what stays is found and cleared by the next run.
        }
    }

    std::expected<void, FileError> openForWriting() override;

    std::expected<bool, FileError> reserve(std::uint64_t length) override {
        if (auto open = writing(FileOp::write); !open) return std::unexpected(std::move(open.error()));
        FILE_STANDARD_INFO standard{};
        if (const DWORD code = standardOf(writing_.get(), standard); code != 0)
            return fail(FileOp::write, code, path_);
        // Room enough already; and an allocation below the size would cut it.
        if (static_cast<std::uint64_t>(std::max<LONGLONG>(standard.AllocationSize.QuadPart, 0)) >= length ||
            static_cast<std::uint64_t>(std::max<LONGLONG>(standard.EndOfFile.QuadPart, 0)) >= length)
            return true;
        FILE_ALLOCATION_INFO info{};
        info.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
        if (SetFileInformationByHandle(writing_.get(), FileAllocationInfo, &info, sizeof info)) return true;
        const DWORD code = GetLastError();
        // A file system that cannot reserve: writing goes on unprotected.
        if (notSupportedHere(code)) return false;
        return fail(FileOp::write, code, path_);
    }

    std::expected<void, FileError> write(std::uint64_t offset, std::string_view bytes) override {
        if (auto open = writing(FileOp::write); !open) return open;
        if (const DWORD code = writeAt(writing_.get(), offset, bytes); code != 0)
            return fail(FileOp::write, code, path_);
        return {};
    }

    std::expected<void, FileError> setLength(std::uint64_t length) override {
        if (auto open = writing(FileOp::write); !open) return open;
        // Already so long: nothing to do. Wine would write a byte at the end all
        // the same, which fails on a full disk (putting a file back must not).
        FILE_STANDARD_INFO standard{};
        if (standardOf(writing_.get(), standard) == 0 &&
            static_cast<std::uint64_t>(standard.EndOfFile.QuadPart) == length)
            return {};
        FILE_END_OF_FILE_INFO info{};
        info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
        if (SetFileInformationByHandle(writing_.get(), FileEndOfFileInfo, &info, sizeof info)) return {};
        return fail(FileOp::write, GetLastError(), path_);
    }

    std::expected<void, FileError> closeWriting() override {
        if (auto open = writing(FileOp::close); !open) return open;
        if (const DWORD code = writing_.close(); code != 0) return fail(FileOp::close, code, path_);
        return {};
    }

private:
    // The path of a sibling; nullopt for what is no name but a path.
    std::optional<std::wstring> besideName(std::string_view sibling) const {
        if (sibling.empty() || sibling.find_first_of("\\/") != std::string_view::npos) return std::nullopt;
        return join(directory_->path, toUtf16(sibling));
    }
    // What errors about a sibling name: the path with its name in place of ours.
    std::string label(std::string_view sibling) const {
        return path_.substr(0, path_.size() - std::min(path_.size(), nameText_.size())) +
               std::string(sibling);
    }
    std::expected<void, FileError> writing(FileOp op) const {
        if (!writing_.valid()) return fail(op, ERROR_INVALID_HANDLE, path_);
        return {};
    }
    // By name, where the handle cannot be opened again: checked to be the
    // very file.
    std::expected<Handle, FileError> openAgainByName();

    std::string path_;
    DirectoryPtr directory_;  // holds the listed entry: siblings go there
    std::wstring name_;
    std::string nameText_;
    Handle file_;
    Handle writing_;
    FileId id_;
    Stamp stamp_;
    DWORD attributes_ = 0;
    bool throughLink_ = false;                   // the entry is a link to the file
    std::optional<std::vector<BYTE>> security_;  // what files made beside it take from it
    std::optional<std::vector<BYTE>> onlyUs_;
};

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
        const std::wstring& target = target_;
        if (const DWORD code = rename(target); code != 0) {
            // A directory of that name refuses the rename as access denied.
            if (code == ERROR_ACCESS_DENIED && namesDirectory(target))
                return fail(FileOp::open, Cause::nameTaken, path_);
            return fail(FileOp::open, code, path_);
        }
        temporary_ = target;
        FileId id;
        Basic basic;
        DWORD code = indexOf(h_.get(), id.index);
        if (code == 0) code = directory_->volumeSerial(id.volume);
        if (code == 0) code = basicOf(h_.get(), basic);
        if (code != 0) return fail(FileOp::write, code, path_);
        published_ = true;
        return std::pair{id, Stamp{end_, basic.written, basic.changed}};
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

std::expected<std::unique_ptr<NewFile>, FileError> SystemFile::createBeside(std::string_view sibling,
                                                                            Readers readers) try {
    const std::string label = this->label(sibling);
    const auto name = besideName(sibling);
    if (!name) return fail(FileOp::open, ERROR_INVALID_NAME, label);
    // Read once: a file gets a backup and a record beside it.
    if (readers == Readers::onlyUs) {
        if (!onlyUs_) onlyUs_ = onlyUsSecurity();
        if (onlyUs_->empty()) return fail(FileOp::open, ERROR_INVALID_SECURITY_DESCR, label);
    } else if (!security_) {
        DWORD err = 0;
        std::vector<BYTE> security = securityToCopy(file_.get(), err);
        if (err != 0) return fail(FileOp::open, err, label);
        security_ = std::move(security);
    }
    const std::vector<BYTE>& security = readers == Readers::onlyUs ? *onlyUs_ : *security_;
    constexpr DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC;
    // The entry's name and the suffix, or the suffix alone where that name
    // would be too long. File systems allow 255 UTF-16 units in a name, those
    // under Wine 255 bytes of UTF-8, which is never fewer.
    const bool fits = toUtf8(name_).size() + temporarySuffix.size() <= 255;
    for (const bool shortForm : {false, true}) {
        if (!shortForm && !fits) continue;
        const std::wstring temporary =
            join(directory_->path, (shortForm ? std::wstring() : name_) + std::wstring(temporarySuffix));
        for (int attempt = 0; attempt < 2; ++attempt) {
            Handle h = openPath(temporary, access, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
            if (h.valid())
                return std::make_unique<SystemNewFile>(label, directory_, *name, temporary, std::move(h),
                                                       security);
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
} catch (const std::bad_alloc&) {
    return fail(FileOp::open, ERROR_NOT_ENOUGH_MEMORY, label(sibling));
}

std::expected<std::optional<File::Sibling>, FileError> SystemFile::openBeside(std::string_view sibling) try {
    const std::string label = this->label(sibling);
    const auto besides = besideName(sibling);
    if (!besides) return fail(FileOp::open, ERROR_INVALID_NAME, label);
    const std::wstring& wide = *besides;
    std::wstring name = toUtf16(sibling);
    // Shared for deleting only: another run that opens it finds it in use,
    // and this one can still remove it.
    Handle h = openPath(wide, GENERIC_READ, FILE_SHARE_DELETE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h.valid()) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return std::optional<Sibling>();
        if (code == ERROR_SHARING_VIOLATION) return fail(FileOp::open, Cause::inUse, label);
        if (code == ERROR_ACCESS_DENIED && namesDirectory(wide))
            return fail(FileOp::open, Cause::isDirectory, label);
        return fail(FileOp::open, code, label);
    }
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(FileOp::open, Cause::notRegular, label);
    Basic basic;
    if (const DWORD code = basicOf(h.get(), basic); code != 0) return fail(FileOp::open, code, label);
    // Never through a link: refused as the system refuses a link it cannot resolve.
    if (basic.link()) return fail(FileOp::open, ERROR_CANT_RESOLVE_FILENAME, label);
    if (basic.directory()) return fail(FileOp::open, Cause::isDirectory, label);
    // Another kind of reparse point (a file kept elsewhere) gives its content
    // only to a handle that is not the point's own.
    if ((basic.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        h = Handle(ReOpenFile(h.get(), GENERIC_READ, FILE_SHARE_DELETE, 0));
        if (!h.valid()) return fail(FileOp::open, GetLastError(), label);
    }
    FileId id;
    Stamp stamp;
    DWORD attributes = 0;
    FILE_STANDARD_INFO standard{};
    if (const DWORD code = describe(h.get(), directory_.get(), id, stamp, attributes, standard); code != 0)
        return fail(FileOp::open, code, label);
    const bool trusted = standard.NumberOfLinks == 1 && madeByUsOrOwner(h.get(), file_.get());
    auto file = std::make_unique<SystemFile>(label, directory_, std::move(name), std::move(h), id, stamp,
                                             attributes, false);
    return std::optional<Sibling>(Sibling{std::move(file), trusted});
} catch (const std::bad_alloc&) {
    return fail(FileOp::open, ERROR_NOT_ENOUGH_MEMORY, label(sibling));
}

std::expected<Handle, FileError> SystemFile::openAgainByName() {
    // Where the file is now: a link's target by its own path.
    const std::wstring wide = throughLink_ ? finalPath(file_.get()) : join(directory_->path, name_);
    if (wide.empty()) return fail(FileOp::open, GetLastError(), path_);
    Handle h = openPath(wide, GENERIC_WRITE, shareReadWrite, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h.valid()) {
        const DWORD code = GetLastError();
        // Gone: not the file that was read.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return fail(FileOp::open, Cause::replaced, path_);
        if (code == ERROR_ACCESS_DENIED && namesDirectory(wide))
            return fail(FileOp::open, Cause::replaced, path_);
        return fail(FileOp::open, code, path_);
    }
    Basic basic;
    std::uint64_t index = 0;
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(FileOp::open, Cause::replaced, path_);
    if (const DWORD code = basicOf(h.get(), basic); code != 0) return fail(FileOp::open, code, path_);
    if (const DWORD code = indexOf(h.get(), index); code != 0) return fail(FileOp::open, code, path_);
    if (basic.directory() || basic.link() || index != id_.index)
        return fail(FileOp::open, Cause::replaced, path_);
    return h;
}

std::expected<void, FileError> SystemFile::openForWriting() try {
    if (writing_.valid()) return {};
    // Windows refuses to open a read-only file for writing; refuse it here as
    // well, since not every host enforces the attribute for an administrator
    // (Wine run as root writes through it).
    if ((attributes_ & FILE_ATTRIBUTE_READONLY) != 0) return fail(FileOp::open, ERROR_ACCESS_DENIED, path_);
    // The handle read from, opened again, kept in place, never created or
    // cut, so it keeps its identity, attributes, creation time and access
    // rights. Windows reopens the very file; Wine reopens the path it was
    // opened by, which can lead to another once a directory on it has been
    // renamed, so the file is checked all the same.
    Handle h(ReOpenFile(file_.get(), GENERIC_WRITE, shareReadWrite, 0));
    if (h.valid()) {
        std::uint64_t index = 0;
        if (const DWORD code = indexOf(h.get(), index); code != 0) return fail(FileOp::open, code, path_);
        if (index != id_.index) return fail(FileOp::open, Cause::replaced, path_);
    } else {
        const DWORD code = GetLastError();
        if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)
            return fail(FileOp::open, code, path_);
        auto again = openAgainByName();
        if (!again) return std::unexpected(std::move(again.error()));
        h = std::move(*again);
    }
    writing_ = std::move(h);
    return {};
} catch (const std::bad_alloc&) {
    return fail(FileOp::open, ERROR_NOT_ENOUGH_MEMORY, path_);
}

}  // namespace

std::expected<std::unique_ptr<File>, FileError> SystemDisk::open(const std::string& path) try {
    auto place = this->place(path, FileOp::read);
    if (!place) return std::unexpected(std::move(place.error()));
    // The path names a directory by its own path, or a root.
    if (place->name.empty() || place->name == L"." || place->name == L"..")
        return fail(FileOp::read, Cause::isDirectory, path);
    const std::wstring wide = join(place->directory->path, place->name);

    // The entry itself, never following a link, and at once for reading:
    // held without FILE_SHARE_DELETE, it cannot be swapped while it is looked
    // at. Without backup semantics a directory does not open so, and the
    // long form of a name in a directory never names a DOS device.
    Handle entry = openPath(wide, GENERIC_READ, shareReadWrite, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    DWORD refused = 0;  // why it could not be opened for reading
    if (!entry.valid()) {
        refused = GetLastError();
        if (refused == ERROR_FILE_NOT_FOUND || refused == ERROR_PATH_NOT_FOUND)
            return fail(FileOp::open, refused, path);
        // A directory, or no right to read: its kind tells what to report.
        entry = openPath(wide, FILE_READ_ATTRIBUTES, shareReadWrite, OPEN_EXISTING, entryFlags);
        if (!entry.valid()) return fail(FileOp::open, refused, path);
    }
    Basic basic;
    if (const DWORD code = basicOf(entry.get(), basic); code != 0) return fail(FileOp::open, code, path);

    Handle file;
    Directory* volumeFrom = place->directory.get();
    const bool link = basic.link();
    if (link) {
        const Handle self = refused == 0 ? Handle()
                                         : openPath(wide, READ_CONTROL | FILE_READ_ATTRIBUTES, shareReadWrite,
                                                    OPEN_EXISTING, entryFlags);
        file = openPath(wide, GENERIC_READ, shareReadWrite, OPEN_EXISTING, 0);
        refused = file.valid() ? 0 : GetLastError();
        if (!file.valid()) {
            file = openPath(wide, READ_CONTROL | FILE_READ_ATTRIBUTES, shareReadWrite, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS);
            if (!file.valid()) return fail(FileOp::open, refused, path);
        }
        if (!linkAllowed(self.valid() ? self.get() : entry.get(), file.get()))
            return fail(FileOp::open, Cause::untrustedLink, path);
        if (const DWORD code = basicOf(file.get(), basic); code != 0) return fail(FileOp::open, code, path);
        // The target can be on another volume.
        volumeFrom = nullptr;
    }
    const Handle& found = link ? file : entry;
    if (GetFileType(found.get()) != FILE_TYPE_DISK) return fail(FileOp::read, Cause::notRegular, path);
    if (basic.directory()) return fail(FileOp::read, Cause::isDirectory, path);
    if (refused != 0) return fail(FileOp::open, refused, path);
    if (!link) {
        file = std::move(entry);
        // Another kind of reparse point (a file kept elsewhere, whose content
        // the system brings back only to a handle that is not the point's own).
        if ((basic.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            file = Handle(ReOpenFile(file.get(), GENERIC_READ, shareReadWrite, 0));
            if (!file.valid()) return fail(FileOp::open, GetLastError(), path);
        }
    }
    FileId id;
    Stamp stamp;
    DWORD attributes = 0;
    FILE_STANDARD_INFO standard{};
    if (const DWORD code = describe(file.get(), volumeFrom, id, stamp, attributes, standard); code != 0)
        return fail(FileOp::open, code, path);
    return std::make_unique<SystemFile>(path, std::move(place->directory), std::move(place->name),
                                        std::move(file), id, stamp, attributes, link);
} catch (const std::bad_alloc&) {
    return fail(FileOp::open, ERROR_NOT_ENOUGH_MEMORY, path);
}

}  // namespace kodrena::platform::win32
