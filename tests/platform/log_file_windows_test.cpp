// The log file on Windows: in the user's temporary directory (GetTempPathW),
// appended, one CR LF line per record in the program's layout.

#include <windows.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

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

}  // namespace
