// The start-up record names the program's version, the system and the HID
// library that actually runs (here the simulated bus answers hid_version_str).

#include <hidapi.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "start_up_record.h"

TEST(StartUpRecord, IsOneInfoRecordWithVersionSystemAndHidLibrary) {
    LogCapture log;
    log_start_up_record();
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::info);
    const std::string& message = records[0].message;
    EXPECT_TRUE(message.starts_with("Started pelk-mic-updater 1.0.0 on ")) << message;
    EXPECT_TRUE(message.ends_with(std::string(", hidapi ") + hid_version_str())) << message;
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    EXPECT_NE(message.find(std::string(name.sysname) + " " + name.release), std::string::npos) << message;
}

TEST(StartUpRecord, MessageLayout) {
    EXPECT_EQ(start_up_record_message("Windows 10.0.22631", "0.15.0"),
              "Started pelk-mic-updater 1.0.0 on Windows 10.0.22631, hidapi 0.15.0");
}
