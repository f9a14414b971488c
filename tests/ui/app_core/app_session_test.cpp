// The application session both front ends run on: it starts the worker,
// logs the command line, and says when start-up is done and when an update's
// outcome is known, once each.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hidsim.h"
#include "log_capture.h"
#include "recording_sink.h"
#include "sim_microphone.h"
#include "ui/app_core/app_session.h"

namespace {

using hidsim::FaultKind;
using namespace std::chrono_literals;

// Always held by another program.
class BusyUpdateLock final : public UpdateLock {
public:
    UpdateLockResult try_acquire() override { return {UpdateLockResult::HeldElsewhere{}}; }
};

class AppSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        hidsim::reset();
        hidsim::use_virtual_time();
    }
    void TearDown() override { hidsim::reset(); }

    AppSession start(const WorkerSystem& system) {
        auto started = AppSession::start(std::make_unique<RecordingSink>(record), system);
        EXPECT_TRUE(started.has_value());
        return std::move(*started);
    }

    // Handles the worker's messages in order until one brings a moment other
    // than Nothing; the moments seen on the way, that one last.
    std::vector<SessionMoment> handle_until_a_moment(AppSession& session, AppState& state) {
        std::vector<SessionMoment> seen;
        while (seen.empty() || seen.back() == SessionMoment::Nothing) {
            if (!record->wait_for_count(next + 1, 30s)) {
                ADD_FAILURE() << "no further message from the worker";
                break;
            }
            seen.push_back(session.handle(record->snapshot()[next++], state));
        }
        return seen;
    }

    // Drops the state's sender, as closing the window does, and waits for the
    // worker to end: it uses this fixture's clock and log until then.
    static void close(AppSession& session, AppState& state) {
        { [[maybe_unused]] UpdateRequestSender closed = std::move(state.update_request_sender); }
        ASSERT_EQ(session.worker_ended().wait_for(30s), std::future_status::ready);
    }

    LogCapture log;
    VirtualClock clock;
    std::shared_ptr<MessageRecord> record = std::make_shared<MessageRecord>();
    std::size_t next = 0;
};

using M = SessionMoment;

TEST_F(AppSessionTest, SaysStartUpIsDoneOnceTheDeviceIsReportedAndTheOutcomeOnceItIsKnown) {
    hidsim::plug_in(microphone_at(0x0104));
    AppSession session = start(WorkerSystem{clock});
    AppState state = session.begin({"pelk-mic-updater", "--allow-downgrade"}, true);
    EXPECT_TRUE(state.allow_downgrade);
    EXPECT_EQ(log.records().front(),
              (LogRecord{spdlog::level::info, R"(Command line options: ["pelk-mic-updater", "--allow-downgrade"])"}));

    EXPECT_EQ(handle_until_a_moment(session, state), (std::vector<M>{M::Nothing, M::StartUpDone}));
    EXPECT_TRUE(state.mic_device_state.is<MicDeviceState::Connected>());

    request_update(state);
    const auto moments = handle_until_a_moment(session, state);
    // Every progress message on the way says nothing; the completion says it once.
    EXPECT_EQ(moments.back(), M::OutcomeKnown);
    EXPECT_EQ(std::count(moments.begin(), moments.end(), M::OutcomeKnown), 1);
    EXPECT_EQ(state.firmware_update_state, FirmwareUpdateState{FirmwareUpdateState::Complete{{0x0107}}});

    close(session, state);
}

TEST_F(AppSessionTest, AnHidLibraryThatCannotStartIsAFailedStartUp) {
    hidsim::plug_in(microphone_at(0x0104));
    hidsim::inject({.kind = FaultKind::InitFailure});
    AppSession session = start(WorkerSystem{clock});
    AppState state = session.begin({"pelk-mic-updater"}, false);
    EXPECT_EQ(handle_until_a_moment(session, state), (std::vector<M>{M::StartUpFailed}));
    EXPECT_EQ(session.worker_ended().wait_for(30s), std::future_status::ready);
}

