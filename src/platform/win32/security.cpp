#include "platform/win32/security.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/win32/native.h"
// Last: in a measuring build it renames the calls counted.
#include "platform/win32/call_count.h"

namespace kodrena::platform::win32 {

namespace {

Sid copySid(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return {};
    const auto* p = static_cast<const BYTE*>(sid);
    return Sid(p, p + GetLengthSid(sid));
}

// The security descriptor of what the handle names, self-relative; empty with
// the code in err when it cannot be read. Most fit the first buffer, so one
// call reads them.
std::vector<BYTE> securityOf(HANDLE h, SECURITY_INFORMATION which, DWORD& err) {
    std::vector<BYTE> sd(1024);
    err = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD needed = 0;
        if (GetKernelObjectSecurity(h, which, sd.data(), static_cast<DWORD>(sd.size()), &needed)) return sd;
        err = GetLastError();
        if (err != ERROR_INSUFFICIENT_BUFFER || needed <= sd.size()) return {};
        sd.resize(needed);
    }
    return {};
}

// Whether two security descriptors name the same owner and group.
bool sameOwners(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
    if (a.empty() || b.empty()) return false;
    auto* x = const_cast<BYTE*>(a.data());
    auto* y = const_cast<BYTE*>(b.data());
    PSID ownerA = nullptr, ownerB = nullptr, groupA = nullptr, groupB = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(x, &ownerA, &defaulted) ||
        !GetSecurityDescriptorOwner(y, &ownerB, &defaulted) ||
        !GetSecurityDescriptorGroup(x, &groupA, &defaulted) ||
        !GetSecurityDescriptorGroup(y, &groupB, &defaulted))
        return false;
    const auto same = [](PSID p, PSID q) { return p != nullptr && q != nullptr && EqualSid(p, q); };
    return same(ownerA, ownerB) && same(groupA, groupB);
}

struct AccessList {
    PACL acl = nullptr;  // none: everyone may do everything
    SECURITY_DESCRIPTOR_CONTROL control = 0;
};

std::optional<AccessList> accessListOf(const std::vector<BYTE>& sd) {
    if (sd.empty()) return std::nullopt;
    auto* p = const_cast<BYTE*>(sd.data());
    AccessList list;
    BOOL present = FALSE, defaulted = FALSE;
    DWORD revision = 0;
    if (!GetSecurityDescriptorDacl(p, &present, &list.acl, &defaulted) ||
        !GetSecurityDescriptorControl(p, &list.control, &revision))
        return std::nullopt;
    if (!present) list.acl = nullptr;
    return list;
}

// Whether two security descriptors hold the same access list, entry by entry,
// protected from inheritance or not alike.
bool sameAccessList(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
    const auto first = accessListOf(a), second = accessListOf(b);
    if (!first || !second) return false;
    constexpr SECURITY_DESCRIPTOR_CONTROL kept = SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
    if ((first->control & kept) != (second->control & kept)) return false;
    if (first->acl == nullptr || second->acl == nullptr) return first->acl == second->acl;
    if (first->acl->AceCount != second->acl->AceCount) return false;
    for (DWORD i = 0; i < first->acl->AceCount; ++i) {
        void* x = nullptr;
        void* y = nullptr;
        if (!GetAce(first->acl, i, &x) || !GetAce(second->acl, i, &y)) return false;
        const WORD size = static_cast<const ACE_HEADER*>(x)->AceSize;
        if (size != static_cast<const ACE_HEADER*>(y)->AceSize || std::memcmp(x, y, size) != 0) return false;
    }
    return true;
}

const std::vector<Sid>& ourOwners() {
    static const std::vector<Sid> owners = [] {
        std::vector<Sid> sids;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sids;
        for (const TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
            DWORD needed = 0;
            GetTokenInformation(token, which, nullptr, 0, &needed);
            std::vector<BYTE> buffer(needed);
            if (needed == 0 || !GetTokenInformation(token, which, buffer.data(), needed, &needed)) continue;
            const PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                                : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
            if (Sid s = copySid(sid); !s.empty()) sids.push_back(std::move(s));
        }
        CloseHandle(token);
        return sids;
    }();
    return owners;
}

}  // namespace

