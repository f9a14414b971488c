// The debug and display texts are part of the log format: checked exactly.
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "constants.h"
#include "firmware_updater/updater_error.h"

namespace {

using Kind = HidAccessError::Kind;
using E = UpdaterError;

// Both strings are finished when the case is built, so one test body can serve values of unrelated
// types: the type is gone once fmt::format has run.
struct DebugCase {
    std::string text;
    std::string expected;
};

class DebugText : public ::testing::TestWithParam<DebugCase> {};

TEST_P(DebugText, ReadsExactly) { EXPECT_EQ(GetParam().text, GetParam().expected); }

// The two numbers differ so that a formatter that swapped the fields, or printed one of them
// twice, would give another text.
const ChecksumMatch kMismatch{Checksum{1234}, Checksum{1230}};

// The version rows take 0, 0xFFFF and 0x0107, which must print in decimal as 1 * 256 + 7 = 263.
// Rows with nested values check that the outer text embeds the inner one in full. In the row with
// quotes inside the message, those quotes must come out with a backslash before them, while the
// enclosing pair stays bare.
INSTANTIATE_TEST_SUITE_P(
    Values, DebugText,
    ::testing::Values(
        DebugCase{fmt::format("{}", FirmwareVersion{263}), "FirmwareVersion(263)"},
        DebugCase{fmt::format("{}", FirmwareVersion{0}), "FirmwareVersion(0)"},
        DebugCase{fmt::format("{}", FirmwareVersion{0xFFFF}), "FirmwareVersion(65535)"},
        DebugCase{fmt::format("{}", MicDeviceInfo{FirmwareVersion{0x0107}}),
                  "MicDeviceInfo { version: FirmwareVersion(263) }"},
        DebugCase{fmt::format("{}", Checksum{1234}), "Checksum(1234)"},
        DebugCase{fmt::format("{}", kMismatch),
                  "ChecksumMatch { input_checksum: Checksum(1234), response_checksum: Checksum(1230) }"},
        DebugCase{fmt::format("{}", HidAccessError::from_message("Broken pipe")), "Message(\"Broken pipe\")"},
        DebugCase{fmt::format("{}", HidAccessError::from_message("say \"hi\"")), "Message(\"say \\\"hi\\\"\")"},
        DebugCase{fmt::format("{}", HidAccessError::of(Kind::NoMessage)), "NoMessage"},
        DebugCase{fmt::format("{}", HidAccessError::of(Kind::Initialization)), "Initialization"},
        DebugCase{fmt::format("{}", HidAccessError::of(Kind::OpenDevice)), "OpenDevice"},
        DebugCase{fmt::format("{}", HidAccessError::of(Kind::ZeroSizeData)), "ZeroSizeData"},
        DebugCase{fmt::format("{}", MicDeviceState{}), "Unknown"},
        DebugCase{fmt::format("{}", MicDeviceState{MicDeviceState::Connected{MicDeviceInfo{FirmwareVersion{263}}}}),
                  "Connected(MicDeviceInfo { version: FirmwareVersion(263) })"},
        DebugCase{fmt::format("{}", MicDeviceState{MicDeviceState::ConnectedIsp{}}), "ConnectedIsp"},
        DebugCase{fmt::format("{}", MicDeviceState{MicDeviceState::NotConnected{}}), "NotConnected"}));

// One of each variant, with its text.
const std::vector<std::pair<UpdaterError, std::string>>& updater_errors() {
    // Built on the first call and then shared, so the text cases and the completeness check below
    // read the same rows. The WorkerFailed row has a real line break in its input, while its raw
    // string expects a backslash followed by the letter n.
    static const std::vector<std::pair<UpdaterError, std::string>> errors{
        {E::CommandDataSize{}, "CommandDataSize"},
        {E::IncorrectCommandWriteSize{}, "IncorrectCommandWriteSize"},
        {E::IncorrectCommandResponseChecksum{kMismatch},
         "IncorrectCommandResponseChecksum(ChecksumMatch { input_checksum: Checksum(1234), "
         "response_checksum: Checksum(1230) })"},
        {E::IncorrectCommandPacketNumber{}, "IncorrectCommandPacketNumber"},
        {E::HidApi{HidAccessError::of(Kind::OpenDevice)}, "HidApi(OpenDevice)"},
        {E::JumpToBootloader{HidAccessError::from_message("gone")}, "JumpToBootloader(Message(\"gone\"))"},
        {E::NoMicDevice{}, "NoMicDevice"},
        {E::NoIspDevice{}, "NoIspDevice"},
        {E::MicNotInitialized{}, "MicNotInitialized"},
        {E::IspNotInitialized{}, "IspNotInitialized"},
        {E::AnotherUpdateRunning{}, "AnotherUpdateRunning"},
        {E::UpdateLockRefused{"cannot open /tmp/x: Permission denied"},
         R"(UpdateLockRefused("cannot open /tmp/x: Permission denied"))"},
        // The exception's text, escaped: one record stays one line.
        {E::WorkerFailed{"the sink broke\nmid-write"}, R"(WorkerFailed("the sink broke\nmid-write"))"},
    };
    return errors;
}

// Formats each error up front, which lets these rows run through the same exact comparison as the
// plain values above.
std::vector<DebugCase> updater_error_cases() {
    std::vector<DebugCase> cases;
    for (const auto& [error, text] : updater_errors()) cases.push_back({fmt::format("{}", error), text});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(UpdaterErrors, DebugText, ::testing::ValuesIn(updater_error_cases()));

// A variant added to UpdaterError has its log text checked too.
TEST(UpdaterErrorDebugText, EveryVariantIsChecked) {
    // Collects variant indices, not rows: a second row for the same alternative adds nothing, so a
    // duplicate cannot hide a missing one.
    std::set<std::size_t> checked;
    for (const auto& [error, text] : updater_errors()) checked.insert(error.value.index());
    // The thirteen rows use thirteen different alternatives, so the sizes agree only while the
    // variant has thirteen. A fourteenth without a row would give 13 against 14 and fail.
    EXPECT_EQ(checked.size(), std::variant_size_v<UpdaterError::Value>);
}

// Keeps the error itself, since the test body calls display_text(), a rendering apart from the
// debug format: the Broken pipe error has its text quoted inside Message(...) there, and follows a
// plain prefix here.
struct DisplayCase {
    HidAccessError error;
    std::string expected;
};

class HidAccessErrorDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(HidAccessErrorDisplay, ReadsExactly) { EXPECT_EQ(GetParam().error.display_text(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Kinds, HidAccessErrorDisplay,
    ::testing::Values(DisplayCase{HidAccessError::from_message("Broken pipe"), "hidapi error: Broken pipe"},
                      DisplayCase{HidAccessError::of(Kind::NoMessage), "hidapi error: (could not get error message)"},
                      DisplayCase{HidAccessError::of(Kind::Initialization),
                                  "Failed to initialize hidapi (maybe initialized before?)"},
                      DisplayCase{HidAccessError::of(Kind::OpenDevice), "Failed opening hid device"},
                      DisplayCase{HidAccessError::of(Kind::ZeroSizeData), "Invalid data: size can not be 0"}));

}  // namespace
