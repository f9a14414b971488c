#include "sim_bus.h"

#include <algorithm>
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

TimePoint now_locked(const Bus& b) { return b.virtual_time ? b.virtual_now : std::chrono::steady_clock::now(); }

void trace(Bus& b, const std::string& line) {
    if (b.trace) b.trace(line);
}

std::string mic_path(int device, int interface_number) {
    return "sim:mic" + (device == 0 ? std::string() : std::to_string(device)) + ":" + std::to_string(interface_number);
}

std::string isp_path(int device) { return "sim:isp" + (device == 0 ? std::string() : std::to_string(device)); }

bool fault_active(const Bus& b, FaultKind kind, Personality target, int device, int index) {
    return std::any_of(b.faults.begin(), b.faults.end(), [&](const Fault& f) {
        return f.kind == kind && f.target == target && f.device == device && index >= f.at &&
               index < f.at + f.times;
    });
}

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
        if (!mic.plugged || now_locked(b) < mic.listed_from) continue;
        if (mic.current == Personality::Microphone) {
            for (int i = 0; i < mic.config.mic_interface_count; ++i) {
                ordered.push_back({mic.sequence,
                                   {mic_path(number, i), mic.config.vendor_id, mic.config.product_id,
                                    mic.release_number, i, Personality::Microphone, number}});
            }
        } else {
            ordered.push_back({mic.sequence,
                               {isp_path(number), ISP_VENDOR_ID, ISP_PRODUCT_ID, ISP_RELEASE_NUMBER, 0,
                                Personality::Bootloader, number}});
        }
    }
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
    // Paths stay with their device whether or not it is listed now: the
    // system names the port of a node that has just gone as well.
    for (const auto& [number, mic] : b.mics) {
        bool ours = isp_path(number) == path;
        for (int i = 0; !ours && i < mic.config.mic_interface_count; ++i) ours = mic_path(number, i) == path;
        if (!ours) continue;
        const std::string port = mic.config.port.value_or(default_port(number));
        return port.empty() ? std::nullopt : std::optional(port);
    }
    return std::nullopt;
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

void restart_into(Bus& b, Microphone& mic, Personality target) {
    ++mic.generation;
    mic.current = target;
    mic.answers.clear();
    mic.parting_answers.clear();
    mic.last_answer.reset();
    mic.read_error_pending = false;
    if (target == Personality::Bootloader) mic.bootloader.restart();
    const bool never = b.records[mic.number].never_returns[index_of(target)];
    mic.listed_from = never ? NEVER : now_locked(b) + mic.config.reenumeration_delay;
    trace(b, "reset: " + device_name(b, mic, target) +
                 (mic.listed_from == NEVER ? " will never be listed"
                                           : " is listed after " +
                                                 std::to_string(mic.config.reenumeration_delay.count()) + " ms"));
    b.changed.notify_all();
}

namespace {
// Off the bus: its handles die and nothing of it is listed. Callers trace why.
void take_off(Bus& b, Microphone& mic) {
    mic.plugged = false;
    ++mic.generation;
    mic.answers.clear();
    mic.parting_answers.clear();
    b.changed.notify_all();
}
}  // namespace

void unplug_locked(Bus& b, Microphone& mic) {
    if (!mic.plugged) return;
    take_off(b, mic);
    trace(b, b.mics.size() > 1 || mic.number != 0 ? "unplugged device " + std::to_string(mic.number) : "unplugged");
}

namespace {
Microphone& plug_in_locked(Bus& b, int number, const DeviceConfig& config, int sequence, std::uint64_t generation) {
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

bool report_received(const Bus& b, const std::optional<Moment::Report>& report) {
    if (!report) return false;
    const auto record = b.records.find(0);
    return record != b.records.end() && record->second.reports_received[index_of(report->target)] > report->at;
}

bool is_due(const Bus& b, const ScheduledEvent& event, TimePoint now) {
    return now >= event.due || file_exists(event.file) || report_received(b, event.report);
}

void arrive(Bus& b, int number) {
    const Microphone* before = find_mic(b, number);
    if (!before) return;
    // Copied: plug_in_locked replaces the device.
    const DeviceConfig config = before->config;
    const std::uint64_t generation = before->generation + 1;
    plug_in_locked(b, number, config, b.next_sequence++, generation);
    trace(b, "device " + std::to_string(number) + " arrived as the " + name_of(config.starts_as));
    b.changed.notify_all();
}

void leave(Bus& b, int number) {
    Microphone* mic = find_mic(b, number);
    if (!mic) return;
    if (mic->plugged) take_off(b, *mic);
    trace(b, "device " + std::to_string(number) + " left");
}
}  // namespace

void apply_schedule(Bus& b) {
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
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const ScheduledEvent& x, const ScheduledEvent& y) { return x.due < y.due; });
    for (const auto& e : arrivals) arrive(b, e.device);

    // A departure waits for the device's arrival (looked at before erasing
    // anything, since erasing shuffles the schedule).
    std::set<int> still_to_arrive;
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
}

TimePoint next_scheduled_time(const Bus& b, TimePoint after) {
    TimePoint next = NEVER;
    for (const auto& e : b.schedule) {
        if (e.due > after) next = std::min(next, e.due);
    }
    return next;
}

bool schedule_waits_for_file(const Bus& b) {
    return std::any_of(b.schedule.begin(), b.schedule.end(), [](const ScheduledEvent& e) { return !e.file.empty(); });
}

}  // namespace detail

using namespace detail;

void use_virtual_time() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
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
    const std::uint64_t epoch = b.epoch + 1;
    b.virtual_time = false;
    b.epoch = epoch;
    b.mics.clear();
    b.records.clear();
    b.others.clear();
    b.next_sequence = 0;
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

void replug(int device) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    Microphone* found = find_mic(b, device);
    if (!found) return;
    Microphone& mic = *found;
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
    if (!moment.after) return moment.file.empty() && !moment.report ? now : NEVER;
    // Saturated: a time-out too far away to add is never reached anyway.
    if (*moment.after > std::chrono::duration_cast<std::chrono::milliseconds>(NEVER - now)) return NEVER;
    return now + *moment.after;
}

void schedule(Bus& b, ScheduledEvent::Kind kind, const Moment& moment, int device) {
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
    for (auto& [number, record] : b.records) record.never_returns = {};
}

void inject(const Fault& fault) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    switch (fault.kind) {
        case FaultKind::InitFailure:
            b.init_failures_left += fault.times;
            break;
        case FaultKind::NeverReturns:
            b.records[fault.device].never_returns[index_of(fault.target)] = true;
            break;
        default:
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
    for (auto& [number, record] : b.records) record.writes = {};
    b.read_timeouts = 0;
}

int read_timeouts() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    return b.read_timeouts;
}

std::vector<std::uint8_t> flash(int device) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    apply_schedule(b);
    const Microphone* mic = find_mic(b, device);
    return mic ? mic->bootloader.flash() : std::vector<std::uint8_t>{};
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
    b.trace = std::move(hook);
}

}  // namespace hidsim
