// One ISP exchange: report layout, checksum, packet numbers, read attempts, errors.
#include <initializer_list>
#include <numeric>
#include <optional>
#include <string>

#include "engine_fixture.h"

namespace {

using E = UpdaterError;
using hidsim::FaultKind;
using hidsim::Personality;

// Groups the tests of a single command. Faults are aimed at the bootloader and counted from 0, so
// at = 0 hits the first command a test sends and at = 1 the one after a successful connect.
class IspCommand : public EngineTest {
protected:
    FirmwareUpdater connected_bootloader() {
        auto updater = make_updater(bootloader_only());
        EXPECT_TRUE(updater.find_isp_device().has_value());
        return updater;
    }
    static std::vector<std::vector<std::uint8_t>> sent() { return hidsim::writes_to(Personality::Bootloader); }
};

// The counter moves by two for an answered command: the report carries 1, the answer carries 2,
// and the next report will carry 3.
TEST_F(IspCommand, ConnectReportChecksumAndPacketNumbers) {
    auto updater = connected_bootloader();
    ASSERT_TRUE(updater.send_isp_command(ISP_CMD_CONNECT, {}, true).has_value());
    ASSERT_EQ(sent().size(), 1u);
    std::vector<std::uint8_t> expected(65, 0);
    expected[1] = 0xAE;
    expected[5] = 0x01;
    EXPECT_EQ(sent()[0], expected);
    // The device answered with checksum 0xAE + 0x01 = 175 and packet number 2.
    EXPECT_EQ(updater.packet_number(), 3u);
}

// The largest payload: 1 byte of report ID, 4 of command, 4 of packet number and 56 of data make
// exactly 65. The values 1 to 56 all differ, so a shifted or cut copy would show.
TEST_F(IspCommand, FiftySixBytesFillTheReport) {
    auto updater = connected_bootloader();
    ASSERT_TRUE(updater.send_isp_command(ISP_CMD_CONNECT, {}, true).has_value());
    std::vector<std::uint8_t> data(56);
    std::iota(data.begin(), data.end(), std::uint8_t{1});
    // No answer is asked for, because only the bytes sent matter here. The report carries 3, the
    // number left by the connect.
    ASSERT_TRUE(updater.send_isp_command(ISP_CMD_SYNC_PACKET_NUMBER, data, false).has_value());
    EXPECT_EQ(sent().back(), report_of(ISP_CMD_SYNC_PACKET_NUMBER, 3, data));
}

TEST_F(IspCommand, TooMuchDataIsRefusedBeforeAnythingElse) {
    auto updater = make_updater(bootloader_only());  // bootloader not even open
    // One byte over the limit. As no bootloader is open, getting CommandDataSize instead of
    // IspNotInitialized proves that the size is checked first.
    std::vector<std::uint8_t> data(57);
    EXPECT_EQ(updater.send_isp_command(ISP_CMD_CONTINUATION, data, true).error(), UpdaterError{E::CommandDataSize{}});
    EXPECT_TRUE(sent().empty());
}

TEST_F(IspCommand, WithoutABootloaderHandleNothingIsSent) {
    auto updater = make_updater(bootloader_only());
    EXPECT_EQ(updater.send_isp_command(ISP_CMD_CONNECT, {}, true).error(), UpdaterError{E::IspNotInitialized{}});
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(updater.packet_number(), 1u);
}

// Without a read there is no answer to take a number from, so the counter stays at 1. The virtual
// clock must not move either, which rules out a hidden wait.
TEST_F(IspCommand, UnansweredCommandReadsNothingAndKeepsTheCounter) {
    auto updater = connected_bootloader();
    const auto before = hidsim::now();
    ASSERT_TRUE(updater.send_isp_command(ISP_CMD_CONNECT, {}, false).has_value());
    EXPECT_EQ(updater.packet_number(), 1u);
    EXPECT_EQ(hidsim::read_timeouts(), 0);
    EXPECT_EQ(hidsim::now(), before);
}

// The packet number of the answer is right, so the exchange counts as done and the counter goes
// from 1 to 3 before the checksum is judged. The expected checksum is the sum of the report's
// bytes, 0xAE + 0x01 = 175.
TEST_F(IspCommand, WrongChecksumFailsButAdvancesTheCounter) {
    auto updater = connected_bootloader();
    hidsim::inject({.kind = FaultKind::WrongChecksum, .target = Personality::Bootloader, .at = 0});
    auto result = updater.send_isp_command(ISP_CMD_CONNECT, {}, true);
    ASSERT_FALSE(result.has_value());
    const auto* mismatch = result.error().get_if<E::IncorrectCommandResponseChecksum>();
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->checksums.input_checksum, Checksum{175});
    EXPECT_NE(mismatch->checksums.response_checksum, Checksum{175});
    EXPECT_EQ(updater.packet_number(), 3u);
}

