#pragma once
// What a request to stop (Ctrl-C, SIGTERM, SIGHUP; the console's events on
// Windows) does to the command line. During an update the first request
// warns and lets it reach its outcome, the second stops at once; outside an
// update, where nothing is being written, a request ends the program.

#include <optional>
#include <string>

#include "platform/process/stop_requests.h"

// What the update's loop does about the requests counted so far.
struct StopAction {
    enum class Kind { GoOn, Warn, Stop };
    Kind kind = Kind::GoOn;
    // Warn and Stop: the note under the progress line, and the Warn record.
    std::string note;
    std::string log_record;
    // Stop: the request whose way of ending the process is used.
    platform::StopRequest ending = platform::StopRequest::Interrupt;
};

// The rule during one update. It remembers its warning, so that the first
// request is told about once however often the loop looks.
class UpdateStopRule {
public:
    StopAction on(const platform::StopRequests& requests);

private:
    bool warned_ = false;
};

// After a safe end: the request the program ends as, the first SIGTERM or
// SIGHUP among the first and the latest request. None for Ctrl-C alone,
// which leaves the exit status to the caller.
std::optional<platform::StopRequest> request_to_end_as(const platform::StopRequests& requests);

// Whether a request to stop has come since the watch began.
bool stop_requested();

// Ends the program at once as the latest request would have, for a request
// while it waits: nothing is being written.
[[noreturn]] void stop_now();

// Once the program has come to a safe end (an update's outcome, the
// station's summary): ends it as SIGTERM or SIGHUP would have, when one of
// them asked it to stop.
void stop_if_signalled();
