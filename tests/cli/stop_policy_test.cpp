// What requests to stop do to the command line: during an update, the rule
// as the update's loop looks at the count again and again (the first request
// warns once, the second stops as the latest request would); after a safe
// end, which request the program ends as.

#include "cli/stop_policy.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::StopRequest;
using platform::StopRequests;
using Kind = StopAction::Kind;

// Checks two decisions about requests to stop, without raising a signal. The first is
// UpdateStopRule: each RuleCase is a series of Looks given to one rule, whose action must match in
// kind, note, log record and, for a stop, the request it ends as. The second is request_to_end_as,
// a plain function of the requests received. The rule remembers earlier looks, so the order of the
// looks is part of the case.
constexpr const char* CTRL_C_WARNING =
    "Stopping now leaves the microphone in its bootloader. Press Ctrl-C again to stop anyway.";
constexpr const char* STOPPED = "Update stopped by the user; the microphone is left in its bootloader.";

// The platform names the signal (its Windows names differ); the rest is ours.
std::string signal_warning(StopRequest request) {
    return std::string("Received ") + platform::stop_request_name(request) +
           ": the update goes on to its end, then the program stops. Stopping now would leave the microphone in "
           "its bootloader; a second signal or Ctrl-C stops it anyway.";
}

std::string stopped_record(StopRequest latest) {
    // The note for the user is the bare sentence; only the log record adds the request's name, and
    // that of the latest one.
    return std::string(STOPPED) + " (" + platform::stop_request_name(latest) + ")";
}

// The count fills both leading numbers of StopRequests, so the two are equal in all requests made
// here.
StopRequests requests(int count, StopRequest first, StopRequest latest) { return {count, count, first, latest}; }

const StopRequests NONE{};

// One look of the loop at the count, and what it must do.
struct Look {
    StopRequests requests;
    Kind kind;
    std::string note;
    std::string log_record;
    // Compared only when kind is Stop, so rows that go on or warn leave it at this default.
    StopRequest ending = StopRequest::Interrupt;
};
struct RuleCase {
    const char* name;
    std::vector<Look> looks;
};

const Look GO_ON_WITH_NONE{NONE, Kind::GoOn, "", ""};

// Filled before main runs, and the helpers call platform::stop_request_name on the way, so that
// function must not rely on globals set up in another source file. The same count seen again gives
// GoOn with empty texts. In the last case the count is already 3 at the first look, so the rule
// stops without having warned.
const std::vector<RuleCase> RULE_CASES = {
    {"no request: the update goes on", {GO_ON_WITH_NONE, GO_ON_WITH_NONE}},
    {"one Ctrl-C warns once, however often the loop looks",
     {GO_ON_WITH_NONE,
      {requests(1, StopRequest::Interrupt, StopRequest::Interrupt), Kind::Warn, CTRL_C_WARNING, CTRL_C_WARNING},
      {requests(1, StopRequest::Interrupt, StopRequest::Interrupt), Kind::GoOn, "", ""},
      {requests(1, StopRequest::Interrupt, StopRequest::Interrupt), Kind::GoOn, "", ""}}},
    {"one SIGTERM warns with its own name",
     {{requests(1, StopRequest::Terminate, StopRequest::Terminate), Kind::Warn,
       signal_warning(StopRequest::Terminate), signal_warning(StopRequest::Terminate)},
      {requests(1, StopRequest::Terminate, StopRequest::Terminate), Kind::GoOn, "", ""}}},
    {"one SIGHUP warns with its own name",
     {{requests(1, StopRequest::HangUp, StopRequest::HangUp), Kind::Warn, signal_warning(StopRequest::HangUp),
       signal_warning(StopRequest::HangUp)}}},
    {"a second Ctrl-C stops at once",
     {{requests(1, StopRequest::Interrupt, StopRequest::Interrupt), Kind::Warn, CTRL_C_WARNING, CTRL_C_WARNING},
      {requests(2, StopRequest::Interrupt, StopRequest::Interrupt), Kind::Stop, STOPPED,
       stopped_record(StopRequest::Interrupt), StopRequest::Interrupt}}},
    {"Ctrl-C after a signal stops as Ctrl-C, the latest",
     {{requests(1, StopRequest::Terminate, StopRequest::Terminate), Kind::Warn,
       signal_warning(StopRequest::Terminate), signal_warning(StopRequest::Terminate)},
      {requests(2, StopRequest::Terminate, StopRequest::Interrupt), Kind::Stop, STOPPED,
       stopped_record(StopRequest::Interrupt), StopRequest::Interrupt}}},
    {"a signal after Ctrl-C stops as that signal",
     {{requests(1, StopRequest::Interrupt, StopRequest::Interrupt), Kind::Warn, CTRL_C_WARNING, CTRL_C_WARNING},
      {requests(2, StopRequest::Interrupt, StopRequest::Terminate), Kind::Stop, STOPPED,
       stopped_record(StopRequest::Terminate), StopRequest::Terminate}}},
    {"two requests before the first look stop without a warning",
     {{requests(3, StopRequest::Terminate, StopRequest::Interrupt), Kind::Stop, STOPPED,
       stopped_record(StopRequest::Interrupt), StopRequest::Interrupt}}},
};

TEST(StopPolicyTest, RuleDuringAnUpdate) {
    for (const RuleCase& rule_case : RULE_CASES) {
        SCOPED_TRACE(rule_case.name);
        // A new rule for each case: one shared between them would remember a warning from the case
        // before and no longer give the first one.
        UpdateStopRule rule;
        for (std::size_t look = 0; look < rule_case.looks.size(); ++look) {
            // Looks are numbered from 1 in failure messages.
            SCOPED_TRACE("look " + std::to_string(look + 1));
            const Look& expected = rule_case.looks[look];
            const StopAction action = rule.on(expected.requests);
            EXPECT_EQ(action.kind, expected.kind);
            EXPECT_EQ(action.note, expected.note);
            EXPECT_EQ(action.log_record, expected.log_record);
            if (expected.kind == Kind::Stop) {
                EXPECT_EQ(action.ending, expected.ending);
            }
        }
    }
}

TEST(StopPolicyTest, RequestToEndAsAfterASafeEnd) {
    struct Case {
        const char* name;
        StopRequests requests;
        std::optional<StopRequest> expected;
    };
    // The first request decides unless it was Ctrl-C, in which case a later signal does: Ctrl-C
    // then SIGHUP ends as SIGHUP, while SIGTERM then SIGHUP ends as SIGTERM. With Ctrl-C alone
    // there is no request to end as, even after two of them.
    const Case cases[] = {
        {"none", NONE, std::nullopt},
        {"Ctrl-C alone leaves the exit status to the caller",
         requests(2, StopRequest::Interrupt, StopRequest::Interrupt), std::nullopt},
        {"SIGTERM", requests(1, StopRequest::Terminate, StopRequest::Terminate), StopRequest::Terminate},
        {"SIGHUP after Ctrl-C", requests(2, StopRequest::Interrupt, StopRequest::HangUp), StopRequest::HangUp},
        {"the first signal wins over a later one", requests(2, StopRequest::Terminate, StopRequest::HangUp),
         StopRequest::Terminate},
        {"a signal, then Ctrl-C", requests(2, StopRequest::HangUp, StopRequest::Interrupt), StopRequest::HangUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are optionals, so an expected nullopt matches only an empty result.
        EXPECT_EQ(request_to_end_as(c.requests), c.expected);
    }
}

}  // namespace
