#pragma once
// An in-memory disk behind the one seam (platform/files.h), for unit tests.
//
// The disk is a tree: an opened file keeps its directory and its bytes
// (its inode) whatever is renamed, deleted or swapped under its path, as on
// a real system. Every call is recorded as "call path"; a test can make any
// call fail, kill the program at a call (that call and every later one fail
// and change nothing), and change the disk in `before`, which runs ahead of
// each call, as another program would.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace kodrena::testing {

class FakeDisk : public platform::Disk {
public:
    using Cause = platform::Cause;
    using Existence = platform::Existence;
    using FileError = platform::FileError;
    using FileId = platform::FileId;
    using FileOp = platform::FileOp;
    using Kind = platform::Kind;

    // Who made a file: the running user, the owner of the files beside it, or somebody else.
    enum class Owner { ours, fileOwner, stranger };

    // A file's own part, shared by every name that links to it and every File open on it.
    struct Inode {
        std::string bytes{};
        FileId id{};
        std::int64_t time = 0;  // of the last change, from the disk's clock
        Owner owner = Owner::ours;
        int links = 1;
        std::optional<std::uint64_t> hole{};  // where a sparse file's first hole begins
        bool heldByAnotherRun = false;        // openBeside finds it inUse
        platform::File::Readers readers = platform::File::Readers::likeFile;
        platform::Stamp stamp() const { return {bytes.size(), time, time}; }
    };

    static constexpr const char* missingText = "No such file or directory";
    static constexpr const char* killedText = "the program was killed";

    // separators: the characters that split paths ("/" for POSIX, "\\/" for Windows).
    explicit FakeDisk(std::string separators = "/") : separators_(std::move(separators)) {}

    // --- building the disk; none of these is recorded ---------------------

    // Parent directories are made as needed; an entry of the name is replaced.
    Inode& addFile(const std::string& path, std::string bytes = {}) {
        auto inode = newInode(std::move(bytes));
        put(path, std::make_shared<Node>(Node{.kind = NodeKind::file, .inode = inode}));
        return *inode;
    }
    void addDir(const std::string& path) { put(path, newDir()); }
    // A symbolic link to a path of this disk (from its current directory),
    // which need not exist. An untrusted one is refused by the link rule.
    void addLink(const std::string& path, const std::string& target, bool trusted = true) {
        put(path, std::make_shared<Node>(Node{.kind = NodeKind::link, .target = target, .trusted = trusted}));
    }
    // A link the system shows as the directory it leads to, never as a link
    // (Unix links seen through Wine, or a share whose server follows them).
    void addDirectoryAlias(const std::string& path, const std::string& target) {
        put(path, std::make_shared<Node>(Node{.kind = NodeKind::alias, .target = target}));
    }
    void addDevice(const std::string& path) {
        put(path, std::make_shared<Node>(Node{.kind = NodeKind::device}));
    }
    // A second name of an existing file.
    void addHardLink(const std::string& path, const std::string& existing) {
        auto& inode = inodePtr(existing);
        ++inode->links;
        put(path, std::make_shared<Node>(Node{.kind = NodeKind::file, .inode = inode}));
    }
    void remove(const std::string& path) {
        const Found f = find(path, false);
        if (f.dir == nullptr || f.node == nullptr) return;
        if (f.node->kind == NodeKind::file) --f.node->inode->links;
        f.dir->entries.erase(f.name);
    }

    // Another program writes the file (by its name): new bytes, a new stamp.
    void changeContent(const std::string& path, std::string bytes) {
        Inode& node = inode(path);
        node.bytes = std::move(bytes);
        node.time = tick();
    }
    // The file is deleted and a new one takes its place that the system gives
    // the same volume and index, but another birth.
    Inode& replaceKeepingIndex(const std::string& path, std::string bytes) {
        FileId id = inode(path).id;
        remove(path);
        Inode& made = addFile(path, std::move(bytes));
        id.birth += 1000;
        made.id = id;
        return made;
    }

