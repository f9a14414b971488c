// Requests to stop on POSIX: SIGINT, SIGTERM and SIGHUP counted instead of
// ending the process, each copy waking the watcher; one act of the user
// counted once (the rule as a table, then the real senders: a process, and a
// terminal's key presses and hang-up); a signal ignored at start left
// ignored; the process ended as the request would have ended it; and threads
// that must never take a signal.

#include "platform/process/stop_requests.h"

#include "platform/process/stop_request_count.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::RequestSource;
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

// Each copy as it arrives (when, what, from whom) and whether it is a new
// request. The sequences are what the senders were seen to deliver to a
// program run from bash, dash and zsh on a pty and in tmux.
struct Copy {
    std::int64_t at_ms;
    StopRequest request;
    RequestSource source;
    bool is_new;
};
struct RepeatCase {
    const char* name;
    std::vector<Copy> copies;
};

constexpr auto INT = StopRequest::Interrupt;
constexpr auto TERM = StopRequest::Terminate;
constexpr auto HUP = StopRequest::HangUp;
constexpr auto TERMINAL = RequestSource::Terminal;
constexpr auto PROGRAM = RequestSource::Program;

const RepeatCase REPEAT_CASES[] = {
    {"OneKeyPress", {{0, INT, TERMINAL, true}}},
    // The kernel's copy, then timeout's to the program and to its group.
    {"KeyPressUnderTimeout", {{0, INT, TERMINAL, true}, {7, INT, PROGRAM, false}, {7, INT, PROGRAM, false}}},
    {"TwoKeyPressesUnderTimeout",
     {{0, INT, TERMINAL, true}, {1, INT, PROGRAM, false}, {300, INT, TERMINAL, true}, {301, INT, PROGRAM, false}}},
    {"TwoKeyPressesCloseTogether", {{0, INT, TERMINAL, true}, {40, INT, TERMINAL, true}}},
    // A program passing a press on late is still that press.
    {"RelayWithinASecond", {{0, INT, TERMINAL, true}, {900, INT, PROGRAM, false}}},
    // bash and zsh pass their hang-up on before or after the kernel's own;
    // timeout passes on the one it gets.
    {"ClosedTerminalShellFirst", {{0, HUP, PROGRAM, true}, {1, HUP, TERMINAL, false}, {1, HUP, PROGRAM, false}}},
    {"ClosedTerminalKernelFirst", {{0, HUP, TERMINAL, true}, {1, HUP, PROGRAM, false}}},
    {"HangUpAfterAKeyPress", {{0, INT, TERMINAL, true}, {20000, HUP, TERMINAL, false}, {20000, HUP, PROGRAM, false}}},
    // A logout: SIGTERM, then SIGHUP.
    {"Logout", {{0, TERM, PROGRAM, true}, {2, HUP, PROGRAM, false}}},
    {"TimeoutExpiring", {{0, TERM, PROGRAM, true}, {0, TERM, PROGRAM, false}}},
    {"KillTypedTwice", {{0, TERM, PROGRAM, true}, {1500, TERM, PROGRAM, true}}},
    {"AnotherSignalIsAnotherRequest", {{0, TERM, PROGRAM, true}, {10, INT, PROGRAM, true}}},
    // Once the terminal has hung up, programs' signals are the session going
    // away; a key press (the hang-up was someone's kill -HUP) still counts.
    {"SessionEndingAfterAHangUp", {{0, HUP, TERMINAL, true}, {5000, TERM, PROGRAM, false}, {9000, INT, PROGRAM, false}}},
    {"KeyPressAfterAKillHup", {{0, HUP, PROGRAM, true}, {3000, INT, TERMINAL, true}}},
};

void PrintTo(const RepeatCase& c, std::ostream* out) { *out << c.name; }

class RequestRepeatsTest : public testing::TestWithParam<RepeatCase> {};

