/*
 * Makes a log file the target of spdlog's default logger, so free calls such as spdlog::info write
 * there. The overload without arguments finds and creates the folder, then hands it to the other,
 * which opens the sink and installs the logger. Both return an empty optional on success and an
 * exit status on failure, reported on standard error since the log is not yet in place.
 */
#include "logging.h"

#include <cstdio>
#include <exception>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "log_file_sink.h"
#include "platform/platform.h"
#include "standard_error.h"

std::optional<int> install_log_file() {
    auto directory = platform::log_directory();
    if (!directory) {
        print_to_standard_error("Failed to find the folder for the log file\n");
        return START_UP_FAILURE_EXIT_STATUS;
    }
    if (const std::error_code error = platform::create_private_directories(*directory)) {
        print_to_standard_error("Failed to create the folder for the log file {}: {}\n", directory->string(), error.message());
        return START_UP_FAILURE_EXIT_STATUS;
    }
    return install_log_file(*directory);
}

std::optional<int> install_log_file(const std::filesystem::path& directory) {
    auto sink = LogFileSink::open(directory / LOG_FILE_NAME);
    if (!sink) {
        print_to_standard_error("Failed to create the file logger: {}\n", sink.error());
        return START_UP_FAILURE_EXIT_STATUS;
    }

    std::shared_ptr<spdlog::logger> logger;
    try {
        // The move leaves `sink` holding a null pointer; from here the logger owns the file.
        logger = std::make_shared<spdlog::logger>(LOGGER_NAME, std::move(*sink));
        logger->set_level(spdlog::level::info);
    } catch (const std::exception& e) {
        print_to_standard_error("Failed to create the logging configuration: {}\n", e.what());
        return START_UP_FAILURE_EXIT_STATUS;
    }

    try {
        // Registering fails when a logger under this name is installed already.
        spdlog::register_logger(logger);
        // Reached only once registration succeeded, so a duplicate name leaves the previous
        // default logger in place.
        spdlog::set_default_logger(logger);
    } catch (const std::exception& e) {
        print_to_standard_error("Failed to initialise the logger: {}\n", e.what());
        return START_UP_FAILURE_EXIT_STATUS;
    }
    return std::nullopt;
}
