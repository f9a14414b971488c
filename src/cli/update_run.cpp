/*
 * Runs one update on the calling thread: it sends the request, then applies queued messages to the
 * session state until one brings the outcome. Each turn looks at the stop requests before it
 * waits, so a request that came earlier is acted on before the thread sleeps.
 */
#include "cli/update_run.h"

#include <spdlog/spdlog.h>

#include "cli/progress_display.h"
#include "cli/status_report.h"
#include "cli/stop_policy.h"
#include "ui/app_core/status_text.h"

int run_update(QueuedSession& session, CliStreams streams) {
    AppState& state = session.state;
    ProgressDisplay progress(streams.out, streams.out_is_terminal);
    UpdateStopRule stop_rule;

    request_update(state);
    // Not updating at all when the request could not be sent.
    bool outcome_known = !is_updating(state);
    while (!outcome_known) {
        const StopAction action = stop_rule.on(platform::stop_requests());
        if (action.kind != StopAction::Kind::GoOn) {
            progress.note(streams.err, action.note);
            spdlog::warn("{}", action.log_record);
        }
        if (action.kind == StopAction::Kind::Stop) platform::end_as_stopped_by(action.ending);
        // Ends with a message, or at once when a request to stop wakes it.
        auto message = session.next_unless_woken();
        // Woken without a message: go round again so the stop rule sees the new count.
        if (!message) {
            continue;
        }
        outcome_known = session.apply(*message) == SessionMoment::OutcomeKnown;
        // The state is read after apply, so progress is drawn only while the update still runs.
        if (message->name == message_names::FIRMWARE_UPDATE_PROGRESS && is_updating(state)) {
            progress.show(state.firmware_update_progress, ProgressDisplay::Clock::now());
        }
    }
    const int status = update_exit_status(state);
    const bool succeeded = status == SUCCESS_EXIT_STATUS;
    // The progress line must end before the outcome is printed, or the two would share a row.
    progress.finish(succeeded, ProgressDisplay::Clock::now());
    print_lines(succeeded ? streams.out : streams.err, status_lines(state));
    return status;
}
