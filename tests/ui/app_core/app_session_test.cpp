// The application session both front ends run on: it starts the worker,
// logs the command line, and says when start-up is done and when an update's
// outcome is known, once each.

#include <algorithm>
#include <csignal>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include "hidsim.h"
#include "log_capture.h"
#include "sim_microphone.h"
#include "ui/app_core/app_session.h"
#include "worker_harness.h"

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

    LogCapture log;
    VirtualClock clock;
};

using M = SessionMoment;

TEST_F(AppSessionTest, SaysStartUpIsDoneOnceTheDeviceIsReportedAndTheOutcomeOnceItIsKnown) {
    hidsim::plug_in(microphone_at(0x0104));
    WorkerSession session(WorkerSystem{clock}, true, {"pelk-mic-updater", "--allow-downgrade"});
    AppState& state = session.state();
    EXPECT_TRUE(state.allow_downgrade);
    EXPECT_EQ(log.records().front(),
              (LogRecord{spdlog::level::info, R"(Command line options: ["pelk-mic-updater", "--allow-downgrade"])"}));

    EXPECT_EQ(session.handle_until_a_moment(), (std::vector<M>{M::Nothing, M::StartUpDone}));
    EXPECT_TRUE(state.mic_device_state.is<MicDeviceState::Connected>());

    request_update(state);
    const auto moments = session.handle_until_a_moment();
    // Every progress message on the way says nothing; the completion says it once.
    EXPECT_EQ(moments.back(), M::OutcomeKnown);
    EXPECT_EQ(std::count(moments.begin(), moments.end(), M::OutcomeKnown), 1);
    EXPECT_EQ(state.firmware_update_state, FirmwareUpdateState{FirmwareUpdateState::Complete{{0x0107}}});

    session.close_and_join();
}

TEST_F(AppSessionTest, AnHidLibraryThatCannotStartIsAFailedStartUp) {
    hidsim::plug_in(microphone_at(0x0104));
    hidsim::inject({.kind = FaultKind::InitFailure});
    WorkerSession session(WorkerSystem{clock}, false, {"pelk-mic-updater"});
    EXPECT_EQ(session.handle_until_a_moment(), (std::vector<M>{M::StartUpFailed}));
    EXPECT_EQ(session.session().worker_ended().wait_for(30s), std::future_status::ready);
}

TEST_F(AppSessionTest, AMicrophoneThatCannotBeOpenedStillEndsTheStartUp) {
    hidsim::plug_in(microphone_at(0x0104));
    hidsim::inject({.kind = FaultKind::OpenFailure, .target = hidsim::Personality::Microphone});
    WorkerSession session(WorkerSystem{clock}, false, {"pelk-mic-updater"});
    AppState& state = session.state();
    EXPECT_EQ(session.handle_until_a_moment(), (std::vector<M>{M::Nothing, M::StartUpDone}));
    EXPECT_TRUE(state.status_error.has_value());
    session.close_and_join();
}

TEST_F(AppSessionTest, AnUpdateRefusedForAnotherProgramsIsAnOutcomeToo) {
    hidsim::plug_in(microphone_at(0x0104));
    BusyUpdateLock busy;
    WorkerSession session(WorkerSystem{clock, no_sleep_inhibitor(), busy}, false, {"pelk-mic-updater"});
    AppState& state = session.state();
    session.handle_until_a_moment();
    request_update(state);
    EXPECT_EQ(session.handle_until_a_moment(), (std::vector<M>{M::OutcomeKnown}));
    EXPECT_TRUE(can_update(state));  // nothing was written: Update is offered again
    session.close_and_join();
}

// The station's waits: each ends in one moment, the state saying what is there.
TEST_F(AppSessionTest, BetweenDevicesEachWaitEndsWithSearchDone) {
    hidsim::plug_in(microphone_at(0x0104));
    WorkerSession session(WorkerSystem{clock}, false, {"pelk-mic-updater-cli", "update", "--wait", "--repeat"});
    AppState& state = session.state();
    session.handle_until_a_moment();

    hidsim::leave_at({.after = 3s}, 0);
    ASSERT_TRUE(request_departure(state));
    EXPECT_EQ(session.handle_until_a_moment(), (std::vector<M>{M::SearchDone}));
    EXPECT_TRUE(state.mic_device_state.is<MicDeviceState::NotConnected>());

    forget_device(state);
    const int next = hidsim::plug_in_another(microphone_at(0x0107));
    hidsim::arrive_at({.after = 2s}, next);
    ASSERT_TRUE(request_arrival(state));
    EXPECT_EQ(session.handle_until_a_moment(), (std::vector<M>{M::SearchDone}));
    EXPECT_EQ(state.mic_device_state, MicDeviceState{MicDeviceState::Connected{{0x0107}}});
    EXPECT_EQ(state.status_error, StatusError{StatusError::VersionMatches{}}) << "judged afresh for this device";
    EXPECT_FALSE(can_update(state));

    session.close_and_join();
}

// Nothing at start, then a microphone that cannot be opened: the state no
// longer says "nothing connected", which would read as exit status 3.
TEST_F(AppSessionTest, AnArrivalThatCannotBeOpenedLeavesTheDeviceUnknown) {
    hidsim::plug_in(microphone_at(0x0104));
    hidsim::arrive_at({.after = 2s}, 0);
    hidsim::inject({.kind = FaultKind::OpenFailure, .target = hidsim::Personality::Microphone, .times = 100000});
    WorkerSession session(WorkerSystem{clock}, false, {"pelk-mic-updater-cli", "update", "--wait"});
    AppState& state = session.state();
    session.handle_until_a_moment();
    ASSERT_TRUE(state.mic_device_state.is<MicDeviceState::NotConnected>());

    ASSERT_TRUE(request_arrival(state));
    EXPECT_EQ(session.handle_until_a_moment(), (std::vector<M>{M::SearchDone}));
    EXPECT_TRUE(state.mic_device_state.is<MicDeviceState::Unknown>());
    EXPECT_EQ(state.status_error, StatusError{StatusError::CriticalError{}});

    session.close_and_join();
}

#ifndef _WIN32
// The worker's thread never takes a stop signal, whichever thread starts the
// session: one handled there would cut a device read short and fail the update.
TEST_F(AppSessionTest, TheWorkerReadsWithStopSignalsHeldOff) {
    sigset_t unblocked;
    sigemptyset(&unblocked);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&unblocked, signal);
    sigset_t before;
    pthread_sigmask(SIG_UNBLOCK, &unblocked, &before);

    hidsim::plug_in(microphone_at(0x0104));
    WorkerSession session(WorkerSystem{clock});
    AppState& state = session.state();
    session.handle_until_a_moment();
    request_update(state);
    EXPECT_EQ(session.handle_until_a_moment().back(), M::OutcomeKnown);
    session.close_and_join();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    const auto mask = hidsim::last_reader_signal_mask();
    ASSERT_TRUE(mask.has_value()) << "the update read nothing";
    EXPECT_TRUE(mask->interrupt);
    EXPECT_TRUE(mask->terminate);
    EXPECT_TRUE(mask->hang_up);
}
#endif

}  // namespace
