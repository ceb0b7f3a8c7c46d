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
#include "platform/win32/new_file.h"
#include "platform/win32/security.h"
#include "platform/win32/utf16.h"
#include "platform/win32/walk.h"
// Last: in a measuring build it renames the calls counted.
#include "platform/win32/call_count.h"

namespace kodrena::platform::win32 {

namespace {

// The identity of a file opened for reading; 0 or the code. Beside its
// directory, on its volume, the serial is the directory's, asked once.
DWORD identify(HANDLE h, Directory* directory, FileId& id) {
    if (directory == nullptr) return idOf(h, id);
    if (const DWORD code = indexOf(h, id.index); code != 0) return code;
    return directory->volumeSerial(id.volume);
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
        Status status;
        if (const DWORD code = statusOf(file_.get(), status); code != 0) return fail(FileOp::read, code, path_);
        // What openForWriting refuses is what the file is now.
        attributes_ = status.attributes;
        return status.stamp();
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
            // What the system says of a name too long: Windows that it is
            // bad, Wine that it is missing (its create then says why).
            const auto wide = besideName(sibling);
            if (!wide) return Existence::badName;
            return existenceAt(*wide);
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
        Status status;
        if (const DWORD code = statusOf(writing_.get(), status); code != 0) return fail(FileOp::write, code, path_);
        // Room enough already; and an allocation below the size would cut it.
        if (status.allocated >= length || status.size >= length) return true;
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
        if (Status status; statusOf(writing_.get(), status) == 0 && status.size == length) return {};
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
    return createNewFile(directory_, name_, *name, label, readers == Readers::onlyUs ? *onlyUs_ : *security_);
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
    Status status;
    if (const DWORD code = statusOf(h.get(), status); code != 0) return fail(FileOp::open, code, label);
    // Never through a link: refused as the system refuses a link it cannot resolve.
    if (status.link()) return fail(FileOp::open, ERROR_CANT_RESOLVE_FILENAME, label);
    if (status.directory()) return fail(FileOp::open, Cause::isDirectory, label);
    // Another kind of reparse point (a file kept elsewhere) gives its content
    // only to a handle that is not the point's own.
    if ((status.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        h = Handle(ReOpenFile(h.get(), GENERIC_READ, FILE_SHARE_DELETE, 0));
        if (!h.valid()) return fail(FileOp::open, GetLastError(), label);
    }
    FileId id;
    FILE_STANDARD_INFO standard{};
    DWORD code = identify(h.get(), directory_.get(), id);
    if (code == 0) code = standardOf(h.get(), standard);
    if (code != 0) return fail(FileOp::open, code, label);
    const bool trusted = standard.NumberOfLinks == 1 && madeByUsOrOwner(h.get(), file_.get());
    auto file = std::make_unique<SystemFile>(label, directory_, std::move(name), std::move(h), id, status.stamp(),
                                             status.attributes, false);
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
    Status status;
    std::uint64_t index = 0;
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(FileOp::open, Cause::replaced, path_);
    if (const DWORD code = statusOf(h.get(), status); code != 0) return fail(FileOp::open, code, path_);
    if (const DWORD code = indexOf(h.get(), index); code != 0) return fail(FileOp::open, code, path_);
    if (status.directory() || status.link() || index != id_.index)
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
    // The kind first: a pipe or device answers no query of a file's (Wine
    // refuses the basic one as an invalid parameter), and is no file to read.
    if (GetFileType(entry.get()) != FILE_TYPE_DISK) return fail(FileOp::read, Cause::notRegular, path);
    Status status;
    if (const DWORD code = statusOf(entry.get(), status); code != 0) return fail(FileOp::open, code, path);

    Handle file;
    Directory* volumeFrom = place->directory.get();
    const bool link = status.link();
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
        if (GetFileType(file.get()) != FILE_TYPE_DISK) return fail(FileOp::read, Cause::notRegular, path);
        if (const DWORD code = statusOf(file.get(), status); code != 0) return fail(FileOp::open, code, path);
        // The target can be on another volume.
        volumeFrom = nullptr;
    }
    if (status.directory()) return fail(FileOp::read, Cause::isDirectory, path);
    if (refused != 0) return fail(FileOp::open, refused, path);
    if (!link) {
        file = std::move(entry);
        // Another kind of reparse point (a file kept elsewhere, whose content
        // the system brings back only to a handle that is not the point's own).
        if ((status.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            file = Handle(ReOpenFile(file.get(), GENERIC_READ, shareReadWrite, 0));
            if (!file.valid()) return fail(FileOp::open, GetLastError(), path);
        }
    }
    FileId id;
    if (const DWORD code = identify(file.get(), volumeFrom, id); code != 0) return fail(FileOp::open, code, path);
    return std::make_unique<SystemFile>(path, std::move(place->directory), std::move(place->name),
                                        std::move(file), id, status.stamp(), status.attributes, link);
} catch (const std::bad_alloc&) {
    return fail(FileOp::open, ERROR_NOT_ENOUGH_MEMORY, path);
}

}  // namespace kodrena::platform::win32
