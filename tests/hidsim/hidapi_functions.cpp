// hidapi's C functions over the simulated bus. Behaviour follows hidapi's
// Windows backend where the updater relies on it: writes padded to the output
// report length (that length returned), report ID 0 stripped from reads, a
// timed-out read returns 0 and leaves the buffer untouched, hid_error never
// returns NULL.

#include <hidapi.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "sim_bus.h"
#include "usb_descriptor.h"

using hidsim::IspReport;
using hidsim::Personality;
using hidsim::read_u32_le;
using hidsim::TimePoint;
using hidsim::write_u32_le;
using namespace hidsim::detail;

// Implements hidapi's C interface on a shared in-memory bus, so that a program can list, open,
// write and read simulated devices. Opening stamps a handle with the bus epoch and the device's
// generation, and later calls compare those stamps to tell whether the handle still reaches its
// device. A jump report written to a microphone restarts it as a bootloader; reports written to a
// bootloader pass through its model, which queues answers with the time they become readable.
// Reads take answers from that queue, waiting in real time or moving the virtual clock. Bus state
// is used under the bus mutex, and functions ending in _locked expect the caller to hold it.
struct hid_device_ {
    std::uint64_t epoch = 0;
    // Compared with the device's current generation: once they differ, the handle is dead even if
    // the same device is back on the bus.
    std::uint64_t generation = 0;
    std::optional<Personality> personality;  // none for other devices
    int device = 0;                          // which microphone, when personality is set
    // A copy taken at open, so the string getters still answer after the device has gone.
    Listing listing;
    // The longest write accepted, the length shorter writes are padded to, and the value a
    // successful write returns.
    std::size_t output_report_length = 0;
    // Read only by hid_read; hid_read_timeout goes by its own argument.
    bool nonblocking = false;
    // hid_error returns a pointer into this string, so the pointer lasts only until the error
    // changes or the handle is closed.
    std::wstring error;
    // Owns strings filled in at open and freed in hid_close.
    hid_device_info info{};
};

