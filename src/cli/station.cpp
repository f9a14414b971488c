#include "cli/station.h"

#include <spdlog/spdlog.h>

#include "cli/station_report.h"
#include "cli/status_report.h"
#include "cli/stop_policy.h"
#include "cli/update_run.h"

namespace {

// Says what the station waits for, on the screen and in the log.
void announce(std::ostream& talk, const char* waiting_for) {
    talk << waiting_for << '\n' << std::flush;
    spdlog::info("{}", waiting_for);
}

}  // namespace

int run_station(QueuedSession& session, const UpdateCommand& command, CliStreams streams) {
    AppState& state = session.state;
    // With --json, standard output carries the result objects alone; the
    // rest of what is said goes to standard error.
    std::ostream& talk = command.json ? streams.err : streams.out;
    const bool talk_is_terminal = command.json ? streams.err_is_terminal : streams.out_is_terminal;
    const CliStreams update_streams =
        command.json ? CliStreams{streams.err, streams.err, false, streams.err_is_terminal} : streams;

    talk << carried_line(state) << '\n';
    StationTally tally;
    bool worker_lost = false;
    // Ended by Ctrl-C (or a signal) while it waited, rather than by --count.
    bool stopped_while_waiting = false;
    // What the start-up search found is the first device.
    bool device_here = found_device(state) != FoundDevice::None;
    for (int number = 1;; ++number) {
        if (!device_here) {
            announce(talk, WAITING_FOR_MICROPHONE);
            worker_lost = !request_arrival(state);
            if (worker_lost) break;
            if (!session.wait_for_search()) {
                stopped_while_waiting = true;
                break;
            }
        }
        // Asked to stop before the device's line: nothing of it is written.
        if (stop_requested()) {
            stopped_while_waiting = true;
            break;
        }

        DeviceRecord device = found_record(state);
        bool stop_after_this = false;
        if (can_update(state)) {
            print_lines(talk, status_lines(state));
            record_update(device, run_update(session, update_streams), state);
            stop_after_this = stop_requested();
        }
        const DeviceOutcome outcome{number, local_time_now(), state.firmware_updater_version, std::move(device)};
        tally.add(station_result(outcome.device));
        const std::string line = result_line(outcome);
        streams.out << (command.json ? result_json(outcome) : line) << '\n' << std::flush;
        spdlog::info("Station result: {}", line);

        if (stop_after_this || (command.count && number >= *command.count)) break;
        announce(talk, WAITING_FOR_UNPLUG);
        worker_lost = !request_departure(state);
        if (worker_lost) break;
        if (!session.wait_for_search()) {
            stopped_while_waiting = true;
            break;
        }
        forget_device(state);
        device_here = false;
    }
    if (worker_lost) print_lines(streams.err, status_lines(state));

    const std::string summary = summary_line(tally);
    // A terminal has echoed "^C" where the cursor stood, at the start of a
    // line: the summary goes on the next one.
    if (stopped_while_waiting && talk_is_terminal) talk << '\n';
    talk << summary << '\n' << std::flush;
    spdlog::info("{}", summary);
    stop_if_signalled();
    return worker_lost ? FAILED_EXIT_STATUS : station_exit_status(tally);
}
