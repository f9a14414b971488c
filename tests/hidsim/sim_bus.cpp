/*
 * Keeps a simulated HID bus in one shared Bus object: its devices, faults, open handles and the
 * arrivals and departures still to come. The public functions that use it lock its mutex and then
 * work through the detail helpers, which take the Bus by reference and rely on that lock. Nothing
 * here runs on a timer: apply_schedule and settle carry out whatever has come due when somebody
 * looks at the bus. Time is read through now_locked, so the same rules hold for the real clock and
 * for one moved by advance. A device's generation rises whenever it restarts, goes or comes back,
 * which sets its earlier hidraw nodes apart from the present ones.
 */
#include "sim_bus.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

namespace hidsim {

namespace detail {

Bus& bus() {
    // Function-local, so the preloaded build can configure the bus from a
    // static initialiser in another file; never destroyed, because the
    // program's worker thread may still use hidapi while the process exits.
    static Bus* instance = new Bus;
    return *instance;
}

const char* name_of(Personality p) { return p == Personality::Microphone ? "microphone" : "bootloader"; }

// The caller holds the mutex, since advance may move virtual_now from another thread.
TimePoint now_locked(const Bus& b) { return b.virtual_time ? b.virtual_now : std::chrono::steady_clock::now(); }

void trace(Bus& b, const std::string& line) {
    if (b.trace) b.trace(line);
}

std::string mic_path(int device, int interface_number) {
    return "sim:mic" + (device == 0 ? std::string() : std::to_string(device)) + ":" + std::to_string(interface_number);
}

std::string isp_path(int device) { return "sim:isp" + (device == 0 ? std::string() : std::to_string(device)); }

// A fault covers a half-open window of indexes: with at 2 and times 3 it strikes at 2, 3 and 4,
// and with times 0 it never strikes.
bool fault_active(const Bus& b, FaultKind kind, Personality target, int device, int index) {
    return std::any_of(b.faults.begin(), b.faults.end(), [&](const Fault& f) {
        return f.kind == kind && f.target == target && f.device == device && index >= f.at &&
               index < f.at + f.times;
    });
}

namespace {

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
    return text;
}

std::string two_digits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value % 100);
    return text;
}

int interfaces_of(const Microphone& mic, Personality p) {
    return p == Personality::Microphone ? mic.config.mic_interface_count : 1;
}

// A configured count of 0 or less still gives one collection, so that each interface yields at
// least one listing.
int collections_of(const Microphone& mic, Personality p) {
    return p == Personality::Microphone ? std::max(1, mic.config.collections) : 1;
}

// As Windows names a HID collection's interface: hardware IDs (with &MI_ on
// a composite device, &ColNN when the interface has several collections),
// then an instance ID whose last part numbers the collection.
std::string windows_path(const Microphone& mic, Personality p, int interface_number, int collection) {
    const bool microphone = p == Personality::Microphone;
    std::string path = "\\\\?\\hid#vid_" + hex4(microphone ? mic.config.vendor_id : ISP_VENDOR_ID) + "&pid_" +
                       hex4(microphone ? mic.config.product_id : ISP_PRODUCT_ID);
    if (interfaces_of(mic, p) > 1) path += "&mi_" + two_digits(interface_number);
    // Collections are numbered from 1 in this part but from 0 at the end of the instance ID, so
    // the first of several has &col01 here and 0000 there.
    if (collections_of(mic, p) > 1) path += "&col" + two_digits(collection + 1);
    // Each device gets a block of 16 values, with the bootloader 8 above the microphone. Device 1
    // has 1a2b3c10 for its microphone's interface 0 and 1a2b3c18 for its bootloader, so the two
    // stay distinct while interface numbers are below 8.
    char instance[32];
    std::snprintf(instance, sizeof instance, "#7&%x&0&%04d", 0x1a2b3c00u + static_cast<unsigned>(mic.number) * 16u +
                                                               (microphone ? 0u : 8u) + static_cast<unsigned>(interface_number),
                  collection);
    return path + instance + "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
}

