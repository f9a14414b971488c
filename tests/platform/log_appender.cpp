// Started by log_file_windows_test: appends COUNT records naming WRITER to the
// log file at PATH through the program's own sink, once the named event
// START is set, so that two of it write at the same moment.
// Usage: log_appender PATH WRITER COUNT START
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "program_log/log_file_sink.h"
#include "platform/process/platform.h"
#include "platform/text/wide_text.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = platform::command_line_arguments(argc, argv);
    if (arguments.size() != 5) return 2;
    auto sink = LogFileSink::open(std::filesystem::path(platform::wide_from_utf8(arguments[1])));
    if (!sink) return 3;
    spdlog::logger logger("appender", *sink);
    const std::string& writer = arguments[2];
    const int count = std::stoi(arguments[3]);
    HANDLE start = OpenEventW(SYNCHRONIZE, FALSE, platform::wide_from_utf8(arguments[4]).c_str());
    if (start == nullptr || WaitForSingleObject(start, 60'000) != WAIT_OBJECT_0) return 4;
    // Long records: the longer each write, the likelier two of them overlap.
    const std::string padding(200, writer == "A" ? 'a' : 'b');
    for (int i = 0; i < count; ++i) {
        logger.info("writer {} record {:04} {}", writer, i, padding);
    }
    CloseHandle(start);
    return 0;
}
