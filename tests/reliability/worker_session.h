#pragma once
// One run of the program's two threads without the window: the updater worker
// on a thread of its own, and the calling thread as the UI thread, where each
// message the worker submits goes through AppMessageHandler into an AppState
// in submission order, as the Qt event sink delivers it. Every wait is bounded
// in real time, so a hang fails the test instead of stalling it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "recording_sink.h"
#include "ui/app_core/app_state.h"
#include "ui/app_core/updater_worker.h"

class WorkerSession {
public:
    // Long enough for a whole update under ThreadSanitizer on a busy machine;
    // in virtual time an update takes milliseconds.
    static constexpr std::chrono::seconds BOUND{120};

    template <class... WorkerArgs>
    WorkerSession(bool allow_downgrade, Clock& clock, WorkerArgs&&... worker_args)
        : state_(start(allow_downgrade, clock, std::forward<WorkerArgs>(worker_args)...)) {}

    WorkerSession(const WorkerSession&) = delete;
    WorkerSession& operator=(const WorkerSession&) = delete;
    ~WorkerSession() {
        if (thread_.joinable()) close_and_join();
    }

    AppState& state() { return state_; }
    // Every message handled so far, in order.
    const std::vector<AppMessage>& handled() const { return handled_; }

    // Hands the worker's messages to the handler until one satisfies `last`;
    // false when none does within BOUND. Messages are taken out of the
    // record as they are handled, so a long session does not pile them up.
    bool handle_until(const std::function<bool(const AppMessage&)>& last) {
        for (;;) {
            if (!record_->wait_for_count(1, BOUND)) return false;
            std::vector<AppMessage> batch;
            {
                std::lock_guard lock(record_->mutex);
                batch.swap(record_->messages);
            }
            for (std::size_t i = 0; i < batch.size(); ++i) {
                AppMessageHandler::handle_message(batch[i], state_);
                if (keep_history_) handled_.push_back(batch[i]);
                if (last(batch[i])) {
                    std::lock_guard lock(record_->mutex);
                    record_->messages.insert(record_->messages.begin(), batch.begin() + i + 1, batch.end());
                    return true;
                }
            }
        }
    }

    // Keeps no history (handled() stays empty): for long sessions.
    void forget_history() { keep_history_ = false; }

    // What the worker reports at start: the image version, then the device
    // state, or an error (which is all it sends when it cannot start).
    bool handle_start_up() {
        return handle_until([](const AppMessage& m) {
            return m.name == message_names::MIC_DEVICE_STATE || m.name == message_names::UPDATER_ERROR_RESPONSE;
        });
    }

    // Presses Update and handles messages until the outcome arrives.
    bool update() {
        request_update(state_);
        return handle_until([](const AppMessage& m) {
            return m.name == message_names::FIRMWARE_UPDATE_COMPLETE ||
                   m.name == message_names::UPDATER_ERROR_RESPONSE;
        });
    }

    // Drops the window's sender, as closing the window does, and waits for the
    // worker to end. A worker that does not end is a hang: the process cannot
    // go on safely with it running, so it stops here with a message.
    void close_and_join() {
        { [[maybe_unused]] UpdateRequestSender closed = std::move(state_.update_request_sender); }
        if (ended_.wait_for(BOUND) != std::future_status::ready) {
            std::fprintf(stderr, "The updater worker did not end within %lld s\n",
                         static_cast<long long>(BOUND.count()));
            std::abort();
        }
        thread_.join();
    }

private:
    template <class... WorkerArgs>
    AppState start(bool allow_downgrade, Clock& clock, WorkerArgs&&... worker_args) {
        auto [sender, receiver] = make_request_channel();
        std::promise<void> ended;
        ended_ = ended.get_future();
        thread_ = std::thread([sink = std::make_unique<RecordingSink>(record_), receiver = std::move(receiver),
                               &clock, ended = std::move(ended), ... args = worker_args]() mutable {
            run_updater_worker(std::move(sink), std::move(receiver), {clock, args...});
            ended.set_value();
        });
        return AppState::initial(std::move(sender), allow_downgrade);
    }

    std::shared_ptr<MessageRecord> record_ = std::make_shared<MessageRecord>();
    std::future<void> ended_;
    std::thread thread_;
    AppState state_;
    std::vector<AppMessage> handled_;
    bool keep_history_ = true;
};