// The key holds the generation, so a node that an open handle keeps from before a restart is not
// taken for the present one.
const Node* node_of(const Bus& b, const Microphone& mic, int interface_number) {
    const auto found = b.hidraw_nodes.find(NodeKey{mic.number, mic.generation, interface_number});
    return found == b.hidraw_nodes.end() ? nullptr : &found->second;
}

std::string hidraw_path(int number) { return "/dev/hidraw" + std::to_string(number); }

// The path of one collection of one interface of the device as it runs now.
std::string path_of(const Bus& b, const Microphone& mic, Personality p, int interface_number, int collection) {
    switch (b.options.paths) {
        case PathStyle::Fixed:
            break;
        case PathStyle::Windows:
            return windows_path(mic, p, interface_number, collection);
        case PathStyle::Hidraw:
            // settle() numbers every listed node before anything is listed.
            if (const Node* node = node_of(b, mic, interface_number)) return hidraw_path(node->number);
            // An interface without a node gets a path that no numbered node can have.
            return "/dev/hidraw?";
    }
    return p == Personality::Microphone ? mic_path(mic.number, interface_number) : isp_path(mic.number);
}

// A device that is plugged in but still restarting is not listed: restart_into sets listed_from to
// the end of its delay, or to NEVER.
bool is_listed_now(const Bus& b, const Microphone& mic) { return mic.plugged && now_locked(b) >= mic.listed_from; }

// The bootloader's own port, when configured, wins over the device's. An empty port string stands
// for a port that cannot be told and becomes nullopt, while an unset one falls back to
// default_port.
std::optional<std::string> port_for(const Microphone& mic, Personality p) {
    std::string port = mic.config.port.value_or(default_port(mic.number));
    if (p == Personality::Bootloader && mic.config.bootloader_port) port = *mic.config.bootloader_port;
    return port.empty() ? std::nullopt : std::optional(port);
}

}  // namespace

// Gives one entry per collection of each interface, in the order of sequence rather than of device
// number, so that a device which came back later is listed later.
std::vector<Listing> listings(const Bus& b) {
    struct Ordered {
        int sequence;
        Listing listing;
    };
    std::vector<Ordered> ordered;
    for (const auto& other : b.others) {
        ordered.push_back({other.sequence, {other.path, other.vendor_id, other.product_id, 0, 0, std::nullopt}});
    }
    for (const auto& [number, mic] : b.mics) {
        if (!is_listed_now(b, mic)) continue;
        const Personality p = mic.current;
        const bool microphone = p == Personality::Microphone;
        for (int i = 0; i < interfaces_of(mic, p); ++i) {
            for (int c = 0; c < collections_of(mic, p); ++c) {
                ordered.push_back({mic.sequence,
                                   {path_of(b, mic, p, i, c), microphone ? mic.config.vendor_id : ISP_VENDOR_ID,
                                    microphone ? mic.config.product_id : ISP_PRODUCT_ID,
                                    microphone ? mic.release_number : ISP_RELEASE_NUMBER, i, p, number,
                                    static_cast<std::uint16_t>(c + 1)}});
            }
        }
    }
    // All entries of a device share its sequence, so the sort must be stable to keep them in order
    // of interface and then collection.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Ordered& a, const Ordered& b) { return a.sequence < b.sequence; });
    std::vector<Listing> result;
    for (auto& o : ordered) result.push_back(std::move(o.listing));
    return result;
}

