// The Windows platform layer: temp directory, opening an address, and the
// text of system errors.

#include "platform/process/platform.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/text/os_error_text.h"
#include "platform/text/wide_text.h"

namespace {

// Sets TMP for one test (GetTempPathW looks at it first) and restores it.
class ScopedTmp {
public:
    explicit ScopedTmp(const std::wstring& value) {
        wchar_t old[32768];
        const DWORD length = GetEnvironmentVariableW(L"TMP", old, static_cast<DWORD>(std::size(old)));
        if (length > 0 && length < std::size(old)) {
            old_ = std::wstring(old, length);
            had_old_ = true;
        }
        SetEnvironmentVariableW(L"TMP", value.c_str());
    }
    ~ScopedTmp() { SetEnvironmentVariableW(L"TMP", had_old_ ? old_.c_str() : nullptr); }
    ScopedTmp(const ScopedTmp&) = delete;
    ScopedTmp& operator=(const ScopedTmp&) = delete;

private:
    std::wstring old_;
    bool had_old_ = false;
};

TEST(TempDirectoryWindowsTest, IsTheSystemsTempPathUnicodeIntact) {
    const std::wstring folder = L"C:\\pelk temp \u00fc\u2603";
    ScopedTmp tmp(folder);
    const auto directory = platform::temp_directory();
    ASSERT_TRUE(directory.has_value());
    // GetTempPathW ends the folder with a separator; joining a file name works alike.
    EXPECT_EQ(directory->wstring(), folder + L"\\");
    EXPECT_EQ((*directory / "pelk_usb_mic_firmware.log").wstring(), folder + L"\\pelk_usb_mic_firmware.log");
}

TEST(OpenUrlWindowsTest, RefusalByTheShellIsReported) {
    // A missing file: the shell answers with an error code (32 or less).
    bool refused = false;
    platform::open_url("C:\\pelk no such folder\\nothing here.html", [&refused] { refused = true; });
    EXPECT_TRUE(refused);
}

TEST(WideTextTest, RoundTripsUtf8) {
    const std::string utf8 =
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x98\x83 \xf0\x9f\x8e\xa4";
    EXPECT_EQ(platform::wide_from_utf8(utf8), L"Gr\u00fc\u00dfe \u2603 \U0001F3A4");
    EXPECT_EQ(platform::utf8_from_wide(platform::wide_from_utf8(utf8)), utf8);
    EXPECT_EQ(platform::utf8_from_wide(L""), "");
}

TEST(WideTextTest, LoneSurrogateBecomesReplacementCharacter) {
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    EXPECT_EQ(platform::utf8_from_wide(lone),
              "a\xef\xbf\xbd"
              "b");
}

struct KnownErrorCase {
    const char* name;
    DWORD code;
};

class OsErrorTextTest : public testing::TestWithParam<KnownErrorCase> {};

// The system's own wording differs between Windows versions and wine, so the
// message is checked for its shape: one trimmed line, then the code.
TEST_P(OsErrorTextTest, IsTheSystemMessageThenTheCode) {
    const DWORD code = GetParam().code;
    const std::string text = platform::os_error_text(code);
    const std::string ending = " (os error " + std::to_string(code) + ")";
    ASSERT_GT(text.size(), ending.size());
    EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
    const std::string message = text.substr(0, text.size() - ending.size());
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(message.back(), ' ') << text;
    EXPECT_EQ(message.rfind("OS Error", 0), std::string::npos) << "no system message for " << code;
}

INSTANTIATE_TEST_SUITE_P(Codes, OsErrorTextTest,
                         testing::Values(KnownErrorCase{"FileNotFound", ERROR_FILE_NOT_FOUND},
                                         KnownErrorCase{"AccessDenied", ERROR_ACCESS_DENIED},
                                         KnownErrorCase{"ResourceTypeNotFound", ERROR_RESOURCE_TYPE_NOT_FOUND},
                                         KnownErrorCase{"ResourceNameNotFound", ERROR_RESOURCE_NAME_NOT_FOUND}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OsErrorTextTest, CodeWithoutMessageSaysSo) {
    const std::string text = platform::os_error_text(0x2000FFFF);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(OS Error 536936447 \(FormatMessageW\(\) returned error \d+\) \(os error 536936447\))")))
        << text;
}

}  // namespace
