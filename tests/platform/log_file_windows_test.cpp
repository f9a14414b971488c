// The log file on Windows: in the user's temporary directory (GetTempPathW),
// appended, one CR LF line per record in the program's layout; two programs
// appending at once lose or break no record.

#include <windows.h>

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

#include "logging.h"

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

}  // namespace