TEST_P(RequestRepeatsTest, OneActIsOneRequest) {
    platform::RequestRepeats repeats;
    for (std::size_t i = 0; i < GetParam().copies.size(); ++i) {
        const Copy& copy = GetParam().copies[i];
        EXPECT_EQ(repeats.is_new(copy.request, copy.source, copy.at_ms), copy.is_new) << "copy " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, RequestRepeatsTest, testing::ValuesIn(REPEAT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

class StopRequestsTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// One process-wide watch: the whole story in one test, in its order. A
// signal raised on this thread is handled before raise() returns.
TEST_F(StopRequestsTest, CountsEachRequestAndWakesTheWatcher) {
    Wakeups wakeups;
    platform::watch_stop_requests(wakeups.callback());
    EXPECT_EQ(platform::stop_requests().count, 0);

    std::raise(SIGTERM);
    ASSERT_TRUE(wakeups.wait_for(1)) << "the watcher was not woken";
    platform::StopRequests requests = platform::stop_requests();
    EXPECT_EQ(requests.count, 1);
    EXPECT_EQ(requests.first, StopRequest::Terminate);
    EXPECT_EQ(requests.latest, StopRequest::Terminate);

    // The same signal again at once, from here and from another process:
    // copies of the same request (timeout sends SIGTERM to the program and
    // then to its process group). Each still wakes the watcher.
    std::raise(SIGTERM);
    send_from_another_process(SIGTERM);
    ASSERT_TRUE(wakeups.wait_for(3));
    requests = platform::stop_requests();
    EXPECT_EQ(requests.count, 1);
    EXPECT_EQ(requests.delivered, 3);

    // Another kind is a new request; a hang-up after it is not.
    std::raise(SIGINT);
    std::raise(SIGHUP);
    ASSERT_TRUE(wakeups.wait_for(5));
    requests = platform::stop_requests();
    EXPECT_EQ(requests.count, 2);
    EXPECT_EQ(requests.first, StopRequest::Terminate);
    EXPECT_EQ(requests.latest, StopRequest::Interrupt);

    // A second watch call replaces the callback; the count goes on.
    Wakeups later;
    platform::watch_stop_requests(later.callback());
    send_from_another_process(SIGHUP);
    ASSERT_TRUE(later.wait_for(1));
    EXPECT_EQ(platform::stop_requests().count, 2);
    // Replacing waits for a callback that runs: neither is used after this.
    platform::watch_stop_requests({});
    EXPECT_EQ(wakeups.count, 5) << "the replaced callback still ran";
}

TEST_F(StopRequestsTest, ASignalIgnoredAtStartStaysIgnored) {
    // As under nohup: SIGHUP ignored before the watch begins.
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_IGN);
            platform::watch_stop_requests({});
            std::raise(SIGHUP);
            std::raise(SIGTERM);
            const platform::StopRequests requests = platform::stop_requests();
            std::_Exit(requests.delivered == 1 && requests.count == 1 && requests.first == StopRequest::Terminate ? 0
                                                                                                                : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// What a real terminal delivers: key presses (^C typed on a pty whose
// foreground job this process is) and its hang-up (the pty closed).
TEST_F(StopRequestsTest, EachKeyPressCountsAndTheTerminalsHangUpIsNoSecondRequest) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer takes over the delivery of signals: in this forked
    // child the terminal's SIGINT was not seen within the wait (status 20).
    // Every other build runs it.
    GTEST_SKIP() << "the terminal's signals in a forked child under ThreadSanitizer";
#endif
    EXPECT_EXIT(
        {
            // A session of our own with the pty as its terminal.
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::_Exit(10);
            if (setsid() < 0) std::_Exit(11);
            const int terminal = open(ptsname(master), O_RDWR);
            if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) std::_Exit(12);
            termios settings {};
            tcgetattr(terminal, &settings);
            settings.c_lflag |= ISIG;
            settings.c_cc[VINTR] = 3;
            tcsetattr(terminal, TCSANOW, &settings);

            Wakeups wakeups;
            platform::watch_stop_requests(wakeups.callback());
            const auto press_ctrl_c = [&] { return write(master, "\x03", 1) == 1; };
            // One press, and a program passing it on.
            if (!press_ctrl_c() || !wakeups.wait_for(1)) std::_Exit(20);
            std::raise(SIGINT);
            if (platform::stop_requests().count != 1) std::_Exit(21);
            // A second press at once is a second request.
            if (!press_ctrl_c() || !wakeups.wait_for(3)) std::_Exit(22);
            if (platform::stop_requests().count != 2) std::_Exit(23);
            // The terminal goes away: a hang-up, never a request after those.
            close(master);
            if (!wakeups.wait_for(4)) std::_Exit(24);
            const platform::StopRequests requests = platform::stop_requests();
            std::_Exit(requests.count == 2 && requests.latest == StopRequest::Interrupt ? 0 : 25);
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
