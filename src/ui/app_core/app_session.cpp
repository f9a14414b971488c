#include "ui/app_core/app_session.h"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "platform/process/stop_requests.h"
#include "ui/app_core/command_line_options.h"

std::expected<AppSession, std::string> AppSession::start(std::unique_ptr<EventSink> sink, const WorkerSystem& system,
                                                        Worker worker) {
    auto [sender, receiver] = make_request_channel();
    std::promise<void> ended;
    std::shared_future<void> worker_ended = ended.get_future().share();
    std::optional<std::string> failure;
    // The worker talks to the device: a request to stop must never land on
    // its thread, where it would cut a device read short (EINTR) and fail the
    // update. The thread, and any it starts, keeps the mask it starts with.
    platform::start_threads_without_stop_requests([&] {
        try {
            std::thread([sink = std::move(sink), receiver = std::move(receiver), system, worker = std::move(worker),
                         ended = std::move(ended)]() mutable {
                worker(std::move(sink), std::move(receiver), system);
                ended.set_value();
            }).detach();
        } catch (const std::system_error& error) {
            failure = error.what();
        }
    });
    if (failure) return std::unexpected(std::move(*failure));
    return AppSession(std::move(sender), std::move(worker_ended));
}

AppState AppSession::begin(const std::vector<std::string>& arguments, bool allow_downgrade) {
    spdlog::info("{}", command_line_log_message(arguments));
    UpdateRequestSender sender = std::move(*sender_);
    sender_.reset();
    return AppState::initial(std::move(sender), allow_downgrade);
}

void AppSession::follow_bus(AppState& state) {
    following_bus_ = true;
    // A worker that has already ended has said why (its error message).
    (void)state.update_request_sender.send(FollowBusRequest{});
}

SessionMoment AppSession::handle(const AppMessage& message, AppState& state) {
    const bool was_updating = is_updating(state);
    // What the worker reports of the bus after start-up, outside an update,
    // is a device arriving or the one shown leaving (or, right after an
    // Update press, the device found no longer the one shown: the update
    // never began).
    const bool bus_report = message.name == message_names::MIC_DEVICE_STATE ||
                            (message.name == message_names::UPDATER_ERROR_RESPONSE && !was_updating);
    if (following_bus_ && start_up_done_ && bus_report) forget_device(state);
    AppMessageHandler::handle_message(message, state);
    if (!start_up_done_) {
        // The worker first names the carried version, then what it found; an
        // error before the version means the HID library could not start.
        if (message.name == message_names::FIRMWARE_UPDATER_VERSION) version_seen_ = true;
        if (message.name == message_names::UPDATER_ERROR_RESPONSE && !version_seen_) {
            start_up_done_ = true;
            return SessionMoment::StartUpFailed;
        }
        if (message.name == message_names::MIC_DEVICE_STATE || message.name == message_names::UPDATER_ERROR_RESPONSE) {
            start_up_done_ = true;
            return SessionMoment::StartUpDone;
        }
        return SessionMoment::Nothing;
    }
    if (was_updating) return is_updating(state) ? SessionMoment::Nothing : SessionMoment::OutcomeKnown;
    // Outside an update the worker speaks only to answer a wait.
    if (message.name == message_names::MIC_DEVICE_STATE || message.name == message_names::UPDATER_ERROR_RESPONSE) {
        return SessionMoment::SearchDone;
    }
    return SessionMoment::Nothing;
}
