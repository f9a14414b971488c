#pragma once
// Windows: whether the log file's owner is this program's user. A folder
// such as C:\Windows\Temp is shared, so a file someone else made first is
// refused; but "Run as administrator" creates the file owned by the
// Administrators group (an elevated token's default owner), and the same
// user's next, ordinary run must still take it as its own.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What a process token says about who it runs as, each SID in its text form
// (S-1-5-...).
struct LogOwnerToken {
    std::string user;           // the token's user
    std::string default_owner;  // the owner it gives what it creates
    // The groups enabled in the token, and in its linked token: the full
    // token of an administrator whose program runs with the filtered one
    // (where Administrators is only a deny-only group).
    std::vector<std::string> groups;
    std::vector<std::string> linked_groups;
};

inline constexpr std::string_view ADMINISTRATORS_SID = "S-1-5-32-544";

// The user's own SID, the token's default owner, or Administrators for a
// member of it (directly or through the linked token); any other owner is
// someone else's.
bool log_owner_is_this_user(std::string_view owner, const LogOwnerToken& token);

}  // namespace platform
