#pragma once
// One run of the program over the updater worker, the same for every front
// end: the request channel, the worker on a thread of its own with the front
// end's event sink, the command line logged whole, the first application
// state, and the moments a front end waits for. A front end only carries the
// worker's messages back to its own thread (the window through Qt's event
// queue, the command line from a queue it pops) and hands each to handle().

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware_updater/event_sink.h"
#include "ui/app_core/app_state.h"
#include "ui/app_core/request_channel.h"
#include "ui/app_core/updater_worker.h"

// What one message means for a front end that waits on the worker.
enum class SessionMoment {
    Nothing,        // a message on the way
    StartUpDone,    // the worker has said what it found on the bus
    StartUpFailed,  // the HID library could not start: no more will come
    OutcomeKnown,   // the update that ran has ended: success, error or refusal
    SearchDone,     // a wait for a device to arrive or leave has ended; the state says what is there
};

class AppSession {
public:
    // What runs on the worker's thread with the sink and the channel's
    // receiving end: the programs run the updater worker; a test may stand in
    // for it and speak for the worker itself.
    using Worker = std::function<void(std::unique_ptr<EventSink>, UpdateRequestReceiver, const WorkerSystem&)>;

    // Creates the request channel and starts the worker with `sink`, on a
    // thread that holds stop requests (Ctrl-C, SIGTERM, SIGHUP) off. The
    // thread is never joined: the program ends with end_process wherever the
    // worker is (the window refuses to close during an update). The error is
    // why the thread could not be created.
    static std::expected<AppSession, std::string> start(std::unique_ptr<EventSink> sink,
                                                        const WorkerSystem& system = worker_system_of_this_machine(),
                                                        Worker worker = run_updater_worker);

    // Logs the command line whole ("Command line options: [...]") and returns
    // the first state, which holds the channel's sending end. Once only.
    AppState begin(const std::vector<std::string>& arguments, bool allow_downgrade);

    // Applies one of the worker's messages to `state` on the front end's
    // thread (AppMessageHandler's rules) and says what it means.
    SessionMoment handle(const AppMessage& message, AppState& state);

    // The window follows the bus while idle: asks the worker (through the
    // state's sender) to report devices arriving and the one shown leaving.
    // From then on such a report replaces the device shown and whatever
    // outcome was shown with it: the state is what it would have been had
    // the program started with the bus as it is now. Once, before the first
    // Update press.
    void follow_bus(AppState& state);

    // Ready once the worker has returned: after the channel has closed, or at
    // once when the HID library could not start.
    std::shared_future<void> worker_ended() const { return worker_ended_; }

private:
    AppSession(UpdateRequestSender sender, std::shared_future<void> worker_ended)
        : sender_(std::move(sender)), worker_ended_(std::move(worker_ended)) {}

    std::optional<UpdateRequestSender> sender_;
    std::shared_future<void> worker_ended_;
    bool version_seen_ = false;
    bool start_up_done_ = false;
    bool following_bus_ = false;
};
