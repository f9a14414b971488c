// The logind sleep inhibitor where logind cannot be reached: no lock, and one
// Info record however often it is asked.

#include <cstdlib>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "platform/sleep_inhibitor.h"

TEST(LogindSleepInhibitor, WithoutASystemBusGivesNoLockAndSaysSoOnce) {
    ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1), 0);
    LogCapture log;
    SleepInhibitor& inhibitor = platform::system_sleep_inhibitor();
    EXPECT_EQ(inhibitor.keep_awake(), nullptr);
    EXPECT_EQ(inhibitor.keep_awake(), nullptr);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::info);
    EXPECT_TRUE(records[0].message.starts_with("No sleep inhibitor, the machine may sleep during an update (no system bus: "))
        << records[0].message;
}
