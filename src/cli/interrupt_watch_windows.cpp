// Windows: Ctrl-C reaches a console program through the console's control
// handler, which Windows calls on a thread of its own.

#include "cli/interrupt_watch.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

std::atomic<int> interrupt_count{0};
// The handler already runs on a thread of its own: it calls the waker itself.
std::mutex on_press_mutex;
std::function<void()> on_press_now;

BOOL WINAPI count_interrupt(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        interrupt_count.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(on_press_mutex);
        if (on_press_now) on_press_now();
        return TRUE;
    }
    // Closing the console, logging off, shutting down: the system's handling.
    return FALSE;
}

}  // namespace

struct InterruptWatch::Waker {};

InterruptWatch::InterruptWatch(std::function<void()> on_press) {
    interrupt_count.store(0);
    {
        std::lock_guard lock(on_press_mutex);
        on_press_now = std::move(on_press);
    }
    SetConsoleCtrlHandler(count_interrupt, TRUE);
}

InterruptWatch::~InterruptWatch() {
    SetConsoleCtrlHandler(count_interrupt, FALSE);
    std::lock_guard lock(on_press_mutex);
    on_press_now = nullptr;
}

int InterruptWatch::presses() const { return interrupt_count.load(std::memory_order_relaxed); }

void InterruptWatch::stop_as_interrupted() {
    std::fflush(nullptr);
    // What Windows' own handling of Ctrl-C ends a console program with.
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}
