// Linux and other POSIX systems: the program is developed and tested here.

#include "platform/process/platform.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

namespace {

constexpr const char* LOG_FOLDER_NAME = "pelk-mic-updater";

// Relative values are to be ignored, as the XDG base directory rules say.
std::optional<std::filesystem::path> absolute_from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

// Who owns the folder, or the nearest folder above it that exists.
std::optional<uid_t> owner_of_nearest_existing(std::filesystem::path folder) {
    while (true) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) == 0) {
            return status.st_uid;
        }
        if (errno != ENOENT || !folder.has_relative_path()) {
            return std::nullopt;
        }
        folder = folder.parent_path();
    }
}

// Root started with a user's environment kept (sudo -E) must not create the
// folders in that user's home: they would be root's, and every later run as
// the user would be refused its log. So, as root, a folder from the
// environment counts only where it already belongs to root.
std::optional<std::filesystem::path> folder_from_environment(const char* name) {
    auto folder = absolute_from_environment(name);
    if (folder && geteuid() == 0 && owner_of_nearest_existing(*folder) != uid_t{0}) {
        return std::nullopt;
    }
    return folder;
}

std::optional<std::filesystem::path> home_directory() {
    if (auto home = folder_from_environment("HOME")) {
        return home;
    }
    // No usable HOME (a service, a stripped environment, another user's home
    // under root): the user database.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> log_directory() {
    if (auto state_home = folder_from_environment("XDG_STATE_HOME")) {
        return *state_home / LOG_FOLDER_NAME;
    }
    if (auto home = home_directory()) {
        return *home / ".local" / "state" / LOG_FOLDER_NAME;
    }
    return std::nullopt;
}

std::error_code create_private_directories(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (const auto& part : directory) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            continue;
        }
        const int error = errno;
        struct stat status {};
        // Already there (or not ours to create, like /home): fine if it is a folder.
        if (::stat(partial.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            continue;
        }
        return std::error_code(error, std::generic_category());
    }
    return {};
}

std::optional<std::filesystem::path> temp_directory() {
    const char* from_environment = std::getenv("TMPDIR");
    if (from_environment != nullptr && *from_environment != '\0') {
        return std::filesystem::path(from_environment);
    }
    return std::filesystem::path("/tmp");
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    if (argv == nullptr) {
        return arguments;
    }
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return arguments;
}

void open_url(const std::string& url, std::function<void()> on_refused) {
    // posix_spawnp rather than fork + exec: the worker thread is running, and
    // only spawn is safe to use between fork and exec in a threaded process.
    // No shell is involved, so the address is one argument whatever it holds.
    std::string program = "xdg-open";
    std::string address = url;
    char* arguments[] = {program.data(), address.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, arguments, environ) != 0) {
        if (on_refused) {
            on_refused();
        }
        return;
    }
    // xdg-open may stay until the browser it started exits: nobody waits for
    // it but this thread, which reaps it (no zombie) and passes on a refusal.
    try {
        std::thread([pid, on_refused = std::move(on_refused)] {
            int status = 0;
            pid_t result = 0;
            do {
                result = waitpid(pid, &status, 0);
            } while (result < 0 && errno == EINTR);
            const bool refused = result == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            if (refused && on_refused) {
                on_refused();
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread for the reaping: the opener is left to end as a zombie.
    }
}

}  // namespace platform
