#pragma once
// The simulated bus's shared state, behind one mutex. Used by the control API
// (sim_bus.cpp) and the hidapi functions (hidapi_functions.cpp).

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hidsim.h"
#include "isp_bootloader.h"

struct hid_device_;

namespace hidsim::detail {

inline constexpr std::uint16_t ISP_VENDOR_ID = 0x0416;
inline constexpr std::uint16_t ISP_PRODUCT_ID = 0x3F00;
inline constexpr std::uint16_t ISP_RELEASE_NUMBER = 0x0100;
inline constexpr std::size_t ISP_OUTPUT_REPORT_LENGTH = 65;
inline constexpr std::size_t OTHER_OUTPUT_REPORT_LENGTH = 65;
inline constexpr std::uint8_t JUMP_REPORT_ID = 0xA1;
inline constexpr std::size_t JUMP_REPORT_LENGTH = 13;
inline constexpr TimePoint NEVER = TimePoint::max();

// With fixed paths, device 0 lists as sim:mic:<interface> and sim:isp;
// device n as sim:mic<n>:<interface> and sim:isp<n>. A device keeps its
// paths across resets, as a device returning to the same USB port may on
// Windows. (The paths of PathStyle::Fixed.)
std::string mic_path(int device, int interface_number);
std::string isp_path(int device);

struct Answer {
    std::vector<std::uint8_t> bytes;
    TimePoint available_at;
};

// One physical microphone, in whichever personality it runs.
struct Microphone {
    Microphone(int n, const DeviceConfig& c)
        : number(n), config(c), current(c.starts_as), release_number(c.release_number),
          bootloader(c.flash_size, erase_duration(c)) {}

    int number;  // 0 for the one plug_in() puts on the bus
    DeviceConfig config;
    bool plugged = true;
    Personality current;
    TimePoint listed_from{};  // NEVER when it will not show up again
    std::uint64_t generation = 0;  // handles from earlier generations are dead
    std::uint16_t release_number;
    IspBootloader bootloader;
    std::deque<Answer> answers;
    std::optional<IspReport> last_answer;
    bool read_error_pending = false;
    // Answers still readable on handles of generation `parting_generation`
    // after the device restarted (the answer to the last piece).
    std::deque<Answer> parting_answers;
    std::uint64_t parting_generation = 0;
    int sequence = 0;  // position in enumeration order
    // The bootloader answered the last piece and leaves the bus at this
    // moment (DeviceConfig::leaves_after_last_answer); NEVER when not.
    TimePoint leaves_at = TimePoint::max();
    // When the report that completed the image was written, on handles of
    // which generation, and whether a read on one has begun since.
    TimePoint image_completed_at{};
    std::uint64_t image_generation = 0;
    bool awaiting_first_read = false;
    std::optional<std::chrono::microseconds> first_read_after_image;
    std::optional<std::chrono::microseconds> first_listing_after_image;
};

// What happened to one physical device over the run; kept when plug_in
// replaces device 0, so fault positions count over the whole run.
struct DeviceRecord {
    std::array<bool, 2> never_returns{};
    std::array<int, 2> reports_received{};
    std::array<int, 2> open_attempts{};
    std::array<std::vector<std::vector<std::uint8_t>>, 2> writes;
};

struct OtherDevice {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::string path;
    int sequence;
    std::string port;  // empty: none told
};

// One entry as hid_enumerate lists it.
struct Listing {
    std::string path;
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::uint16_t release_number;
    int interface_number;
    std::optional<Personality> personality;  // none for other devices
    int device = 0;                          // which microphone, when personality is set
    std::uint16_t usage = 1;                 // one per top-level collection
};

// A /dev/hidrawN node of one interface of one device in one of its lives
// (generations): PathStyle::Hidraw.
struct NodeKey {
    int device;
    std::uint64_t generation;
    int interface_number;
    auto operator<=>(const NodeKey&) const = default;
};
struct Node {
    int number;
    Personality personality;
};

// An arrival or departure a test scheduled (arrive_at, leave_at).
struct ScheduledEvent {
    enum class Kind { Arrival, Departure };
    Kind kind;
    int device;
    TimePoint due;     // by the clock; NEVER when only the file or a report brings it
    std::string file;  // brings it once it exists; empty for none
    std::optional<Moment::Report> report;  // brings it once device 0 received it
};

struct Bus {
    std::mutex mutex;
    std::condition_variable changed;  // reports queued, device reset or unplugged, time advanced

    bool virtual_time = false;
    TimePoint virtual_now{};

    std::uint64_t epoch = 0;  // bumped by reset(): older handles are dead
    std::map<int, Microphone> mics;  // by device number
    std::map<int, DeviceRecord> records;
    std::vector<OtherDevice> others;
    int next_sequence = 0;
    int next_device = 1;

    BusOptions options;
    // hidraw numbers held, while listed or while a handle on them is open.
    std::map<NodeKey, Node> hidraw_nodes;
    // Per ListingFailure with `after`: listings made since its report came.
    std::vector<int> listings_after_report;
    std::uint32_t random_state = 1;

    std::vector<Fault> faults;
    int init_failures_left = 0;

    int read_timeouts = 0;
    int waiting_reads = 0;  // reads blocked on `changed` in real time
    bool initialised = false;
    int enumerations = 0;
    std::set<hid_device_*> open_handles;
    std::wstring global_error;
    // When set, what hid_error says for a handle's failure instead of its own text.
    std::optional<std::wstring> device_error_text;

    // Arrivals and departures still to come, in the order they were scheduled.
    std::vector<ScheduledEvent> schedule;

    std::function<void(int device, std::span<const std::uint8_t>)> image_written;
    std::function<void(std::string_view)> trace;
    AnswerHook answer_hook;
};

Bus& bus();
inline std::size_t index_of(Personality p) { return p == Personality::Microphone ? 0 : 1; }
const char* name_of(Personality p);

// All below expect the bus mutex to be held.
TimePoint now_locked(const Bus& b);
void trace(Bus& b, const std::string& line);
bool fault_active(const Bus& b, FaultKind kind, Personality target, int device, int index);
std::vector<Listing> listings(const Bus& b);
// Gives nodes that appeared their hidraw numbers and frees those of nodes
// gone and closed (PathStyle::Hidraw); carries out the bootloaders' pending
// departures after answering the last piece. Run where apply_schedule runs,
// and after a handle is closed.
void settle(Bus& b);
// Whether an open handle was opened on that node (hidapi_functions.cpp,
// where a handle's insides are known).
bool handle_reaches(const Bus& b, const hid_device_* dev, const NodeKey& key);
// Counts a listing and says whether it fails (BusOptions).
bool listing_fails(Bus& b);
// The port the system tells for a path (see hidsim::port_of_path).
std::optional<std::string> port_of_path_locked(const Bus& b, std::string_view path);
// The plugged-in or unplugged device with that number, if any.
Microphone* find_mic(Bus& b, int device);
// Restarts the microphone into `target`; it is listed again after the re-enumeration delay.
void restart_into(Bus& b, Microphone& mic, Personality target);
void unplug_locked(Bus& b, Microphone& mic);
// Carries out the scheduled arrivals and departures that are due. Called at
// the start of every entry point that looks at devices.
void apply_schedule(Bus& b);
// The earliest clock time after `after` at which a scheduled event falls due
// (NEVER if none), and whether some event waits for a file: what a waiting
// read must wake for.
TimePoint next_scheduled_time(const Bus& b, TimePoint after);
bool schedule_waits_for_file(const Bus& b);

}  // namespace hidsim::detail
