#pragma once
// A simulated HID bus. The library defines hidapi's C functions (hid_init,
// hid_enumerate, hid_open_path, hid_write, hid_read_timeout, hid_error, ...)
// over modelled devices, so code written against hidapi runs unchanged.
//
// Modelled: physical microphones, each showing up either as itself (its
// vendor/product IDs, its release number) or, after the jump-to-bootloader
// report, as a NuMicro ISP bootloader (0x0416:0x3F00) with an application
// flash that the ISP commands really erase and write. Once the announced
// image length is written, the bootloader restarts into the microphone, whose
// release number is then read from the USB device descriptor in the flash
// (release 0 when the image holds no descriptor with the microphone's IDs).
// That last packet is not answered, even when it is the first APROM
// command itself (an announced length of 48 bytes or less), unless the device
// is set to answer it as the chip maker's reference bootloader does
// (DeviceConfig::answers_last_piece). Re-enumeration
// after each reset takes a configurable time.
//
// hidapi behaviours follow the Windows backend: writes are padded to the
// output report length and that length is returned; report ID 0 is stripped
// from reads; a read that times out returns 0 and leaves the buffer alone.
//
// This control API is for tests in the same process. Loaded with LD_PRELOAD,
// the shared build configures itself from the HIDSIM environment variable
// (see hidsim_env.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "latency_model.h"