namespace {

constexpr const wchar_t* NOT_CONNECTED = L"The device is not connected.";
constexpr const wchar_t* BAD_PARAMETER = L"The parameter is incorrect.";
constexpr const wchar_t* WRITE_REJECTED = L"The device does not recognize the command.";
constexpr const wchar_t* READ_ABORTED =
    L"The I/O operation has been aborted because of either a thread exit or an application request.";
constexpr const wchar_t* NO_SUCH_DEVICE = L"The system cannot find the file specified.";
constexpr const wchar_t* ACCESS_DENIED = L"Access is denied.";
constexpr const wchar_t* INIT_FAILED = L"Failed to initialize the HID library.";
constexpr const wchar_t* NOT_SUPPORTED = L"Not supported by this device.";
// How often a real-time read wakes to look while the schedule waits for a file.
constexpr std::chrono::milliseconds FILE_POLL_INTERVAL{20};

// Allocated with malloc because free_info_strings releases it with free. The extra byte is the
// terminator; a failed allocation gives null.
char* copy_c_string(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

wchar_t* copy_wide_string(const std::wstring& text) {
    // malloc counts bytes while wmemcpy counts characters, hence the factor here and none in the
    // copy.
    auto* copy = static_cast<wchar_t*>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy) std::wmemcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

std::wstring manufacturer_of(const Listing&) { return L"Simulated"; }

std::wstring product_of(const Listing& listing) {
    if (!listing.personality) return L"Other HID device";
    return *listing.personality == Personality::Microphone ? L"USB Microphone" : L"ISP bootloader";
}

std::wstring serial_of(const Listing& listing) {
    // An empty personality compares unequal, so other devices get an empty serial, as the
    // bootloader does. Every microphone has the same serial, so it cannot tell two of them apart.
    return listing.personality == Personality::Microphone ? L"0001" : L"";
}

// Overwrites the pointers without freeing them, so info must not own strings yet. The caller takes
// them over and releases them with free_info_strings.
void fill_info(hid_device_info& info, const Listing& listing) {
    info.path = copy_c_string(listing.path);
    info.vendor_id = listing.vendor_id;
    info.product_id = listing.product_id;
    info.serial_number = copy_wide_string(serial_of(listing));
    info.release_number = listing.release_number;
    info.manufacturer_string = copy_wide_string(manufacturer_of(listing));
    info.product_string = copy_wide_string(product_of(listing));
    info.usage_page = 0xFF00;  // vendor-defined, as both firmwares declare
    info.usage = listing.usage;
    info.interface_number = listing.interface_number;
    info.next = nullptr;
    info.bus_type = HID_API_BUS_USB;
}

// Frees the strings but not the struct, which may be a list node or a member of a handle.
void free_info_strings(hid_device_info& info) {
    std::free(info.path);
    std::free(info.serial_number);
    std::free(info.manufacturer_string);
    std::free(info.product_string);
}

// hidapi initialises itself on first use; so does the simulation.
bool ensure_initialised(Bus& b) {
    if (b.initialised) return true;
    // Counts injected failures down: with 2 left, the first two calls that need the library fail
    // and the third initialises it.
    if (b.init_failures_left > 0) {
        --b.init_failures_left;
        b.global_error = INIT_FAILED;
        return false;
    }
    b.initialised = true;
    return true;
}

// A handle is alive while its epoch is the bus's and its device is still there. A microphone must
// also be plugged in and in the generation the handle was opened in, so any restart in between
// ends the handle.
bool is_alive(const Bus& b, const hid_device_& dev) {
    if (dev.epoch != b.epoch) return false;
    if (!dev.personality) {
        // Other devices have no generation here; being on the bus under the same path is enough.
        return std::any_of(b.others.begin(), b.others.end(),
                           [&](const OtherDevice& o) { return o.path == dev.listing.path; });
    }
    const auto mic = b.mics.find(dev.device);
    return mic != b.mics.end() && mic->second.plugged && mic->second.generation == dev.generation;
}

// The microphone behind a live handle of one of its personalities.
Microphone& mic_of(Bus& b, const hid_device_& dev) { return b.mics.at(dev.device); }

// As a signal from outside comes: to the process, to whichever of its
// threads takes it, not to the opening thread, which may hold it off.
void raise_in_process(int signal) {
#ifdef _WIN32
    std::raise(signal);
#else
    // kill with the process's own ID signals the process as a whole, whereas raise would signal
    // the calling thread.
    kill(getpid(), signal);
#endif
}

// Answers a device sent before it restarted, still to be read on a handle
// of the generation that received them; none when there are none left.
std::deque<Answer>* parting_answers_of(Bus& b, const hid_device_& dev) {
    if (dev.epoch != b.epoch || !dev.personality) return nullptr;
    const auto mic = b.mics.find(dev.device);
    // The generation must match the one that wrote the last piece, so a handle opened after the
    // restart never receives these answers.
    if (mic == b.mics.end() || mic->second.parting_generation != dev.generation ||
        mic->second.parting_answers.empty()) {
        return nullptr;
    }
    return &mic->second.parting_answers;
}

// Needs the bus mutex held. With no handle to carry an error, each failure leaves its text in the
// bus's global error.
hid_device* open_locked(Bus& b, const std::string& path) {
    if (!ensure_initialised(b)) return nullptr;
    const auto all = listings(b);
    const auto found = std::find_if(all.begin(), all.end(), [&](const Listing& l) { return l.path == path; });
    if (found == all.end()) {
        b.global_error = NO_SUCH_DEVICE;
        trace(b, "open " + path + ": not listed");
        return nullptr;
    }
    if (found->personality) {
        const Personality p = *found->personality;
        // Counted before the fault is checked, so refused attempts count too, separately for each
        // personality. A fault at 0 with times 2 refuses attempts 0 and 1 and lets attempt 2
        // through.
        const int attempt = b.records[found->device].open_attempts[index_of(p)]++;
        if (fault_active(b, hidsim::FaultKind::OpenFailure, p, found->device, attempt)) {
            b.global_error = ACCESS_DENIED;
            // What the Linux hidraw backend leaves when open() is refused.
            errno = EACCES;
            trace(b, "open " + path + ": refused (injected)");
            return nullptr;
        }
    }
    if (found->personality) {
        const auto& attempts = b.records[found->device].open_attempts;
        const int signal = b.mics.at(found->device).config.raise_on_open;
        // The attempt just counted was the device's first open.
        if (signal != 0 && attempts[0] + attempts[1] == 1) {
            trace(b, "open " + path + ": raising signal " + std::to_string(signal));
            // Raised before the handle exists and with the bus mutex held, so a handler must not
            // call back into the bus.
            raise_in_process(signal);
        }
    }
    auto* dev = new hid_device_;
    // These stamps are what is_alive later compares; they must come from the same locked look at
    // the bus as the listing.
    dev->epoch = b.epoch;
    dev->personality = found->personality;
    dev->listing = *found;
    if (found->personality) {
        const Microphone& mic = b.mics.at(found->device);
        dev->device = found->device;
        dev->generation = mic.generation;
        dev->output_report_length = *found->personality == Personality::Microphone
                                        ? mic.config.mic_output_report_length
                                        : ISP_OUTPUT_REPORT_LENGTH;
    } else {
        dev->output_report_length = OTHER_OUTPUT_REPORT_LENGTH;
    }
    fill_info(dev->info, dev->listing);
    // Registered so that the bus can find open handles; hid_close takes the entry out before the
    // handle is deleted.
    b.open_handles.insert(dev);
    b.global_error.clear();
    trace(b, "open " + path);
    return dev;
}

// Expects the report already padded to full length, with its ID in byte 0. The vendor ID is in
// bytes 1 and 2 and the product ID in bytes 3 and 4, low byte first: 0x34, 0x12 reads as 0x1234.
// The size test comes first so that the later tests do not index past the end. The image length
// that follows is not examined.
bool is_jump_report(const Microphone& mic, const std::vector<std::uint8_t>& report) {
    const auto u16_at = [&](std::size_t i) { return static_cast<std::uint16_t>(report[i] | report[i + 1] << 8); };
    return report.size() >= JUMP_REPORT_LENGTH && report[0] == JUMP_REPORT_ID &&
           u16_at(1) == mic.config.vendor_id && u16_at(3) == mic.config.product_id;
}

// Hands one report to the bootloader model and turns its reply into queued answers, altered by any
// fault set for this report index. The report that completes the image takes a separate path,
// which ends with the device going back to being a microphone. Needs the bus mutex held.
void bootloader_receives(Bus& b, Microphone& mic, const std::vector<std::uint8_t>& padded, int index) {
    using hidsim::FaultKind;
    const int device = mic.number;
    // Starts as zeros, so a report shorter than the device's leaves a zero tail.
    IspReport report{};
    // Byte 0 is the report ID, which the device does not see.
    std::copy_n(padded.begin() + 1, std::min(padded.size() - 1, report.size()), report.begin());

    // Decided before the model runs, because a failing flash write has to shape the answer the
    // model computes.
    const bool flash_fails = fault_active(b, FaultKind::FlashWriteFailure, Personality::Bootloader, device, index);
    const auto reply = mic.bootloader.receive(report, flash_fails);

    if (reply.image_complete) {
        // Matched on the device alone, not on a report index: the fault belongs to whichever
        // report completes the image.
        const bool wrong = std::any_of(b.faults.begin(), b.faults.end(), [&](const hidsim::Fault& f) {
            return f.kind == FaultKind::LastPieceWrongChecksum && f.device == device;
        });
        std::optional<IspReport> parting;
        // An ordinary last piece goes unanswered. An answer leaves only if the device is
        // configured to give one or the wrong-checksum fault calls for it.
        if (reply.answer && (mic.config.answers_last_piece || wrong)) {
            parting = *reply.answer;
            if (wrong || fault_active(b, FaultKind::WrongChecksum, Personality::Bootloader, device, index)) {
                // The checksum is the little-endian word at byte 0 and the packet number the one
                // at byte 4. Adding one makes either wrong by a known amount: a sum of 500 is
                // answered as 501.
                write_u32_le(*parting, 0, read_u32_le(*parting, 0) + 1);
            }
            if (fault_active(b, FaultKind::WrongPacketNumber, Personality::Bootloader, device, index)) {
                write_u32_le(*parting, 4, read_u32_le(*parting, 4) + 1);
            }
        }
        const auto& flash = mic.bootloader.flash();
        const std::size_t begin = std::min<std::size_t>(reply.image_start, flash.size());
        // Both ends are clamped to the flash, so an announced range that runs past it gives a
        // shorter or empty span.
        const std::size_t end = std::min<std::size_t>(std::size_t{reply.image_start} + reply.image_length, flash.size());
        trace(b, "image of " + std::to_string(reply.image_length) + " bytes written");
        // Runs before the restart and with the bus mutex held. The span looks straight into the
        // flash, so a callback that wants to keep the bytes must copy them.
        if (b.image_written) b.image_written(device, std::span(flash).subspan(begin, end - begin));
        // No valid descriptor: the microphone comes back reporting release 0.
        mic.release_number = hidsim::find_release_number(flash, mic.config.vendor_id, mic.config.product_id).value_or(0);
        // Saved before restart_into, because the handle that wrote the piece carries this number
        // and is recognised by it later.
        const std::uint64_t answered_generation = mic.generation;
        mic.image_completed_at = now_locked(b);
        mic.image_generation = answered_generation;
        // Arms the measurement that hid_read_timeout completes at the first read from this
        // generation; the two resets drop figures left by an earlier update.
        mic.awaiting_first_read = true;
        mic.first_read_after_image.reset();
        mic.first_listing_after_image.reset();
        // Here the bootloader stays alive for a while, so its answer goes into the ordinary queue
        // and the restart is left to leaves_at.
        if (parting && mic.config.leaves_after_last_answer.count() > 0) {
            // It answers, and stays on the bus a moment before it restarts.
            const TimePoint ready = now_locked(b) + mic.config.latency.answer;
            std::vector<std::vector<std::uint8_t>> sent{{parting->begin(), parting->end()}};
            // The test's hook replaces the answer with its own list, which may hold none, one or
            // several reports.
            if (b.answer_hook) sent = b.answer_hook(device, index, *parting);
            for (auto& bytes : sent) mic.answers.push_back({std::move(bytes), ready});
            mic.leaves_at = now_locked(b) + mic.config.leaves_after_last_answer;
            trace(b, "answer to the last piece: checksum " + std::to_string(read_u32_le(*parting, 0)) +
                         "; the bootloader leaves in " + std::to_string(mic.config.leaves_after_last_answer.count()) +
                         " ms");
            // Wakes reads blocked in real time, so that they see the new answer and departure
            // time.
            b.changed.notify_all();
            return;
        }
        // From here the writing handle is no longer alive, so any answer goes into the parting
        // queue, tagged with the old generation, instead of the ordinary one.
        restart_into(b, mic, Personality::Microphone);
        if (parting) {
            mic.parting_generation = answered_generation;
            const TimePoint ready = now_locked(b) + mic.config.latency.answer;
            if (b.answer_hook) {
                auto sent = b.answer_hook(device, index, *parting);
                trace(b, "answer to the last piece: " + std::to_string(sent.size()) + " reports of the test's making");
                for (auto& bytes : sent) mic.parting_answers.push_back({std::move(bytes), ready});
            } else {
                mic.parting_answers.push_back({std::vector<std::uint8_t>(parting->begin(), parting->end()), ready});
                trace(b, "answer to the last piece: checksum " + std::to_string(read_u32_le(*parting, 0)) +
                             ", packet " + std::to_string(read_u32_le(*parting, 4)));
            }
        }
        return;
    }
    // No answer is queued, so the host's next read runs into its time-out unless older answers are
    // still waiting.
    if (!reply.answer) return;

    IspReport answer = *reply.answer;
    if (fault_active(b, FaultKind::WrongChecksum, Personality::Bootloader, device, index)) {
        write_u32_le(answer, 0, read_u32_le(answer, 0) + 1);
    }
    if (fault_active(b, FaultKind::WrongPacketNumber, Personality::Bootloader, device, index)) {
        write_u32_le(answer, 4, read_u32_le(answer, 4) + 1);
    }
    const TimePoint now = now_locked(b);
    const auto as_bytes = [](const IspReport& report) { return std::vector<std::uint8_t>(report.begin(), report.end()); };
    // The faults are walked by hand because times means something else for StaleReport: the number
    // of old reports to queue, not the number of reports hit in a row.
    for (const auto& fault : b.faults) {
        if (fault.kind == FaultKind::StaleReport && fault.target == Personality::Bootloader &&
            fault.device == device && fault.at == index) {
            for (int i = 0; i < fault.times; ++i) {
                // Repeats the previous answer, or an all-zero report if there was none. It is
                // readable at once and queued first, so the host reads it before the real answer.
                mic.answers.push_back({as_bytes(mic.last_answer.value_or(IspReport{})), now});
            }
        }
    }
    // The model's own delay for this command plus the configured answer latency.
    const auto ready_in = reply.delay + mic.config.latency.answer;
    // Stored only after the stale copies were queued; any earlier and they would repeat the
    // current answer. Faults applied above are part of what is remembered.
    mic.last_answer = answer;
    if (b.answer_hook) {
        auto sent = b.answer_hook(device, index, answer);
        trace(b, "answer: " + std::to_string(sent.size()) + " reports of the test's making");
        for (auto& bytes : sent) mic.answers.push_back({std::move(bytes), now + ready_in});
    } else {
        mic.answers.push_back({as_bytes(answer), now + ready_in});
        trace(b, "answer: checksum " + std::to_string(read_u32_le(answer, 0)) + ", packet " +
                     std::to_string(read_u32_le(answer, 4)) +
                     (ready_in.count() > 0 ? " after " + std::to_string(ready_in.count()) + " us" : ""));
    }
    b.changed.notify_all();
}

}  // namespace

#ifndef _WIN32
namespace {
// Separate from the bus mutex: the mask is recorded before a read locks the bus.
std::mutex reader_mask_mutex;
std::optional<hidsim::ReaderSignalMask> reader_mask;

void record_reader_signal_mask() {
    sigset_t mask;
    // With a null new set the call only queries, and the first argument has no effect.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    std::lock_guard lock(reader_mask_mutex);
    // True means the signal is blocked in the reading thread. Each read overwrites the record, so
    // it describes the latest one.
    reader_mask = hidsim::ReaderSignalMask{.interrupt = sigismember(&mask, SIGINT) == 1,
                                           .terminate = sigismember(&mask, SIGTERM) == 1,
                                           .hang_up = sigismember(&mask, SIGHUP) == 1};
}
}  // namespace

// Empty until the first read on a handle.
std::optional<hidsim::ReaderSignalMask> hidsim::last_reader_signal_mask() {
    std::lock_guard lock(reader_mask_mutex);
    return reader_mask;
}
#endif

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    return ensure_initialised(b) ? 0 : -1;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    // Open handles stay as they are. The next call that needs the library initialises it again and
    // can meet injected failures again.
    b.initialised = false;
    b.global_error.clear();
    return 0;
}

