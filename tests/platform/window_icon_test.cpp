// The window icon on Windows. Built twice: with the program's resource script
// (the "LOGO" icon group) and without it, as LOGO_RESOURCE_LINKED says.

#include "platform/window/window_icon.h"

#include <windows.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <regex>
#include <sstream>
#include <vector>

namespace {

struct IconMessage {
    WPARAM size;
    LPARAM icon;
};
std::vector<IconMessage> received_icons;

LRESULT CALLBACK recording_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_SETICON) {
        received_icons.push_back({wparam, lparam});
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// A window that records the WM_SETICON messages sent to it, and a log that
// records what is written to spdlog's default logger.
class WindowIconTest : public testing::Test {
protected:
    void SetUp() override {
        received_icons.clear();
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = recording_window_procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"WindowIconTest";
        RegisterClassW(&window_class);
        // A message-only window: needs no display, receives sent messages alike.
        window_ = CreateWindowExW(0, L"WindowIconTest", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(window_, nullptr) << "CreateWindowExW failed: " << GetLastError();

        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        sink->set_pattern("%l|%v");
        previous_logger_ = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("window_icon_test", sink));
    }
    void TearDown() override {
        spdlog::set_default_logger(previous_logger_);
        if (window_ != nullptr) {
            DestroyWindow(window_);
        }
    }

    HWND window_ = nullptr;
    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> previous_logger_;
};

#if LOGO_RESOURCE_LINKED

TEST_F(WindowIconTest, ExecutableCarriesTheLogoIconGroup) {
    // Resource names are compared without regard to case.
    EXPECT_NE(LoadIconA(GetModuleHandleW(nullptr), "logo"), nullptr);
    const HRSRC group = FindResourceExW(nullptr, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, L"LOGO",
                                        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_NE(group, nullptr) << "no LOGO icon group in English (United States)";
    // The group lists five images: 16, 24, 32, 48 and 256 (written as 0) pixels.
    const auto* directory = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, group)));
    ASSERT_NE(directory, nullptr);
    const WORD count = *reinterpret_cast<const WORD*>(directory + 4);
    ASSERT_EQ(count, 5);
    std::vector<int> widths;
    for (WORD i = 0; i < count; ++i) {
        widths.push_back(directory[6 + 14 * i]);  // each entry is 14 bytes, width first
    }
    EXPECT_EQ(widths, (std::vector<int>{16, 24, 32, 48, 0}));
}

TEST_F(WindowIconTest, SetsTheSameIconAsSmallAndBig) {
    platform::set_window_icon(window_);
    const auto icon = reinterpret_cast<LPARAM>(LoadIconA(GetModuleHandleW(nullptr), "logo"));
    ASSERT_EQ(received_icons.size(), 2u);
    EXPECT_EQ(received_icons[0].size, static_cast<WPARAM>(ICON_SMALL));
    EXPECT_EQ(received_icons[1].size, static_cast<WPARAM>(ICON_BIG));
    EXPECT_EQ(received_icons[0].icon, icon);
    EXPECT_EQ(received_icons[1].icon, icon);
    EXPECT_NE(icon, 0);
    EXPECT_EQ(log_.str(), "");
    // The window answers with the icon it now has.
    EXPECT_EQ(SendMessageW(window_, WM_GETICON, ICON_BIG, 0), icon);
}

#else

TEST_F(WindowIconTest, MissingIconIsLoggedAsAnErrorAndNothingIsSent) {
    platform::set_window_icon(window_);
    EXPECT_TRUE(received_icons.empty());
    // One Error line: the prefix, the system's message, then the error code of
    // a missing resource type or name.
    const std::regex line(R"(error\|Null icon handle: [^\r\n]*\S \(os error (1812|1813|1814)\)\r?\n)");
    EXPECT_TRUE(std::regex_match(log_.str(), line)) << log_.str();
}

#endif

}  // namespace
