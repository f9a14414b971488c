/*
 * Installs the log file as the process's default logger, and puts into words why a log file was
 * refused. Without an argument, install_log_file finds and creates the user's folder, then passes
 * it to the overload, which opens the sink, builds the logger and registers it. Until that is done
 * there is no log to write to, so each failure prints a line to standard error and returns the
 * exit status; an empty optional means success.
 */
#include "program_log/logging.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <exception>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "program_log/log_file_sink.h"
#include "platform/process/platform.h"
#include "standard_error.h"

std::string log_file_problem(const std::filesystem::path& path, const LogFileError& error) {
    // Said from what sits at the path now: the system's own word for it
    // ("Too many levels of symbolic links", "No such device or address")
    // tells a user nothing about the file.
    std::error_code ignored;
    // symlink_status looks at the link itself, where status would describe its target. If it
    // fails, the type tests below are all false and the error's own message is used.
    const std::filesystem::file_status found = std::filesystem::symlink_status(path, ignored);
    switch (error.kind) {
    case LogFileError::Kind::NotOwnedByUser: return "belongs to another user";
    case LogFileError::Kind::MultipleHardLinks: {
        // The links are counted again after the refusal, so the number may have changed: 2 gives
        // "has 2 hard links", while 1 or a failed count gives the wording without a number.
        const std::uintmax_t links = std::filesystem::hard_link_count(path, ignored);
        if (ignored || links < 2) return "has more than one name (hard link)";
        return fmt::format("has {} hard links", links);
    }
    case LogFileError::Kind::NotRegularFile:
    case LogFileError::Kind::Os: break;
    }
    if (std::filesystem::is_symlink(found)) return "is a symbolic link";
    if (std::filesystem::is_directory(found)) return "is a folder";
    if (std::filesystem::is_fifo(found)) return "is a named pipe";
    // The specific kinds are tested first, or a folder would get this vaguer wording. The exists
    // test keeps a missing file from being called "not a regular file".
    if (std::filesystem::exists(found) && !std::filesystem::is_regular_file(found)) return "is not a regular file";
    // What sits at the path may have been replaced since the refusal; the recorded kind still
    // tells what was found then.
    if (error.kind == LogFileError::Kind::NotRegularFile) return "is not a regular file";
    return "cannot be opened: " + error.message;
}

std::optional<int> install_log_file() {
    auto directory = platform::log_directory();
    if (!directory) {
        print_to_standard_error("Failed to find the folder for the log file {}\n", LOG_FILE_NAME);
        return START_UP_FAILURE_EXIT_STATUS;
    }
    if (const std::error_code error = platform::create_private_directories(*directory)) {
        print_to_standard_error("Failed to create the folder for the log file {}: {}\n",
                                (*directory / LOG_FILE_NAME).string(), error.message());
        return START_UP_FAILURE_EXIT_STATUS;
    }
    return install_log_file(*directory);
}

std::optional<int> install_log_file(const std::filesystem::path& directory) {
    const std::filesystem::path path = directory / LOG_FILE_NAME;
    auto sink = LogFileSink::open(path);
    if (!sink) {
        print_to_standard_error("Failed to create the file logger: {} {} ({})\n", path.string(),
                                log_file_problem(path, sink.error()), sink.error());
        return START_UP_FAILURE_EXIT_STATUS;
    }

    std::shared_ptr<spdlog::logger> logger;
    try {
        logger = std::make_shared<spdlog::logger>(LOGGER_NAME, std::move(*sink));
        // Debug and trace records are dropped.
        logger->set_level(spdlog::level::info);
    } catch (const std::exception& e) {
        print_to_standard_error("Failed to create the logging configuration: {}\n", e.what());
        return START_UP_FAILURE_EXIT_STATUS;
    }

    try {
        // Registering fails when a logger under this name is installed already.
        spdlog::register_logger(logger);
        // Comes after registering, so a second install in the same process fails before the
        // default is replaced and the first logger stays in use.
        spdlog::set_default_logger(logger);
    } catch (const std::exception& e) {
        print_to_standard_error("Failed to initialise the logger: {}\n", e.what());
        return START_UP_FAILURE_EXIT_STATUS;
    }
    return std::nullopt;
}
