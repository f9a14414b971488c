/*
 * Wraps a payload or an update's failure in an AppMessage and hands it to the sink. Both public
 * functions go through submit, which logs a refusal and returns normally, so callers never learn
 * of it.
 */
#include "ui/app_core/app_messages.h"

#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace {

void submit(EventSink& sink, AppMessage message) {
    // The sink takes the message; keep its identity for the failure line.
    std::string identifier = message_identifier(message);
    if (auto submitted = sink.submit(std::move(message)); !submitted) {
        spdlog::error("Failed to submit command {}: {}", identifier, submitted.error());
    }
}

}  // namespace

void submit_message(EventSink& sink, std::string_view name, AppMessagePayload payload) {
    submit(sink, AppMessage{std::string(name), std::move(payload)});
}

void submit_update_failure(EventSink& sink, UpdaterError error, std::optional<UpdateStep> stopped_at) {
    // The name is fixed here because the receiving handler accepts an UpdaterError payload only
    // under it.
    submit(sink, AppMessage{std::string(message_names::UPDATER_ERROR_RESPONSE), std::move(error), stopped_at});
}
