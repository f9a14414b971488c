// Requests to stop on POSIX: SIGINT, SIGTERM and SIGHUP counted instead of
// ending the process, each waking the watcher; one sender's repeat counted
// once; a signal ignored at start left ignored; the process ended as the
// request would have ended it; and threads that must never take a signal.

#include "platform/stop_requests.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using platform::StopRequest;
using namespace std::chrono_literals;

// Counts the watcher's wake-ups, as the command line's queue would be woken.
struct Wakeups {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;

    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex);
            ++count;
            changed.notify_all();
        };
    }
    bool wait_for(int expected) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return count >= expected; });
    }
};

// Sent as another program would send it: to the process, by a process of its own.
void send_from_another_process(int signal) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kill(parent, signal);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

class StopRequestsTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// One process-wide watch: the whole story in one test, in its order.
TEST_F(StopRequestsTest, CountsEachRequestAndWakesTheWatcher) {
    Wakeups wakeups;
    platform::watch_stop_requests(wakeups.callback());
    EXPECT_EQ(platform::stop_requests().count, 0);

    kill(getpid(), SIGTERM);
    ASSERT_TRUE(wakeups.wait_for(1)) << "the watcher was not woken";
    platform::StopRequests requests = platform::stop_requests();
    EXPECT_EQ(requests.count, 1);
    EXPECT_EQ(requests.first, StopRequest::Terminate);
    EXPECT_EQ(requests.latest, StopRequest::Terminate);

    // The same signal again from the same sender at once: the same request
    // (timeout sends SIGTERM to the program and then to its process group).
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(platform::stop_requests().count, 1);

    // Another sender's SIGTERM, then a SIGHUP: new requests.
    send_from_another_process(SIGTERM);
    ASSERT_TRUE(wakeups.wait_for(2));
    kill(getpid(), SIGHUP);
    ASSERT_TRUE(wakeups.wait_for(3));
    requests = platform::stop_requests();
    EXPECT_EQ(requests.count, 3);
    EXPECT_EQ(requests.first, StopRequest::Terminate);
    EXPECT_EQ(requests.latest, StopRequest::HangUp);

    // A second watch call replaces the callback; the count goes on.
    Wakeups later;
    platform::watch_stop_requests(later.callback());
    kill(getpid(), SIGINT);
    ASSERT_TRUE(later.wait_for(1));
    requests = platform::stop_requests();
    EXPECT_EQ(requests.count, 4);
    EXPECT_EQ(requests.latest, StopRequest::Interrupt);
    // Replacing waits for a callback that runs: neither is used after this.
    platform::watch_stop_requests({});
    EXPECT_EQ(wakeups.count, 3) << "the replaced callback still ran";
}

TEST_F(StopRequestsTest, ASignalIgnoredAtStartStaysIgnored) {
    // As under nohup: SIGHUP ignored before the watch begins.
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_IGN);
            platform::watch_stop_requests({});
            kill(getpid(), SIGHUP);
            kill(getpid(), SIGTERM);
            std::this_thread::sleep_for(200ms);
            const platform::StopRequests requests = platform::stop_requests();
            std::_Exit(requests.count == 1 && requests.first == StopRequest::Terminate ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(StopRequestsTest, EndsAsTheRequestWouldHave) {
    const struct {
        StopRequest request;
        int signal;
    } cases[] = {{StopRequest::Interrupt, SIGINT}, {StopRequest::Terminate, SIGTERM}, {StopRequest::HangUp, SIGHUP}};
    for (const auto& c : cases) {
        // Also once the watch counts that signal, and with it blocked.
        EXPECT_EXIT(
            {
                platform::watch_stop_requests({});
                sigset_t blocked;
                sigemptyset(&blocked);
                sigaddset(&blocked, c.signal);
                pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
                platform::end_as_stopped_by(c.request);
            },
            ::testing::KilledBySignal(c.signal), "")
            << platform::stop_request_name(c.request);
    }
}

TEST_F(StopRequestsTest, ThreadsStartedThisWayNeverTakeASignal) {
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    sigset_t in_thread;
    sigemptyset(&in_thread);
    platform::start_threads_without_stop_requests(
        [&] { std::thread([&] { pthread_sigmask(SIG_SETMASK, nullptr, &in_thread); }).join(); });
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EQ(sigismember(&in_thread, signal), 1) << "signal " << signal;
    }
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << "the caller's mask changed";
    }
}

}  // namespace