TEST_F(IspCommand, FailedFlashWriteShowsAsChecksumMismatch) {
    auto updater = connected_bootloader();
    ASSERT_TRUE(updater.send_isp_command(ISP_CMD_CONNECT, {}, true).has_value());
    // The connect above was report 0, so the fault falls on the flash command that follows.
    hidsim::inject({.kind = FaultKind::FlashWriteFailure, .target = Personality::Bootloader, .at = 1});
    // Address 0, 256 bytes announced, the first 8 of them.
    std::vector<std::uint8_t> piece = {0, 0, 0, 0, 0x00, 0x01, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    auto result = updater.send_isp_command(ISP_CMD_UPDATE_APROM, piece, true);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<E::IncorrectCommandResponseChecksum>()) << fmt::format("{}", result.error());
    // The connect left the counter at 3; this answered command takes it to 5 although it fails.
    EXPECT_EQ(updater.packet_number(), 5u);
}

struct MissCase {
    const char* name;
    FaultKind kind;
    int times;  // consecutive reports of this command that go wrong
    bool succeeds;
};

// WithParamInterface adds only the parameter. The fixture already derives from ::testing::Test,
// and TestWithParam would bring in a second copy of that base.
class IspMisses : public IspCommand, public ::testing::WithParamInterface<MissCase> {};

// After the connect the counter is 3, so the sync report carries 3 and the answer must carry 4.
// Success moves the counter to 5; when no read brings the expected number, it stays at 3.
TEST_P(IspMisses, FiveReadsAtMostWaitForTheExpectedPacketNumber) {
    auto updater = connected_bootloader();
    ASSERT_TRUE(updater.send_isp_command(ISP_CMD_CONNECT, {}, true).has_value());
    hidsim::inject({.kind = GetParam().kind, .target = Personality::Bootloader, .at = 1, .times = GetParam().times});
    std::array<std::uint8_t, 4> sync{3, 0, 0, 0};
    auto result = updater.send_isp_command(ISP_CMD_SYNC_PACKET_NUMBER, sync, true);
    if (GetParam().succeeds) {
        EXPECT_TRUE(result.has_value()) << fmt::format("{}", result.error());
        EXPECT_EQ(updater.packet_number(), 5u);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), UpdaterError{E::IncorrectCommandPacketNumber{}});
        EXPECT_EQ(updater.packet_number(), 3u);
    }
}

