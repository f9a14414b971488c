// The simulated bus, driven through hidapi's functions as the updater drives them.

#include <hidapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hidsim.h"

namespace {

using namespace std::chrono_literals;
using hidsim::Fault;
using hidsim::FaultKind;
using hidsim::Personality;
using Bytes = std::vector<std::uint8_t>;
using Answer = std::array<std::uint8_t, 64>;

// These two must equal the ids a DeviceConfig has by default. Most tests plug in a microphone
// without setting ids and then expect these in the listing, and the microphone ignores a jump
// report that carries others.
constexpr std::uint16_t MIC_VID = 0x1209;
constexpr std::uint16_t MIC_PID = 0x0001;
// Command codes, sent as the first four bytes after the report ID, low byte first. The pieces of
// an image after the first one go out under CONTINUATION.
constexpr std::uint32_t CONNECT = 0xAE;
constexpr std::uint32_t SYNC = 0xA4;
constexpr std::uint32_t UPDATE_APROM = 0xA0;
constexpr std::uint32_t CONTINUATION = 0x00;
// With the 8-byte header the stream has 28,128 bytes, which is 502 full pieces of 56 and a last
// one of 16. The tests below rely on the resulting 503 pieces and on those 16 bytes, so a new size
// means new numbers there.
constexpr std::size_t IMAGE_SIZE = 28'120;
// The descriptor's 18 bytes begin at 8000, well inside the image. The offset is also used to look
// for the descriptor in the flash after an update.
constexpr std::size_t DESCRIPTOR_OFFSET = 0x1F40;

// Reads four bytes, low byte first: AF 00 00 00 gives 175. The top byte is widened to unsigned
// before its shift, because 0x80 or more shifted by 24 would not fit a signed int. The caller
// makes sure that offset + 3 is inside the span.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// Appends the low byte first, the order u32_at reads back: 0x0107 becomes 07 01 00 00.
void put_u32(Bytes& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A firmware image with filler bytes and, optionally, the microphone's USB
// device descriptor carrying `release`.
// The first piece of an update: flash address 0 and the image's length,
// then image bytes (all `fill`) up to the report's 56.
Bytes first_piece(std::uint32_t image_length, std::uint8_t fill) {
    Bytes piece;
    put_u32(piece, 0);
    put_u32(piece, image_length);
    // The resize fills just the bytes it adds, 8 to 55, so the header stays as it is. That leaves
    // 48 image bytes, which land at flash addresses 0 to 47.
    piece.resize(56, fill);
    return piece;
}

Bytes make_image(std::uint16_t release, bool with_descriptor = true) {
    Bytes image(IMAGE_SIZE);
    // A fixed start value gives the same filler on each call, so two images made with the same
    // release are equal and can be compared byte by byte.
    std::uint32_t state = 0x2545F491;
    for (auto& byte : image) {
        // Unsigned arithmetic wraps at 32 bits, as this generator needs. The byte is taken from
        // bit 16 upwards because the low bits of such a generator repeat after short cycles.
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    if (with_descriptor) {
        // Vendor, product and release are at bytes 8 to 13, low byte first. The simulated
        // microphone takes its release from here after an update: with 0x0107 written it comes
        // back as 0x0107, and without a descriptor as 0.
        const std::array<std::uint8_t, 18> descriptor{
            18, 0x01, 0x00, 0x02, 0, 0, 0, 64,
            MIC_VID & 0xFF, MIC_VID >> 8, MIC_PID & 0xFF, MIC_PID >> 8,
            static_cast<std::uint8_t>(release & 0xFF), static_cast<std::uint8_t>(release >> 8), 1, 2, 3, 1};
        std::copy(descriptor.begin(), descriptor.end(), image.begin() + DESCRIPTOR_OFFSET);
    }
    return image;
}

// Builds the 13 bytes that send the microphone into its bootloader: report ID, vendor, product,
// image size and a zero. It is shorter than the report; the write pads it, which is why callers
// expect 65 back and not 13.
Bytes jump_report(std::uint16_t vid = MIC_VID, std::uint16_t pid = MIC_PID) {
    Bytes report{0xA1, static_cast<std::uint8_t>(vid), static_cast<std::uint8_t>(vid >> 8),
                 static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8)};
    put_u32(report, IMAGE_SIZE);
    put_u32(report, 0);
    return report;
}

// One line of a listing, as values. The defaulted comparison lets a test compare a whole listing,
// order included, in one assertion.
struct Listed {
    std::string path;
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::uint16_t release_number;
    friend bool operator==(const Listed&, const Listed&) = default;
};

// Copies the listing into values, because the paths belong to the list freed at the end. An empty
// bus and a failed listing both give an empty vector, so tests that care about the difference call
// hid_enumerate and read the error. Each call counts as one listing.
std::vector<Listed> enumerate() {
    std::vector<Listed> result;
    hid_device_info* list = hid_enumerate(0, 0);
    for (auto* info = list; info; info = info->next) {
        result.push_back({info->path, info->vendor_id, info->product_id, info->release_number});
    }
    hid_free_enumeration(list);
    return result;
}

// A null handle asks for the error of calls that have no handle, such as opening or listing. The
// null check is needed because a std::wstring must not be built from a null pointer.
std::wstring error_of(hid_device* dev) {
    const wchar_t* text = hid_error(dev);
    return text ? text : L"(null)";
}

// Talks to the bootloader the way the updater does: 65-byte reports, its own counter.
struct IspHost {
    hid_device* dev = nullptr;
    // The number of the next command. The answer carries the number after it, so a command and its
    // answer use up two: connect is 1 and answered with 2, and the next command is 3.
    std::uint32_t packet_number = 1;

    // Lays out report ID 0, code, packet number and data, then zeros up to 65 bytes. There is room
    // for 56 bytes of data; the final resize would cut off more. It changes nothing, so a test can
    // build a report again to work out its checksum.
    Bytes command(std::uint32_t code, const Bytes& data) const {
        Bytes report{0x00};
        put_u32(report, code);
        put_u32(report, packet_number);
        report.insert(report.end(), data.begin(), data.end());
        report.resize(65, 0);
        return report;
    }
    // Adds up all the bytes of the report as sent. Report ID and padding are zero and add nothing:
    // a connect gives 0xAE + 1 = 175. The start value has to be a uint32_t, since it sets the type
    // of the sum.
    static std::uint32_t checksum(const Bytes& report) {
        return std::accumulate(report.begin(), report.end(), std::uint32_t{0});
    }
    // Sends without reading an answer and without moving the counter, for tests that examine the
    // answer themselves or expect none. After an answered command sent this way, the host's number
    // is behind the bootloader's.
    int send(std::uint32_t code, const Bytes& data = {}) {
        const Bytes report = command(code, data);
        return hid_write(dev, report.data(), report.size());
    }
    // One read with the updater's time-out; none when it timed out.
    std::optional<Answer> read(int timeout_ms = 1000) const {
        Answer answer{};
        const int n = hid_read_timeout(dev, answer.data(), answer.size(), timeout_ms);
        // A time-out (0) and a failure (-1) both come out as no answer. Tests that must tell them
        // apart call hid_read_timeout directly.
        if (n <= 0) return std::nullopt;
        EXPECT_EQ(n, 64);
        return answer;
    }
    // Sends a command and checks the answer as the updater would; advances the counter.
    ::testing::AssertionResult exchange(std::uint32_t code, const Bytes& data = {}) {
        const Bytes report = command(code, data);
        if (hid_write(dev, report.data(), report.size()) != 65) return ::testing::AssertionFailure() << "write failed";
        const auto answer = read();
        if (!answer) return ::testing::AssertionFailure() << "no answer to command " << code;
        // The packet number is checked before the checksum, so an answer that belongs to another
        // command is reported as such and not as a damaged one.
        if (u32_at(*answer, 4) != packet_number + 1)
            return ::testing::AssertionFailure() << "packet number " << u32_at(*answer, 4) << ", expected "
                                                 << packet_number + 1;
        // Moved on before the checksum is compared: an answer with the right number means that the
        // bootloader counted this command, so both sides stay in step even when the checksum is
        // wrong. After a failed write, a missing answer or a wrong number it stays where it was.
        packet_number += 2;
        if (u32_at(*answer, 0) != checksum(report))
            return ::testing::AssertionFailure() << "checksum " << u32_at(*answer, 0) << ", expected " << checksum(report);
        return ::testing::AssertionSuccess();
    }
    // The APROM stream: 8-byte header and the image in 56-byte pieces; the last one is not answered.
    ::testing::AssertionResult write_image(const Bytes& image) {
        // Header and image are cut as one stream, so the first piece holds 8 header bytes and 48
        // of the image and the later ones 56 of the image. For IMAGE_SIZE the last piece starts at
        // 28,112 and holds 16 bytes.
        Bytes stream;
        put_u32(stream, 0);
        put_u32(stream, static_cast<std::uint32_t>(image.size()));
        stream.insert(stream.end(), image.begin(), image.end());
        for (std::size_t offset = 0; offset < stream.size(); offset += 56) {
            // The end is held to the stream's size, so the last piece may be short; command()
            // fills the rest of its report with zeros.
            const Bytes piece(stream.begin() + offset, stream.begin() + std::min(offset + 56, stream.size()));
            const std::uint32_t code = offset == 0 ? UPDATE_APROM : CONTINUATION;
            // The last piece goes out through send(), as waiting for an answer would fail on a
            // bootloader that restarts at once. The counter therefore still shows the last piece's
            // number afterwards, and a test can rebuild that report.
            if (offset + 56 >= stream.size()) {
                if (send(code, piece) != 65) return ::testing::AssertionFailure() << "last piece not written";
            } else if (auto result = exchange(code, piece); !result) {
                return result << " (piece at stream offset " << offset << ")";
            }
        }
        return ::testing::AssertionSuccess();
    }
};

// Fixture for tests in virtual time. The bus is one object shared by the whole process, so each
// test begins and ends with a reset. Handles opened through open() are closed by TearDown, and
// close() is for tests that need a handle gone earlier.
class SimBus : public ::testing::Test {
protected:
    void SetUp() override {
        hidsim::reset();
        // Comes after the reset, because a reset puts the bus back to real time. A test that
        // resets halfway has to call this again, or its waits would really take their time.
        hidsim::use_virtual_time();
    }
    void TearDown() override {
        // Handles are closed even when their device has gone: a dead handle still has to be given
        // back.
        for (auto* dev : opened_) hid_close(dev);
        hidsim::reset();
    }

    hid_device* open(const char* path) {
        hid_device* dev = hid_open_path(path);
        // A refused open gives null, which is not recorded, so tests can use this function for
        // opens that are meant to fail.
        if (dev) opened_.push_back(dev);
        return dev;
    }
    void close(hid_device* dev) {
        // Taken out of the list first, so TearDown does not close the same handle a second time.
        std::erase(opened_, dev);
        hid_close(dev);
    }

    // The microphone already in its bootloader, connected (counter in step with the host).
    IspHost connected_bootloader(hidsim::DeviceConfig config = {}) {
        // The configuration is a copy, so whatever personality the caller set is replaced here.
        // The path used below is that of device 0 with the default path style.
        config.starts_as = Personality::Bootloader;
        hidsim::plug_in(config);
        IspHost host{open("sim:isp")};
        EXPECT_NE(host.dev, nullptr);
        // Connect is report 0 to the bootloader, so a fault with at 1 hits the first command the
        // test sends itself, and the packet number is 3 from here on. These are EXPECTs because
        // ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(host.exchange(CONNECT));
        return host;
    }

    // Handles that TearDown still has to close.
    std::vector<hid_device*> opened_;
};

// --- Listing and the library ---------------------------------------------

TEST_F(SimBus, ListsTheMicrophoneWithItsIdsAndReleaseNumber) {
    hidsim::plug_in({.release_number = 0x0104});
    EXPECT_EQ(enumerate(), (std::vector<Listed>{{"sim:mic:0", MIC_VID, MIC_PID, 0x0104}}));
    EXPECT_EQ(hidsim::listed_personality(), Personality::Microphone);
    EXPECT_EQ(hidsim::enumeration_count(), 1);
    EXPECT_TRUE(hidsim::library_initialised());  // hid_enumerate initialises, as hidapi does
}

TEST_F(SimBus, ListsEveryInterfaceAndOtherDevicesInPlugOrder) {
    hidsim::plug_in_other(0x046D, 0xC077, "sim:mouse");
    hidsim::plug_in({.release_number = 0x0104, .mic_interface_count = 2});
    hidsim::plug_in_other(0x0416, 0x5020, "sim:keyboard");
    // The microphone has one entry per interface, both at the place where it was plugged in,
    // between the two other devices. Those have no release configured and show 0.
    EXPECT_EQ(enumerate(), (std::vector<Listed>{{"sim:mouse", 0x046D, 0xC077, 0},
                                                {"sim:mic:0", MIC_VID, MIC_PID, 0x0104},
                                                {"sim:mic:1", MIC_VID, MIC_PID, 0x0104},
                                                {"sim:keyboard", 0x0416, 0x5020, 0}}));
}

// The port as the program asks it (hidsim_usb_port), or none.
std::optional<std::string> usb_port(const char* path) {
    // The call returns the full length of the port even when it had to cut the text, so the ports
    // used with this helper must fit in 64 characters. Each answer is also compared with
    // port_of_path, which has to agree.
    std::array<char, 64> buffer{};
    const int length = hidsim_usb_port(path, buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    EXPECT_EQ(hidsim::port_of_path(path), std::string(buffer.data(), static_cast<std::size_t>(length)));
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

TEST_F(SimBus, EveryDeviceIsOnItsPortInBothPersonalities) {
    // This is device 0, whose paths carry no number. Later devices put their index after the name:
    // device 1 is sim:mic1:0 or sim:isp1.
    hidsim::plug_in({.release_number = 0x0104, .mic_interface_count = 2, .reenumeration_delay = 0ms, .port = "1-2"});
    const int second = hidsim::plug_in_another({});
    // An empty port stands for a device whose port cannot be told, which is not the same as
    // leaving it unset: device 1 above gets a default port.
    const int unknown = hidsim::plug_in_another({.starts_as = Personality::Bootloader, .port = ""});
    hidsim::plug_in_other(0x046D, 0xC077, "sim:mouse", "1-4");
    hidsim::plug_in_other(0x046D, 0xC078, "sim:keyboard");

    EXPECT_EQ(usb_port("sim:mic:0"), "1-2");
    EXPECT_EQ(usb_port("sim:mic:1"), "1-2");
    EXPECT_EQ(usb_port("sim:isp"), "1-2");  // not listed now: where it would be
    EXPECT_EQ(usb_port(("sim:mic" + std::to_string(second) + ":0").c_str()), hidsim::default_port(second));
    EXPECT_NE(hidsim::default_port(second), hidsim::default_port(0));
    EXPECT_EQ(usb_port(("sim:isp" + std::to_string(unknown)).c_str()), std::nullopt);
    EXPECT_EQ(usb_port("sim:mouse"), "1-4");
    EXPECT_EQ(usb_port("sim:keyboard"), std::nullopt);
    EXPECT_EQ(usb_port("sim:nothing"), std::nullopt);
    // A null path is answered with -1, like a path without a known port.
    EXPECT_EQ(hidsim_usb_port(nullptr, nullptr, 0), -1);

    // Across the reset into the bootloader, the same port.
    hid_device* mic = open("sim:mic:0");
    ASSERT_NE(mic, nullptr);
    const Bytes jump = jump_report();
    // The re-enumeration delay was set to zero, so the bootloader is listed straight after this
    // write without moving the clock.
    ASSERT_EQ(hid_write(mic, jump.data(), jump.size()), 65);
    EXPECT_EQ(hidsim::listed_personality(), Personality::Bootloader);
    EXPECT_EQ(usb_port("sim:isp"), "1-2");
}

TEST_F(SimBus, PortTextIsCutToTheBufferAndItsLengthReturned) {
    hidsim::plug_in({.port = "usb-0000:00:14.0-3.2"});
    std::array<char, 8> buffer{};
    // Filled with x so that the string comparison below works only if the call itself wrote the
    // terminator: seven characters and a zero in a buffer of eight.
    buffer.fill('x');
    EXPECT_EQ(hidsim_usb_port("sim:mic:0", buffer.data(), buffer.size()), 20);
    EXPECT_EQ(std::string(buffer.data()), "usb-000");
    // With no buffer the call just reports the length, so a caller can ask for the size first.
    EXPECT_EQ(hidsim_usb_port("sim:mic:0", nullptr, 0), 20);
}

TEST_F(SimBus, EnumerationFiltersByIds) {
    hidsim::plug_in({});
    hidsim::plug_in_other(0x046D, 0xC077, "sim:mouse");
    hid_device_info* list = hid_enumerate(MIC_VID, MIC_PID);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->path, "sim:mic:0");
    EXPECT_EQ(list->next, nullptr);
    hid_free_enumeration(list);
}

TEST_F(SimBus, EmptyBusEnumeratesToNull) {
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    EXPECT_EQ(hidsim::listed_personality(), std::nullopt);
}

TEST_F(SimBus, InitAndExitTrackTheLibraryState) {
    EXPECT_FALSE(hidsim::library_initialised());
    EXPECT_EQ(hid_init(), 0);
    EXPECT_TRUE(hidsim::library_initialised());
    EXPECT_EQ(hid_exit(), 0);
    EXPECT_FALSE(hidsim::library_initialised());
}

TEST_F(SimBus, InjectedInitFailureFailsInitForItsCountThenRecovers) {
    // Two failures are ordered, so the first two calls fail and the third succeeds; a failed call
    // must not leave the library marked as initialised.
    hidsim::inject({.kind = FaultKind::InitFailure, .times = 2});
    EXPECT_EQ(hid_init(), -1);
    EXPECT_NE(error_of(nullptr), L"Success");
    EXPECT_EQ(hid_init(), -1);
    EXPECT_FALSE(hidsim::library_initialised());
    EXPECT_EQ(hid_init(), 0);
    EXPECT_TRUE(hidsim::library_initialised());
}

TEST_F(SimBus, OpenRefusesUnknownAndUnlistedPaths) {
    hidsim::plug_in({});
    EXPECT_EQ(open("sim:isp"), nullptr);  // the bootloader is not listed
    EXPECT_EQ(open("sim:mic:1"), nullptr);  // one interface only
    EXPECT_EQ(open("/dev/hidraw0"), nullptr);
    // Opening has no handle to attach an error to, so the reason is read with a null handle and
    // belongs to the latest failed open.
    EXPECT_EQ(error_of(nullptr), L"The system cannot find the file specified.");
    EXPECT_EQ(hidsim::open_handle_count(), 0);
}

TEST_F(SimBus, HandlesAreCountedUntilClosed) {
    hidsim::plug_in({.mic_interface_count = 2});
    hid_device* first = open("sim:mic:0");
    hid_device* second = open("sim:mic:1");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(hidsim::open_handle_count(), 2);
    EXPECT_EQ(error_of(first), L"Success");  // never NULL, like hidapi 0.13
    close(first);
    EXPECT_EQ(hidsim::open_handle_count(), 1);
}

TEST_F(SimBus, ResetKillsHandlesStillHeld) {
    hidsim::plug_in({});
    hid_device* mic = open("sim:mic:0");
    // The new device 0 gets the same path as the old one. The old handle must stay dead and
    // uncounted all the same and must not reach the newcomer.
    hidsim::reset();
    hidsim::use_virtual_time();
    hidsim::plug_in({});
    const Bytes report = jump_report();
    EXPECT_EQ(hid_write(mic, report.data(), report.size()), -1);
    EXPECT_EQ(hidsim::open_handle_count(), 0);
    EXPECT_EQ(hidsim::listed_personality(), Personality::Microphone);
}

// --- The microphone --------------------------------------------------------

TEST_F(SimBus, MicrophoneWritesArePaddedToTheReportLength) {
    hidsim::plug_in({.mic_output_report_length = 33});
    hid_device* mic = open("sim:mic:0");
    const Bytes short_report{0x05, 0x01};
    // The return value is the length of the whole report, 33, not the two bytes given. A caller
    // that compares the result with its own buffer size would see a mismatch here.
    EXPECT_EQ(hid_write(mic, short_report.data(), short_report.size()), 33);
    // One byte more than the report holds is refused outright, and the refused write does not
    // appear in writes_to() below.
    const Bytes too_long(34, 0x05);
    EXPECT_EQ(hid_write(mic, too_long.data(), too_long.size()), -1);
    EXPECT_EQ(error_of(mic), L"The parameter is incorrect.");
    // Recorded as given, not padded.
    EXPECT_EQ(hidsim::writes_to(Personality::Microphone), (std::vector<Bytes>{short_report}));
}

TEST_F(SimBus, JumpReportResetsIntoTheBootloaderAfterTheDelay) {
    hidsim::plug_in({.reenumeration_delay = 800ms});
    hid_device* mic = open("sim:mic:0");
    const Bytes report = jump_report();
    // From this write on the device is in neither personality until the delay is over; the steps
    // below look at both sides of that gap.
    ASSERT_EQ(hid_write(mic, report.data(), report.size()), 65);

    // Gone at once, and the old handle is dead.
    EXPECT_EQ(hidsim::listed_personality(), std::nullopt);
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    std::array<std::uint8_t, 64> buffer{};
    EXPECT_EQ(hid_read_timeout(mic, buffer.data(), buffer.size(), 10), -1);
    EXPECT_EQ(error_of(mic), L"The device is not connected.");
    EXPECT_EQ(hid_write(mic, report.data(), report.size()), -1);

    // One millisecond short of the 800 nothing is listed and the bootloader cannot be opened; the
    // next millisecond brings it.
    hidsim::advance(799ms);
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    EXPECT_EQ(open("sim:isp"), nullptr);
    hidsim::advance(1ms);
    // The bootloader shows ids and a release of its own, not those of the microphone.
    EXPECT_EQ(enumerate(), (std::vector<Listed>{{"sim:isp", 0x0416, 0x3F00, 0x0100}}));
    EXPECT_NE(open("sim:isp"), nullptr);
}

// Each report differs from the real one in a single field. The writes succeed with 65 all the
// same: the device accepts the report and does nothing, so a successful write says nothing about
// the jump.
TEST_F(SimBus, MicrophoneIgnoresReportsThatAreNotItsJumpReport) {
    struct Case {
        const char* name;
        Bytes report;
    };
    Bytes wrong_id = jump_report();
    wrong_id[0] = 0xA2;
    const std::vector<Case> cases{
        {"other vendor ID", jump_report(0x1234, MIC_PID)},
        {"other product ID", jump_report(MIC_VID, 0x0002)},
        {"other report ID", wrong_id},
    };
    hidsim::plug_in({});
    hid_device* mic = open("sim:mic:0");
    for (const auto& c : cases) {
        EXPECT_EQ(hid_write(mic, c.report.data(), c.report.size()), 65) << c.name;
        EXPECT_EQ(hidsim::listed_personality(), Personality::Microphone) << c.name;
    }
}

TEST_F(SimBus, MicrophoneNeverAnswers) {
    hidsim::plug_in({});
    hid_device* mic = open("sim:mic:0");
    std::array<std::uint8_t, 4> buffer{1, 2, 3, 4};
    const auto before = hidsim::now();
    // A time-out returns 0, moves the virtual clock by the full 250 ms and leaves the buffer as it
    // was.
    EXPECT_EQ(hid_read_timeout(mic, buffer.data(), buffer.size(), 250), 0);
    EXPECT_EQ(hidsim::now() - before, 250ms);
    EXPECT_EQ(buffer, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST_F(SimBus, UnplugKillsHandlesAndEmptiesTheBus) {
    hidsim::plug_in({});
    hid_device* mic = open("sim:mic:0");
    hidsim::unplug();
    std::array<std::uint8_t, 64> buffer{};
    EXPECT_EQ(hid_read_timeout(mic, buffer.data(), buffer.size(), 10), -1);
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    // Unlike a device that is restarting, an unplugged one does not return by itself, however far
    // the clock moves. It takes replug().
    hidsim::advance(1h);
    EXPECT_EQ(hidsim::listed_personality(), std::nullopt);
}

TEST_F(SimBus, ReplugBringsTheSameDeviceBackWithItsFlashAndPersonality) {
    IspHost host = connected_bootloader();
    const Bytes first = first_piece(1000, 0x5A);
    ASSERT_TRUE(host.exchange(UPDATE_APROM, first));
    // A fault that would keep the bootloader from returning after a reset. Replugging is not such
    // a return, so the device is back at once.
    hidsim::inject({.kind = FaultKind::NeverReturns, .target = Personality::Bootloader});
    hidsim::unplug();
    hidsim::replug();
    EXPECT_EQ(hidsim::listed_personality(), Personality::Bootloader);
    // Address 8 lies within the 48 bytes the first piece wrote, so the flash has kept its contents
    // while the device was away.
    EXPECT_EQ(hidsim::flash()[8], 0x5A);
    // The old handle belongs to the unplugged device.
    EXPECT_EQ(host.send(CONNECT), -1);
    // A fresh host starts at packet number 1 and expects 2, so the bootloader has to be in step
    // with it again after the connect.
    IspHost again{open("sim:isp")};
    ASSERT_NE(again.dev, nullptr);
    EXPECT_TRUE(again.exchange(CONNECT));
}

// --- Scheduled arrivals and departures ------------------------------------------

// A directory of its own for the files that bring arrivals and departures.
class ScheduledByFile : public SimBus {
protected:
    void SetUp() override {
        // The base comes first because it resets the bus; the trace is hooked up after that, so
        // trace_ starts with the test's own steps. DepartureWaitsForTheArrival compares it from
        // its first line.
        SimBus::SetUp();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("hidsim_test_" + std::string(test->name()) + "_" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(dir_);
        // A member, not a local: TearDown's hid_close still traces.
        hidsim::on_trace([this](std::string_view line) { trace_.emplace_back(line); });
    }
    void TearDown() override {
        // The bus goes first, while trace_ and the directory are both still there.
        SimBus::TearDown();
        // With an error code, remove_all does not throw, so a directory that cannot be removed
        // does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string file(const char* name) const { return (dir_ / name).string(); }
    // The temporary stream is closed when the statement ends, so the file is there by the next
    // look at the bus.
    void create(const char* name) const { std::ofstream(dir_ / name).put('x'); }

    std::filesystem::path dir_;
    std::vector<std::string> trace_;
};

TEST_F(SimBus, ScheduledArrivalIsListedFromItsTimeAfterTheDevicesThere) {
    hidsim::plug_in({.release_number = 0x0104});
    hidsim::plug_in_another({.release_number = 0x0107});
    // Device 0 went through a reset before: it arrives as configured all the same.
    hid_device* mic = open("sim:mic:0");
    const Bytes jump = jump_report();
    ASSERT_EQ(hid_write(mic, jump.data(), jump.size()), 65);

    // Without an index this is device 0, and the time counts from this call. The device leaves the
    // bus at once, in the middle of its restart, and comes back as configured: microphone, release
    // 0x0104.
    hidsim::arrive_at({.after = 3000ms});
    // Taken off at once: the handle is dead.
    EXPECT_EQ(hid_write(mic, jump.data(), jump.size()), -1);
    hidsim::advance(2999ms);
    EXPECT_EQ(enumerate(), (std::vector<Listed>{{"sim:mic1:0", MIC_VID, MIC_PID, 0x0107}}));
    EXPECT_EQ(hidsim::listed_personality(), std::nullopt);
    hidsim::advance(1ms);
    // The order follows the arrivals and not the indices, so device 0 now stands behind device 1.
    EXPECT_EQ(enumerate(),
              (std::vector<Listed>{{"sim:mic1:0", MIC_VID, MIC_PID, 0x0107}, {"sim:mic:0", MIC_VID, MIC_PID, 0x0104}}));
    EXPECT_EQ(hidsim::listed_personality(), Personality::Microphone);
}

TEST_F(SimBus, ArrivalsLookedAtLateAreListedInTheOrderTheyCame) {
    hidsim::plug_in({});
    hidsim::plug_in_another({});
    hidsim::arrive_at({.after = 200ms}, 0);
    hidsim::arrive_at({.after = 100ms}, 1);
    // Both arrivals are overdue at the next look. They are taken by their times, 100 ms before 200
    // ms, not by index or by the order of the calls.
    hidsim::advance(1s);
    const auto listed = enumerate();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].path, "sim:mic1:0");
    EXPECT_EQ(listed[1].path, "sim:mic:0");
}

TEST_F(ScheduledByFile, ArrivalAndDepartureComeWithTheirFiles) {
    hidsim::plug_in({.starts_as = Personality::Bootloader});
    hidsim::arrive_at({.file = file("plug")});
    hidsim::leave_at({.file = file("gone")});
    // A moment with a file and no time does not come by waiting.
    hidsim::advance(1h);
    EXPECT_EQ(enumerate(), std::vector<Listed>{});

    create("plug");
    EXPECT_EQ(enumerate(), (std::vector<Listed>{{"sim:isp", 0x0416, 0x3F00, 0x0100}}));
    IspHost host{open("sim:isp")};
    ASSERT_NE(host.dev, nullptr);
    EXPECT_TRUE(host.exchange(CONNECT));

    create("gone");
    // The file is noticed by the next call on the bus, in this case the write, which fails because
    // the device has left by then.
    EXPECT_EQ(host.send(CONNECT), -1);
    EXPECT_EQ(enumerate(), std::vector<Listed>{});
    EXPECT_EQ(hidsim::listed_personality(), std::nullopt);
    EXPECT_NE(std::find(trace_.begin(), trace_.end(), "device 0 arrived as the bootloader"), trace_.end());
    EXPECT_NE(std::find(trace_.begin(), trace_.end(), "device 0 left"), trace_.end());
}

TEST_F(ScheduledByFile, DepartureWaitsForTheArrival) {
    hidsim::plug_in({});
    hidsim::arrive_at({.after = 500ms, .file = file("plug")});  // whichever comes first
    // Its 100 ms pass while the device is still away. The departure is held back until there is
    // something to leave, then carried out at once.
    hidsim::leave_at({.after = 100ms});
    hidsim::advance(200ms);
    EXPECT_EQ(hidsim::listed_personality(), std::nullopt);
    create("plug");
    // Both due at this look: it came, then went.
    EXPECT_EQ(hidsim::listed_personality(), std::nullopt);
    // The listing alone could not tell a device that came and went from one that did not come at
    // all; the trace shows both steps and their order.
    EXPECT_EQ(trace_, (std::vector<std::string>{"plugged in as the microphone", "device 0 taken off the bus until it arrives",
                                                "device 0 arrived as the microphone", "device 0 left"}));
    hidsim::advance(1s);  // the arrival's time passes too: it does not come again
    EXPECT_EQ(hidsim::listed_personality(), std::nullopt);
}

TEST_F(SimBus, DepartureFailsTheOpenHandleEvenDuringAWaitingRead) {
    hidsim::plug_in({.mic_interface_count = 2});
    hid_device* mic = open("sim:mic:0");
    hid_device* other = open("sim:mic:1");
    // The read below asks for 1000 ms but returns after 100: waiting moves the virtual clock no
    // further than the next scheduled event. Both interfaces belong to the one device, so both
    // handles die together.
    hidsim::leave_at({.after = 100ms});
    const Bytes report{0x01, 0x02};
    EXPECT_EQ(hid_write(mic, report.data(), report.size()), 65);
    // The microphone never answers: the read's wait reaches the departure and fails there.
    const auto before = hidsim::now();
    std::array<std::uint8_t, 64> buffer{};
    EXPECT_EQ(hid_read_timeout(mic, buffer.data(), buffer.size(), 1000), -1);
    EXPECT_EQ(error_of(mic), L"The device is not connected.");
    EXPECT_EQ(hidsim::now() - before, 100ms);
    EXPECT_EQ(hid_write(mic, report.data(), report.size()), -1);
    EXPECT_EQ(hid_write(other, report.data(), report.size()), -1);
    EXPECT_EQ(hid_read_timeout(other, buffer.data(), buffer.size(), 0), -1);
    EXPECT_EQ(hid_open_path("sim:mic:0"), nullptr);
    EXPECT_EQ(enumerate(), std::vector<Listed>{});
}

TEST_F(SimBus, ArrivalAndDepartureComeWithAReportToDeviceZero) {
    IspHost host = connected_bootloader();  // report 0 to the bootloader
    // The index of the newcomer is 1. Its moments count the reports sent to device 0, so its own
    // traffic would not bring them on.
    const int newcomer = hidsim::plug_in_another({});
    hidsim::arrive_at({.report = hidsim::Moment::Report{Personality::Bootloader, 2}}, newcomer);
    hidsim::leave_at({.report = hidsim::Moment::Report{Personality::Bootloader, 3}}, newcomer);
    // The connect in connected_bootloader was report 0, so the arrival is due two sends from there
    // and the departure three. The answers are left unread, as they play no part here.
    ASSERT_EQ(host.send(CONNECT), 65);  // report 1
    EXPECT_EQ(hidsim::listed_personality(newcomer), std::nullopt);
    ASSERT_EQ(host.send(CONNECT), 65);  // report 2
    EXPECT_EQ(hidsim::listed_personality(newcomer), Personality::Microphone);
    ASSERT_EQ(host.send(CONNECT), 65);  // report 3
    EXPECT_EQ(hidsim::listed_personality(newcomer), std::nullopt);
}

TEST_F(SimBus, ResetClearsTheSchedule) {
    hidsim::plug_in({});
    hidsim::plug_in_another({});
    hidsim::arrive_at({.after = 100ms}, 1);
    hidsim::leave_at({.after = 100ms}, 0);
    hidsim::reset();
    hidsim::use_virtual_time();
    hidsim::plug_in({});
    // The same two indices are in use again, so a schedule that survived the reset would show:
    // device 0 would leave and device 1 would be taken off.
    hidsim::plug_in_another({});
    hidsim::advance(1s);
    EXPECT_EQ(hidsim::listed_personality(0), Personality::Microphone);
    EXPECT_EQ(hidsim::listed_personality(1), Personality::Microphone);
}

TEST_F(SimBus, ImageHookIsToldWhichDeviceWroteIt) {
    hidsim::plug_in({});
    const int second = hidsim::plug_in_another({.starts_as = Personality::Bootloader});
    std::vector<std::pair<int, Bytes>> written;
    // The bytes are copied because a span owns nothing. The number tells which device wrote the
    // image, which on_image_written does not pass on.
    hidsim::on_device_image_written(
        [&](int device, std::span<const std::uint8_t> bytes) { written.emplace_back(device, Bytes(bytes.begin(), bytes.end())); });
    IspHost host{open("sim:isp1")};
    ASSERT_NE(host.dev, nullptr);
    ASSERT_TRUE(host.exchange(CONNECT));
    const Bytes image = make_image(0x0107);
    ASSERT_TRUE(host.write_image(image));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].first, second);
    // The last report carries 16 image bytes and 40 zeros of padding. Equality shows that the
    // image ends at the length given in the header and the padding is left out.
    EXPECT_EQ(written[0].second, image);
}

// --- The bootloader ---------------------------------------------------------

TEST_F(SimBus, ConnectIsAnsweredWithItsChecksumAndPacketNumberTwo) {
    // Done by hand and not with connected_bootloader, which would send the connect and use up its
    // answer.
    hidsim::plug_in({.starts_as = Personality::Bootloader});
    IspHost host{open("sim:isp")};
    ASSERT_EQ(host.send(CONNECT), 65);
    const auto answer = host.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(u32_at(*answer, 0), 175u);  // 0xAE + 0x01
    EXPECT_EQ(u32_at(*answer, 4), 2u);
}

TEST_F(SimBus, BootloaderKeepsItsOwnCounter) {
    IspHost host = connected_bootloader();
    // It ignores the number the host sends...
    host.packet_number = 99;
    ASSERT_EQ(host.send(0xA6), 65);  // a command the model answers without acting on it
    // Connect took 1 and 2, so this command counts as 3 and is answered with 4, whatever the 99 in
    // the report says.
    EXPECT_EQ(u32_at(*host.read(), 4), 4u);
    // ...until told with a sync.
    host.packet_number = 0x1234;
    // The data is 0x1234 with the low byte first. The bootloader takes over that number and
    // answers 0x1235; after this exchange and the next one the host stands at 0x1238.
    EXPECT_TRUE(host.exchange(SYNC, {0x34, 0x12, 0, 0}));
    EXPECT_TRUE(host.exchange(0xA6));
    EXPECT_EQ(host.packet_number, 0x1238u);
}

TEST_F(SimBus, ReadCopiesAtMostTheRequestedLength) {
    hidsim::plug_in({.starts_as = Personality::Bootloader});
    IspHost host{open("sim:isp")};
    host.send(CONNECT);
    std::array<std::uint8_t, 12> buffer;
    buffer.fill(0xEE);
    // Eight of the answer's 64 bytes are asked for. Checksum and packet number fit in them, and
    // the byte behind must keep its filler.
    EXPECT_EQ(hid_read_timeout(host.dev, buffer.data(), 8, 1000), 8);
    EXPECT_EQ(u32_at(buffer, 0), 175u);
    EXPECT_EQ(u32_at(buffer, 4), 2u);
    EXPECT_EQ(buffer[8], 0xEE);
}

// A test can make the bootloader send anything: several reports, of any
// length, or none at all.
TEST_F(SimBus, AnswerHookSendsWhatItReturnsInPlaceOfTheAnswer) {
    hidsim::plug_in({.starts_as = Personality::Bootloader});
    std::vector<std::pair<int, int>> asked;
    // The hook gets the answer the bootloader would have sent and returns the reports to send in
    // its place, in order. An empty list means silence. Report numbers start at 0, so the first
    // connect gets two reports and the second none.
    hidsim::on_answer([&](int device, int report, std::span<const std::uint8_t> answer) {
        asked.emplace_back(device, report);
        if (report == 1) return std::vector<std::vector<std::uint8_t>>{};
        // A short report, then the bootloader's own answer lengthened.
        std::vector<std::uint8_t> longer(answer.begin(), answer.end());
        // Longer than the 64 bytes of a normal answer, to show that a read returns as much as the
        // buffer has room for. The helper read() could not be used here, since it expects 64.
        longer.resize(70, 0xAB);
        return std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, longer};
    });
    IspHost host{open("sim:isp")};
    ASSERT_EQ(host.send(CONNECT), 65);
    std::array<std::uint8_t, 80> buffer;
    buffer.fill(0xEE);
    ASSERT_EQ(hid_read_timeout(host.dev, buffer.data(), buffer.size(), 1000), 3);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 0xEE) << "a short report leaves the rest of the buffer";
    ASSERT_EQ(hid_read_timeout(host.dev, buffer.data(), buffer.size(), 1000), 70);
    EXPECT_EQ(u32_at(buffer, 4), 2u);
    EXPECT_EQ(buffer[69], 0xAB);
    ASSERT_EQ(host.send(CONNECT), 65);
    EXPECT_EQ(hid_read_timeout(host.dev, buffer.data(), buffer.size(), 1000), 0) << "left unanswered";
    EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}}));
}

