// The command line of a real process: read from the process's Unicode
// command line (argv, in the ANSI code page, would lose characters).

#include "platform/process/platform.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/text/wide_text.h"

namespace {

// Uses the returned length, which leaves out the terminating null; a failed call returns 0 and so
// gives an empty path.
std::filesystem::path this_program() {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    return std::filesystem::path(std::wstring(buffer, length));
}

// Runs argument_echo.exe (built next to this test) with `arguments` after the
// program path and returns what it wrote.
std::string echo_arguments(const std::wstring& arguments) {
    const auto echo = this_program().parent_path() / L"argument_echo.exe";
    const auto output = std::filesystem::temp_directory_path() / L"argument_echo_output.txt";
    // A file left by an earlier run would otherwise pass for this run's output if the child wrote
    // nothing.
    std::filesystem::remove(output);
    // Set on this process: the child inherits it, since CreateProcessW gets a null environment
    // below.
    SetEnvironmentVariableW(L"ARGUMENT_ECHO_OUTPUT", output.wstring().c_str());

    // Quoted so that a folder with spaces stays one argument; a mutable string because
    // CreateProcessW may write to its command line.
    std::wstring command_line = L"\"" + echo.wstring() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(echo.wstring().c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        ADD_FAILURE() << "cannot start " << echo.string() << ": error " << GetLastError();
        return {};
    }
    WaitForSingleObject(process.hProcess, 60'000);
    // Starts as a failure; a child still running after the minute reports STILL_ACTIVE (259),
    // which fails the check too.
    DWORD exit_code = 1;
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(exit_code, 0u);

    std::ifstream in(output, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ProcessCommandLineTest, ArgumentsComeFromTheUnicodeCommandLine) {
    const std::string echoed = echo_arguments(
        LR"(--allow-downgrade "a b" c\"d "Gr)"
        L"\u00fc\u00df"
        LR"(e )"
        L"\u2603"
        LR"(")");
    const std::string program =
        platform::utf8_from_wide((this_program().parent_path() / L"argument_echo.exe").wstring());
    // Split after \x9f because the following e would be read as another hex digit.
    EXPECT_EQ(echoed, program +
                          "\n--allow-downgrade\na b\nc\"d\nGr\xc3\xbc\xc3\x9f"
                          "e \xe2\x98\x83\n");
}

}  // namespace