// The two stale rows mark the limit: after four old reports the fifth read still gets the real
// answer, while five use up every attempt.
INSTANTIATE_TEST_SUITE_P(
    Cases, IspMisses,
    ::testing::Values(MissCase{"WrongPacketNumber", FaultKind::WrongPacketNumber, 1, false},
                      MissCase{"NoAnswer", FaultKind::NoAnswer, 1, false},
                      MissCase{"FourStaleReports", FaultKind::StaleReport, 4, true},
                      MissCase{"FiveStaleReports", FaultKind::StaleReport, 5, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of the five reads waits its full timeout, so the command costs 5 * 1000 ms = 5000 ms of
// virtual time. A change to the number of attempts or to the timeout shows here.
TEST_F(IspCommand, UnansweredCommandCostsFiveReadTimeouts) {
    auto updater = connected_bootloader();
    hidsim::inject({.kind = FaultKind::NoAnswer, .target = Personality::Bootloader, .at = 0});
    const auto before = hidsim::now();
    EXPECT_EQ(updater.send_isp_command(ISP_CMD_CONNECT, {}, true).error(),
              UpdaterError{E::IncorrectCommandPacketNumber{}});
    EXPECT_EQ(hidsim::read_timeouts(), 5);
    EXPECT_EQ(hidsim::now() - before, std::chrono::milliseconds(5000));
}

struct HidFailureCase {
    const char* name;
    FaultKind kind;
    bool hid_error;  // otherwise a short write
};

class IspHidFailures : public IspCommand, public ::testing::WithParamInterface<HidFailureCase> {};

// These failures end the command before an answer is accepted, so the counter stays at 1. The
// handle stays in its slot as well: the engine does not drop the device on its own.
TEST_P(IspHidFailures, LeaveTheCounterAndTheHandle) {
    auto updater = connected_bootloader();
    hidsim::inject({.kind = GetParam().kind, .target = Personality::Bootloader, .at = 0});
    auto result = updater.send_isp_command(ISP_CMD_CONNECT, {}, true);
    ASSERT_FALSE(result.has_value());
    // A failed read or write brings a text from the HID layer. A short write is noticed from the
    // number of bytes written, so it has an error of its own and no text.
    if (GetParam().hid_error) {
        const auto* hid = result.error().get_if<E::HidApi>();
        ASSERT_NE(hid, nullptr) << fmt::format("{}", result.error());
        EXPECT_EQ(hid->error.kind, HidAccessError::Kind::Message);
        EXPECT_FALSE(hid->error.message.empty());
    } else {
        EXPECT_EQ(result.error(), UpdaterError{E::IncorrectCommandWriteSize{}});
    }
    EXPECT_EQ(updater.packet_number(), 1u);
    EXPECT_TRUE(updater.has_isp_device());
}

INSTANTIATE_TEST_SUITE_P(Cases, IspHidFailures,
                         ::testing::Values(HidFailureCase{"WriteError", FaultKind::WriteError, true},
                                           HidFailureCase{"ReadError", FaultKind::ReadError, true},
                                           HidFailureCase{"ShortWrite", FaultKind::ShortWrite, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// hid_error's text as the engine reports it: any surrogate code unit, a
// well-formed pair included, or an empty text gives NoMessage.
TEST_F(IspCommand, TheHidErrorTextBecomesTheMessageOrNoMessage) {
    struct Case {
        const char* description;
        std::wstring text;
        std::optional<std::string> message;  // none: NoMessage
    };
    // Builds the text from numeric code units, because a universal character name in a literal may
    // not denote a surrogate.
    const auto units = [](std::initializer_list<unsigned> codes) {
        std::wstring text;
        for (const unsigned code : codes) text += static_cast<wchar_t>(code);
        return text;
    };
    // Messages are expected in UTF-8: 0xE9 becomes the bytes C3 A9, and 0x20AC becomes E2 82 AC.
    // One bad unit discards the whole text, so the letters around a lone surrogate are not kept.
    std::vector<Case> cases = {
        {"plain text", L"Access denied.", "Access denied."},
        {"beyond ASCII", units({'c', 'a', 'f', 0xE9, ' ', 0x20AC}), "caf\xc3\xa9 \xe2\x82\xac"},
        {"empty", L"", std::nullopt},
        {"lone high surrogate", units({'a', 0xD800, 'b'}), std::nullopt},
        {"lone low surrogate", units({'a', 0xDC00}), std::nullopt},
        {"low before high", units({0xDE00, 0xD83D}), std::nullopt},
        {"well-formed pair", units({'o', 'k', ' ', 0xD83D, 0xDE00}), std::nullopt},
    };
    // Where wchar_t has 16 bits, the cast in units would cut 0x1F600 down to 0xF600 and test
    // another character, so these rows need 32 bits.
    if constexpr (sizeof(wchar_t) == 4) {
        // A character beyond the Basic Multilingual Plane is one unit in UTF-32.
        cases.push_back({"one UTF-32 unit beyond the BMP", units({0x1F600}), "\xf0\x9f\x98\x80"});
        cases.push_back({"beyond Unicode", units({'a', 0x110000}), std::nullopt});
    }
    for (const Case& row : cases) {
        SCOPED_TRACE(row.description);
        // Each row starts from a clean simulator, in the same order as SetUp; otherwise devices,
        // faults and counts from the row before would carry over and at = 0 would not mean this
        // row's first command.
        hidsim::reset();
        hidsim::use_virtual_time();
        auto updater = connected_bootloader();
        hidsim::set_device_error_text(row.text);
        // The write error is only the means of making the engine ask for the error text set just
        // above.
        hidsim::inject({.kind = FaultKind::WriteError, .target = Personality::Bootloader, .at = 0});

        const auto result = updater.send_isp_command(ISP_CMD_CONNECT, {}, true);

        ASSERT_FALSE(result.has_value());
        const HidAccessError expected = row.message ? HidAccessError::from_message(*row.message)
                                                    : HidAccessError::of(HidAccessError::Kind::NoMessage);
        EXPECT_EQ(result.error(), UpdaterError{E::HidApi{expected}});
    }
}

}  // namespace