TEST_F(SimBus, OpenHandlesSayWhichDeviceAndWhetherItIsStillThere) {
    hidsim::plug_in({});
    const int other = hidsim::plug_in_another({.starts_as = Personality::Bootloader});
    hidsim::plug_in_other(0x1111, 0x2222, "sim:other");
    ASSERT_NE(open("sim:mic:0"), nullptr);
    ASSERT_NE(open(("sim:isp" + std::to_string(other)).c_str()), nullptr);
    ASSERT_NE(open("sim:other"), nullptr);
    // The handle is still open after this. It stays in the list, with its device and personality,
    // and is marked as no longer alive.
    hidsim::unplug(other);
    auto handles = hidsim::open_handles();
    // The order of the list is not something to rely on, so it is sorted: handles without a
    // personality first, then by device index.
    const auto key = [](const hidsim::OpenHandle& h) { return std::tuple(h.personality.has_value(), h.device); };
    std::sort(handles.begin(), handles.end(), [&](const auto& x, const auto& y) { return key(x) < key(y); });
    ASSERT_EQ(handles.size(), 3u);
    EXPECT_EQ(handles[0].personality, std::nullopt);
    EXPECT_TRUE(handles[0].alive);
    EXPECT_EQ(handles[1].personality, Personality::Microphone);
    EXPECT_EQ(handles[1].device, 0);
    EXPECT_TRUE(handles[1].alive);
    EXPECT_EQ(handles[2].personality, Personality::Bootloader);
    EXPECT_EQ(handles[2].device, other);
    EXPECT_FALSE(handles[2].alive);
}

