// The log file on Windows: in the user's temporary directory (GetTempPath2W
// where the system has it, else GetTempPathW), appended, one CR LF line per
// record in the program's layout; two programs appending at once lose or
// break no record; a file someone else owns is refused.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program_log/logging.h"
#include "platform/process/log_file.h"
#include "platform/process/log_file_owner_windows.h"

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LogFileWindowsTest, LandsInTheTempDirectoryWithTheLineLayout) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / L"pelk log test \u00fc";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // An earlier run's line stays: the file is appended to.
    const std::string earlier = "2021-09-30 14:05:09 UTC - INFO earlier run\r\n";
    std::ofstream(folder / "pelk_usb_mic_firmware.log", std::ios::binary) << earlier;
    ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", folder.wstring().c_str()));

    ASSERT_EQ(install_log_file(), std::nullopt);
    spdlog::info("Command line options: [\"C:\\\\updater.exe\"]");
    spdlog::warn("a warning");
    spdlog::debug("never written");
    spdlog::error("Null icon handle: text (os error 1813)");

    const std::string text = read_file(folder / "pelk_usb_mic_firmware.log");
    const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)";
    const std::regex layout(std::regex_replace(earlier, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") + time +
                            R"( - INFO Command line options: \["C:\\\\updater\.exe"\]\r\n)" + time +
                            R"( - WARN a warning\r\n)" + time +
                            R"( - ERROR Null icon handle: text \(os error 1813\)\r\n)");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;

    spdlog::drop_all();
}

std::filesystem::path this_program() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::filesystem::path(std::wstring(buffer, length));
}

TEST(LogFileWindowsTest, TwoProgramsAppendingAtOnceKeepEveryRecordWhole) {
    constexpr int RECORDS_EACH = 1000;
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / L"pelk log race";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::filesystem::path log = folder / L"pelk_usb_mic_firmware.log";
    const std::wstring start_name = L"pelk_log_race_" + std::to_wstring(GetCurrentProcessId());
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, start_name.c_str());
    ASSERT_NE(start, nullptr);

    std::vector<PROCESS_INFORMATION> writers;
    for (const wchar_t* writer : {L"A", L"B"}) {
        const std::filesystem::path appender = this_program().parent_path() / L"log_appender.exe";
        std::wstring command_line = L"\"" + appender.wstring() + L"\" \"" + log.wstring() + L"\" " + writer + L" " +
                                    std::to_wstring(RECORDS_EACH) + L" " + start_name;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(appender.wstring().c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, &startup, &process));
        writers.push_back(process);
    }
    // Both wait for this, so their records go to the file at the same time.
    Sleep(500);
    SetEvent(start);
    for (const PROCESS_INFORMATION& process : writers) {
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 120'000), WAIT_OBJECT_0);
        DWORD exit_code = 1;
        GetExitCodeProcess(process.hProcess, &exit_code);
        EXPECT_EQ(exit_code, 0u);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(start);

    const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC - INFO writer ([AB]) record (\d{4}) ([ab]{200}))");
    std::istringstream lines(read_file(log));
    std::map<std::string, std::set<int>> seen;
    int whole = 0;
    int broken = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch parts;
        const bool matches = !line.empty() && line.back() == '\r' &&
                             std::regex_match(line.cbegin(), line.cend() - 1, parts, record) &&
                             parts[3].str() == std::string(200, parts[1].str() == "A" ? 'a' : 'b');
        if (!matches) {
            if (++broken <= 3) ADD_FAILURE() << "a broken record: " << line.substr(0, 120);
            continue;
        }
        ++whole;
        seen[parts[1].str()].insert(std::stoi(parts[2].str()));
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(whole, 2 * RECORDS_EACH);
    EXPECT_EQ(seen["A"].size(), static_cast<std::size_t>(RECORDS_EACH));
    EXPECT_EQ(seen["B"].size(), static_cast<std::size_t>(RECORDS_EACH));
    std::filesystem::remove_all(folder);
}

// Restoring files as someone else lets a process give a file any owner.
bool enable_restore_privilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
    TOKEN_PRIVILEGES privileges{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
    const bool enabled = LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid) &&
                         AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
                         GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    return enabled;
}