// Returns a list in bus order that the caller must release with hid_free_enumeration. A vendor or
// product ID of 0 matches any. Null means either no match or a failure, and the global error tells
// which.
struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    Bus& b = bus();
    std::chrono::milliseconds listing_time{0};
    {
        // The listing takes its time before it sees the bus (as a slow
        // system's does); in virtual time the clock moves by as much.
        std::lock_guard lock(b.mutex);
        listing_time = b.options.listing_time;
        if (b.virtual_time && listing_time.count() > 0) {
            b.virtual_now += listing_time;
            b.changed.notify_all();
            // Zeroed so that time already added to the virtual clock is not slept as well.
            listing_time = std::chrono::milliseconds{0};
        }
    }
    // Slept without the mutex, so other threads can use the bus meanwhile.
    if (listing_time.count() > 0) std::this_thread::sleep_for(listing_time);
    std::lock_guard lock(b.mutex);
    // Applied after the listing time has passed, so the result shows devices that came or went
    // during it.
    apply_schedule(b);
    if (!ensure_initialised(b)) {
        ++b.enumerations;
        return nullptr;
    }
    if (listing_fails(b)) {
        b.global_error = hidsim::LISTING_FAILED_TEXT;
        trace(b, "listing failed");
        return nullptr;
    }
    b.global_error.clear();
    hid_device_info* first = nullptr;
    // Points at the place where the next node's address belongs, first the head and then each
    // node's next, so the first node needs no special case.
    hid_device_info** link = &first;
    for (const auto& listing : listings(b)) {
        if ((vendor_id != 0 && vendor_id != listing.vendor_id) || (product_id != 0 && product_id != listing.product_id))
            continue;
        auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        // Out of memory ends the list early; the nodes made so far are still returned.
        if (!info) break;
        fill_info(*info, listing);
        *link = info;
        link = &info->next;
    }
    // hidapi 0.13 and later tell an empty bus from a failed listing this way.
    if (!first) b.global_error = hidsim::NO_DEVICES_TEXT;
    return first;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
    while (devs) {
        // Read before the node is freed, since the node holds the link.
        hid_device_info* next = devs->next;
        free_info_strings(*devs);
        std::free(devs);
        devs = next;
    }
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t* serial_number) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    apply_schedule(b);
    if (!ensure_initialised(b)) return nullptr;
    // The first listing that fits wins. A null serial number accepts any.
    for (const auto& listing : listings(b)) {
        if (listing.vendor_id != vendor_id || listing.product_id != product_id) continue;
        if (serial_number && serial_of(listing) != serial_number) continue;
        // The locked variant is needed, because hid_open_path would try to take the mutex already
        // held here.
        return open_locked(b, listing.path);
    }
    b.global_error = NO_SUCH_DEVICE;
    return nullptr;
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    apply_schedule(b);
    if (!path) {
        b.global_error = BAD_PARAMETER;
        return nullptr;
    }
    return open_locked(b, path);
}

