// Windows: the platform the program is chiefly made for.

#include "platform/process/platform.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/text/wide_text.h"
#include "platform/process/windows_command_line.h"

namespace {

using TempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W gives a program run as SYSTEM (a deployment tool's) a folder
// of its own instead of C:\Windows\Temp, where any user may create the log
// file first and read it; every other account gets the folder GetTempPathW
// gives. Systems before it lack the function: looked up at run time.
TempPathFunction temp_path_function() {
    static const TempPathFunction function = [] {
        HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        auto found =
            kernel32
                ? reinterpret_cast<TempPathFunction>(reinterpret_cast<void*>(GetProcAddress(kernel32, "GetTempPath2W")))
                : nullptr;
        return found != nullptr ? found : &GetTempPathW;
    }();
    return function;
}

}  // namespace

namespace platform {

std::optional<std::filesystem::path> temp_directory() {
    // The documented maximum is MAX_PATH + 1; ask again if the system wants more.
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        const DWORD length = temp_path_function()(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0) {
            return std::nullopt;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.assign(length + 1, L'\0');
    }
}

std::optional<std::filesystem::path> log_directory() {
    // Each Windows user has a temporary folder of their own.
    return temp_directory();
}

std::error_code create_private_directories(const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    return error;
}

std::vector<std::string> command_line_arguments(int /*argc*/, char** /*argv*/) {
    // argv holds the arguments in the ANSI code page, which loses characters;
    // the process's own command line is the Unicode original.
    return split_windows_command_line(GetCommandLineW());
}

void open_url(const std::string& url, std::function<void()> on_refused) {
    const std::wstring wide_url = wide_from_utf8(url);
    const HINSTANCE result = ShellExecuteW(nullptr, L"open", wide_url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // ShellExecuteW's result is an error code dressed as a handle: above 32 is success.
    if (reinterpret_cast<INT_PTR>(result) <= 32 && on_refused) {
        on_refused();
    }
}

}  // namespace platform
