#pragma once
// Sending the worker's application messages to the front end: the one way
// the updater side reaches the thread that shows them (the window's UI
// thread, the command line's main thread).

#include <optional>
#include <string_view>

#include "firmware_updater/event_sink.h"

// Hands one message to the sink. A refused message is logged at Error and
// lost; the caller carries on.
void submit_message(EventSink& sink, std::string_view name, AppMessagePayload payload);
// An update's failure: its updater_error_response, with the step it stopped
// at (none when it never began).
void submit_update_failure(EventSink& sink, UpdaterError error, std::optional<UpdateStep> stopped_at);