// Returns the full output report length on success, however short the data was, and -1 on error.
// Faults are tried in a fixed order, and those that return early keep the report from the device
// model.
int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    using hidsim::FaultKind;
    if (!dev) return -1;
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    apply_schedule(b);
    if (!data || length == 0 || length > dev->output_report_length) {
        dev->error = BAD_PARAMETER;
        return -1;
    }
    if (!is_alive(b, *dev)) {
        dev->error = NOT_CONNECTED;
        return -1;
    }
    dev->error.clear();
    const int report_length = static_cast<int>(dev->output_report_length);
    // Other devices accept a write and do nothing with it.
    if (!dev->personality) return report_length;

    const Personality p = *dev->personality;
    Microphone& mic = mic_of(b, *dev);
    DeviceRecord& record = b.records[mic.number];
    // Zero-based for each personality and counted before any fault, so a failing write uses up its
    // index as well.
    const int index = record.reports_received[index_of(p)]++;
    std::vector<std::uint8_t> padded(data, data + length);
    // Recorded as the caller passed it, before padding, and even when a fault then discards it.
    record.writes[index_of(p)].push_back(padded);
    padded.resize(dev->output_report_length, 0);
    const std::string device_note = b.mics.size() > 1 || mic.number != 0 ? " (device " + std::to_string(mic.number) + ")" : "";
    trace(b, std::string("write to the ") + name_of(p) + device_note + ": report " + std::to_string(index) + ", " +
                 std::to_string(length) + " bytes, first byte " + std::to_string(data[0]));

    const auto active = [&](FaultKind kind) { return fault_active(b, kind, p, mic.number, index); };
    if (active(FaultKind::WriteError)) {
        dev->error = WRITE_REJECTED;
        return -1;
    }
    // The device gets nothing; the host is told one byte fewer than it expects.
    if (active(FaultKind::ShortWrite)) return report_length - 1;
    if (active(FaultKind::Unplug)) {
        unplug_locked(b, mic);
        // The write itself still succeeds, so the host learns of the departure only from a later
        // call.
        return report_length;
    }
    if (active(FaultKind::NoAnswer)) return report_length;
    // Does not return: the device still handles the report. The next read fails once, and an
    // answer queued meanwhile stays for the read after it.
    if (active(FaultKind::ReadError)) mic.read_error_pending = true;

    if (p == Personality::Microphone) {
        // The restart ends this handle's generation, yet the write reports success, since the
        // device did receive the report.
        if (is_jump_report(mic, padded)) restart_into(b, mic, Personality::Bootloader);
    } else {
        bootloader_receives(b, mic, padded, index);
    }
    return report_length;
}