Sid ownerOf(HANDLE h) {
    DWORD err = 0;
    const std::vector<BYTE> sd = securityOf(h, OWNER_SECURITY_INFORMATION, err);
    if (sd.empty()) return {};
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(const_cast<BYTE*>(sd.data()), &owner, &defaulted)) return {};
    return copySid(owner);
}

bool isOurs(const Sid& owner) {
    return !owner.empty() && std::find(ourOwners().begin(), ourOwners().end(), owner) != ourOwners().end();
}

bool linkAllowed(HANDLE link, HANDLE target) {
    const Sid linkOwner = ownerOf(link);
    if (linkOwner.empty()) return false;
    return isOurs(linkOwner) || ownerOf(target) == linkOwner;
}

bool madeByUsOrOwner(HANDLE sibling, HANDLE file) {
    const Sid owner = ownerOf(sibling);
    return isOurs(owner) || (!owner.empty() && ownerOf(file) == owner);
}

constexpr SECURITY_INFORMATION owners = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;

std::vector<BYTE> securityToCopy(HANDLE from, DWORD& err) {
    std::vector<BYTE> sd = securityOf(from, owners | DACL_SECURITY_INFORMATION, err);
    // A file system that keeps no access lists (FAT, some shares).
    if (sd.empty() && notSupportedHere(err)) err = 0;
    return sd;
}

std::vector<BYTE> onlyUsSecurity() {
    if (ourOwners().empty()) return {};
    // TokenUser comes first.
    std::vector<BYTE> user = ourOwners().front();
    const DWORD aclBytes =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user.data());
    std::vector<BYTE> acl(aclBytes);
    auto* list = reinterpret_cast<PACL>(acl.data());
    SECURITY_DESCRIPTOR sd;
    if (!InitializeAcl(list, aclBytes, ACL_REVISION) ||
        !AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, user.data()) ||
        !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, list, FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return {};
    DWORD size = 0;
    MakeSelfRelativeSD(&sd, nullptr, &size);
    std::vector<BYTE> out(size);
    if (size == 0 || !MakeSelfRelativeSD(&sd, out.data(), &size)) return {};
    return out;
}

// Both descriptors are read whole, and only what differs is set; an owner
// only where the descriptor names one.
DWORD giveSecurity(const std::vector<BYTE>& original, HANDLE to, bool& changed) {
    changed = false;
    DWORD err = 0;
    if (original.empty()) return 0;
    DWORD madeErr = 0;
    const std::vector<BYTE> made = securityOf(to, owners | DACL_SECURITY_INFORMATION, madeErr);
    PSID named = nullptr;
    BOOL defaulted = FALSE;
    const bool hasOwner =
        GetSecurityDescriptorOwner(const_cast<BYTE*>(original.data()), &named, &defaulted) &&
        named != nullptr;
    if (hasOwner && !sameOwners(original, made)) {
        // Only a privileged user may give a file away; otherwise it stays ours.
        // WRITE_OWNER is no data access: reopening a file shared with nobody works.
        const Handle reopened(ReOpenFile(to, WRITE_OWNER, shareAll, 0));
        if (reopened.valid()) {
            if (SetKernelObjectSecurity(reopened.get(), owners, const_cast<BYTE*>(original.data())))
                changed = true;
        }
    }
    // Usually the new file has inherited just that list. Setting it again
    // would cost a call, and under Wine widen the Unix mode it maps it to.
    if (sameAccessList(original, made)) return 0;
    changed = true;
    if (!SetKernelObjectSecurity(to, DACL_SECURITY_INFORMATION, const_cast<BYTE*>(original.data()))) {
        err = GetLastError();
        return notSupportedHere(err) ? 0 : err;
    }
    return 0;
}

DWORD keepWritable(HANDLE h) {
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return GetLastError();
    if ((info.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return 0;
    info.FileAttributes &= ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Times of 0 are left as they are.
    info.CreationTime.QuadPart = info.LastAccessTime.QuadPart = 0;
    info.LastWriteTime.QuadPart = info.ChangeTime.QuadPart = 0;
    return SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info) ? 0 : GetLastError();
}

}  // namespace kodrena::platform::win32
