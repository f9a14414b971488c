// Telling the device that was reset from others that come and go, listing by
// listing: by USB port where it is told, else by watching the bus.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "firmware_updater/reset_device_watch.h"

namespace {

constexpr std::uint16_t MIC_VID = 0x1209;
constexpr std::uint16_t MIC_PID = 0x0001;
constexpr std::uint16_t ISP_VID = 0x0416;
constexpr std::uint16_t ISP_PID = 0x3F00;

HidDeviceEntry entry(std::string path, std::uint16_t vid, std::uint16_t pid, std::uint16_t release, std::string port,
                     int interface_number, std::wstring serial) {
    HidDeviceEntry e;
    e.path = std::move(path);
    e.vendor_id = vid;
    e.product_id = pid;
    e.release_number = release;
    e.serial_number = std::move(serial);
    e.interface_number = interface_number;
    e.port = std::move(port);
    return e;
}

HidDeviceEntry mic(std::string path, std::string port, int interface_number = 0, std::uint16_t release = 0x0104) {
    return entry(std::move(path), MIC_VID, MIC_PID, release, std::move(port), interface_number, L"0001");
}

HidDeviceEntry isp(std::string path, std::string port) {
    return entry(std::move(path), ISP_VID, ISP_PID, 0x0100, std::move(port), 0, L"");
}

// Any other HID device.
HidDeviceEntry keyboard(std::string path) { return entry(std::move(path), 0x046D, 0xC31C, 0x0110, "", 0, L""); }

using Listing = std::vector<HidDeviceEntry>;

struct Outcome {
    std::optional<std::string> ours;  // the path taken as ours
    std::vector<std::string> rivals;
};

// Feeds the listings in turn (the first is the one before the reset) and
// returns the verdict on the last.
Outcome watch(ResetDeviceWatch watch, const std::vector<Listing>& listings) {
    watch.observe(listings.front());
    ResetDeviceWatch::Verdict verdict;
    for (std::size_t i = 1; i < listings.size(); ++i) verdict = watch.look(listings[i]);
    Outcome outcome;
    if (verdict.ours) outcome.ours = verdict.ours->path;
    outcome.rivals = verdict.rivals;
    return outcome;
}

struct Case {
    const char* name;
    std::string port;  // where ours was reset
    std::vector<Listing> listings;
    Outcome expected;
};

// After the jump: ours is the microphone first listed, coming back as a bootloader.
const Case AFTER_THE_JUMP[]{
    {"OnItsPortWhateverElseCame", "p2",
     {{mic("/m0", "p2"), isp("/old", "p9")},
      {isp("/new", "p3"), isp("/b", "p2"), isp("/old", "p9"), isp("/unknown", "")}},
     {"/b", {}}},
    {"NothingOnItsPortYet", "p2", {{mic("/m0", "p2")}, {isp("/new", "p3")}}, {std::nullopt, {}}},
    // The port of what came is not told: watched on the bus instead.
    {"UnknownPortThatCameAfterOursLeft", "p2", {{mic("/m0", "p2")}, {isp("/b", "")}}, {"/b", {}}},
    {"UnknownPortListedBeforeTheReset", "p2", {{mic("/m0", "p2"), isp("/old", "")}, {isp("/old", "")}},
     {std::nullopt, {}}},
    // Ours on no known port.
    {"TheOneThatCameAfterOursLeft", "", {{mic("/m0", ""), isp("/old", "p5")}, {isp("/old", "p5"), isp("/b", "p7")}},
     {"/b", {}}},
    {"ArrivedWhileOursWasStillListed", "",
     {{mic("/m0", "")}, {mic("/m0", ""), isp("/early", "")}, {isp("/early", "")}},
     {std::nullopt, {}}},
    {"ArrivedWhileOursWasStillListedThenOurs", "",
     {{mic("/m0", "")}, {mic("/m0", ""), isp("/early", "")}, {isp("/early", ""), isp("/b", "")}},
     {"/b", {}}},
    {"TwoCameAfterOursLeft", "", {{mic("/m0", "")}, {isp("/b", ""), isp("/c", "")}}, {std::nullopt, {"/b", "/c"}}},
    {"TwoOnUnknownPortsThoughOursIsKnown", "p2", {{mic("/m0", "p2")}, {isp("/b", ""), isp("/c", "")}},
     {std::nullopt, {"/b", "/c"}}},
    // A bystander's path that went and came back (Linux reuses hidraw
    // numbers) is a newcomer.
    {"APathThatWentAndCameBack", "",
     {{mic("/m0", ""), isp("/x", "")}, {isp("/x", "")}, {keyboard("/k")}, {isp("/x", "")}},
     {"/x", {}}},
    // An empty listing (a failed one, where the library cannot say) tells
    // nothing: the bystander is still taken as listed all along.
    {"AnEmptyListingTellsNothing", "",
     {{mic("/m0", ""), isp("/x", "")}, {isp("/x", "")}, {}, {isp("/x", "")}},
     {std::nullopt, {}}},
    {"AnEmptyListingIsNoDeparture", "", {{mic("/m0", "")}, {}, {mic("/m0", ""), isp("/early", "")}},
     {std::nullopt, {}}},
    // hidraw gives ours' freed number to the next node: ours' bootloader
    // there is ours having left, on no port told, and on a port where the
    // bootloader's is not told.
    {"OursAtTheSamePathUnderOtherIds", "", {{mic("/dev/hidraw0", "")}, {isp("/dev/hidraw0", "")}},
     {"/dev/hidraw0", {}}},
    {"OursAtTheSamePathOnAPortNotTold", "p2", {{mic("/dev/hidraw0", "p2")}, {isp("/dev/hidraw0", "")}},
     {"/dev/hidraw0", {}}},
    {"ABystanderGivenOursPathWhileAnotherCame", "",
     {{mic("/dev/hidraw0", ""), isp("/dev/hidraw1", "")}, {isp("/dev/hidraw0", ""), isp("/dev/hidraw1", "")}},
     {"/dev/hidraw0", {}}},
    // A newcomer on no port told, while ours' port is known and nothing is
    // on it, is judged by the bus: it came after ours left.
    {"UnknownPortNewcomerThoughOursPortIsKnown", "p2", {{mic("/dev/hidraw0", "p2")}, {isp("/dev/hidraw1", "")}},
     {"/dev/hidraw1", {}}},
    // Another port per personality: the bootloader on a known other port never counts.
    {"OnAnotherKnownPort", "p2", {{mic("/dev/hidraw0", "p2")}, {isp("/dev/hidraw0", "p9")}}, {std::nullopt, {}}},
};

// After the last piece: ours is the bootloader first listed, coming back as a microphone.
const Case AFTER_THE_LAST_PIECE[]{
    {"OnItsPortWithTwoInterfaces", "p2",
     {{isp("/b", "p2"), mic("/other", "p3")}, {mic("/other", "p3"), mic("/m0", "p2", 0), mic("/m1", "p2", 1)}},
     {"/m0", {}}},
    {"AnotherVersionOnAnotherPortIsNotOurs", "p2", {{isp("/b", "p2")}, {mic("/other", "p3", 0, 0x0107)}},
     {std::nullopt, {}}},
    {"PluggedInWhileOursWasABootloader", "",
     {{isp("/b", "")}, {isp("/b", ""), mic("/other", "", 0, 0x0107)}, {mic("/other", "", 0, 0x0107)}},
     {std::nullopt, {}}},
    {"OursWithTwoInterfacesOnNoPort", "",
     {{isp("/b", "")}, {mic("/m0", "", 0, 0x0107), mic("/m1", "", 1, 0x0107)}},
     {"/m0", {}}},
    // Two interfaces numbered alike are two devices.
    {"TwoAlikeOnNoPort", "", {{isp("/b", "")}, {mic("/m0", "", 0), mic("/n0", "", 0)}},
     {std::nullopt, {"/m0", "/n0"}}},
    {"TwoVersionsOnNoPort", "", {{isp("/b", "")}, {mic("/m0", "", 0, 0x0107), mic("/n1", "", 1, 0x0104)}},
     {std::nullopt, {"/m0", "/n1"}}},
    // Several top-level collections of one interface: hidapi lists each, at
    // one path (Linux), or at &ColNN paths of one interface number (Windows).
    {"CollectionsAtOnePath", "", {{isp("/b", "")}, {mic("/m0", "", 0, 0x0107), mic("/m0", "", 0, 0x0107)}},
     {"/m0", {}}},
    {"CollectionsAtWindowsPaths", "",
     {{isp("/b", "")},
      {mic(R"(\\?\hid#vid_1209&pid_0001&col01#7&1a2b3c00&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})", "", 0, 0x0107),
       mic(R"(\\?\hid#vid_1209&pid_0001&col02#7&1a2b3c00&0&0001#{4d1e55b2-f16f-11cf-88cb-001111000030})", "", 0, 0x0107)}},
     {R"(\\?\hid#vid_1209&pid_0001&col01#7&1a2b3c00&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})", {}}},
    // Collections of two devices' interfaces stay two devices.
    {"CollectionsOfTwoDevices", "",
     {{isp("/b", "")},
      {mic(R"(\\?\hid#vid_1209&pid_0001&col01#7&1a2b3c00&0&0000#{4d1e55b2})", "", 0, 0x0107),
       mic(R"(\\?\hid#vid_1209&pid_0001&col01#7&5e6f7a00&0&0000#{4d1e55b2})", "", 0, 0x0107)}},
     {std::nullopt,
      {R"(\\?\hid#vid_1209&pid_0001&col01#7&1a2b3c00&0&0000#{4d1e55b2})",
       R"(\\?\hid#vid_1209&pid_0001&col01#7&5e6f7a00&0&0000#{4d1e55b2})"}}},
    // hidraw: the microphone takes the bootloader's freed number.
    {"BackAtTheBootloadersPath", "", {{isp("/dev/hidraw0", "")}, {mic("/dev/hidraw0", "", 0, 0x0107)}},
     {"/dev/hidraw0", {}}},
};

void run(const Case& c, ResetDeviceWatch::Ids leaving_ids, ResetDeviceWatch::Ids coming, const std::string& leaving) {
    const Outcome got = watch(ResetDeviceWatch(c.port, leaving, leaving_ids, coming), c.listings);
    EXPECT_EQ(got.ours, c.expected.ours) << c.name;
    EXPECT_EQ(got.rivals, c.expected.rivals) << c.name;
}

TEST(ResetDeviceWatch, TheBootloaderAfterTheJump) {
    for (const auto& c : AFTER_THE_JUMP) {
        run(c, {MIC_VID, MIC_PID}, {ISP_VID, ISP_PID}, c.listings.front().front().path);
    }
}

TEST(ResetDeviceWatch, TheMicrophoneAfterTheLastPiece) {
    for (const auto& c : AFTER_THE_LAST_PIECE) {
        run(c, {ISP_VID, ISP_PID}, {MIC_VID, MIC_PID}, c.listings.front().front().path);
    }
}

}  // namespace
