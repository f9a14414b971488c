#include "platform/process/log_file.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/process/log_file_owner_windows.h"
#include "platform/text/os_error_text.h"
#include "platform/text/wide_text.h"

namespace {

LogFileError os_error(DWORD code) {
    return LogFileError{LogFileError::Kind::Os, static_cast<int>(code), platform::os_error_text(code)};
}

std::vector<std::byte> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<std::byte> buffer(size);
    if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) return {};
    return buffer;
}

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return {};
    std::string result = platform::utf8_from_wide(text);
    LocalFree(text);
    return result;
}

std::vector<std::string> enabled_groups(HANDLE token) {
    const std::vector<std::byte> buffer = token_information(token, TokenGroups);
    std::vector<std::string> result;
    if (buffer.empty()) return result;
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        if ((groups->Groups[i].Attributes & SE_GROUP_ENABLED) != 0) result.push_back(sid_text(groups->Groups[i].Sid));
    }
    return result;
}

platform::LogOwnerToken token_identity(HANDLE token) {
    platform::LogOwnerToken identity;
    const std::vector<std::byte> user = token_information(token, TokenUser);
    if (!user.empty()) identity.user = sid_text(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
    const std::vector<std::byte> owner = token_information(token, TokenOwner);
    if (!owner.empty()) identity.default_owner = sid_text(reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner);
    identity.groups = enabled_groups(token);
    // A filtered administrator's token links to the full one; an ordinary
    // user's has none. An identification token, which is all an unelevated
    // program gets, still tells its groups.
    const std::vector<std::byte> linked = token_information(token, TokenLinkedToken);
    if (!linked.empty()) {
        HANDLE full = reinterpret_cast<const TOKEN_LINKED_TOKEN*>(linked.data())->LinkedToken;
        identity.linked_groups = enabled_groups(full);
        CloseHandle(full);
    }
    return identity;
}

// Whether the file's owner is this program's user (see
// log_file_owner_windows.h). The system's error code when it cannot tell.
std::expected<bool, DWORD> owned_by_this_user(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                         nullptr, &descriptor);
    if (status != ERROR_SUCCESS) return std::unexpected(status);
    const std::string owner_sid = sid_text(owner);
    LocalFree(descriptor);
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::unexpected(GetLastError());
    const platform::LogOwnerToken identity = token_identity(token);
    CloseHandle(token);
    return platform::log_owner_is_this_user(owner_sid, identity);
}

}  // namespace

namespace platform {

bool log_owner_is_this_user(std::string_view owner, const LogOwnerToken& token) {
    if (owner.empty()) return false;
    if (owner == token.user || owner == token.default_owner) return true;
    const auto has = [&](const std::vector<std::string>& groups) {
        return std::find(groups.begin(), groups.end(), owner) != groups.end();
    };
    // An elevated run of this user made it: Administrators is its default owner.
    return owner == ADMINISTRATORS_SID && (has(token.groups) || has(token.linked_groups));
}

std::expected<std::unique_ptr<LogFile>, LogFileError> LogFile::open(const std::filesystem::path& path) {
    // Append access without write access makes each write land at the end of
    // the file, as O_APPEND does; a C stream's "a" mode seeks to the end and
    // then writes, so two programs writing at once overwrite each other's
    // records. Read access is only what LockFileEx asks for (see append);
    // READ_CONTROL reads the file's owner.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | READ_CONTROL | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(os_error(GetLastError()));
    // The temporary folder can be shared (C:\Windows\Temp, where any user may
    // create files): a file someone else made first could be theirs to read.
    const auto own = owned_by_this_user(file);
    if (!own || !*own) {
        CloseHandle(file);
        if (!own) return std::unexpected(os_error(own.error()));
        return std::unexpected(LogFileError{LogFileError::Kind::NotOwnedByUser, 0, {}});
    }
    return std::unique_ptr<LogFile>(new LogFile(reinterpret_cast<std::intptr_t>(file)));
}

LogFile::~LogFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::optional<std::string> LogFile::append(std::string_view line) {
    const auto file = reinterpret_cast<HANDLE>(handle_);
    // Not every implementation makes an append one piece (wine tears and loses
    // records of two programs appending at once), so our programs also take
    // turns: an exclusive lock on one byte far past any real end of the file,
    // which no write touches.
    OVERLAPPED turn{};
    turn.OffsetHigh = 0x7FFFFFFF;
    const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn) != 0;
    // A log line is far below WriteFile's limit: one call writes it whole or fails.
    DWORD count = 0;
    const bool written =
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &count, nullptr) != 0 && count == line.size();
    const DWORD error = written ? 0 : GetLastError();
    if (locked) UnlockFileEx(file, 0, 1, 0, &turn);
    if (!written) return os_error_text(error);
    return std::nullopt;
}

}  // namespace platform