TEST_F(SimBus, TimedOutReadAdvancesVirtualTimeAndLeavesTheBuffer) {
    IspHost host = connected_bootloader();
    std::array<std::uint8_t, 64> buffer;
    buffer.fill(0x5A);
    const auto before = hidsim::now();
    EXPECT_EQ(hid_read_timeout(host.dev, buffer.data(), buffer.size(), 1000), 0);
    EXPECT_EQ(hidsim::now() - before, 1000ms);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0x5A; }));
    // The connect before was answered in time, so this one read is the whole count.
    EXPECT_EQ(hidsim::read_timeouts(), 1);
}

// The answer to a command is readable its answer latency after the write; the
// first APROM command's only after the erase as well, whose length is the fixed
// part plus a time per flash page.
struct LatencyCase {
    const char* name;
    hidsim::DeviceConfig config;
    std::uint32_t command;
    // Time from the write to the moment the answer can be read, erase included.
    std::chrono::microseconds ready_after;
};

// One test body for all the latency cases; the parameter gives the device, the command and the
// expected time.
class AnswerLatency : public SimBus, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(AnswerLatency, AnswerIsReadableOnlyWhenReady) {
    IspHost host = connected_bootloader(GetParam().config);
    // Used for both commands. For a sync its leading zeros become the new counter value, which
    // does no harm because only the time of the answer is checked.
    const Bytes data = first_piece(100, 0x11);
    ASSERT_EQ(host.send(GetParam().command, data), 65);
    const auto start = hidsim::now();
    const auto ready = GetParam().ready_after;
    // Not a microsecond early: a read that ends just before gets nothing.
    const auto early = std::chrono::duration_cast<std::chrono::milliseconds>(ready - 1us);
    // The cast drops fractions: 2000 us less one is 1999 us, so this read waits 1 ms and times
    // out. The next one gets the answer another millisecond later, and the total must be exactly
    // 2000 us.
    EXPECT_FALSE(host.read(static_cast<int>(early.count())));
    EXPECT_TRUE(host.read(10'000));
    EXPECT_EQ(hidsim::now() - start, ready);  // the read returned as soon as the answer came
}

// The expected times add up from the parts: 300 ms of erase and the default 2 ms make 302,000 us,
// and 32 pages of 4 ms with a 1 ms answer make 129,000 us. The function at the end turns the name
// into a test name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Model, AnswerLatency,
    ::testing::Values(
        LatencyCase{"DefaultTwoMilliseconds", {}, SYNC, 2000us},
        LatencyCase{"SetLatency", {.latency = {.answer = 5000us}}, SYNC, 5000us},
        LatencyCase{"EraseThenAnswer", {.erase_time = 300ms}, UPDATE_APROM, 302'000us},
        // 64 KiB in 2 KiB pages: 32 pages of 4 ms.
        LatencyCase{"ErasePerPage",
                    {.erase_time = 0ms, .latency = {.answer = 1000us, .erase_per_page = 4000us, .page_size = 2048}},
                    UPDATE_APROM, 129'000us}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LatencyModel, FloorIsPausesOrReturnsPlusAnswersPlusErase) {
    hidsim::DeviceConfig config{.reenumeration_delay = 1300ms, .erase_time = 0ms};
    // 64 KiB in pages of 512 bytes are 128 pages, hence 256 ms of erase. The 504 answers are those
    // of connect, sync and the 502 answered pieces of an image of IMAGE_SIZE.
    config.latency = {.answer = 2000us, .erase_per_page = 2000us, .page_size = 512};
    // Device slower than the pause: its return counts; 128 pages of 2 ms.
    EXPECT_EQ(hidsim::update_floor(config, 2, 504, 1000ms), 2 * 1300ms + 504 * 2ms + 256ms);
    // Device faster than the pause: the pause counts.
    config.reenumeration_delay = 300ms;
    EXPECT_EQ(hidsim::update_floor(config, 1, 504, 1000ms), 1000ms + 504 * 2ms + 256ms);
}

// The whole update in its real order: jump, wait, open, connect, sync, image, restart. Each step
// depends on the one before; the bootloader's path, for instance, cannot be opened until the
// re-enumeration delay has passed.
TEST_F(SimBus, FullImageIsWrittenAndTheMicrophoneReturnsWithItsRelease) {
    hidsim::plug_in({.release_number = 0x0104, .reenumeration_delay = 500ms});
    std::vector<std::uint8_t> reported_image;
    hidsim::on_image_written([&](std::span<const std::uint8_t> bytes) { reported_image.assign(bytes.begin(), bytes.end()); });

    hid_device* mic = open("sim:mic:0");
    const Bytes jump = jump_report();
    ASSERT_EQ(hid_write(mic, jump.data(), jump.size()), 65);
    close(mic);
    hidsim::advance(1s);

    IspHost host{open("sim:isp")};
    ASSERT_NE(host.dev, nullptr);
    ASSERT_TRUE(host.exchange(CONNECT));
    // The counter is 3 at this point, so its low byte is the whole number. The sync sets the
    // bootloader to the value it already has.
    ASSERT_TRUE(host.exchange(SYNC, {static_cast<std::uint8_t>(host.packet_number), 0, 0, 0}));
    const Bytes image = make_image(0x0107);
    ASSERT_TRUE(host.write_image(image));

    // Connect and sync, then the 503 pieces. With no read time-outs either, the update ran without
    // a repeated or lost report.
    EXPECT_EQ(hidsim::writes_to(Personality::Bootloader).size(), 2u + 503u);
    EXPECT_EQ(hidsim::read_timeouts(), 0);
    const auto flash = hidsim::flash();
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    // Behind the image the flash is still erased, so the zeros that pad the last report were not
    // written.
    EXPECT_TRUE(std::all_of(flash.begin() + image.size(), flash.end(), [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(reported_image, image);

    // The last piece is not answered: the bootloader has restarted.
    std::array<std::uint8_t, 64> buffer{};
    // The result is -1 and not 0: the handle is dead, so the read fails and does not wait out its
    // second.
    EXPECT_EQ(hid_read_timeout(host.dev, buffer.data(), buffer.size(), 1000), -1);
    EXPECT_EQ(hidsim::listed_personality(), std::nullopt);
    hidsim::advance(500ms);
    // The release is now the one in the image's descriptor, not the 0x0104 the device was
    // configured with.
    EXPECT_EQ(enumerate(), (std::vector<Listed>{{"sim:mic:0", MIC_VID, MIC_PID, 0x0107}}));
    EXPECT_EQ(hidsim::current_release_number(), 0x0107);
}

// The chip maker's reference bootloader answers the last piece just before
// it restarts; the answer stays readable on the handle it was written to.
TEST_F(SimBus, TheLastPieceIsAnsweredWhereTheDeviceIsSetToOrFaulted) {
    struct Case {
        const char* name;
        bool answers_last_piece;
        bool wrong_checksum;
    };
    for (const Case c : {Case{"not answered", false, false}, Case{"answered", true, false},
                         Case{"answered wrongly", true, true}, Case{"the fault alone answers", false, true}}) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh bus and device. The handle of the case before stays open, but
        // dead, until TearDown.
        hidsim::reset();
        hidsim::use_virtual_time();
        IspHost host = connected_bootloader({.release_number = 0x0104, .answers_last_piece = c.answers_last_piece});
        // Ordered without a report number: the fault applies to the last piece, wherever that
        // falls. It also makes a device answer that would otherwise stay silent, which is the
        // fourth case.
        if (c.wrong_checksum) hidsim::inject({.kind = FaultKind::LastPieceWrongChecksum});
        const Bytes image = make_image(0x0107);
        ASSERT_TRUE(host.write_image(image));
        // The image's last 16 bytes went in the last piece, with the counter as it stood.
        const Bytes last_report = host.command(CONTINUATION, Bytes(image.end() - 16, image.end()));

        EXPECT_EQ(hidsim::listed_personality(), std::nullopt);  // restarted all the same
        std::array<std::uint8_t, 64> buffer{};
        if (c.answers_last_piece || c.wrong_checksum) {
            // The device has already left the bus, yet the answer it queued is still delivered.
            // The 10 ms allow for the time an answer takes to become readable.
            ASSERT_EQ(hid_read_timeout(host.dev, buffer.data(), buffer.size(), 10), 64);
            EXPECT_EQ(u32_at(buffer, 4), host.packet_number + 1);
            // The fault adds exactly one to the right checksum, while the packet number above
            // stays correct.
            EXPECT_EQ(u32_at(buffer, 0), IspHost::checksum(last_report) + (c.wrong_checksum ? 1 : 0));
        }
        // Then nothing more: the device has gone.
        EXPECT_EQ(hid_read_timeout(host.dev, buffer.data(), buffer.size(), 0), -1);
        EXPECT_EQ(hidsim::flash().at(0), image.at(0));
    }
}

TEST_F(SimBus, ImageWithoutDescriptorComesBackAsReleaseZero) {
    IspHost host = connected_bootloader();
    // The filler is the same on each run, so that nothing in it is taken for a descriptor does not
    // depend on chance.
    ASSERT_TRUE(host.write_image(make_image(0x0107, false)));
    hidsim::advance(1s);
    EXPECT_EQ(hidsim::listed_personality(), Personality::Microphone);
    EXPECT_EQ(hidsim::current_release_number(), 0);
}

TEST_F(SimBus, ApromCommandErasesWhatAnEarlierWriteLeft) {
    IspHost host = connected_bootloader();
    // The fill of zeros matters: programming NOR flash can clear bits but not set them, so going
    // from 0x00 to 0xF0 needs an erase in between.
    const Bytes first = first_piece(1000, 0x00);
    ASSERT_TRUE(host.exchange(UPDATE_APROM, first));
    ASSERT_EQ(hidsim::flash()[8], 0x00);
    const Bytes second = first_piece(1000, 0xF0);
    // Without the erase, NOR flash would keep the zeros and the checksum would not match.
    EXPECT_TRUE(host.exchange(UPDATE_APROM, second));
    EXPECT_EQ(hidsim::flash()[8], 0xF0);
}

// --- Faults ----------------------------------------------------------------

// Faults that change what the bootloader answers to its report 1 (the sync after connect).
struct AnswerFaultCase {
    const char* name;
    FaultKind kind;
    // For most faults this is the number of reports affected. For StaleReport it is the number of
    // old answers sent ahead of the right one to a single report.
    int times;
    // What the reads after that report return: checksum offset and packet number offset from
    // the right answer, or nullopt for a time-out.
    std::vector<std::optional<std::pair<int, int>>> reads;
    // GoogleTest finds this by argument-dependent lookup and prints the name; otherwise a failure
    // would show the raw bytes of the case.
    friend void PrintTo(const AnswerFaultCase& c, std::ostream* os) { *os << c.name; }
};

// Against the sync with packet number 3 and data 03 00 00 00: checksum 0xA4 + 3 + 3, answer 4.
constexpr std::pair<int, int> STALE_CONNECT_ANSWER{175 - (0xA4 + 3 + 3), 2 - 4};

// Runs one body over all the faults that show in an answer. The cases state offsets from the right
// answer and not absolute values.
class BootloaderAnswerFault : public SimBus, public ::testing::WithParamInterface<AnswerFaultCase> {};

TEST_P(BootloaderAnswerFault, ShowsInTheAnswers) {
    const auto& c = GetParam();
    // Ordered before the device is plugged in. Report 0 is the connect, which must go through
    // undisturbed, so the fault is set on report 1.
    hidsim::inject({.kind = c.kind, .target = Personality::Bootloader, .at = 1, .times = c.times});
    IspHost host = connected_bootloader();
    const Bytes data{static_cast<std::uint8_t>(host.packet_number), 0, 0, 0};
    const std::uint32_t right_checksum = IspHost::checksum(host.command(SYNC, data));
    ASSERT_EQ(host.send(SYNC, data), 65);
    for (const auto& expected : c.reads) {
        // Read as often as the case has entries. A closing nullopt proves that nothing else is
        // queued behind the expected answers.
        const auto answer = host.read();
        ASSERT_EQ(answer.has_value(), expected.has_value());
        if (!answer) continue;
        // Converted to int first, because a stale answer can lie below the right one and an
        // unsigned difference would wrap to a huge number.
        EXPECT_EQ(static_cast<int>(u32_at(*answer, 0)) - static_cast<int>(right_checksum), expected->first);
        EXPECT_EQ(static_cast<int>(u32_at(*answer, 4)) - static_cast<int>(host.packet_number + 1), expected->second);
    }
}

// In the wrong-checksum case the pair {1, 0} means a checksum one too high under the right packet
// number; {0, 1} is the reverse, a right checksum under a number one too high.
INSTANTIATE_TEST_SUITE_P(
    Faults, BootloaderAnswerFault,
    ::testing::Values(
        AnswerFaultCase{"NoAnswer", FaultKind::NoAnswer, 1, {std::nullopt}},
        AnswerFaultCase{"WrongChecksum", FaultKind::WrongChecksum, 1, {std::pair{1, 0}, std::nullopt}},
        AnswerFaultCase{"WrongPacketNumber", FaultKind::WrongPacketNumber, 1, {std::pair{0, 1}}},
        // The connect's answer (checksum 175, packet number 2) again, then the right one.
        AnswerFaultCase{"StaleReport", FaultKind::StaleReport, 1, {STALE_CONNECT_ANSWER, std::pair{0, 0}, std::nullopt}},
        AnswerFaultCase{"ThreeStaleReports", FaultKind::StaleReport, 3,
                        {STALE_CONNECT_ANSWER, STALE_CONNECT_ANSWER, STALE_CONNECT_ANSWER, std::pair{0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimBus, StaleReportBeforeAnyAnswerIsAllZero) {
    // Set on the connect itself, when there is no earlier answer to repeat. The host then sees 64
    // zero bytes first and the real answer after them.
    hidsim::inject({.kind = FaultKind::StaleReport, .at = 0});
    hidsim::plug_in({.starts_as = Personality::Bootloader});
    IspHost host{open("sim:isp")};
    host.send(CONNECT);
    EXPECT_EQ(host.read(), Answer{});
    EXPECT_EQ(u32_at(*host.read(), 4), 2u);
}

TEST_F(SimBus, IgnoredCommandLeavesTheCounterAlone) {
    hidsim::inject({.kind = FaultKind::NoAnswer, .at = 1, .times = 2});
    IspHost host = connected_bootloader();
    host.send(0xA6);
    host.send(0xA6);
    // Neither of the two commands was answered. The bootloader did not count them either, so the
    // host's unchanged number 3 still fits in the exchange below.
    EXPECT_FALSE(host.read(1000));
    EXPECT_TRUE(host.exchange(0xA6));  // report 3: answered, with the counter as after connect
}

TEST_F(SimBus, FlashWriteFailureShowsAsAChecksumMismatch) {
    hidsim::inject({.kind = FaultKind::FlashWriteFailure, .at = 2});  // connect, UPDATE_APROM, then this
    IspHost host = connected_bootloader();
    // An announced length of 200 makes a stream of 208 bytes, so the piece after this one is not
    // the last and gets an answer.
    const Bytes header = first_piece(200, 0x3C);
    ASSERT_TRUE(host.exchange(UPDATE_APROM, header));
    const Bytes piece(56, 0x3C);
    const std::uint32_t sent_checksum = IspHost::checksum(host.command(CONTINUATION, piece));
    // This piece begins at flash address 48, behind the 48 bytes of the first. The fault spoils
    // the first byte of the piece and leaves the next as sent, as the two flash checks at the end
    // show.
    ASSERT_EQ(host.send(CONTINUATION, piece), 65);
    const auto answer = host.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(u32_at(*answer, 4), host.packet_number + 1);  // a real answer...
    EXPECT_NE(u32_at(*answer, 0), sent_checksum);             // ...over what the flash holds
    EXPECT_NE(hidsim::flash()[48], 0x3C);
    EXPECT_EQ(hidsim::flash()[49], 0x3C);
}

TEST_F(SimBus, WriteErrorFailsTheWriteAndTheReportIsLost) {
    hidsim::inject({.kind = FaultKind::WriteError, .at = 1});
    IspHost host = connected_bootloader();
    EXPECT_EQ(host.send(0xA6), -1);
    EXPECT_EQ(error_of(host.dev), L"The device does not recognize the command.");
    // The bootloader did not receive the report, so there is no answer, and it did not count it,
    // so the host can send again with the same number.
    EXPECT_FALSE(host.read());
    EXPECT_TRUE(host.exchange(0xA6));
    // A successful call replaces the earlier error text on the handle.
    EXPECT_EQ(error_of(host.dev), L"Success");
}

TEST_F(SimBus, TheErrorTextCanBeSetForFailuresOnAHandle) {
    hidsim::inject({.kind = FaultKind::WriteError, .at = 1, .times = 2});
    IspHost host = connected_bootloader();
    hidsim::set_device_error_text(L"");
    EXPECT_EQ(host.send(0xA6), -1);
    EXPECT_EQ(error_of(host.dev), L"");
    // A lone surrogate has no valid UTF-8 form. The bus hands it out unchanged, so code that
    // converts error texts can be tried with it.
    hidsim::set_device_error_text(std::wstring{L'x', static_cast<wchar_t>(0xD800)});
    EXPECT_EQ(host.send(0xA6), -1);
    EXPECT_EQ(error_of(host.dev), (std::wstring{L'x', static_cast<wchar_t>(0xD800)}));
    EXPECT_TRUE(host.exchange(0xA6));
    EXPECT_EQ(error_of(host.dev), L"Success") << "only failures take the set text";
    hidsim::set_device_error_text(std::nullopt);
    // Failed writes count as reports too: 0 was the connect, 1 and 2 failed, 3 was the exchange,
    // so the next one is 4.
    hidsim::inject({.kind = FaultKind::WriteError, .at = 4});
    EXPECT_EQ(host.send(0xA6), -1);
    EXPECT_EQ(error_of(host.dev), L"The device does not recognize the command.");
}

TEST_F(SimBus, ShortWriteReportsFewerBytesAndTheReportIsLost) {
    hidsim::inject({.kind = FaultKind::ShortWrite, .at = 1});
    IspHost host = connected_bootloader();
    // One byte fewer than the 65 of the report. The result is positive, so a caller that tests
    // just for a negative value would take the lost report for sent.
    EXPECT_EQ(host.send(0xA6), 64);
    EXPECT_FALSE(host.read());
}

TEST_F(SimBus, ReadErrorFailsTheNextReadOnly) {
    hidsim::inject({.kind = FaultKind::ReadError, .at = 1});
    IspHost host = connected_bootloader();
    host.send(0xA6);
    std::array<std::uint8_t, 64> buffer{};
    EXPECT_EQ(hid_read_timeout(host.dev, buffer.data(), buffer.size(), 1000), -1);
    EXPECT_NE(error_of(host.dev), L"Success");
    // The failed read did not use up the answer, which is still there for the next one.
    EXPECT_TRUE(host.read());
}

TEST_F(SimBus, UnplugFaultTakesTheDeviceAwayAfterTheReport) {
    hidsim::inject({.kind = FaultKind::Unplug, .at = 1});
    IspHost host = connected_bootloader();
    // The write itself succeeds and the device goes right after it, so the loss first shows in the
    // read.
    EXPECT_EQ(host.send(0xA6), 65);
    std::array<std::uint8_t, 64> buffer{};
    EXPECT_EQ(hid_read_timeout(host.dev, buffer.data(), buffer.size(), 1000), -1);
    EXPECT_EQ(error_of(host.dev), L"The device is not connected.");
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
}

TEST_F(SimBus, WriteErrorOnTheJumpReportKeepsTheMicrophone) {
    hidsim::inject({.kind = FaultKind::WriteError, .target = Personality::Microphone, .at = 0});
    hidsim::plug_in({});
    hid_device* mic = open("sim:mic:0");
    const Bytes report = jump_report();
    EXPECT_EQ(hid_write(mic, report.data(), report.size()), -1);
    // A second is enough for a device that had jumped to be back as the bootloader. It is still
    // the microphone, so the failed write did not start a restart.
    hidsim::advance(1s);
    EXPECT_EQ(hidsim::listed_personality(), Personality::Microphone);
}

TEST_F(SimBus, BootloaderThatNeverReturns) {
    // The target is the personality that fails to appear. The microphone therefore takes the jump
    // report and leaves, but nothing comes after it.
    hidsim::inject({.kind = FaultKind::NeverReturns, .target = Personality::Bootloader});
    hidsim::plug_in({});
    hid_device* mic = open("sim:mic:0");
    const Bytes report = jump_report();
    hid_write(mic, report.data(), report.size());
    hidsim::advance(1h);
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
}

TEST_F(SimBus, MicrophoneThatNeverReturnsAfterTheImage) {
    hidsim::inject({.kind = FaultKind::NeverReturns, .target = Personality::Microphone});
    IspHost host = connected_bootloader();
    ASSERT_TRUE(host.write_image(make_image(0x0107)));
    hidsim::advance(1h);
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    // 18 is the first byte of the descriptor that make_image puts there, so the image reached the
    // flash even though the device stayed away.
    EXPECT_EQ(hidsim::flash()[DESCRIPTOR_OFFSET], 18);  // the image was written all the same
}

TEST_F(SimBus, OpenFailureRefusesTheCountedAttempts) {
    // Attempts are counted from 0 for this target: the first open succeeds, the next two are
    // refused and the fourth succeeds again.
    hidsim::inject({.kind = FaultKind::OpenFailure, .target = Personality::Bootloader, .at = 1, .times = 2});
    hidsim::plug_in({.starts_as = Personality::Bootloader});
    hidsim::plug_in_other(0x046D, 0xC077, "sim:mouse");
    EXPECT_NE(open("sim:mouse"), nullptr);  // not counted: another device
    EXPECT_NE(open("sim:isp"), nullptr);
    EXPECT_EQ(open("sim:isp"), nullptr);
    EXPECT_EQ(error_of(nullptr), L"Access is denied.");
    EXPECT_EQ(open("sim:isp"), nullptr);
    EXPECT_NE(open("sim:isp"), nullptr);
}

// The type a signal handler may write to. The handler assigns a new value and does nothing else,
// which keeps it within what a handler is allowed to do.
volatile std::sig_atomic_t signals_noted = 0;
extern "C" void note_signal(int) { signals_noted = signals_noted + 1; }

TEST_F(SimBus, RaisesItsSignalAtTheDevicesFirstOpenOnly) {
    // Installed before the device can be opened, because an unhandled SIGTERM would end the test
    // program. The previous handler is put back at the end.
    const auto before = std::signal(SIGTERM, note_signal);
    signals_noted = 0;
    hidsim::plug_in({.raise_on_open = SIGTERM});
    hidsim::plug_in_other(0x046D, 0xC077, "sim:mouse");
    EXPECT_NE(open("sim:mouse"), nullptr);
    EXPECT_EQ(signals_noted, 0) << "another device";
    EXPECT_NE(open("sim:mic:0"), nullptr);
    // The handler has already run when the open returns, so the count can be checked without
    // waiting.
    EXPECT_EQ(signals_noted, 1);
    EXPECT_NE(open("sim:mic:0"), nullptr);
    EXPECT_EQ(signals_noted, 1) << "only the first open";
    std::signal(SIGTERM, before);
}

// --- Real time ---------------------------------------------------------------

TEST(SimBusRealTime, ReadWaitsForTheAnswerAfterTheErase) {
    // These tests do not use the fixture: a reset without use_virtual_time leaves the bus in real
    // time, and each test closes its own handles and resets at the end.
    hidsim::reset();
    hidsim::plug_in({.starts_as = Personality::Bootloader, .erase_time = 50ms});
    IspHost host{hid_open_path("sim:isp")};
    ASSERT_NE(host.dev, nullptr);
    Bytes data;
    put_u32(data, 0);
    put_u32(data, 100);
    // Taken before the write, since the erase starts with it; a later start could measure less
    // than 50 ms on a correct bus.
    const auto start = std::chrono::steady_clock::now();
    host.send(UPDATE_APROM, data);
    EXPECT_TRUE(host.read(5000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    hid_close(host.dev);
    hidsim::reset();
}

TEST(SimBusRealTime, ReenumerationTakesItsDelay) {
    hidsim::reset();
    constexpr auto DELAY = 30ms;
    hidsim::plug_in({.reenumeration_delay = DELAY});
    hid_device* mic = hid_open_path("sim:mic:0");
    const Bytes report = jump_report();
    const auto start = std::chrono::steady_clock::now();
    hid_write(mic, report.data(), report.size());
    // Only a lower bound holds on a busy machine: never listed before the delay.
    const auto given_up = start + 10s;
    // Polls, as nothing announces the arrival. The limit of ten seconds keeps a device that stays
    // away from hanging the test run.
    while (hidsim::listed_personality() != Personality::Bootloader && std::chrono::steady_clock::now() < given_up) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(hidsim::listed_personality(), Personality::Bootloader) << "never came back";
    EXPECT_GE(std::chrono::steady_clock::now() - start, DELAY);
    hid_close(mic);
    hidsim::reset();
}

TEST(SimBusRealTime, WaitingReadFailsWhenTheDeviceIsUnpluggedFromAnotherThread) {
    hidsim::reset();
    hidsim::plug_in({.starts_as = Personality::Bootloader});
    hid_device* isp = hid_open_path("sim:isp");
    ASSERT_NE(isp, nullptr);
    // Starts at a value other than the expected -1, so the final check passes only if the read
    // itself returned it. It is atomic because the other thread writes it.
    std::atomic<int> result{1};
    std::atomic<bool> read_ended{false};
    std::thread reader([&] {
        std::array<std::uint8_t, 64> buffer{};
        result = hid_read(isp, buffer.data(), buffer.size());  // blocking: only the unplug can end it
        read_ended = true;
    });
    // Unplugged only once the read waits: a read that begins after the
    // unplug fails at once, whether or not a waiting one would notice.
    const auto given_up = std::chrono::steady_clock::now() + 10s;
    while (hidsim::waiting_reads() == 0 && std::chrono::steady_clock::now() < given_up) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(hidsim::waiting_reads(), 1) << "the read never began to wait";
    hidsim::unplug();
    // Waits up to ten seconds for the reader, in steps of 10 ms, so a woken read ends the wait
    // early.
    for (int i = 0; i < 1000 && !read_ended; ++i) std::this_thread::sleep_for(10ms);
    // A read the unplug did not wake would wait for ever: a reset ends it.
    const bool rescued = !read_ended;
    if (rescued) hidsim::reset();
    // Joined before the handle is closed, as the reader may still be inside hid_read with it.
    reader.join();
    EXPECT_FALSE(rescued) << "the unplug did not wake the waiting read";
    EXPECT_EQ(result, -1);
    hid_close(isp);
    hidsim::reset();
}

TEST(SimBusRealTime, BlockingReadFailsWhenTheFileOfADepartureIsMade) {
    hidsim::reset();
    hidsim::plug_in({.starts_as = Personality::Bootloader});
    const auto gone = std::filesystem::temp_directory_path() /
                      ("hidsim_test_gone_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    // The file does not exist yet; the other thread makes it later. A time is not given, so the
    // file alone can bring the departure.
    hidsim::leave_at({.file = gone.string()});
    hid_device* isp = hid_open_path("sim:isp");
    ASSERT_NE(isp, nullptr);
    std::atomic<bool> read_ended{false};
    std::atomic<bool> rescued{false};
    // The roles are swapped compared with the test before: the blocking read runs in the main
    // thread and this one makes the file and stands by to rescue it.
    std::thread maker([&] {
        // Made only once the read waits: a read that begins after the file
        // is made fails at once, whether or not a waiting one would look.
        const auto given_up = std::chrono::steady_clock::now() + 10s;
        while (hidsim::waiting_reads() == 0 && std::chrono::steady_clock::now() < given_up) {
            std::this_thread::sleep_for(1ms);
        }
        std::ofstream(gone).put('x');
        // Nothing signals the bus when a file is made: if the read does not
        // look for it, only an unplug ends it.
        for (int i = 0; i < 1000 && !read_ended; ++i) std::this_thread::sleep_for(10ms);
        // Reached after about ten seconds without success. The unplug frees the main thread, and
        // the flag turns that into a failure even though the read then returns -1 as expected.
        if (!read_ended) {
            rescued = true;
            hidsim::unplug();
        }
    });
    std::array<std::uint8_t, 64> buffer{};
    EXPECT_EQ(hid_read(isp, buffer.data(), buffer.size()), -1);  // blocking: no time-out to end it
    // Tells the other thread to stop waiting. Without it the join below would take the full ten
    // seconds and the test would count as rescued.
    read_ended = true;
    maker.join();
    EXPECT_FALSE(rescued) << "the read did not notice the file";
    hid_close(isp);
    hidsim::reset();
    std::filesystem::remove(gone);
}

}  // namespace

// --- A bus as unkind as a real one (BusOptions) -------------------------------

namespace {

// Like Listed, but with the fields that tell the entries of one device apart: the interface and
// the usage, which counts the collections from 1 here.
struct ListedEntry {
    std::string path;
    std::uint16_t vendor_id;
    int interface_number;
    std::uint16_t usage;
    friend bool operator==(const ListedEntry&, const ListedEntry&) = default;
};

std::vector<ListedEntry> entries() {
    std::vector<ListedEntry> result;
    hid_device_info* list = hid_enumerate(0, 0);
    for (auto* info = list; info; info = info->next) {
        result.push_back({info->path, info->vendor_id, info->interface_number, info->usage});
    }
    hid_free_enumeration(list);
    return result;
}

}  // namespace

TEST_F(SimBus, HidrawNumbersAreTheLowestFreeAndHeldUntilTheLastClose) {
    // Set before anything is plugged in, so the devices get their node numbers in this style from
    // the start.
    hidsim::set_bus_options({.paths = hidsim::PathStyle::Hidraw});
    hidsim::plug_in({.release_number = 0x0104, .reenumeration_delay = 100ms});
    const int other = hidsim::plug_in_another({.release_number = 0x0104});
    EXPECT_EQ(enumerate(), (std::vector<Listed>{{"/dev/hidraw0", MIC_VID, MIC_PID, 0x0104},
                                                {"/dev/hidraw1", MIC_VID, MIC_PID, 0x0104}}));
    // The jump: the microphone's node has gone, but its handle is still open.
    hid_device* mic = open("/dev/hidraw0");
    ASSERT_NE(mic, nullptr);
    const Bytes jump = jump_report();
    ASSERT_GT(hid_write(mic, jump.data(), jump.size()), 0);
    hidsim::advance(100ms);
    // Number 0 is still held by the open handle and 1 belongs to the other device, so the
    // bootloader gets 2. It keeps the first place in the listing nevertheless.
    EXPECT_EQ(enumerate()[0], (Listed{"/dev/hidraw2", 0x0416, 0x3F00, 0x0100}));
    // Once closed, the number goes to the next node that appears.
    close(mic);
    // Closing the handle freed 0 and this frees 1. The replugged device takes the lower of the
    // two, so it comes back under a path that used to be another device's.
    hidsim::unplug(other);
    hidsim::replug(other);
    EXPECT_EQ(enumerate(), (std::vector<Listed>{{"/dev/hidraw2", 0x0416, 0x3F00, 0x0100},
                                                {"/dev/hidraw0", MIC_VID, MIC_PID, 0x0104}}));
    // Paths change hands but ports do not: hidraw0 now leads to the other device's port, and
    // hidraw2 to that of device 0.
    EXPECT_EQ(hidsim::port_of_path("/dev/hidraw0"), hidsim::default_port(other));
    EXPECT_EQ(hidsim::port_of_path("/dev/hidraw2"), hidsim::default_port(0));
}

TEST_F(SimBus, CollectionsAreListedOncePerCollection) {
    struct Case {
        hidsim::PathStyle paths;
        std::vector<ListedEntry> listed;
    };
    // Common start of the Windows paths below. It stops in the middle of the interface number, so
    // the text appended to it begins with that number's second digit.
    const std::string windows = R"(\\?\hid#vid_1209&pid_0001&mi_0)";
    const Case cases[]{
        {hidsim::PathStyle::Fixed,
         {{"sim:mic:0", MIC_VID, 0, 1}, {"sim:mic:0", MIC_VID, 0, 2}, {"sim:mic:1", MIC_VID, 1, 1},
          {"sim:mic:1", MIC_VID, 1, 2}}},
        {hidsim::PathStyle::Hidraw,
         {{"/dev/hidraw0", MIC_VID, 0, 1}, {"/dev/hidraw0", MIC_VID, 0, 2}, {"/dev/hidraw1", MIC_VID, 1, 1},
          {"/dev/hidraw1", MIC_VID, 1, 2}}},
        {hidsim::PathStyle::Windows,
         {{windows + R"(0&col01#7&1a2b3c00&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})", MIC_VID, 0, 1},
          {windows + R"(0&col02#7&1a2b3c00&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030})", MIC_VID, 0, 2},
          {windows + R"(1&col01#7&1a2b3c01&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})", MIC_VID, 1, 1},
          {windows + R"(1&col02#7&1a2b3c01&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030})", MIC_VID, 1, 2}}},
    };
    for (const auto& c : cases) {
        hidsim::reset();
        hidsim::use_virtual_time();
        hidsim::set_bus_options({.paths = c.paths});
        // Two interfaces with two collections each make four entries. In the first two styles the
        // collections of an interface share one path; in the Windows style each has its own.
        hidsim::plug_in({.mic_interface_count = 2, .port = "1-2", .collections = 2});
        EXPECT_EQ(entries(), c.listed);
        for (const auto& entry : c.listed) EXPECT_EQ(hidsim::port_of_path(entry.path), "1-2") << entry.path;
    }
}

TEST_F(SimBus, AFailedListingIsNullWithItsReasonAndAnEmptyBusSaysSo) {
    // Two kinds of failure: listings 1 and 2 by their number, and the first listing after report 0
    // to the microphone. The second kind starts counting at that report, which is why its number
    // is 0.
    hidsim::set_bus_options({.listing_failures = {{.at = 1, .times = 2},
                                                  {.at = 0, .after = hidsim::Moment::Report{Personality::Microphone, 0}}}});
    hidsim::plug_in({.reenumeration_delay = 100ms});
    EXPECT_EQ(enumerate().size(), 1u);  // listing 0
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    EXPECT_EQ(error_of(nullptr), hidsim::LISTING_FAILED_TEXT);
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    EXPECT_EQ(enumerate().size(), 1u);  // listing 3
    // The first listing after the jump fails; the next sees an empty bus.
    hid_device* mic = open("sim:mic:0");
    const Bytes jump = jump_report();
    ASSERT_GT(hid_write(mic, jump.data(), jump.size()), 0);
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    EXPECT_EQ(error_of(nullptr), hidsim::LISTING_FAILED_TEXT);
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    // Null can mean a failed listing or an empty bus; the error text is what tells them apart.
    EXPECT_EQ(error_of(nullptr), hidsim::NO_DEVICES_TEXT);
    // Failed listings count as well: four before the jump and two after it.
    EXPECT_EQ(hidsim::enumeration_count(), 6);
}

TEST_F(SimBus, ListingsFailAtRandomAsTheSeedSays) {
    // Starts from a reset bus each time and records 40 listings as a string, a dot for success and
    // an x for failure. The same seed has to give the same string.
    const auto failures = [](std::uint32_t seed) {
        hidsim::reset();
        hidsim::plug_in({});
        hidsim::set_bus_options({.listing_failure_percent = 30, .seed = seed});
        std::string pattern;
        for (int i = 0; i < 40; ++i) {
            hid_device_info* list = hid_enumerate(0, 0);
            pattern += list ? '.' : 'x';
            hid_free_enumeration(list);
        }
        return pattern;
    };
    const std::string first = failures(7);
    EXPECT_EQ(failures(7), first);
    // With 30 percent of 40 listings failing, both marks should occur. The seed is fixed, so the
    // outcome does not vary from run to run.
    EXPECT_NE(first.find('x'), std::string::npos);
    EXPECT_NE(first.find('.'), std::string::npos);
}

TEST_F(SimBus, AListingTakesItsTime) {
    hidsim::set_bus_options({.listing_time = 150ms});
    const auto before = hidsim::now();
    // The bus is empty, so the listing is null and freeing it does nothing. The listing takes its
    // 150 ms even so.
    hid_free_enumeration(hid_enumerate(0, 0));
    EXPECT_EQ(hidsim::now() - before, 150ms);
}

// Tries the four combinations of when the device leaves and when the answer is read. A device that
// stays 50 ms and is read after 10 still delivers; read after 60, it has gone and the queued
// answer with it.
TEST_F(SimBus, TheAnswerToTheLastPieceAfterTheDeviceHasGone) {
    struct Case {
        const char* name;
        bool hangup_loses_input;
        std::chrono::milliseconds stays;
        std::chrono::milliseconds read_after;
        bool read;
    };
    // Answers are readable 2 ms after their command (Latency::answer).
    for (const Case c : {Case{"kept, read after it went", false, 0ms, 5ms, true},
                         Case{"lost, read after it went", true, 0ms, 5ms, false},
                         Case{"lost, read before it went", true, 50ms, 10ms, true},
                         Case{"lost, read after it went later", true, 50ms, 60ms, false}}) {
        SCOPED_TRACE(c.name);
        hidsim::reset();
        hidsim::use_virtual_time();
        hidsim::set_bus_options({.hangup_loses_input = c.hangup_loses_input});
        IspHost host = connected_bootloader(
            {.release_number = 0x0104, .answers_last_piece = true, .leaves_after_last_answer = c.stays});
        ASSERT_TRUE(host.write_image(make_image(0x0107)));
        // With a stay of zero the device is gone as soon as the last piece is written; otherwise
        // it remains listed as the bootloader for now.
        EXPECT_EQ(hidsim::listed_personality().has_value(), c.stays > 0ms);
        hidsim::advance(c.read_after);
        std::array<std::uint8_t, 64> buffer{};
        // A time-out of zero: the read takes what is there at this moment and moves the clock no
        // further, so the time set by read_after is exact.
        EXPECT_EQ(hid_read_timeout(host.dev, buffer.data(), buffer.size(), 0), c.read ? 64 : -1);
        // Measured up to the first read after the last piece, whether that read got the answer or
        // failed.
        EXPECT_EQ(hidsim::last_piece_to_first_read(), std::chrono::microseconds(c.read_after));
        // Takes the third case past its 50 ms as well. In each case the device has then left and
        // its re-enumeration delay is not yet over, so nothing is listed.
        hidsim::advance(c.stays);
        EXPECT_EQ(hidsim::listed_personality(), std::nullopt);  // restarted
    }
}

TEST_F(SimBus, TheBootloaderMayShowUpOnAnotherPort) {
    // Without bootloader_port both personalities share one port. Setting it separates them, so a
    // program that finds the bootloader again by its port can be tested with a device that moves.
    hidsim::plug_in({.port = "1-2", .bootloader_port = "1-7"});
    EXPECT_EQ(hidsim::port_of_path("sim:mic:0"), "1-2");
    EXPECT_EQ(hidsim::port_of_path("sim:isp"), "1-7");
}