// Another user made the file first in a shared temporary folder (as any
// user can in C:\Windows\Temp): its records would be theirs to read.
TEST(LogFileWindowsTest, AFileSomeoneElseOwnsIsRefused) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / L"pelk log owner";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::filesystem::path log = folder / L"pelk_usb_mic_firmware.log";
    const std::string planted = "planted by someone else\r\n";
    std::ofstream(log, std::ios::binary) << planted;

    // Opened as ours first: the owner check lets the user's own file through.
    ASSERT_TRUE(platform::LogFile::open(log).has_value());

    // Theirs, and open to everyone, so that this user's program can open it.
    PSECURITY_DESCRIPTOR theirs = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"O:S-1-5-21-1111111111-2222222222-3333333333-1001D:(A;;FA;;;WD)", SDDL_REVISION_1, &theirs, nullptr));
    if (!enable_restore_privilege()) GTEST_SKIP() << "cannot give a file another owner here";
    const bool given =
        SetFileSecurityW(log.c_str(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, theirs) != 0;
    LocalFree(theirs);
    ASSERT_TRUE(given);
    // Wine keeps no owner given to a file: it derives one from the Unix
    // owner. There the command-line scenario
    // a_log_file_another_user_owns_is_a_start_up_failure gives the file to
    // another Unix user instead.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR now = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(log.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                    nullptr, &now),
              static_cast<DWORD>(ERROR_SUCCESS));
    LPWSTR owner_text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(owner, &owner_text));
    const std::wstring owner_now = owner_text;
    LocalFree(owner_text);
    LocalFree(now);
    if (owner_now != L"S-1-5-21-1111111111-2222222222-3333333333-1001") {
        GTEST_SKIP() << "this system keeps no owner given to a file";
    }

    const auto opened = platform::LogFile::open(log);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, LogFileError::Kind::NotOwnedByUser) << fmt::format("{}", opened.error());
    EXPECT_EQ(read_file(log), planted);
    std::filesystem::remove_all(folder);
}

// Whose log file is this user's own. "Run as administrator" leaves it owned
// by Administrators; the same user's ordinary run (a filtered token, with
// Administrators deny-only and the full token linked) must still take it.
TEST(LogFileWindowsTest, WhoseFileIsTheUsersOwn) {
    const std::string me = "S-1-5-21-1000000000-2000000000-3000000000-1001";
    const std::string someone_else = "S-1-5-21-1000000000-2000000000-3000000000-1002";
    const std::string administrators(platform::ADMINISTRATORS_SID);
    const std::string users = "S-1-5-32-545";
    const std::string everyone = "S-1-1-0";
    const std::string system = "S-1-5-18";
    struct Case {
        const char* token;
        platform::LogOwnerToken identity;
        std::string owner;
        bool own;
    };
    const platform::LogOwnerToken ordinary{me, me, {everyone, users}, {}};
    // A filtered administrator: Administrators only deny-only here (so not
    // listed as enabled), enabled in the linked full token.
    const platform::LogOwnerToken filtered{me, me, {everyone, users}, {everyone, users, administrators}};
    const platform::LogOwnerToken elevated{me, administrators, {everyone, users, administrators}, {everyone, users}};
    // Administrators enabled, the user its own default owner (UAC off, or a policy saying so).
    const platform::LogOwnerToken direct{me, me, {everyone, users, administrators}, {}};
    const platform::LogOwnerToken as_system{system, administrators, {everyone, administrators}, {}};
    const std::vector<Case> cases{
        {"ordinary user, own file", ordinary, me, true},
        {"ordinary user, another user's file", ordinary, someone_else, false},
        {"ordinary user, Administrators' file", ordinary, administrators, false},
        {"ordinary user, a file of a group it is in", ordinary, users, false},
        {"ordinary user, no owner", ordinary, "", false},
        {"filtered administrator, own file", filtered, me, true},
        {"filtered administrator, Administrators' file", filtered, administrators, true},
        {"filtered administrator, another user's file", filtered, someone_else, false},
        {"filtered administrator, a file of a linked group other than Administrators", filtered, users, false},
        {"elevated administrator, Administrators' file", elevated, administrators, true},
        {"elevated administrator, own file", elevated, me, true},
        {"elevated administrator, another user's file", elevated, someone_else, false},
        {"administrator directly, Administrators' file", direct, administrators, true},
        {"administrator directly, another user's file", direct, someone_else, false},
        {"SYSTEM, Administrators' file", as_system, administrators, true},
        {"SYSTEM, another user's file", as_system, someone_else, false},
        {"no token read, no owner", {}, "", false},
    };
    for (const auto& [token, identity, owner, own] : cases) {
        SCOPED_TRACE(token);
        EXPECT_EQ(platform::log_owner_is_this_user(owner, identity), own);
    }
}

}  // namespace