// Returns the number of bytes read, 0 on time-out and -1 on error; a negative time-out means no
// limit. Each turn of the loop applies the schedule, checks the handle afresh, takes a ready
// answer or works out when to look next. Nothing from an earlier turn is relied on, because the
// device may have left or restarted during the wait.
int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                                 int milliseconds) {
    if (!dev) return -1;
#ifndef _WIN32
    record_reader_signal_mask();
#endif
    Bus& b = bus();
    std::unique_lock lock(b.mutex);
    // Fixed once before the loop, so waking early does not lengthen the wait.
    const TimePoint deadline =
        milliseconds < 0 ? NEVER : now_locked(b) + std::chrono::milliseconds(milliseconds);
    if (dev->epoch == b.epoch && dev->personality == Personality::Bootloader) {
        const auto mic = b.mics.find(dev->device);
        // Compares the generation that wrote the image instead of asking is_alive, since the
        // device has often restarted by the time of this read.
        if (mic != b.mics.end() && mic->second.awaiting_first_read && mic->second.image_generation == dev->generation) {
            Microphone& m = mic->second;
            m.awaiting_first_read = false;
            m.first_read_after_image =
                std::chrono::duration_cast<std::chrono::microseconds>(now_locked(b) - m.image_completed_at);
            trace(b, "first read after the last piece: " + std::to_string(m.first_read_after_image->count()) +
                         " us after its write");
        }
    }
    for (;;) {
        apply_schedule(b);
        // Where this handle's answers wait: none for other devices.
        std::deque<Answer>* answers = nullptr;
        if (!is_alive(b, *dev)) {
            // The device restarted, but what it sent before can still be
            // read, unless a hang-up ends the read before it reads (hidraw).
            answers = b.options.hangup_loses_input ? nullptr : parting_answers_of(b, *dev);
            // Once the last parting answer has been taken, reads on the old handle fail at once
            // and no longer time out.
            if (!answers) {
                dev->error = NOT_CONNECTED;
                return -1;
            }
        } else if (!dev->personality) {
            // Other devices never send anything: wait out the time-out like any silent device.
            if (milliseconds < 0 && b.virtual_time) return 0;
        } else {
            Microphone& mic = mic_of(b, *dev);
            if (mic.read_error_pending) {
                // Cleared first, so exactly one read fails for each pending error.
                mic.read_error_pending = false;
                dev->error = READ_ABORTED;
                return -1;
            }
            answers = &mic.answers;
        }
        // Only the front is examined, so answers arrive in the order queued even if a later one is
        // ready sooner. The test comes before any time-out check, so a time-out of 0 still returns
        // a ready answer.
        if (answers && !answers->empty() && answers->front().available_at <= now_locked(b)) {
            const std::vector<std::uint8_t> answer = std::move(answers->front().bytes);
            answers->pop_front();
            // A buffer smaller than the report gets its beginning; the rest is lost, as the answer
            // has already left the queue.
            const std::size_t count = std::min(length, answer.size());
            if (data) std::copy_n(answer.begin(), count, data);
            dev->error.clear();
            return static_cast<int>(count);
        }
        const TimePoint next_answer = answers && !answers->empty() ? answers->front().available_at : NEVER;
        // A scheduled departure may end the wait; an arrival may not, but waking costs little.
        const TimePoint next_event = next_scheduled_time(b, now_locked(b));
        // The earliest moment at which anything could change for this read.
        TimePoint wake = std::min({deadline, next_answer, next_event});
        if (b.virtual_time) {
            // Nothing else moves virtual time while we wait, so jump to the next event.
            if (wake == NEVER) {  // a blocking read of a silent device would hang forever
                ++b.read_timeouts;
                return 0;
            }
            // Moves the clock forward only. With a 100 ms time-out and an answer due in 30 ms, it
            // advances 30 ms and the next turn delivers the answer.
            if (wake > b.virtual_now) b.virtual_now = wake;
            // Checked before the time-out is counted, so an answer due exactly at the deadline is
            // still delivered.
            if (next_answer <= b.virtual_now || next_event <= b.virtual_now) continue;
            ++b.read_timeouts;
            return 0;
        }
        if (now_locked(b) >= deadline) {
            ++b.read_timeouts;
            return 0;
        }
        // Nothing signals a file being made: look for it now and then.
        if (schedule_waits_for_file(b)) wake = std::min(wake, now_locked(b) + FILE_POLL_INTERVAL);
        // Counts the reads blocked right now; it changes only under the mutex, on both sides of
        // the wait.
        ++b.waiting_reads;
        if (wake == NEVER) {
            // Waiting releases the mutex so that writes can proceed. A spurious wake does no harm,
            // since the loop checks everything again. The handle must stay open throughout, as the
            // next turn uses it.
            b.changed.wait(lock);
        } else {
            b.changed.wait_until(lock, wake);
        }
        --b.waiting_reads;
    }
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
    if (!dev) return -1;
    // Non-blocking mode becomes a time-out of 0 and blocking mode one without limit.
    return hid_read_timeout(dev, data, length, dev->nonblocking ? 0 : -1);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock) {
    if (!dev) return -1;
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    dev->nonblocking = nonblock != 0;
    return 0;
}