std::optional<std::string> port_of_path_locked(const Bus& b, std::string_view path) {
    for (const auto& other : b.others) {
        if (other.path == path) return other.port.empty() ? std::nullopt : std::optional(other.port);
    }
    if (b.options.paths == PathStyle::Hidraw) {
        // A node keeps its number, and so its port, until its last handle is closed.
        for (const auto& [key, node] : b.hidraw_nodes) {
            // The node's own personality is used for the port, not the device's current one,
            // because a node held open can outlast the restart that changed it.
            if (hidraw_path(node.number) != path) continue;
            const auto mic = b.mics.find(key.device);
            if (mic != b.mics.end()) return port_for(mic->second, node.personality);
        }
        return std::nullopt;
    }
    // Paths stay with their device whether or not it is listed now: the
    // system names the port of a node that has just gone as well.
    for (const auto& [number, mic] : b.mics) {
        // Both personalities are tried, so a bootloader path still finds its port after the device
        // has gone back to being the microphone.
        for (const Personality p : {Personality::Microphone, Personality::Bootloader}) {
            for (int i = 0; i < interfaces_of(mic, p); ++i) {
                for (int c = 0; c < collections_of(mic, p); ++c) {
                    if (path_of(b, mic, p, i, c) == path) return port_for(mic, p);
                }
            }
        }
    }
    return std::nullopt;
}

// Decides whether this listing fails, and counts it. Each call moves the counters and the random
// state on, so it must be called once per listing and not merely to ask.
bool listing_fails(Bus& b) {
    const int index = b.enumerations++;
    for (auto& [number, mic] : b.mics) {
        // A default TimePoint means that no image has been completed yet. Only the first listing
        // after completion is timed, and later ones leave the value alone.
        if (mic.image_completed_at != TimePoint{} && !mic.first_listing_after_image) {
            mic.first_listing_after_image =
                std::chrono::duration_cast<std::chrono::microseconds>(now_locked(b) - mic.image_completed_at);
        }
    }
    bool fails = false;
    // Adds missing counters without touching existing ones; set_bus_options is what starts them
    // again from 0.
    b.listings_after_report.resize(b.options.listing_failures.size(), 0);
    for (std::size_t i = 0; i < b.options.listing_failures.size(); ++i) {
        const ListingFailure& failure = b.options.listing_failures[i];
        int n = index;
        // A failure tied to a report waits until device 0 has received it. Report indexes start at
        // 0, so at 2 needs three reports received. From then on the failure counts listings by
        // itself: the first one after the report is its listing 0, whatever the overall index is.
        if (failure.after) {
            const auto record = b.records.find(0);
            const bool came = record != b.records.end() &&
                              record->second.reports_received[index_of(failure.after->target)] > failure.after->at;
            if (!came) continue;
            n = b.listings_after_report[i]++;
        }
        if (n >= failure.at && n < failure.at + failure.times) fails = true;
    }
    if (b.options.listing_failure_percent > 0) {
        // xorshift32: the same seed, the same failures.
        std::uint32_t& x = b.random_state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // With 30 percent, remainders 0 to 29 fail; with 100, each listing does. The state must
        // not be 0, since xorshift would then stay at 0, and so set_bus_options turns a seed of 0
        // into 1.
        if (static_cast<int>(x % 100) < b.options.listing_failure_percent) fails = true;
    }
    return fails;
}

Microphone* find_mic(Bus& b, int device) {
    const auto found = b.mics.find(device);
    return found == b.mics.end() ? nullptr : &found->second;
}

namespace {
// Trace lines name the device only when there are several.
std::string device_name(const Bus& b, const Microphone& mic, Personality p) {
    std::string name = std::string("the ") + name_of(p);
    if (b.mics.size() > 1 || mic.number != 0) name += " (device " + std::to_string(mic.number) + ")";
    return name;
}
}  // namespace

// Starts the device afresh in the other personality, off the listing until its delay has passed.
// Queued answers are dropped, parting ones included, so a caller that wants to keep them has to
// take them out first, as settle does.
void restart_into(Bus& b, Microphone& mic, Personality target) {
    ++mic.generation;
    mic.current = target;
    mic.leaves_at = NEVER;
    mic.answers.clear();
    mic.parting_answers.clear();
    mic.last_answer.reset();
    mic.read_error_pending = false;
    if (target == Personality::Bootloader) mic.bootloader.restart();
    // Looking the record up creates it when the device has none yet, with whatever defaults a new
    // record has.
    const bool never = b.records[mic.number].never_returns[index_of(target)];
    mic.listed_from = never ? NEVER : now_locked(b) + mic.config.reenumeration_delay;
    trace(b, "reset: " + device_name(b, mic, target) +
                 (mic.listed_from == NEVER ? " will never be listed"
                                           : " is listed after " +
                                                 std::to_string(mic.config.reenumeration_delay.count()) + " ms"));
    // Wakes the threads waiting on the bus, because what they wait for may have changed with the
    // restart.
    b.changed.notify_all();
}

