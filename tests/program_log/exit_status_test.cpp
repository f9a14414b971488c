/*
 * Checks that exit_status_of hands on its body's return value and turns an exception escaping the
 * body into status 101. LogCapture collects what is logged meanwhile, so the records can be
 * compared exactly, while standard error is either captured by GoogleTest or made unwritable.
 */
#include "program_log/exit_status.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

#ifndef _WIN32
#include "unwritable_standard_error.h"
#endif

namespace {

TEST(ExitStatus, IsTheBodysOwnWhenNothingEscapes) {
    LogCapture log;
    EXPECT_EQ(exit_status_of([] { return 0; }), 0);
    // An escaped exception gives 101 too, so the empty log below is what tells this case from a
    // failure.
    EXPECT_EQ(exit_status_of([] { return 101; }), 101);
    EXPECT_TRUE(log.records().empty());
}

struct EscapeCase {
    const char* description;
    std::function<int()> body;
    const char* reported;
};

// An escaped exception ends the program with the start-up failure status,
// logged at Error and written to standard error, instead of an abort.
TEST(ExitStatus, AnEscapedExceptionGivesStatus101AndIsReported) {
    // A lambda that only throws would be deduced to return void, which does not convert to
    // std::function<int()>; hence the spelled-out return types.
    const std::vector<EscapeCase> cases = {
        {"standard exception", []() -> int { throw std::runtime_error("no more windows"); },
         "Unexpected error: no more windows"},
        {"anything else", []() -> int { throw 7; }, "Unexpected error: unknown exception"},
    };
    for (const EscapeCase& row : cases) {
        SCOPED_TRACE(row.description);
        LogCapture log;
        ::testing::internal::CaptureStderr();
        const int status = exit_status_of(row.body);
        const std::string standard_error = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(status, 101);
        EXPECT_EQ(log.records(), (std::vector<LogRecord>{{spdlog::level::err, row.reported}}));
        EXPECT_EQ(standard_error, std::string(row.reported) + "\n");
    }
}

#ifndef _WIN32
TEST(ExitStatus, AnUnwritableStandardErrorChangesNothing) {
    LogCapture log;
    UnwritableStandardError unwritable;
    ASSERT_TRUE(unwritable.active());
    EXPECT_EQ(exit_status_of([]() -> int { throw std::runtime_error("gone"); }), 101);
    EXPECT_EQ(log.records(), (std::vector<LogRecord>{{spdlog::level::err, "Unexpected error: gone"}}));
}
#endif

}  // namespace
