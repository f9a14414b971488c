#pragma once
// The updater worker as tests drive it, in the two ways there are.
//
// serve_queued_requests: the worker on the calling thread over requests
// queued before it starts, on a channel already closed, so it serves each in
// turn and then ends.
//
// WorkerSession: one run of the program's two threads without the window:
// the program's own AppSession, its worker on a thread of its own, and the
// calling thread as the UI thread, where each message the worker submits
// goes through the session into an AppState in submission order, as the Qt
// event sink delivers it. Every wait is bounded in real time, so a hang
// stops the test instead of stalling it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include <string>

#include <gtest/gtest.h>

#include "recording_sink.h"
#include "ui/app_core/app_session.h"
#include "ui/app_core/app_state.h"
#include "ui/app_core/updater_worker.h"

inline void serve_queued_requests(std::shared_ptr<MessageRecord> record, const std::vector<WorkerRequest>& requests,
                                  const WorkerSystem& system) {
    auto [sender, receiver] = make_request_channel();
    for (const auto& request : requests) {
        ASSERT_TRUE(sender.send(request).has_value());
    }
    { [[maybe_unused]] UpdateRequestSender closed = std::move(sender); }
    run_updater_worker(std::make_unique<RecordingSink>(std::move(record)), std::move(receiver), system);
}

// `count` update requests, as the Update button sends them.
inline void serve_queued_updates(std::shared_ptr<MessageRecord> record, int count, const WorkerSystem& system) {
    serve_queued_requests(std::move(record), std::vector<WorkerRequest>(count, UpdateRequest{}), system);
}

class WorkerSession {
public:
    // Long enough for a whole update under ThreadSanitizer on a busy machine;
    // in virtual time an update takes milliseconds.
    static constexpr std::chrono::seconds BOUND{120};

    // The program's own session, its worker on the simulated bus with
    // `system`, begun with `arguments` as the command line.
    explicit WorkerSession(const WorkerSystem& system, bool allow_downgrade = false,
                           const std::vector<std::string>& arguments = {"worker_session"})
        : session_(start(system)), state_(session_.begin(arguments, allow_downgrade)) {}

    WorkerSession(const WorkerSession&) = delete;
    WorkerSession& operator=(const WorkerSession&) = delete;
    ~WorkerSession() {
        if (!closed_) close_and_join();
    }

    AppState& state() { return state_; }
    AppSession& session() { return session_; }
    // Every message handled so far, in order.
    const std::vector<AppMessage>& handled() const { return handled_; }

    // Hands the worker's messages to the session until one brings `moment`;
    // false when none does within BOUND. Messages are taken out of the
    // record as they are handled, so a long session does not pile them up.
    bool handle_until(SessionMoment moment) {
        for (;;) {
            if (!record_->wait_for_count(1, BOUND)) return false;
            std::vector<AppMessage> batch;
            {
                std::lock_guard lock(record_->mutex);
                batch.swap(record_->messages);
            }
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const SessionMoment reached = session_.handle(batch[i], state_);
                if (keep_history_) handled_.push_back(batch[i]);
                if (reached == moment || (moment == SessionMoment::StartUpDone && reached == SessionMoment::StartUpFailed)) {
                    std::lock_guard lock(record_->mutex);
                    record_->messages.insert(record_->messages.begin(), batch.begin() + i + 1, batch.end());
                    return true;
                }
            }
        }
    }

    // Hands the worker's messages to the session until one brings a moment
    // other than Nothing: the moments seen on the way, that one last. Empty
    // when no message comes within BOUND.
    std::vector<SessionMoment> handle_until_a_moment() {
        std::vector<SessionMoment> seen;
        while (seen.empty() || seen.back() == SessionMoment::Nothing) {
            if (!record_->wait_for_count(1, BOUND)) return {};
            AppMessage message;
            {
                std::lock_guard lock(record_->mutex);
                message = std::move(record_->messages.front());
                record_->messages.erase(record_->messages.begin());
            }
            seen.push_back(session_.handle(message, state_));
            if (keep_history_) handled_.push_back(std::move(message));
        }
        return seen;
    }

    // Hands the session every message the worker has submitted so far,
    // without waiting for more; returns how many there were.
    std::size_t handle_submitted() {
        std::vector<AppMessage> batch;
        {
            std::lock_guard lock(record_->mutex);
            batch.swap(record_->messages);
        }
        for (auto& message : batch) {
            session_.handle(message, state_);
            if (keep_history_) handled_.push_back(message);
        }
        return batch.size();
    }

    // Keeps no history (handled() stays empty): for long sessions.
    void forget_history() { keep_history_ = false; }

    // What the worker reports at start: the image version, then the device
    // state, or an error (which is all it sends when it cannot start).
    bool handle_start_up() { return handle_until(SessionMoment::StartUpDone); }

    // Presses Update and handles messages until the outcome is known.
    bool update() {
        request_update(state_);
        return !is_updating(state_) || handle_until(SessionMoment::OutcomeKnown);
    }

    // Drops the window's sender, as closing the window does, and waits for the
    // worker to end. A worker that does not end is a hang: the process cannot
    // go on safely with it running, so it stops here with a message.
    void close_and_join() {
        closed_ = true;
        { [[maybe_unused]] UpdateRequestSender closed = std::move(state_.update_request_sender); }
        if (session_.worker_ended().wait_for(BOUND) != std::future_status::ready) {
            std::fprintf(stderr, "The updater worker did not end within %lld s\n",
                         static_cast<long long>(BOUND.count()));
            std::abort();
        }
    }

private:
    AppSession start(const WorkerSystem& system) {
        auto started = AppSession::start(std::make_unique<RecordingSink>(record_), system);
        if (!started) {
            std::fprintf(stderr, "The updater worker cannot start: %s\n", started.error().c_str());
            std::abort();
        }
        return std::move(*started);
    }

    std::shared_ptr<MessageRecord> record_ = std::make_shared<MessageRecord>();
    AppSession session_;
    AppState state_;
    std::vector<AppMessage> handled_;
    bool keep_history_ = true;
    bool closed_ = false;
};