    // The directory cannot be opened (and so not listed); its kind still reads.
    void hide(const std::string& dir) { directory(dir).hidden = true; }
    // Listing the directory fails after this many entries.
    void failListingAfter(const std::string& dir, std::size_t count) { directory(dir).listLimit = count; }
    // Queries of the path fail for a reason other than "missing".
    void failStatus(const std::string& path) { statusFails_.insert(norm(path)); }
    // Queries of the path fail because the name cannot exist here (too long).
    void rejectName(const std::string& path) { badNames_.insert(norm(path)); }
    // Another program creates the name (as a file) just before ours is published under it.
    void takeBeforePublish(const std::string& path, std::string bytes) {
        takenBeforePublish_[norm(path)] = std::move(bytes);
    }
    // reserve answers that the file system cannot reserve.
    bool canReserve = true;

    // --- faults --------------------------------------------------------------

    // Call number n (1 = the first in calls()) fails with the cause and message.
    void failCall(std::size_t n, Cause cause = Cause::system, std::string message = "Input/output error") {
        rules_.push_back({.at = n, .cause = cause, .message = std::move(message)});
    }
    // The first call that matches fails: its whole text ("write a.txt"), or
    // its first word alone ("write" for every write); failEvery, each one.
    void failFirst(std::string call, Cause cause = Cause::system,
                   std::string message = "Input/output error") {
        rules_.push_back({.pattern = std::move(call), .cause = cause, .message = std::move(message)});
    }
    void failEvery(std::string call, Cause cause = Cause::system,
                   std::string message = "Input/output error") {
        rules_.push_back(
            {.pattern = std::move(call), .every = true, .cause = cause, .message = std::move(message)});
    }
    // The program dies on entering call n (or the first call that matches, as
    // for failFirst): that call and every one after it change nothing and fail.
    void killAt(std::size_t n) { rules_.push_back({.at = n, .kill = true, .message = killedText}); }
    void killAtFirst(std::string call) {
        rules_.push_back({.pattern = std::move(call), .kill = true, .message = killedText});
    }
    // Killed part way through call n: where it is a write, its first tornBytes bytes land.
    void tearAt(std::size_t n) {
        rules_.push_back({.at = n, .kill = true, .tear = true, .message = killedText});
    }
    static constexpr std::size_t tornBytes = 100;
    // A new run: calls work again, every fault forgotten.
    void revive() {
        dead_ = false;
        rules_.clear();
    }
    bool killed() const { return dead_; }

    // Runs before every call, with the call's text, once it is recorded
    // (not once the program is killed). It must not throw: some calls are
    // noexcept; killAt stops a program.
    std::function<void(const std::string& call)> before;

    // --- looking at the disk; none of these is recorded -------------------