// Brings the devices up to the present time in two steps: those whose leaves_at has come restart
// as the microphone, and then, for hidraw paths only, nodes are dropped and numbered to match what
// is listed. A second call at the same time finds nothing left to do unless something else
// changed.
void settle(Bus& b) {
    const TimePoint now = now_locked(b);
    for (auto& [number, mic] : b.mics) {
        if (mic.leaves_at > now) continue;
        // What it sent before it went stays queued on the handles it had.
        std::deque<Answer> sent = std::move(mic.answers);
        // Answers and generation are saved before restart_into, which empties the queues and
        // raises the generation. They are put back as parting answers under the old generation,
        // the one in which they were sent.
        const std::uint64_t answered_generation = mic.generation;
        mic.leaves_at = NEVER;
        restart_into(b, mic, Personality::Microphone);
        mic.parting_answers = std::move(sent);
        mic.parting_generation = answered_generation;
    }
    if (b.options.paths != PathStyle::Hidraw) return;
    const auto open_on = [&](const NodeKey& key) {
        return std::any_of(b.open_handles.begin(), b.open_handles.end(), [&](const hid_device_* dev) {
            return handle_reaches(b, dev, key);
        });
    };
    // Stale nodes go before new ones are numbered, so that their numbers are free again. A node
    // that an open handle still reaches stays: if hidraw0 is held open across a restart, the
    // device comes back under another number.
    std::erase_if(b.hidraw_nodes, [&](const auto& item) {
        const auto& [key, node] = item;
        const auto mic = b.mics.find(key.device);
        const bool listed = mic != b.mics.end() && mic->second.generation == key.generation &&
                            mic->second.current == node.personality && is_listed_now(b, mic->second);
        return !listed && !open_on(key);
    });
    std::vector<const Microphone*> appearing;
    for (const auto& [number, mic] : b.mics) {
        if (is_listed_now(b, mic)) appearing.push_back(&mic);
    }
    // Devices that appear together take their numbers in the order in which they are listed.
    std::stable_sort(appearing.begin(), appearing.end(),
                     [](const Microphone* x, const Microphone* y) { return x->sequence < y->sequence; });
    for (const Microphone* mic : appearing) {
        for (int i = 0; i < interfaces_of(*mic, mic->current); ++i) {
            const NodeKey key{mic->number, mic->generation, i};
            if (b.hidraw_nodes.contains(key)) continue;
            // Takes the lowest free number: with 0 and 2 in use, the new node becomes hidraw1.
            int lowest = 0;
            while (std::any_of(b.hidraw_nodes.begin(), b.hidraw_nodes.end(),
                               [&](const auto& item) { return item.second.number == lowest; })) {
                ++lowest;
            }
            b.hidraw_nodes.emplace(key, Node{lowest, mic->current});
            trace(b, std::string("the ") + name_of(mic->current) + " of device " + std::to_string(mic->number) +
                         " is " + hidraw_path(lowest));
        }
    }
}

namespace {
// Off the bus: its handles die and nothing of it is listed. Callers trace why.
void take_off(Bus& b, Microphone& mic) {
    mic.plugged = false;
    // Cancels a pending restart, which settle would otherwise carry out on a device that is no
    // longer there.
    mic.leaves_at = NEVER;
    ++mic.generation;
    mic.answers.clear();
    mic.parting_answers.clear();
    b.changed.notify_all();
}
}  // namespace

