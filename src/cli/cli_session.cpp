#include "cli/cli_session.h"

#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <spdlog/spdlog.h>

#include "cli/app_message_queue.h"
#include "cli/queued_session.h"
#include "cli/station.h"
#include "cli/station_report.h"
#include "cli/status_report.h"
#include "cli/stop_policy.h"
#include "cli/update_run.h"
#include "program_log/logging.h"
#include "ui/app_core/app_session.h"
#include "ui/app_core/app_state.h"

namespace {

// Every microphone and bootloader the worker's last listing held, the one
// the state speaks of first. Empty when the worker no longer answers.
std::vector<ListedDevice> listed_devices(const AppState& state) {
    auto answer = std::make_shared<std::promise<std::vector<ListedDevice>>>();
    std::future<std::vector<ListedDevice>> listed = answer->get_future();
    if (!state.update_request_sender.send(ListDevicesRequest{answer})) return {};
    try {
        return listed.get();
    } catch (const std::future_error&) {
        // The worker ended with the request unanswered.
        return {};
    }
}

int report_status(const StatusCommand& command, const AppState& state, std::ostream& out) {
    const std::vector<ListedDevice> devices = listed_devices(state);
    if (command.json) {
        out << status_json(state, devices) << '\n';
    } else {
        out << carried_line(state) << '\n';
        print_lines(out, status_lines(state));
        print_lines(out, connected_lines(devices));
    }
    out.flush();
    return status_exit_status(state);
}

// With --wait and nothing connected: waits for a microphone or its
// bootloader. A request to stop ends the program at once, as it would end
// any program.
void wait_for_a_microphone(QueuedSession& session, CliStreams streams) {
    if (found_device(session.state) != FoundDevice::None) return;
    streams.out << WAITING_FOR_MICROPHONE << '\n' << std::flush;
    spdlog::info("{}", WAITING_FOR_MICROPHONE);
    if (!request_arrival(session.state)) return;
    if (!session.wait_for_search()) stop_now();
}

int update_or_refuse(QueuedSession& session, CliStreams streams) {
    // A request that came before the device's line is printed (with the
    // arrival, say) is one nobody made knowing an update would start.
    if (stop_requested()) stop_now();
    const AppState& state = session.state;
    if (!can_update(state)) {
        print_lines(streams.err, status_lines(state));
        switch (found_device(state)) {
        case FoundDevice::None: return NOTHING_CONNECTED_EXIT_STATUS;
        case FoundDevice::Error: return FAILED_EXIT_STATUS;
        case FoundDevice::Microphone:
        case FoundDevice::Bootloader: return NOTHING_TO_UPDATE_EXIT_STATUS;
        }
    }
    print_lines(streams.out, status_lines(state));
    if (const auto target = update_target_line(listed_devices(state))) {
        streams.out << *target << '\n' << std::flush;
        spdlog::info("{}", *target);
    }
    const int status = run_update(session, streams);
    stop_if_signalled();
    return status;
}

}  // namespace

int run_cli_session(const CliCommand& command, const std::vector<std::string>& arguments, CliStreams streams) {
    auto queue = std::make_shared<AppMessageQueue>();
    auto app = AppSession::start(std::make_unique<QueuedEventSink>(queue));
    if (!app) {
        spdlog::error("Updater worker thread error: {}", app.error());
        return START_UP_FAILURE_EXIT_STATUS;
    }
    const auto* update = std::get_if<UpdateCommand>(&command);
    AppState state = app->begin(arguments, update != nullptr && update->allow_downgrade);
    // Lives until the process ends (end_process): dropping it would close the
    // request channel, and the worker would log that it ended, a Warn record
    // at the end of every run's log.
    QueuedSession& session = *new QueuedSession{queue, std::move(*app), std::move(state)};

    for (SessionMoment moment = SessionMoment::Nothing; moment != SessionMoment::StartUpDone;) {
        moment = session.apply(session.next());
        if (moment == SessionMoment::StartUpFailed) {
            print_lines(streams.err, status_lines(session.state));
            return START_UP_FAILURE_EXIT_STATUS;
        }
    }

    if (const auto* status = std::get_if<StatusCommand>(&command)) {
        return report_status(*status, session.state, streams.out);
    }
    // From here on a request to stop is counted, never the end of the
    // program: a Ctrl-C from someone who has read the device's line warns.
    session.watch_stop_requests();
    if (update->repeat) {
        return run_station(session, *update, streams);
    }
    streams.out << carried_line(session.state) << '\n';
    if (update->wait) wait_for_a_microphone(session, streams);
    return update_or_refuse(session, streams);
}