    // Every call in order, "call path" with the path exactly as handed over
    // (a sibling's as the file's path with the sibling's name in place of its own).
    const std::vector<std::string>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }
    // The calls that match, as for failFirst.
    std::size_t count(const std::string& call) const {
        return static_cast<std::size_t>(std::count_if(
            calls_.begin(), calls_.end(), [&](const std::string& c) { return matches(c, call); }));
    }
    // How many of the calls made so far change the disk.
    std::size_t changes() const {
        std::size_t n = 0;
        for (const char* call : {"createBeside", "copy", "publish", "remove", "openForWriting", "write",
                                 "setLength", "removeBeside"})
            n += count(call);
        return n;
    }
    bool has(const std::string& path) const { return find(path, false).node != nullptr; }
    bool isFile(const std::string& path) const {
        const Found f = find(path, false);
        return f.node != nullptr && f.node->kind == NodeKind::file;
    }
    // The bytes of the file the path names, links followed; empty when there is none.
    std::string content(const std::string& path) const {
        const Found f = find(path, true);
        return f.node != nullptr && f.node->kind == NodeKind::file ? f.node->inode->bytes : std::string{};
    }
    Inode& inode(const std::string& path) { return *inodePtr(path); }
    // The names in a directory, in name order.
    std::vector<std::string> names(const std::string& dir = ".") {
        std::vector<std::string> out;
        for (const auto& [name, node] : directory(dir).entries) out.push_back(name);
        return out;
    }

    // --- the seam ------------------------------------------------------------

    std::optional<platform::Listing> list(const std::string& dir) override {
        if (call("list " + dir)) return std::nullopt;
        const Found f = find(dir, true);
        if (f.node == nullptr || f.untrusted || f.node->kind != NodeKind::directory || f.node->hidden)
            return std::nullopt;
        platform::Listing listing{f.node->id, {}};
        for (const auto& [name, node] : f.node->entries) listing.entries.push_back({name, entryKind(*node)});
        // Systems list in no set order: give the reverse of name order.
        std::reverse(listing.entries.begin(), listing.entries.end());
        if (f.node->listLimit && listing.entries.size() > *f.node->listLimit)
            listing.entries.resize(*f.node->listLimit);
        return listing;
    }

    std::optional<Kind> kind(const std::string& path, bool followLast) override {
        if (call((followLast ? "kind " : "kindNoFollow ") + path)) return std::nullopt;
        if (statusFails_.contains(norm(path))) return std::nullopt;
        const Found f = find(path, followLast);
        if (f.node == nullptr) return std::nullopt;
        return entryKind(*f.node);
    }

    Existence exists(const std::string& path) override {
        if (call("exists " + path)) return Existence::failed;
        return existence(path, find(path, true));
    }

    std::expected<std::unique_ptr<platform::File>, FileError> open(const std::string& path) override {
        if (auto failed = call("open " + path)) return std::unexpected(error(FileOp::open, path, *failed));
        const Found entry = find(path, false);
        const Found file = find(path, true);
        if (file.untrusted) return std::unexpected(FileError{FileOp::open, Cause::untrustedLink, path, {}});
        if (file.node == nullptr || entry.dir == nullptr)
            return std::unexpected(FileError{FileOp::open, Cause::system, path, missingText});
        if (file.node->kind == NodeKind::directory || file.node->kind == NodeKind::alias)
            return std::unexpected(FileError{FileOp::read, Cause::isDirectory, path, {}});
        if (file.node->kind != NodeKind::file)
            return std::unexpected(FileError{FileOp::read, Cause::notRegular, path, {}});
        return std::make_unique<FakeFile>(*this, path, entry.dir, entry.name, file.dir, file.name,
                                          file.node->inode);
    }