void unplug_locked(Bus& b, Microphone& mic) {
    // Unplugging twice neither raises the generation again nor traces a second line.
    if (!mic.plugged) return;
    take_off(b, mic);
    trace(b, b.mics.size() > 1 || mic.number != 0 ? "unplugged device " + std::to_string(mic.number) : "unplugged");
}

namespace {
// Puts a newly built device in place of the one with this number, so its flash and its queues
// start anew, while b.records keeps what was observed under the number. Callers replacing a device
// pass a generation above the old one, so that nodes left from before do not match it.
Microphone& plug_in_locked(Bus& b, int number, const DeviceConfig& config, int sequence, std::uint64_t generation) {
    // Ends the life of the old device: pointers to it, and a config that refers into it, are
    // invalid from here on.
    b.mics.erase(number);
    Microphone& mic = b.mics.try_emplace(number, number, config).first->second;
    mic.generation = generation;
    mic.sequence = sequence;
    mic.listed_from = now_locked(b);
    return mic;
}

bool file_exists(const std::string& file) {
    if (file.empty()) return false;
    std::error_code error;  // unreadable counts as absent: the test has not made it yet
    return std::filesystem::exists(std::filesystem::path(file), error);
}

// Only reports to device 0 are counted here, whichever device the event is for.
bool report_received(const Bus& b, const std::optional<Moment::Report>& report) {
    if (!report) return false;
    const auto record = b.records.find(0);
    return record != b.records.end() && record->second.reports_received[index_of(report->target)] > report->at;
}

// The first condition to come true is enough, so a time set along with a file or a report acts as
// a time-out.
bool is_due(const Bus& b, const ScheduledEvent& event, TimePoint now) {
    return now >= event.due || file_exists(event.file) || report_received(b, event.report);
}

void arrive(Bus& b, int number) {
    const Microphone* before = find_mic(b, number);
    if (!before) return;
    // Copied: plug_in_locked replaces the device.
    const DeviceConfig config = before->config;
    const std::uint64_t generation = before->generation + 1;
    // The new sequence puts an arriving device behind those already on the bus.
    plug_in_locked(b, number, config, b.next_sequence++, generation);
    trace(b, "device " + std::to_string(number) + " arrived as the " + name_of(config.starts_as));
    b.changed.notify_all();
}

void leave(Bus& b, int number) {
    Microphone* mic = find_mic(b, number);
    if (!mic) return;
    // A device already off the bus is left as it is, and its generation does not rise again.
    if (mic->plugged) take_off(b, *mic);
    trace(b, "device " + std::to_string(number) + " left");
}
}  // namespace

// Carries out all that has come due, in a fixed order: pending restarts, arrivals, departures, and
// then settle again so that hidraw nodes fit the result. Callers that report on a device run it
// first, or they would answer from a state that is already out of date.
void apply_schedule(Bus& b) {
    settle(b);
    if (b.schedule.empty()) return;
    const TimePoint now = now_locked(b);
    using Kind = ScheduledEvent::Kind;

    // Arrivals first and the earliest first, so that devices are listed in
    // the order they came even when the bus looks long after both.
    std::vector<ScheduledEvent> arrivals;
    std::erase_if(b.schedule, [&](const ScheduledEvent& e) {
        if (e.kind != Kind::Arrival || !is_due(b, e, now)) return false;
        arrivals.push_back(e);
        return true;
    });
    // Events that wait only for a file or a report have NEVER as their due time, so they come
    // after the timed ones and keep the order in which they were scheduled.
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const ScheduledEvent& x, const ScheduledEvent& y) { return x.due < y.due; });
    for (const auto& e : arrivals) arrive(b, e.device);

    // A departure waits for the device's arrival (looked at before erasing
    // anything, since erasing shuffles the schedule).
    std::set<int> still_to_arrive;
    // Arrivals that were due have already left the schedule, so a device can arrive and leave
    // within one call. If its arrival is still pending, an overdue departure stays in the
    // schedule.
    for (const auto& e : b.schedule) {
        if (e.kind == Kind::Arrival) still_to_arrive.insert(e.device);
    }
    std::vector<int> departures;
    std::erase_if(b.schedule, [&](const ScheduledEvent& e) {
        if (e.kind != Kind::Departure || still_to_arrive.contains(e.device) || !is_due(b, e, now)) return false;
        departures.push_back(e.device);
        return true;
    });
    for (const int device : departures) leave(b, device);
    settle(b);
}

