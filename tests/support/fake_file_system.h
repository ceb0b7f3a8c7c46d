#pragma once
// An in-memory file system for unit tests: files, directories, links and
// dangling links, with failures injected per path and every write recorded.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "output/file_system.h"

namespace kodrena::testing {

class FakeFileSystem : public output::FileSystem {
public:
    // separators: the characters that split paths ("/" for POSIX, "\\/" for Windows).
    explicit FakeFileSystem(std::string separators = "/") : separators_(std::move(separators)) {}

    void addFile(const std::string& path, std::string content = {}) {
        addParents(path);
        nodes_[key(path)] = Node{Kind::file, std::move(content), {}, true, ++lastId_};
    }
    void addDir(const std::string& path) {
        addParents(path);
        nodes_[key(path)] = Node{Kind::dir, {}, {}};
    }
    // A symbolic link; its target is a path of this file system and need not
    // exist. An untrusted one belongs to somebody other than us and its target's owner.
    void addLink(const std::string& path, const std::string& target, bool trusted = true) {
        addParents(path);
        nodes_[key(path)] = Node{Kind::link, {}, key(target), trusted};
    }
    // A link the system shows as the directory it points to, never as a link
    // (Unix links seen through Wine, or a share whose server follows them).
    void addDirectoryAlias(const std::string& path, const std::string& target) {
        addParents(path);
        nodes_[key(path)] = Node{Kind::alias, {}, key(target)};
    }
    void remove(const std::string& path) { nodes_.erase(key(path)); }

    // The directory cannot be opened (and so not listed); its status still reads.
    void hide(const std::string& dir) { hidden_.insert(key(dir)); }
    // Listing the directory fails after this many entries.
    void failListingAfter(const std::string& dir, size_t count) { listingLimit_[key(dir)] = count; }
    // Status queries on the path fail for a reason other than "missing".
    void failStatus(const std::string& path) { statusFails_.insert(key(path)); }
    // Status queries on the path fail because the name cannot exist (too long).
    void rejectName(const std::string& path) { badNames_.insert(key(path)); }
    void failRead(const std::string& path, std::string message) {
        readFails_[key(path)] = std::move(message);
    }
    // Another program cuts the file short while it is read a part at a time.
    void cutWhileRead(const std::string& path) { cutShort_.insert(key(path)); }
    void failCreate(const std::string& path, std::string message) {
        createFails_[key(path)] = std::move(message);
    }
    void failRewrite(const std::string& path, std::string message) {
        rewriteFails_[key(path)] = std::move(message);
    }
    // Another process creates the name just before our create of it.
    void takeBeforeCreate(const std::string& path, std::string content) {
        takenBeforeCreate_[key(path)] = std::move(content);
    }
    void clearCalls() { calls_.clear(); }
    // Opening the file finds a rewrite that a killed run left, with this outcome.
    void leaveUnfinished(const std::string& path, output::Resumed outcome) { unfinished_[key(path)] = outcome; }

    bool isFile(const std::string& path) const {
        auto it = nodes_.find(key(path));
        return it != nodes_.end() && it->second.kind == Kind::file;
    }
    std::string content(const std::string& path) const {
        auto it = nodes_.find(key(path));
        return it == nodes_.end() ? std::string{} : it->second.content;
    }
    // Paths exactly as handed to each call, in order: "op path".
    const std::vector<std::string>& calls() const { return calls_; }
    size_t count(const std::string& op) const {
        size_t n = 0;
        for (const auto& c : calls_) n += c.starts_with(op + " ");
        return n;
    }