private:
    enum class NodeKind { file, directory, link, alias, device };
    struct Node {
        NodeKind kind = NodeKind::file;
        std::shared_ptr<Inode> inode{};                          // file
        std::map<std::string, std::shared_ptr<Node>> entries{};  // directory
        FileId id{};                                             // directory
        std::string target{};                                    // link, alias
        bool trusted = true;                                     // link
        bool hidden = false;                                     // directory
        std::optional<std::size_t> listLimit{};                  // directory
    };
    using NodePtr = std::shared_ptr<Node>;

    // What a path leads to: the directory that holds its last element and
    // that element's name (dir null when it is not reached), the node (null
    // when missing); untrusted when the link rule stopped the walk.
    struct Found {
        NodePtr dir;
        std::string name;
        NodePtr node;
        bool untrusted = false;
    };

    struct Rule {
        std::size_t at = 0;  // a call number, or 0 for the pattern
        std::string pattern{};
        bool every = false;
        bool kill = false;
        bool tear = false;
        Cause cause = Cause::system;
        std::string message{};
    };
    struct Failure {
        Cause cause;
        std::string message;
        bool torn = false;  // a write killed part way: its first tornBytes bytes landed
    };

    class FakeNewFile;

    class FakeFile final : public platform::File {
    public:
        FakeFile(FakeDisk& disk, std::string path, NodePtr dir, std::string name, NodePtr fileDir,
                 std::string fileName, std::shared_ptr<Inode> inode)
            : disk_(disk),
              path_(std::move(path)),
              dir_(std::move(dir)),
              name_(std::move(name)),
              fileDir_(std::move(fileDir)),
              fileName_(std::move(fileName)),
              inode_(std::move(inode)),
              id_(inode_->id),
              stamp_(inode_->stamp()) {}

        const std::string& path() const override { return path_; }
        FileId id() const override { return id_; }
        platform::Stamp stamp() const override { return stamp_; }

        std::expected<platform::Stamp, FileError> stampNow() override {
            if (auto failed = disk_.call("stampNow " + path_)) return fail(FileOp::read, path_, *failed);
            return inode_->stamp();
        }
        std::expected<std::size_t, FileError> read(std::uint64_t offset, std::span<char> into) override {
            if (auto failed = disk_.call("read " + path_)) return fail(FileOp::read, path_, *failed);
            return readAt(inode_->bytes, offset, into);
        }
        std::uint64_t firstHole() override {
            const std::uint64_t size = inode_->bytes.size();
            if (disk_.call("firstHole " + path_)) return size;
            return std::min(inode_->hole.value_or(size), size);
        }

        const std::string& name() const override { return name_; }
        FileId directoryId() const override { return dir_->id; }

        Existence existsBeside(std::string_view sibling) override {
            const std::string label = labelOf(sibling);
            if (disk_.call("existsBeside " + label)) return Existence::failed;
            Found f{dir_, std::string(sibling), entry(sibling)};
            if (f.node != nullptr && f.node->kind == NodeKind::link) f = disk_.find(f.node->target, true);
            return disk_.existence(label, f);
        }
        std::expected<std::unique_ptr<platform::NewFile>, FileError> createBeside(std::string_view sibling,
                                                                                  Readers readers) override {
            const std::string label = labelOf(sibling);
            if (auto failed = disk_.call("createBeside " + label)) return fail(FileOp::open, label, *failed);
            return std::make_unique<FakeNewFile>(disk_, label, dir_, std::string(sibling), readers);
        }
        std::expected<std::optional<Sibling>, FileError> openBeside(std::string_view sibling) override {
            const std::string label = labelOf(sibling);
            if (auto failed = disk_.call("openBeside " + label)) return fail(FileOp::open, label, *failed);
            const NodePtr node = entry(sibling);
            if (node == nullptr) return std::nullopt;
            switch (node->kind) {
                case NodeKind::file:
                    break;
                case NodeKind::link:
                    return fail(FileOp::open, label, {Cause::system, "Too many levels of symbolic links"});
                case NodeKind::directory:
                case NodeKind::alias:
                    return fail(FileOp::open, label, {Cause::isDirectory, {}});
                case NodeKind::device:
                    return fail(FileOp::open, label, {Cause::notRegular, {}});
            }
            if (node->inode->heldByAnotherRun) return fail(FileOp::open, label, {Cause::inUse, {}});
            const std::string name(sibling);
            const bool trusted = node->inode->links == 1 && node->inode->owner != Owner::stranger;
            return Sibling{std::make_unique<FakeFile>(disk_, label, dir_, name, dir_, name, node->inode),
                           trusted};
        }
        void removeBeside(std::string_view sibling) noexcept override {
            if (disk_.call("removeBeside " + labelOf(sibling))) return;
            const NodePtr node = entry(sibling);
            if (node == nullptr || node->kind == NodeKind::directory) return;
            if (node->kind == NodeKind::file) --node->inode->links;
            dir_->entries.erase(std::string(sibling));
        }

        std::expected<void, FileError> openForWriting() override {
            if (auto failed = disk_.call("openForWriting " + path_))
                return fail(FileOp::open, path_, *failed);
            // By its name in the directory that held it, never through a link.
            auto it = fileDir_->entries.find(fileName_);
            if (it == fileDir_->entries.end() || it->second->kind != NodeKind::file ||
                it->second->inode->id != id_)
                return fail(FileOp::open, path_, {Cause::replaced, {}});
            writing_ = it->second->inode;
            return {};
        }
        std::expected<bool, FileError> reserve(std::uint64_t) override {
            if (auto failed = writingCall("reserve")) return std::unexpected(failed->error);
            return disk_.canReserve;
        }
        std::expected<void, FileError> write(std::uint64_t offset, std::string_view bytes) override {
            if (auto failed = writingCall("write")) {
                if (failed->torn && writing_ != nullptr) {
                    putAt(writing_->bytes, offset, bytes.substr(0, std::min(bytes.size(), tornBytes)));
                    writing_->time = disk_.tick();
                }
                return std::unexpected(failed->error);
            }
            putAt(writing_->bytes, offset, bytes);
            writing_->time = disk_.tick();
            return {};
        }
        std::expected<void, FileError> setLength(std::uint64_t length) override {
            if (auto failed = writingCall("setLength")) return std::unexpected(failed->error);
            writing_->bytes.resize(static_cast<std::size_t>(length), '\0');
            writing_->time = disk_.tick();
            return {};
        }
        std::expected<void, FileError> closeWriting() override {
            if (auto failed = writingCall("closeWriting")) return std::unexpected(failed->error);
            writing_.reset();
            return {};
        }

        const Inode& inode() const { return *inode_; }

    private:
        std::string labelOf(std::string_view sibling) const {
            return platform::siblingPath(path_, name_, sibling);
        }
        NodePtr entry(std::string_view sibling) const {
            auto it = dir_->entries.find(std::string(sibling));
            return it == dir_->entries.end() ? nullptr : it->second;
        }
        // A call that needs openForWriting first.
        struct Refused {
            FileError error;
            bool torn = false;
        };
        std::optional<Refused> writingCall(const char* what) {
            const FileOp op = std::string_view(what) == "closeWriting" ? FileOp::close : FileOp::write;
            if (auto failed = disk_.call(what + (" " + path_)))
                return Refused{error(op, path_, *failed), failed->torn};
            if (writing_ == nullptr) return Refused{{op, Cause::system, path_, "not open for writing"}};
            return std::nullopt;
        }

        FakeDisk& disk_;
        std::string path_;
        NodePtr dir_;  // holds the listed entry: siblings go there
        std::string name_;
        NodePtr fileDir_;  // holds the file itself: the same, unless the entry is a link
        std::string fileName_;
        std::shared_ptr<Inode> inode_;
        FileId id_;
        platform::Stamp stamp_;
        std::shared_ptr<Inode> writing_;
    };

    // Its bytes are nowhere on the disk until publish names them.
    class FakeNewFile final : public platform::NewFile {
    public:
        FakeNewFile(FakeDisk& disk, std::string label, NodePtr dir, std::string name,
                    platform::File::Readers readers)
            : disk_(disk),
              label_(std::move(label)),
              dir_(std::move(dir)),
              name_(std::move(name)),
              readers_(readers) {}

        // Once published, into the file it became.
        std::expected<void, FileError> write(std::uint64_t offset, std::string_view bytes) override {
            if (auto failed = disk_.call("write " + label_)) {
                if (failed->torn) put(offset, bytes.substr(0, std::min(bytes.size(), tornBytes)));
                return fail(FileOp::write, label_, *failed);
            }
            put(offset, bytes);
            return {};
        }
        std::expected<std::size_t, FileError> read(std::uint64_t offset, std::span<char> into) override {
            if (auto failed = disk_.call("readNew " + label_)) return fail(FileOp::read, label_, *failed);
            return readAt(published_ != nullptr ? published_->bytes : bytes_, offset, into);
        }
        std::expected<void, FileError> copy(platform::File& from, std::uint64_t offset,
                                            std::uint64_t length) override {
            if (auto failed = disk_.call("copy " + label_)) return fail(FileOp::write, label_, *failed);
            const std::string& source = dynamic_cast<FakeFile&>(from).inode().bytes;
            if (source.size() < length) return fail(FileOp::read, from.path(), {Cause::cutShort, {}});
            put(offset, std::string_view(source).substr(0, static_cast<std::size_t>(length)));
            return {};
        }
        std::expected<std::pair<FileId, platform::Stamp>, FileError> publish() override {
            if (auto failed = disk_.call("publish " + label_)) return fail(FileOp::open, label_, *failed);
            if (auto taken = disk_.takenBeforePublish_.extract(disk_.norm(label_)))
                dir_->entries[name_] = disk_.fileNode(std::move(taken.mapped()));
            if (published_ != nullptr || dir_->entries.contains(name_))
                return fail(FileOp::open, label_, {Cause::nameTaken, {}});
            const NodePtr node = disk_.fileNode(std::move(bytes_));
            node->inode->readers = readers_;
            dir_->entries[name_] = node;
            published_ = node->inode;
            return std::pair{node->inode->id, node->inode->stamp()};
        }

        void remove() noexcept override {
            if (disk_.call("remove " + label_) || published_ == nullptr) return;
            auto it = dir_->entries.find(name_);
            if (it != dir_->entries.end() && it->second->kind == NodeKind::file &&
                it->second->inode == published_)
                dir_->entries.erase(it);
        }

    private:
        void put(std::uint64_t offset, std::string_view bytes) {
            if (published_ == nullptr) return putAt(bytes_, offset, bytes);
            putAt(published_->bytes, offset, bytes);
            published_->time = disk_.tick();
        }

        FakeDisk& disk_;
        std::string label_;
        NodePtr dir_;
        std::string name_;
        platform::File::Readers readers_;
        std::string bytes_;
        std::shared_ptr<Inode> published_;  // what it became once named
    };

    static std::unexpected<FileError> fail(FileOp op, const std::string& path, const Failure& failure) {
        return std::unexpected(error(op, path, failure));
    }
    static FileError error(FileOp op, const std::string& path, const Failure& failure) {
        return FileError{op, failure.cause, path, failure.message};
    }
    static std::size_t readAt(const std::string& bytes, std::uint64_t offset, std::span<char> into) {
        if (offset >= bytes.size()) return 0;
        const std::size_t n = std::min(into.size(), bytes.size() - static_cast<std::size_t>(offset));
        std::copy_n(bytes.data() + offset, n, into.data());
        return n;
    }
    // Writing nothing makes a file no longer, as on a real system.
    static void putAt(std::string& bytes, std::uint64_t offset, std::string_view part) {
        if (part.empty()) return;
        const auto at = static_cast<std::size_t>(offset);
        if (bytes.size() < at + part.size()) bytes.resize(at + part.size(), '\0');
        std::copy(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // Records the call and runs the hook; what the faults make of it, if it fails.
    std::optional<Failure> call(std::string text) {
        calls_.push_back(std::move(text));
        const std::string& c = calls_.back();
        if (!dead_ && before) before(c);
        for (auto it = rules_.begin(); !dead_ && it != rules_.end(); ++it) {
            if (it->at != 0 ? it->at != calls_.size() : !matches(c, it->pattern)) continue;
            Failure failure{it->cause, it->message, it->tear};
            if (it->kill) dead_ = true;
            if (!it->every && !it->kill) rules_.erase(it);
            return failure;
        }
        if (dead_) return Failure{Cause::system, killedText};
        return std::nullopt;
    }

    // A call's whole text, or its first word ("write" for every write).
    static bool matches(const std::string& call, const std::string& pattern) {
        return call == pattern || call.starts_with(pattern + " ");
    }

    std::int64_t tick() { return ++clock_; }
    FileId newId() { return FileId{1, ++lastIndex_, static_cast<std::uint64_t>(lastIndex_) * 7}; }
    std::shared_ptr<Inode> newInode(std::string bytes) {
        return std::make_shared<Inode>(Inode{.bytes = std::move(bytes), .id = newId(), .time = tick()});
    }
    NodePtr newDir() { return std::make_shared<Node>(Node{.kind = NodeKind::directory, .id = newId()}); }
    NodePtr fileNode(std::string bytes) {
        return std::make_shared<Node>(Node{.kind = NodeKind::file, .inode = newInode(std::move(bytes))});
    }

    Existence existence(const std::string& path, const Found& f) const {
        if (badNames_.contains(norm(path))) return Existence::badName;
        if (statusFails_.contains(norm(path))) return Existence::failed;
        return f.node != nullptr || f.untrusted ? Existence::exists : Existence::missing;
    }

    Kind entryKind(const Node& node) const {
        switch (node.kind) {
            case NodeKind::file:
                return Kind::file;
            case NodeKind::directory:
                return Kind::directory;
            case NodeKind::link:
                return Kind::link;
            case NodeKind::device:
                return Kind::other;
            case NodeKind::alias: {
                const Found f = find(node.target, true);
                return f.node != nullptr && f.node->kind == NodeKind::directory ? Kind::directory
                                                                                : Kind::file;
            }
        }
        return Kind::other;
    }

    // The elements of a path: "." dropped, ".." taking the one before back;
    // absolute when it begins with a separator.
    std::pair<bool, std::vector<std::string>> split(const std::string& path) const {
        std::vector<std::string> elems;
        std::string cur;
        auto flush = [&] {
            if (cur == "..") {
                if (!elems.empty()) elems.pop_back();
            } else if (!cur.empty() && cur != ".") {
                elems.push_back(cur);
            }
            cur.clear();
        };
        for (char c : path) {
            if (separators_.find(c) != std::string::npos)
                flush();
            else
                cur += c;
        }
        flush();
        return {!path.empty() && separators_.find(path[0]) != std::string::npos, elems};
    }
    // The path as one text, to key what is set per path.
    std::string norm(const std::string& path) const {
        const auto [absolute, elems] = split(path);
        std::string k = absolute ? "/" : "";
        for (std::size_t i = 0; i < elems.size(); ++i) k += (i ? "/" : "") + elems[i];
        return k;
    }

    // Walks from the root or the current directory an element at a time,
    // following links (the last one only with followLast) and aliases.
    Found find(const std::string& path, bool followLast) const {
        auto [absolute, rest] = split(path);
        NodePtr cur = absolute ? root_ : cwd_;
        std::reverse(rest.begin(), rest.end());  // taken from the back
        for (int hops = 0; !rest.empty();) {
            const std::string name = rest.back();
            rest.pop_back();
            const bool last = rest.empty();
            if (cur->kind != NodeKind::directory) return {};
            auto it = cur->entries.find(name);
            const NodePtr node = it == cur->entries.end() ? nullptr : it->second;
            const bool follow = node != nullptr && (node->kind == NodeKind::alias ||
                                                    (node->kind == NodeKind::link && (followLast || !last)));
            if (!follow) {
                if (last) return {cur, name, node};
                if (node == nullptr) return {};
                cur = node;
                continue;
            }
            if (!node->trusted) return {last ? cur : nullptr, name, last ? node : nullptr, true};
            if (++hops > 40) return {};
            auto [targetAbsolute, target] = split(node->target);
            cur = targetAbsolute ? root_ : cwd_;
            rest.insert(rest.end(), target.rbegin(), target.rend());
            if (rest.empty()) return {nullptr, name, cur};  // a link to "." itself
        }
        return {nullptr, {}, cur};
    }

    void put(const std::string& path, NodePtr node) {
        auto [absolute, elems] = split(path);
        if (elems.empty()) throw std::logic_error("no name: " + path);
        NodePtr cur = absolute ? root_ : cwd_;
        for (std::size_t i = 0; i + 1 < elems.size(); ++i) {
            NodePtr& next = cur->entries[elems[i]];
            if (next == nullptr) next = newDir();
            if (next->kind != NodeKind::directory)
                throw std::logic_error("not a directory on the way: " + path);
            cur = next;
        }
        cur->entries[elems.back()] = std::move(node);
    }
    std::shared_ptr<Inode>& inodePtr(const std::string& path) {
        const Found f = find(path, true);
        if (f.node == nullptr || f.node->kind != NodeKind::file) throw std::logic_error("no file: " + path);
        return f.node->inode;
    }
    Node& directory(const std::string& path) {
        const Found f = find(path, true);
        if (f.node == nullptr || f.node->kind != NodeKind::directory)
            throw std::logic_error("no directory: " + path);
        return *f.node;
    }

    std::string separators_;
    std::int64_t clock_ = 0;
    std::uint64_t lastIndex_ = 0;
    NodePtr root_ = newDir();
    NodePtr cwd_ = newDir();
    std::set<std::string> statusFails_, badNames_;
    std::map<std::string, std::string> takenBeforePublish_;
    std::vector<Rule> rules_;
    bool dead_ = false;
    std::vector<std::string> calls_;
};

}  // namespace kodrena::testing