// Gives the next moment at which time alone changes something, or NEVER. Times equal to after are
// skipped, as are files and reports, which cannot be foreseen.
TimePoint next_scheduled_time(const Bus& b, TimePoint after) {
    TimePoint next = NEVER;
    for (const auto& e : b.schedule) {
        if (e.due > after) next = std::min(next, e.due);
    }
    for (const auto& [number, mic] : b.mics) {
        if (mic.leaves_at > after) next = std::min(next, mic.leaves_at);
    }
    return next;
}

// A file that appears does not notify b.changed, so whoever waits on the bus has to know that it
// must look for itself.
bool schedule_waits_for_file(const Bus& b) {
    return std::any_of(b.schedule.begin(), b.schedule.end(), [](const ScheduledEvent& e) { return !e.file.empty(); });
}

}  // namespace detail

using namespace detail;

void use_virtual_time() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    // A second call must not set the clock again, or it would undo what advance has added.
    // Starting from the real time keeps it in line with time points taken before the switch.
    if (!b.virtual_time) {
        b.virtual_now = std::chrono::steady_clock::now();
        b.virtual_time = true;
    }
}

TimePoint now() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    return now_locked(b);
}

void advance(std::chrono::milliseconds duration) {
    Bus& b = bus();
    {
        // The lock ends with this block, so a real wait below does not keep other threads off the
        // bus.
        std::lock_guard lock(b.mutex);
        if (b.virtual_time) {
            b.virtual_now += duration;
            b.changed.notify_all();
            return;
        }
    }
    // Real time passes by itself: advancing it means waiting.
    std::this_thread::sleep_for(duration);
}

void reset() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    // The epoch has to rise rather than start again, since it is what tells handles opened before
    // the reset from those opened after it.
    const std::uint64_t epoch = b.epoch + 1;
    b.virtual_time = false;
    b.epoch = epoch;
    b.mics.clear();
    b.records.clear();
    b.others.clear();
    b.next_sequence = 0;
    // Number 0 belongs to plug_in, so further devices start at 1.
    b.next_device = 1;
    b.faults.clear();
    b.init_failures_left = 0;
    b.read_timeouts = 0;
    b.initialised = false;
    b.enumerations = 0;
    // Handles still held by callers are dead from now on (other epoch); hid_close frees them.
    b.open_handles.clear();
    b.global_error.clear();
    b.device_error_text.reset();
    b.options = BusOptions{};
    b.hidraw_nodes.clear();
    b.listings_after_report.clear();
    b.random_state = 1;
    b.schedule.clear();
    b.image_written = nullptr;
    b.trace = nullptr;
    b.answer_hook = nullptr;
    b.changed.notify_all();
}

void plug_in(const DeviceConfig& config) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    const Microphone* before = find_mic(b, 0);
    // Carries on from the device being replaced, so that the new one is not mistaken for it.
    const std::uint64_t generation = before ? before->generation + 1 : 0;
    plug_in_locked(b, 0, config, b.next_sequence++, generation);
    trace(b, std::string("plugged in as the ") + name_of(config.starts_as));
    b.changed.notify_all();
}

