// Helper for the end-to-end check of a start-up failure under wine: starts a
// program as Explorer or a shortcut does, with no standard handles, waits
// for the message box it shows, prints the box's title and text (UTF-8),
// presses its OK button and prints the program's exit status:
//   start_as_from_a_shortcut PROGRAM [ARGUMENTS...]
//   title: ...
//   text: ...
//   exit status: N
// Exit status 0 once a box was read and the program ended; 1 when the
// program ended without a box, or neither came within a minute.

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

std::wstring window_text(HWND window) {
    wchar_t buffer[4096];
    const int length = GetWindowTextW(window, buffer, 4096);
    return std::wstring(buffer, static_cast<std::size_t>(length > 0 ? length : 0));
}

std::wstring class_of(HWND window) {
    wchar_t buffer[256];
    const int length = GetClassNameW(window, buffer, 256);
    return std::wstring(buffer, static_cast<std::size_t>(length > 0 ? length : 0));
}

struct Search {
    DWORD process;
    HWND box = nullptr;
};

// A dialog (class #32770) of the program's: a message box.
BOOL CALLBACK find_box(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<Search*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->process && IsWindowVisible(window) && class_of(window) == L"#32770") {
        search->box = window;
        return FALSE;
    }
    return TRUE;
}

// The box's message: its static control with text (the icon's has none).
BOOL CALLBACK find_message(HWND child, LPARAM parameter) {
    auto* message = reinterpret_cast<std::wstring*>(parameter);
    if (_wcsicmp(class_of(child).c_str(), L"Static") == 0) {
        std::wstring text = window_text(child);
        if (!text.empty()) {
            *message = std::move(text);
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fputs("usage: start_as_from_a_shortcut PROGRAM [ARGUMENTS...]\n", stderr);
        return 2;
    }
    std::wstring command_line = L"\"" + std::wstring(argv[1]) + L"\"";
    for (int i = 2; i < argc; ++i) command_line += L" \"" + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // No standard input, output or error: what Explorer gives a windowed program.
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(argv[1], command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::fprintf(stderr, "cannot start the program: error %lu\n", GetLastError());
        return 1;
    }
    Search search{process.dwProcessId};
    bool ended = false;
    for (int tries = 0; tries < 600 && search.box == nullptr && !ended; ++tries) {
        EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
        if (search.box == nullptr) ended = WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0;
    }
    int status = 0;
    if (search.box != nullptr) {
        std::wstring message;
        EnumChildWindows(search.box, find_message, reinterpret_cast<LPARAM>(&message));
        std::printf("title: %s\ntext: %s\n", utf8(window_text(search.box)).c_str(), utf8(message).c_str());
        std::fflush(stdout);
        PostMessageW(search.box, WM_COMMAND, IDOK, 0);
    } else {
        std::puts(ended ? "no message box" : "neither a message box nor the program's end within a minute");
        status = 1;
    }
    if (WaitForSingleObject(process.hProcess, 30'000) != WAIT_OBJECT_0) {
        std::puts("the program did not end within 30 s of its box");
        TerminateProcess(process.hProcess, 1);
        status = 1;
    } else {
        DWORD exit_code = 0;
        GetExitCodeProcess(process.hProcess, &exit_code);
        std::printf("exit status: %lu\n", exit_code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return status;
}