// No simulated device has feature reports, so this records the error and fails. The other
// unsupported calls go through here and share its null check.
int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char*, size_t) {
    if (!dev) return -1;
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    dev->error = NOT_SUPPORTED;
    return -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char*, size_t) {
    return hid_send_feature_report(dev, nullptr, 0);
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report(hid_device* dev, unsigned char*, size_t) {
    return hid_send_feature_report(dev, nullptr, 0);
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
    if (!dev) return;
    Bus& b = bus();
    {
        std::lock_guard lock(b.mutex);
        // Removed before settle runs, so that the bus no longer counts this handle, and before the
        // delete, so that the set never holds a dangling pointer.
        b.open_handles.erase(dev);
        trace(b, "close " + dev->listing.path);
        // The last close frees a departed node's number.
        settle(b);
    }
    free_info_strings(dev->info);
    delete dev;
}

namespace {
// maxlen counts wide characters including the terminator. With maxlen 4, the serial 0001 is cut to
// 000 plus the terminator, and the call still returns 0.
int copy_string(hid_device* dev, const std::wstring& text, wchar_t* string, size_t maxlen) {
    if (!dev || !string || maxlen == 0) return -1;
    const std::size_t count = std::min(text.size(), maxlen - 1);
    std::wmemcpy(string, text.c_str(), count);
    string[count] = L'\0';
    return 0;
}
}  // namespace

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    // Tests dev itself because dev->listing is evaluated before copy_string can check for null. No
    // lock is needed, as the listing copy does not change after open.
    return dev ? copy_string(dev, manufacturer_of(dev->listing), string, maxlen) : -1;
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    return dev ? copy_string(dev, product_of(dev->listing), string, maxlen) : -1;
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    return dev ? copy_string(dev, serial_of(dev->listing), string, maxlen) : -1;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info(hid_device* dev) {
    // Points into the handle: valid until hid_close, and not to be passed to hid_free_enumeration.
    return dev ? &dev->info : nullptr;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t) {
    return hid_send_feature_report(dev, nullptr, 0);
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    // A null handle asks for the global error, where failed opens and listings leave their text.
    const std::wstring& error = dev ? dev->error : b.global_error;
    // A text set by the test replaces any actual handle error, but neither success nor the global
    // error.
    if (dev && !error.empty() && b.device_error_text) {
        return b.device_error_text->c_str();
    }
    return error.empty() ? L"Success" : error.c_str();
}

HID_API_EXPORT const struct hid_api_version* HID_API_CALL hid_version(void) {
    static const hid_api_version version{HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};
    return &version;
}

HID_API_EXPORT const char* HID_API_CALL hid_version_str(void) { return HID_API_VERSION_STR; }

// Returns the full length of the port text even when the buffer is too small, so a call with a
// null buffer can ask for the size. An unknown or null path gives -1.
int hidsim_usb_port(const char* path, char* port, std::size_t size) {
    if (!path) return -1;
    Bus& b = bus();
    std::optional<std::string> found;
    {
        std::lock_guard lock(b.mutex);
        found = port_of_path_locked(b, path);
    }
    if (!found) return -1;
    if (port && size > 0) {
        // Leaves room for the terminator: a five-character port in a buffer of 4 gives three
        // characters, and the call returns 5.
        const std::size_t count = std::min(found->size(), size - 1);
        std::memcpy(port, found->data(), count);
        port[count] = '\0';
    }
    return static_cast<int>(found->size());
}

}  // extern "C"

bool hidsim::detail::handle_reaches(const Bus& b, const hid_device_* dev, const NodeKey& key) {
    // Unlike is_alive, this does not ask whether the device is plugged in, so a handle still
    // counts for the node of a device that has left.
    return dev->epoch == b.epoch && dev->personality && dev->device == key.device && dev->generation == key.generation &&
           dev->listing.interface_number == key.interface_number;
}

namespace hidsim {

// Here, where a handle's insides are known.
std::vector<OpenHandle> open_handles() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    std::vector<OpenHandle> handles;
    for (const hid_device_* dev : b.open_handles) {
        // Whether the handle is alive is worked out now, under the lock; the returned copy does
        // not follow later changes.
        handles.push_back({dev->personality, dev->device, is_alive(b, *dev)});
    }
    return handles;
}

}  // namespace hidsim
