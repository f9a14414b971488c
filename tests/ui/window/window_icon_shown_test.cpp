// The window's icon once it is shown, as each platform gives it.

#include <gtest/gtest.h>

#include "window_test_support.h"

#ifdef _WIN32
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

#ifdef _WIN32

// Windows: the "LOGO" icon group carried in the executable (this test program
// links the same resource script) is set on the native window as its big and
// its small icon; Qt is not asked to set one.
TEST(WindowIcon, SetOnceTheWindowIsShown) {
    WindowFixture fixture;
    const auto window = reinterpret_cast<HWND>(fixture.window().winId());
    const HICON logo = LoadIconA(GetModuleHandleW(nullptr), "logo");
    ASSERT_NE(logo, nullptr) << "the test program carries no LOGO icon resource";
    const auto icon = [window](WPARAM which) {
        return reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, which, 0));
    };
    // Set just after the first frame, which it would only delay.
    EXPECT_TRUE(QTest::qWaitFor([&] { return icon(ICON_BIG) == logo; }, 2000));
    EXPECT_EQ(icon(ICON_SMALL), logo);
}

#else

// Elsewhere: Qt's window icon, made of the pictures embedded from assets/icon/,
// set just after the first frame, which it would only delay.
TEST(WindowIcon, SetOnceTheWindowIsShown) {
    WindowFixture fixture;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !fixture.window().windowIcon().isNull(); }, 2000));
    EXPECT_FALSE(fixture.window().windowIcon().availableSizes().isEmpty());
}

#endif

}  // namespace
