// Linux and other POSIX systems: a self-pipe. The handler only writes the
// signal's number to the pipe (write is async-signal-safe); everything else
// happens where the read end is watched.

#include "platform/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace platform {

namespace {

constexpr std::array STOP_SIGNALS{SIGTERM, SIGHUP, SIGINT};

// The handler's one piece of state, set before the handlers are installed.
volatile std::sig_atomic_t pipe_write_end = -1;

extern "C" void on_stop_signal(int number) {
    const int saved_errno = errno;
    const auto byte = static_cast<unsigned char>(number);
    // A full pipe already holds unread signals, so the watch wakes anyway.
    [[maybe_unused]] const ssize_t written = ::write(pipe_write_end, &byte, 1);
    errno = saved_errno;
}

std::string signal_name(int number) {
    switch (number) {
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        default: return "signal " + std::to_string(number);
    }
}

}  // namespace

struct StopSignalWatch::State {
    int read_end = -1;
    int write_end = -1;
    std::array<struct sigaction, STOP_SIGNALS.size()> previous{};
};

StopSignalWatch::StopSignalWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<StopSignalWatch> StopSignalWatch::start() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->read_end = ends[0];
    state->write_end = ends[1];
    pipe_write_end = ends[1];

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // The worker's device reads and writes go on undisturbed.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < STOP_SIGNALS.size(); ++i) {
        ::sigaction(STOP_SIGNALS[i], &action, &state->previous[i]);
    }
    return std::unique_ptr<StopSignalWatch>(new StopSignalWatch(std::move(state)));
}

StopSignalWatch::~StopSignalWatch() {
    for (std::size_t i = 0; i < STOP_SIGNALS.size(); ++i) {
        ::sigaction(STOP_SIGNALS[i], &state_->previous[i], nullptr);
    }
    pipe_write_end = -1;
    ::close(state_->read_end);
    ::close(state_->write_end);
}

int StopSignalWatch::descriptor() const { return state_->read_end; }

std::vector<std::string> StopSignalWatch::take() {
    std::vector<std::string> names;
    unsigned char bytes[64];
    for (;;) {
        const ssize_t count = ::read(state_->read_end, bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return names;
        }
        for (ssize_t i = 0; i < count; ++i) {
            names.push_back(signal_name(bytes[i]));
        }
    }
}

}  // namespace platform