TEST_F(AppSessionTest, AMicrophoneThatCannotBeOpenedStillEndsTheStartUp) {
    hidsim::plug_in(microphone_at(0x0104));
    hidsim::inject({.kind = FaultKind::OpenFailure, .target = hidsim::Personality::Microphone});
    AppSession session = start(WorkerSystem{clock});
    AppState state = session.begin({"pelk-mic-updater"}, false);
    EXPECT_EQ(handle_until_a_moment(session, state), (std::vector<M>{M::Nothing, M::StartUpDone}));
    EXPECT_TRUE(state.status_error.has_value());
    close(session, state);
}

TEST_F(AppSessionTest, AnUpdateRefusedForAnotherProgramsIsAnOutcomeToo) {
    hidsim::plug_in(microphone_at(0x0104));
    BusyUpdateLock busy;
    AppSession session = start(WorkerSystem{clock, no_sleep_inhibitor(), busy});
    AppState state = session.begin({"pelk-mic-updater"}, false);
    handle_until_a_moment(session, state);
    request_update(state);
    EXPECT_EQ(handle_until_a_moment(session, state), (std::vector<M>{M::OutcomeKnown}));
    EXPECT_TRUE(can_update(state));  // nothing was written: Update is offered again
    close(session, state);
}

// The station's waits: each ends in one moment, the state saying what is there.
TEST_F(AppSessionTest, BetweenDevicesEachWaitEndsWithSearchDone) {
    hidsim::plug_in(microphone_at(0x0104));
    AppSession session = start(WorkerSystem{clock});
    AppState state = session.begin({"pelk-mic-updater-cli", "update", "--wait", "--repeat"}, false);
    handle_until_a_moment(session, state);

    hidsim::leave_at({.after = 3s}, 0);
    ASSERT_TRUE(request_departure(state));
    EXPECT_EQ(handle_until_a_moment(session, state), (std::vector<M>{M::SearchDone}));
    EXPECT_TRUE(state.mic_device_state.is<MicDeviceState::NotConnected>());

    forget_device(state);
    const int next = hidsim::plug_in_another(microphone_at(0x0107));
    hidsim::arrive_at({.after = 2s}, next);
    ASSERT_TRUE(request_arrival(state));
    EXPECT_EQ(handle_until_a_moment(session, state), (std::vector<M>{M::SearchDone}));
    EXPECT_EQ(state.mic_device_state, MicDeviceState{MicDeviceState::Connected{{0x0107}}});
    EXPECT_EQ(state.status_error, StatusError{StatusError::VersionMatches{}}) << "judged afresh for this device";
    EXPECT_FALSE(can_update(state));

    close(session, state);
}

// Nothing at start, then a microphone that cannot be opened: the state no
// longer says "nothing connected", which would read as exit status 3.
TEST_F(AppSessionTest, AnArrivalThatCannotBeOpenedLeavesTheDeviceUnknown) {
    hidsim::plug_in(microphone_at(0x0104));
    hidsim::arrive_at({.after = 2s}, 0);
    hidsim::inject({.kind = FaultKind::OpenFailure, .target = hidsim::Personality::Microphone, .times = 100000});
    AppSession session = start(WorkerSystem{clock});
    AppState state = session.begin({"pelk-mic-updater-cli", "update", "--wait"}, false);
    handle_until_a_moment(session, state);
    ASSERT_TRUE(state.mic_device_state.is<MicDeviceState::NotConnected>());

    ASSERT_TRUE(request_arrival(state));
    EXPECT_EQ(handle_until_a_moment(session, state), (std::vector<M>{M::SearchDone}));
    EXPECT_TRUE(state.mic_device_state.is<MicDeviceState::Unknown>());
    EXPECT_EQ(state.status_error, StatusError{StatusError::CriticalError{}});

    close(session, state);
}

}  // namespace
