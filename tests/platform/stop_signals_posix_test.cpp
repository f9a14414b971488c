// The stop-signal watch: each caught signal becomes a name to take, in the
// order they came; the pipe wakes a poll; nothing is taken twice.

#include "platform/stop_signals.h"

#include <poll.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool readable(int descriptor) {
    pollfd entry{descriptor, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(StopSignalWatch, EachSignalIsTakenByNameInOrder) {
    auto watch = platform::StopSignalWatch::start();
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(readable(watch->descriptor()));
    EXPECT_TRUE(watch->take().empty());

    std::raise(SIGHUP);
    std::raise(SIGTERM);
    std::raise(SIGINT);
    std::raise(SIGTERM);
    EXPECT_TRUE(readable(watch->descriptor()));
    EXPECT_EQ(watch->take(), (std::vector<std::string>{"SIGHUP", "SIGTERM", "SIGINT", "SIGTERM"}));
    EXPECT_FALSE(readable(watch->descriptor())) << "taken signals stay taken";
    EXPECT_TRUE(watch->take().empty());
}

}  // namespace