namespace hidsim {

using TimePoint = std::chrono::steady_clock::time_point;

// --- Time --------------------------------------------------------------
// Real time by default. Virtual time moves only when advanced (explicitly, or
// by a read waiting: it jumps to the moment an answer is ready, or to the end
// of its time-out), so tests run in microseconds. In real time, advance sleeps.
void use_virtual_time();
TimePoint now();
void advance(std::chrono::milliseconds duration);

// --- The bus -------------------------------------------------------------
enum class Personality { Microphone, Bootloader };

struct DeviceConfig {
    std::uint16_t vendor_id = 0x1209;
    std::uint16_t product_id = 0x0001;
    std::uint16_t release_number = 0x0104;   // the microphone's firmware version at start
    Personality starts_as = Personality::Microphone;
    std::size_t mic_output_report_length = 65;  // includes the report ID byte
    // How many HID interfaces the microphone lists (entries with its IDs).
    int mic_interface_count = 1;
    // Time from a reset (jump report, or the last image byte) until the
    // other personality is listed.
    std::chrono::milliseconds reenumeration_delay{500};
    // Time the bootloader spends erasing the application flash on the first
    // APROM command before it answers.
    std::chrono::milliseconds erase_time{300};
    // Size of the application flash the bootloader erases and writes. Bytes
    // announced beyond it are dropped (and read back as erased, 0xFF).
    std::size_t flash_size = 64 * 1024;
    // Answer latency and per-page erase time (see latency_model.h).
    Latency latency{};
    // A signal (SIGINT or SIGTERM; 0: none) sent to the process at the first
    // open of this device, as if someone asked the program to stop the moment
    // it found the device.
    int raise_on_open = 0;
    // The USB port it is plugged into, as the system would name it (Linux:
    // the HID_PHYS less its /inputN; Windows: the location path). Both
    // personalities show the same port. Unset: a port of its own,
    // default_port(device); empty: the system tells no port for it.
    std::optional<std::string> port{};
    // The bootloader answers the report that completes the image, with the
    // checksum over the bytes read back from flash, just before it restarts,
    // as the chip maker's reference bootloader does. The answer stays readable
    // on the handle the report was written to after the restart, as the
    // system keeps input reports already received (a read after it fails).
    bool answers_last_piece = false;
    // How many top-level collections each interface of the microphone has:
    // hidapi lists each as an entry of its own, at the interface's one path
    // (Linux) or at `&ColNN` paths of one interface number (Windows paths).
    int collections = 1;
    // The port the bootloader shows up on, where it differs from `port`
    // (unset: the same; empty: none told).
    std::optional<std::string> bootloader_port{};
    // How long the bootloader stays on the bus after it has answered the last
    // piece (only when it answers it) before it restarts.
    std::chrono::milliseconds leaves_after_last_answer{0};
};


// The port a device is on when DeviceConfig::port is unset: one per device number.
std::string default_port(int device);

// Removes all devices, faults and records, shuts the library down, and
// returns to real time unless use_virtual_time is called again.
void reset();
// Plugs in the physical microphone, device 0 (replacing one plugged in
// before). Its application flash starts erased. It is listed after the
// devices already on the bus.
void plug_in(const DeviceConfig& config);
// Where a further device is listed: hidapi lists in the system's order,
// which need not be the order of plugging in.
enum class ListedPosition { Last, First };
// Plugs in a further physical device beside those on the bus: a second
// microphone, or (starts_as Bootloader, with other IDs) another product built
// on the same chip, whose stock bootloader shares 0x0416:0x3F00. Returns its
// device number (1, 2, ...), which the calls below take.
int plug_in_another(const DeviceConfig& config, ListedPosition position = ListedPosition::Last);
// Plugs in a HID device that is neither of the two (noise on the bus), on
// `port` (empty: none told).
void plug_in_other(std::uint16_t vendor_id, std::uint16_t product_id, std::string path, std::string port = {});
// Unplugs a microphone now: open handles fail, nothing of it is listed.
void unplug(int device = 0);
// The same physical microphone plugged in again (after unplug, or to end a
// device that never returned): it keeps its flash and comes back at once in
// the personality it was running, having forgotten any transfer in progress.
void replug(int device = 0);
// Changes the settings of a device already plugged in (its port, its
// collections, how its bootloader answers, ...), as if it had been plugged
// in so.
void reconfigure(const std::function<void(DeviceConfig&)>& change, int device = 0);
// Changes how long a plugged-in microphone takes to be listed after its
// next resets (what DeviceConfig::reenumeration_delay set at plug-in). Slow
// enumeration is often the host's doing (a driver installed the first time a
// device appears), so it can differ from one run to the next.
void set_reenumeration_delay(std::chrono::milliseconds delay, int device = 0);

// --- Arrivals and departures ------------------------------------------------
// For programs that wait for a device to come and go (a station updating one
// microphone after another): the test schedules the plugging and unplugging,
// and the bus carries it out while the program runs.
//
// When a scheduled arrival or departure happens: `after` this long (on the
// bus's clock, so virtual time counts) from the call that schedules it, once
// `file` exists (the test creates it), or once device 0 has received report
// `report.at` in personality `report.target` (counted as faults count them:
// the jump is report 0 to the microphone), whichever comes first of those
// set. With none set, it happens at the bus's next look.
struct Moment {
    struct Report {
        Personality target;
        int at;
    };
    std::optional<std::chrono::milliseconds> after{};
    std::string file{};
    std::optional<Report> report{};
};
// Takes the device (already plugged in) off the bus now; it is plugged in
// when `moment` comes, listed after the devices on the bus then, as itself
// freshly plugged in: its configured starting personality and release, its
// flash erased. A later call replaces an arrival still waiting.
void arrive_at(const Moment& moment, int device = 0);
// Unplugs the device when `moment` comes, as unplug() does (open handles
// fail, nothing of it is listed). A departure of a device still waiting to
// arrive waits for the arrival, so the device always shows up first. A later
// call replaces a departure still waiting.
void leave_at(const Moment& moment, int device = 0);
// The bus looks at its schedule, under its lock, at the start of every hidapi
// call that concerns devices (hid_enumerate, hid_open, hid_open_path,
// hid_write, hid_read_timeout, hid_read; a waiting read also wakes for them)
// and in the observations below, so nothing else needs to drive it. Each
// arrival and departure writes a trace line. reset() clears the schedule.

// --- How the bus as a whole behaves ----------------------------------------
// The defaults are the bus as it always was: fixed paths, listings that never
// fail and take no time, answers still readable after the device has gone.
enum class PathStyle {
    Fixed,   // sim:mic:<interface>, sim:isp (device n: sim:mic<n>:..., sim:isp<n>)
    // /dev/hidrawN as Linux numbers them: a node that appears takes the lowest
    // free number; a node that has gone keeps its number until the last
    // handle opened on it is closed.
    Hidraw,
    // \?\hid#vid_..&pid_..[&mi_..][&colNN]#<instance>#{...} as Windows
    // names HID collections; a device keeps its paths across resets.
    Windows,
};
// Listings that fail: hid_enumerate returns NULL and hid_error(NULL) says why.
struct ListingFailure {
    // Counted from 0 over the run's listings, or, with `after`, over the
    // listings made after device 0 received that report.
    int at = 0;
    int times = 1;
    std::optional<Moment::Report> after{};
};
struct BusOptions {
    PathStyle paths = PathStyle::Fixed;
    std::vector<ListingFailure> listing_failures{};
    // Each listing fails with this chance (percent), drawn from `seed`.
    int listing_failure_percent = 0;
    std::uint32_t seed = 1;
    // How long one listing takes (listing is slow on Windows).
    std::chrono::milliseconds listing_time{0};
    // As Linux hidraw with hidapi: a read on a handle whose device has gone
    // fails, even when input is still queued on it. By default what the
    // device sent before it went can still be read.
    bool hangup_loses_input = false;
};
// Replaces the bus's options; reset() restores the defaults.
void set_bus_options(const BusOptions& options);
// What hid_error(NULL) says after a listing that failed.
inline constexpr const wchar_t* LISTING_FAILED_TEXT = L"Failed to get HID device interface list";
// What hid_error(NULL) says after a listing of an empty bus, as hidapi 0.13 and later say it.
inline constexpr const wchar_t* NO_DEVICES_TEXT = L"No HID devices found in the system.";

// --- Faults --------------------------------------------------------------
// Reports are counted per device and personality over the whole run, from 0:
// every hid_write that reaches a live handle of that personality is one report
// (writes_to(target, device)[n] is report n). Effects, for the report a fault names:
//   NoAnswer, WriteError, ShortWrite: the report is not acted upon.
//   Unplug: the report is accepted (the write succeeds), then the device is
//     gone: reads fail, nothing is listed.
//   ReadError: the first read after the report fails; the answer stays queued.
//   StaleReport: `times` old answers (copies of the last answer sent, or all
//     zeros before the first) are queued before the right answer to report
//     `at`; it does not spread over further reports.
//   FlashWriteFailure: only data packets (0xA0, 0x00) are affected; the first
//     byte of the chunk is stored with its lowest bit inverted.
enum class FaultKind {
    NoAnswer,           // the bootloader ignores the command: reads time out
    WrongChecksum,      // answers with a checksum one off
    StaleReport,        // old answers are queued before the right one
    WrongPacketNumber,  // answers with packet number + 2 instead of + 1
    FlashWriteFailure,  // the flash write fails; the read-back differs, so the checksum does too
    WriteError,         // hid_write returns -1 (hid_error: "The device does not recognize the command.")
    ShortWrite,         // hid_write returns fewer bytes than the report length
    ReadError,          // hid_read_timeout returns -1
    Unplug,             // the device is unplugged when this report arrives
    NeverReturns,       // after the reset, the device never shows up again
    OpenFailure,        // hid_open_path returns NULL for this personality
    InitFailure,        // hid_init returns -1
    // The report that completes the image is answered (whether or not the
    // device answers it otherwise) with a checksum one off: the last flash
    // write failed. `at` and `times` are ignored.
    LastPieceWrongChecksum,
};

struct Fault {
    FaultKind kind;
    Personality target = Personality::Bootloader;
    // Which report to the target it applies to, counting from 0 over the
    // whole run (for OpenFailure: which open attempt; ignored by InitFailure
    // and NeverReturns).
    int at = 0;
    // How many consecutive reports (or open attempts) it applies to; for
    // StaleReport, how many old answers go before the right one; for
    // InitFailure, how many hid_init calls from now on fail.
    int times = 1;
    // Which physical device (ignored by InitFailure).
    int device = 0;
};
void inject(const Fault& fault);
// Drops the injected faults (NeverReturns included) that have not run out
// yet; what they did to the device stays.
void clear_faults();

// What hid_error says after a failed call on an open handle, in place of the
// bus's own text: any text, an empty one or one with unpaired or paired
// surrogates included, as other hidapi versions and platforms may give.
// std::nullopt returns to the bus's own texts; reset() does too.
void set_device_error_text(std::optional<std::wstring> text);

// --- Observations --------------------------------------------------------
// Every report handed to hid_write on a live handle of that personality of
// the device, as given (report ID first, before padding).
std::vector<std::vector<std::uint8_t>> writes_to(Personality target, int device = 0);
// Forgets the reports recorded so far (writes_to starts empty again) and the
// time-out count; report numbering for faults goes on. For long runs.
void clear_observations();
// How many hid_read_timeout / hid_read calls ended with their time-out (returned 0).
int read_timeouts();
// How many reads are blocked waiting for an answer or an event (real time
// only): a thread that sees one knows that what it does next reaches a read
// already waiting, not one yet to begin.
int waiting_reads();
#ifndef _WIN32
// Which stop signals (SIGINT, SIGTERM, SIGHUP) the thread that last read a
// device held off (blocked) as it read; none before the first read. A
// signal handled on that thread would cut its reads short.
struct ReaderSignalMask {
    bool interrupt = false;
    bool terminate = false;
    bool hang_up = false;
};
std::optional<ReaderSignalMask> last_reader_signal_mask();
#endif
// The whole application flash as the device's bootloader holds it (flash_size bytes).
std::vector<std::uint8_t> flash(int device = 0);
// The port the system tells for a listed path (both personalities of a
// device share one), or none: an unknown path, or a device on no known port.
// hidsim_usb_port (below) answers the same for the program under test.
std::optional<std::string> port_of_path(std::string_view path);
// How long after the write of the report that completed the image the first
// read on a handle of that bootloader began (the host listening for the
// answer to the last piece); none before such a read. Traced as well.
std::optional<std::chrono::microseconds> last_piece_to_first_read(int device = 0);
// How long after that write the next listing of the bus came.
std::optional<std::chrono::microseconds> last_piece_to_next_listing(int device = 0);
// The release number the microphone would report now.
std::uint16_t current_release_number(int device = 0);
// What is listed now, and what is open.
std::optional<Personality> listed_personality(int device = 0);
int open_handle_count();
bool library_initialised();
// Calls to hid_enumerate so far.
int enumeration_count();
// One open handle: which device it reaches, in which personality (none for
// the other HID devices of plug_in_other).
struct OpenHandle {
    std::optional<Personality> personality;
    int device = 0;
    // Whether the device it was opened on is still there (not reset, not unplugged).
    bool alive = false;
};
std::vector<OpenHandle> open_handles();

// --- Hooks ---------------------------------------------------------------
// All are called with the bus locked: they must not call back into hidsim.
// reset() removes them.
// Called when the bootloader of any device has written the whole announced
// length, just before it restarts, with the flash bytes of the announced range.
void on_image_written(std::function<void(std::span<const std::uint8_t>)> hook);
// The same, told which device wrote the image. There is one image hook:
// setting either of the two replaces the other.
void on_device_image_written(std::function<void(int device, std::span<const std::uint8_t>)> hook);
// One line per event on the bus (plug, write, answer, reset, open, ...).
void on_trace(std::function<void(std::string_view)> hook);
// Called when the bootloader of a device is about to answer report `report`
// (numbered as faults count them; the last piece too, when it answers that),
// with the answer it would send after the injected faults; returns the answers to queue in its place, in order, each
// of any length (a read hands over as much as its buffer holds): none leaves
// the command unanswered. A device sending whatever it likes. Stale answers
// (StaleReport) copy the bootloader's own answer, not what the hook made of it.
using AnswerHook = std::function<std::vector<std::vector<std::uint8_t>>(int device, int report,
                                                                        std::span<const std::uint8_t> answer)>;
void on_answer(AnswerHook hook);

}  // namespace hidsim

// The one function beyond hidapi's: the USB port of a device the bus lists,
// which the real system tells through the platform. The program's HID layer
// asks it when the simulated bus stands in for hidapi. Writes the port and a
// terminating NUL into `port` (at most `size` bytes) and returns the port's
// length, as snprintf does; -1 when no port is known for `path`.
extern "C" int hidsim_usb_port(const char* path, char* port, std::size_t size);
