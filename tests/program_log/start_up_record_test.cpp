// The start-up record names the program's version, the system and the HID
// library that actually runs (here the simulated bus answers hid_version_str).
// EXPECTED_PROGRAM_VERSION is the project's declared version, from the build.

#include <hidapi.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "program_log/start_up_record.h"

namespace {

// `text` as a regular expression that matches it alone.
std::string literal(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.()+*?^$\[\]{}|\\])"), R"(\$&)");
}

}  // namespace

TEST(StartUpRecord, IsOneInfoRecordWithVersionSystemAndHidLibrary) {
#if defined(__linux__)
    // "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 x86_64": the
    // distribution when os-release names one, then kernel, release, machine.
    const std::string system = R"((.+, )?Linux \d+\.\d+\S* \S+)";
#else
    GTEST_SKIP() << "the system's own text is known here for Linux only";
    const std::string system;
#endif
    LogCapture log;
    log_start_up_record();
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::info);
    const std::regex layout("Started pelk-mic-updater " + literal(EXPECTED_PROGRAM_VERSION) + " on " + system +
                            ", hidapi " + literal(hid_version_str()));
    EXPECT_TRUE(std::regex_match(records[0].message, layout)) << records[0].message;
}

TEST(StartUpRecord, MessageLayout) {
    EXPECT_EQ(start_up_record_message("Windows 10.0.22631", "0.15.0"),
              "Started pelk-mic-updater " EXPECTED_PROGRAM_VERSION " on Windows 10.0.22631, hidapi 0.15.0");
}