    std::optional<output::Status> status(const std::string& path) override {
        calls_.push_back("status " + path);
        return statusOf(resolve(key(path), true));
    }
    std::optional<output::Status> linkStatus(const std::string& path) override {
        calls_.push_back("linkStatus " + path);
        return statusOf(resolve(key(path), false));
    }
    output::Existence exists(const std::string& path) override {
        calls_.push_back("exists " + path);
        const std::string k = resolve(key(path), true);
        if (badNames_.contains(key(path))) return output::Existence::badName;
        if (statusFails_.contains(k) || statusFails_.contains(key(path))) return output::Existence::failed;
        return nodes_.contains(k) ? output::Existence::exists : output::Existence::missing;
    }
    std::optional<std::vector<output::DirEntry>> list(const std::string& dir) override {
        calls_.push_back("list " + dir);
        const std::string k = resolve(key(dir), true);
        auto it = nodes_.find(k);
        if (it == nodes_.end() || it->second.kind != Kind::dir || hidden_.contains(k)) return std::nullopt;
        std::vector<output::DirEntry> entries;
        const std::string prefix = k.empty() ? std::string{} : k + "/";
        for (const auto& [path, node] : nodes_) {
            if (path.empty() || !path.starts_with(prefix)) continue;
            const std::string name = path.substr(prefix.size());
            if (name.find('/') != std::string::npos) continue;
            const bool aliasOfDir = node.kind == Kind::alias &&
                                    statusOf(resolve(path, true)).value_or(output::Status{}).isDirectory;
            entries.push_back({name, node.kind == Kind::dir || aliasOfDir, node.kind == Kind::link});
        }
        // Systems list in no set order: give the reverse of name order.
        std::reverse(entries.begin(), entries.end());
        if (auto lim = listingLimit_.find(k); lim != listingLimit_.end() && entries.size() > lim->second)
            entries.resize(lim->second);
        return entries;
    }
    std::optional<output::DirId> directoryId(const std::string& dir) override {
        calls_.push_back("directoryId " + dir);
        const std::string k = resolve(key(dir), true);
        auto it = nodes_.find(k);
        if (it == nodes_.end() || it->second.kind != Kind::dir) return std::nullopt;
        // Every path that resolves to the same node is the same directory.
        return output::DirId{0, std::hash<std::string>{}(k)};
    }
    bool mayFollow(const std::string& path) override {
        calls_.push_back("mayFollow " + path);
        auto it = nodes_.find(resolve(key(path), false));
        return it == nodes_.end() || it->second.kind != Kind::link || it->second.trusted;
    }

    // Called before each operation of the run on a file: "read" (when it is
    // opened), "create" (a name beside it), "rewrite"; a test may change the disk there.
    virtual void before(const std::string& op, const std::string& path) {
        (void)op;
        (void)path;
    }

    std::expected<std::unique_ptr<output::OpenFile>, output::FileError> open(const std::string& path) override {
        before("read", path);
        calls_.push_back("open " + path);
        if (untrustedOnTheWay(key(path)))
            return std::unexpected(output::FileError{"open", path, untrustedLinkText});
        const std::string k = resolve(key(path), true);
        if (auto f = readFails_.find(k); f != readFails_.end())
            return std::unexpected(output::FileError{"read", path, f->second});
        auto it = nodes_.find(k);
        if (it == nodes_.end())
            return std::unexpected(
                output::FileError{"open", path, "The system cannot find the file specified."});
        if (it->second.kind != Kind::file)
            return std::unexpected(output::FileError{"read", path, "is a directory"});
        return std::make_unique<File>(*this, path, k, it->second.id);
    }