int plug_in_another(const DeviceConfig& config, ListedPosition position) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    int sequence = b.next_sequence++;
    if (position == ListedPosition::First) {
        // Goes one below the lowest sequence in use: with devices at 0 and 1 the new one gets -1.
        // Sequences may therefore be negative, and only their order counts.
        for (const auto& [number, mic] : b.mics) sequence = std::min(sequence, mic.sequence - 1);
        for (const auto& other : b.others) sequence = std::min(sequence, other.sequence - 1);
    }
    const int number = b.next_device++;
    plug_in_locked(b, number, config, sequence, 0);
    trace(b, "device " + std::to_string(number) + " plugged in as the " + name_of(config.starts_as));
    b.changed.notify_all();
    return number;
}

void plug_in_other(std::uint16_t vendor_id, std::uint16_t product_id, std::string path, std::string port) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    b.others.push_back({vendor_id, product_id, std::move(path), b.next_sequence++, std::move(port)});
}

std::string default_port(int device) { return "sim-port-" + std::to_string(device); }

std::optional<std::string> port_of_path(std::string_view path) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    return port_of_path_locked(b, path);
}

void unplug(int device) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    if (Microphone* mic = find_mic(b, device)) unplug_locked(b, *mic);
}

// Keeps the device's place in the listing, its flash and its personality, unlike plug_in, which
// builds a new device. It is listed at once, without the re-enumeration delay.
void replug(int device) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    Microphone* found = find_mic(b, device);
    if (!found) return;
    Microphone& mic = *found;
    // Replugging also lifts NeverReturns, so the next restart brings the device back.
    b.records[device].never_returns = {};
    mic.plugged = true;
    // A power cycle: old handles are dead, and the device starts afresh.
    ++mic.generation;
    mic.answers.clear();
    mic.last_answer.reset();
    mic.read_error_pending = false;
    mic.bootloader.restart();
    mic.listed_from = now_locked(b);
    trace(b, "plugged in again as " + device_name(b, mic, mic.current));
    b.changed.notify_all();
}

namespace {
TimePoint due_of(const Bus& b, const Moment& moment) {
    const TimePoint now = now_locked(b);
    // A moment with no condition at all is due now. One that names only a file or a report gets
    // NEVER, which leaves the decision to is_due.
    if (!moment.after) return moment.file.empty() && !moment.report ? now : NEVER;
    // Saturated: a time-out too far away to add is never reached anyway.
    if (*moment.after > std::chrono::duration_cast<std::chrono::milliseconds>(NEVER - now)) return NEVER;
    return now + *moment.after;
}

void schedule(Bus& b, ScheduledEvent::Kind kind, const Moment& moment, int device) {
    // A device has at most one pending event of each kind: a new arrival replaces the earlier one
    // but leaves a planned departure in place.
    std::erase_if(b.schedule, [&](const ScheduledEvent& e) { return e.kind == kind && e.device == device; });
    b.schedule.push_back({kind, device, due_of(b, moment), moment.file, moment.report});
    b.changed.notify_all();  // a waiting read wakes for it
}
}  // namespace

void arrive_at(const Moment& moment, int device) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    Microphone* mic = find_mic(b, device);
    if (!mic) return;
    // The device goes off the bus at once, even if the moment is already due: it comes back when
    // apply_schedule next runs.
    take_off(b, *mic);
    trace(b, "device " + std::to_string(device) + " taken off the bus until it arrives");
    schedule(b, ScheduledEvent::Kind::Arrival, moment, device);
}

void leave_at(const Moment& moment, int device) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    if (!find_mic(b, device)) return;
    schedule(b, ScheduledEvent::Kind::Departure, moment, device);
}

void reconfigure(const std::function<void(DeviceConfig&)>& change, int device) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    // The change runs with the mutex held and restarts nothing: a new re-enumeration delay, for
    // example, counts from the next restart on.
    if (Microphone* mic = find_mic(b, device)) change(mic->config);
}

void set_reenumeration_delay(std::chrono::milliseconds delay, int device) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    if (Microphone* mic = find_mic(b, device)) mic->config.reenumeration_delay = delay;
}

void clear_faults() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    b.faults.clear();
    b.init_failures_left = 0;
    // Later restarts will return again, but a device whose listed_from is already NEVER stays away
    // until replug.
    for (auto& [number, record] : b.records) record.never_returns = {};
}

