#include "ui/app_core/app_messages.h"

#include <string>
#include <utility>

#include <spdlog/spdlog.h>

void submit_message(EventSink& sink, std::string_view name, AppMessagePayload payload) {
    AppMessage message{std::string(name), std::move(payload)};
    // The sink takes the message; keep its identity for the failure line.
    std::string identifier = message_identifier(message);
    if (auto submitted = sink.submit(std::move(message)); !submitted) {
        spdlog::error("Failed to submit command {}: {}", identifier, submitted.error());
    }
}