    static constexpr const char* untrustedLinkText = "an untrusted link";
    static constexpr const char* replacedText = "the file was replaced";

private:
    class File final : public output::OpenFile {
    public:
        File(FakeFileSystem& fs, std::string path, std::string k, std::uint64_t id)
            : fs_(fs), path_(std::move(path)), k_(std::move(k)), id_(id) {}
        const std::string& path() const override { return path_; }
        std::expected<output::Content, output::FileError> read() override {
            const std::lock_guard lock(*fs_.fileMutex_);
            fs_.calls_.push_back("read " + path_);
            auto it = fs_.nodes_.find(k_);
            if (it == fs_.nodes_.end() || it->second.id != id_)
                return std::unexpected(output::FileError{"read", path_, replacedText});
            return it->second.content;
        }
        std::expected<bool, output::FileError> readParts(std::uint64_t from, std::uint64_t to,
                                                          const TakePart& take) override {
            auto content = read();
            if (!content) return std::unexpected(content.error());
            const std::string_view bytes = content->bytes();
            to = std::min<std::uint64_t>(to, bytes.size());
            for (; from < to; from += partBytes)
                if (!take(bytes.substr(from, std::min<std::uint64_t>(partBytes, to - from)))) break;
            // Cut short: the file ends before the size it had when opened.
            const std::lock_guard lock(*fs_.fileMutex_);
            return !fs_.cutShort_.contains(k_);
        }
        std::uint64_t size() const override {
            const std::lock_guard lock(*fs_.fileMutex_);
            auto it = fs_.nodes_.find(k_);
            return it == fs_.nodes_.end() ? 0 : it->second.content.size();
        }
        output::Existence existsBeside(std::string_view suffix) override {
            const std::lock_guard lock(*fs_.fileMutex_);
            return fs_.exists(path_ + std::string(suffix));
        }
        std::expected<void, output::FileError> createBeside(std::string_view suffix,
                                                            std::span<const std::string_view> parts) override {
            const std::lock_guard lock(*fs_.fileMutex_);
            const std::string name = path_ + std::string(suffix);
            fs_.before("create", name);
            fs_.calls_.push_back("create " + name);
            const std::string k = fs_.key(name);
            if (auto f = fs_.createFails_.find(k); f != fs_.createFails_.end())
                return std::unexpected(output::FileError{"open", name, f->second});
            if (auto t = fs_.takenBeforeCreate_.extract(k)) fs_.addFile(name, std::move(t.mapped()));
            if (fs_.nodes_.contains(k))
                return std::unexpected(output::FileError{"open", name, "The file exists.", true});
            fs_.addFile(name, join(parts));
            return {};
        }
        std::expected<void, output::FileError> copyBeside(std::string_view suffix,
                                                          const platform::Wanted* wanted) override {
            auto content = read();
            if (!content) return std::unexpected(content.error());
            // Asked unlocked: the answer waits for the look, which reads the file.
            if (wanted != nullptr && !(*wanted)(true))
                return std::unexpected(output::FileError{"write", path_ + std::string(suffix), "not wanted"});
            const std::string bytes(content->bytes());
            const std::string_view parts[] = {bytes};
            return createBeside(suffix, parts);
        }
        std::expected<void, output::FileError> rewrite(const output::NewContent& content,
                                                       std::string_view) override {
            const std::lock_guard lock(*fs_.fileMutex_);
            fs_.before("rewrite", path_);
            fs_.calls_.push_back("rewrite " + path_);
            if (auto f = fs_.rewriteFails_.find(k_); f != fs_.rewriteFails_.end())
                return std::unexpected(output::FileError{"write", path_, f->second});
            auto it = fs_.nodes_.find(k_);
            if (it == fs_.nodes_.end() || it->second.id != id_)
                return std::unexpected(output::FileError{"open", path_, replacedText});
            // A body left in the file is read from it now.
            output::NewContent made = content;
            const std::string old = it->second.content;
            if (content.unread) {
                made.body = std::string_view(old).substr(0, static_cast<std::size_t>(*content.unread));
                made.unread.reset();
            }
            it->second.content = render(made);
            return {};
        }
        std::expected<output::Resumed, output::FileError> resume(bool dryRun,
                                                                 std::span<const output::Transform* const>) override {
            auto it = fs_.unfinished_.find(k_);
            if (it == fs_.unfinished_.end()) return output::Resumed::none;
            // Nothing of it written yet: the file is as it was, and its record goes.
            if (it->second == output::Resumed::none) {
                fs_.unfinished_.erase(it);
                return output::Resumed::none;
            }
            if (dryRun) return output::Resumed::pending;
            fs_.calls_.push_back("resume " + path_);
            const output::Resumed outcome = it->second;
            fs_.unfinished_.erase(it);
            return outcome;
        }

    private:
        FakeFileSystem& fs_;
        std::string path_;
        std::string k_;
        std::uint64_t id_;
    };