void inject(const Fault& fault) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    switch (fault.kind) {
        case FaultKind::InitFailure:
            // Failures add up: injecting 2 and then 3 leaves 5 to come.
            b.init_failures_left += fault.times;
            break;
        case FaultKind::NeverReturns:
            b.records[fault.device].never_returns[index_of(fault.target)] = true;
            break;
        default:
            // The other kinds are kept as windows, which fault_active compares with the index it
            // is given.
            b.faults.push_back(fault);
            break;
    }
}

std::vector<std::vector<std::uint8_t>> writes_to(Personality target, int device) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    const auto found = b.records.find(device);
    return found == b.records.end() ? std::vector<std::vector<std::uint8_t>>{} : found->second.writes[index_of(target)];
}

void clear_observations() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    // Only the recorded writes are dropped. The counts of reports received go on, so events and
    // listing failures tied to a report keep their numbering.
    for (auto& [number, record] : b.records) record.writes = {};
    b.read_timeouts = 0;
}

int waiting_reads() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    return b.waiting_reads;
}

int read_timeouts() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    return b.read_timeouts;
}

std::vector<std::uint8_t> flash(int device) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    // An arrival that is due replaces the device and its flash, so it has to happen before the
    // flash is copied.
    apply_schedule(b);
    const Microphone* mic = find_mic(b, device);
    return mic ? mic->bootloader.flash() : std::vector<std::uint8_t>{};
}

void set_bus_options(const BusOptions& options) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    b.options = options;
    b.listings_after_report.assign(options.listing_failures.size(), 0);
    b.random_state = options.seed == 0 ? 1 : options.seed;
    // Numbers the nodes right away when the new options ask for hidraw paths, so that listed
    // devices have theirs before the first look.
    settle(b);
}

std::optional<std::chrono::microseconds> last_piece_to_first_read(int device) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    const Microphone* mic = find_mic(b, device);
    // Gives nullopt both for an unknown device and for one with no such read recorded.
    return mic ? mic->first_read_after_image : std::nullopt;
}

std::optional<std::chrono::microseconds> last_piece_to_next_listing(int device) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    const Microphone* mic = find_mic(b, device);
    return mic ? mic->first_listing_after_image : std::nullopt;
}

std::uint16_t current_release_number(int device) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    apply_schedule(b);
    const Microphone* mic = find_mic(b, device);
    return mic ? mic->release_number : 0;
}

std::optional<Personality> listed_personality(int device) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    apply_schedule(b);
    const Microphone* mic = find_mic(b, device);
    // Tells what a listing would show: a device that is unplugged or still restarting gives
    // nullopt, although it has a current personality.
    if (mic && mic->plugged && now_locked(b) >= mic->listed_from) return mic->current;
    return std::nullopt;
}

int open_handle_count() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    return static_cast<int>(b.open_handles.size());
}

bool library_initialised() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    return b.initialised;
}

int enumeration_count() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    return b.enumerations;
}

void on_image_written(std::function<void(std::span<const std::uint8_t>)> hook) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    // An empty hook has to clear the slot: wrapped in the lambda it would look set and throw when
    // called. The slot is shared with on_device_image_written, so the last of the two to be called
    // wins.
    b.image_written = nullptr;
    if (hook) b.image_written = [hook = std::move(hook)](int, std::span<const std::uint8_t> bytes) { hook(bytes); };
}

void on_device_image_written(std::function<void(int device, std::span<const std::uint8_t>)> hook) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    b.image_written = std::move(hook);
}

void set_device_error_text(std::optional<std::wstring> text) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    b.device_error_text = std::move(text);
}

void on_answer(AnswerHook hook) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    b.answer_hook = std::move(hook);
}

void on_trace(std::function<void(std::string_view)> hook) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    // The helpers above call this hook while the mutex is held, in the middle of a change to the
    // bus.
    b.trace = std::move(hook);
}

}  // namespace hidsim
