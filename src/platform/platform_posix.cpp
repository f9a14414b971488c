// Linux and other POSIX systems: the program is developed and tested here.

#include "platform/platform.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {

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