    // Whether a link that is not to be trusted stands in any element.
    bool untrustedOnTheWay(std::string k) const {
        for (int hops = 0; hops < 40; ++hops) {
            bool changed = false;
            for (size_t end = k.find('/', 1);; end = k.find('/', end + 1)) {
                const std::string prefix = k.substr(0, end == std::string::npos ? k.size() : end);
                auto it = nodes_.find(prefix);
                if (it != nodes_.end() && it->second.kind == Kind::link) {
                    if (!it->second.trusted) return true;
                    k = it->second.target + (end == std::string::npos ? "" : k.substr(end));
                    changed = true;
                    break;
                }
                if (end == std::string::npos) break;
            }
            if (!changed) return false;
        }
        return false;
    }

    enum class Kind { file, dir, link, alias };
    struct Node {
        Kind kind;
        std::string content;
        std::string target;
        bool trusted = true;
        std::uint64_t id = 0;  // tells a file from one put in its place
    };

    // The new content made whole, through the same pieces a real rewrite writes.
    static std::string render(const output::NewContent& content) {
        std::string s;
        platform::putPieces(content, platform::sizeOf(content), false,
                            [&](std::uint64_t, std::string_view piece) {
                                s += piece;
                                return 0;
                            });
        return s;
    }

    static std::string join(std::span<const std::string_view> parts) {
        std::string s;
        for (auto p : parts) s += p;
        return s;
    }

    // Paths become '/'-joined elements relative to the fake's current
    // directory ("" is that directory); a leading '/' keeps an absolute path apart.
    std::string key(const std::string& path) const {
        std::vector<std::string> elems;
        std::string cur;
        const bool absolute = !path.empty() && separators_.find(path[0]) != std::string::npos;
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
        std::string k = absolute ? "/" : "";
        for (size_t i = 0; i < elems.size(); ++i) k += (i ? "/" : "") + elems[i];
        return k;
    }

    void addParents(const std::string& path) {
        std::string k = key(path);
        for (size_t pos = k.find('/', 1); pos != std::string::npos; pos = k.find('/', pos + 1)) {
            const std::string parent = k.substr(0, pos);
            if (!nodes_.contains(parent)) nodes_[parent] = Node{Kind::dir, {}, {}};
        }
        if (!nodes_.contains("")) nodes_[""] = Node{Kind::dir, {}, {}};
    }

    // Follows links in every element but, unless followLast, the last one.
    std::string resolve(std::string k, bool followLast) const {
        for (int hops = 0; hops < 40; ++hops) {
            bool changed = false;
            size_t start = k.starts_with("/") ? 1 : 0;
            while (start <= k.size()) {
                size_t end = k.find('/', start);
                if (end == std::string::npos) end = k.size();
                const std::string prefix = k.substr(0, end);
                const bool last = end == k.size();
                auto it = nodes_.find(prefix);
                const Kind kind = it == nodes_.end() ? Kind::file : it->second.kind;
                if ((kind == Kind::link && (followLast || !last)) || kind == Kind::alias) {
                    k = it->second.target + k.substr(end);
                    changed = true;
                    break;
                }
                start = end + 1;
            }
            if (!changed) return k;
        }
        return "\x01loop";
    }

    std::optional<output::Status> statusOf(const std::string& k) const {
        if (statusFails_.contains(k)) return std::nullopt;
        auto it = nodes_.find(k);
        if (it == nodes_.end()) return std::nullopt;
        return output::Status{it->second.kind == Kind::dir};
    }

    std::string separators_;
    std::map<std::string, Node> nodes_;
    std::set<std::string> hidden_;
    std::map<std::string, size_t> listingLimit_;
    std::set<std::string> statusFails_;
    std::set<std::string> badNames_;
    std::map<std::string, std::string> readFails_, createFails_, rewriteFails_;
    std::set<std::string> cutShort_;
    std::map<std::string, std::string> takenBeforeCreate_;
    std::map<std::string, output::Resumed> unfinished_;
    std::vector<std::string> calls_;
    // A large file's backup is copied on a thread of its own while the file
    // is read: what its OpenFile does is done one call at a time.
    // Held through a pointer, so that the fake can still be moved.
    std::unique_ptr<std::recursive_mutex> fileMutex_ = std::make_unique<std::recursive_mutex>();
    std::uint64_t lastId_ = 0;
};

}  // namespace kodrena::testing
