#include "sim_bus.h"

#include <algorithm>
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

bool fault_active(const Bus& b, FaultKind kind, Personality target, int index) {
    return std::any_of(b.faults.begin(), b.faults.end(), [&](const Fault& f) {
        return f.kind == kind && f.target == target && index >= f.at && index < f.at + f.times;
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
    if (b.mic && b.mic->plugged && now_locked(b) >= b.mic->listed_from) {
        const Microphone& mic = *b.mic;
        if (mic.current == Personality::Microphone) {
            for (int i = 0; i < mic.config.mic_interface_count; ++i) {
                ordered.push_back({mic.sequence,
                                   {std::string(MIC_PATH_PREFIX) + std::to_string(i), mic.config.vendor_id,
                                    mic.config.product_id, mic.release_number, i, Personality::Microphone}});
            }
        } else {
            ordered.push_back({mic.sequence,
                               {std::string(ISP_PATH), ISP_VENDOR_ID, ISP_PRODUCT_ID, ISP_RELEASE_NUMBER, 0,
                                Personality::Bootloader}});
        }
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Ordered& a, const Ordered& b) { return a.sequence < b.sequence; });
    std::vector<Listing> result;
    for (auto& o : ordered) result.push_back(std::move(o.listing));
    return result;
}

void restart_into(Bus& b, Personality target) {
    Microphone& mic = *b.mic;
    ++mic.generation;
    mic.current = target;
    mic.answers.clear();
    mic.last_answer.reset();
    mic.read_error_pending = false;
    if (target == Personality::Bootloader) mic.bootloader.restart();
    mic.listed_from = b.never_returns[index_of(target)] ? NEVER : now_locked(b) + mic.config.reenumeration_delay;
    trace(b, std::string("reset: the ") + name_of(target) +
                 (mic.listed_from == NEVER ? " will never be listed"
                                           : " is listed after " +
                                                 std::to_string(mic.config.reenumeration_delay.count()) + " ms"));
    b.changed.notify_all();
}

void unplug_locked(Bus& b) {
    if (!b.mic || !b.mic->plugged) return;
    b.mic->plugged = false;
    ++b.mic->generation;
    b.mic->answers.clear();
    trace(b, "unplugged");
    b.changed.notify_all();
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
    b.mic.reset();
    b.others.clear();
    b.next_sequence = 0;
    b.faults.clear();
    b.init_failures_left = 0;
    b.never_returns = {};
    b.reports_received = {};
    b.open_attempts = {};
    b.writes = {};
    b.read_timeouts = 0;
    b.initialised = false;
    b.enumerations = 0;
    // Handles still held by callers are dead from now on (other epoch); hid_close frees them.
    b.open_handles.clear();
    b.global_error.clear();
    b.device_error_text.reset();
    b.image_written = nullptr;
    b.trace = nullptr;
    b.changed.notify_all();
}

void plug_in(const DeviceConfig& config) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    const std::uint64_t generation = b.mic ? b.mic->generation + 1 : 0;
    b.mic.emplace(config);
    b.mic->generation = generation;
    b.mic->sequence = b.next_sequence++;
    b.mic->listed_from = now_locked(b);
    trace(b, std::string("plugged in as the ") + name_of(config.starts_as));
    b.changed.notify_all();
}

void plug_in_other(std::uint16_t vendor_id, std::uint16_t product_id, std::string path) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    b.others.push_back({vendor_id, product_id, std::move(path), b.next_sequence++});
}

void unplug() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    unplug_locked(b);
}

void replug() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    if (!b.mic) return;
    Microphone& mic = *b.mic;
    b.never_returns = {};
    mic.plugged = true;
    // A power cycle: old handles are dead, and the device starts afresh.
    ++mic.generation;
    mic.answers.clear();
    mic.last_answer.reset();
    mic.read_error_pending = false;
    mic.bootloader.restart();
    mic.listed_from = now_locked(b);
    trace(b, std::string("plugged in again as the ") + name_of(mic.current));
    b.changed.notify_all();
}

void set_reenumeration_delay(std::chrono::milliseconds delay) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    if (b.mic) b.mic->config.reenumeration_delay = delay;
}

void clear_faults() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    b.faults.clear();
    b.init_failures_left = 0;
    b.never_returns = {};
}

void inject(const Fault& fault) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    switch (fault.kind) {
        case FaultKind::InitFailure:
            b.init_failures_left += fault.times;
            break;
        case FaultKind::NeverReturns:
            b.never_returns[index_of(fault.target)] = true;
            break;
        default:
            b.faults.push_back(fault);
            break;
    }
}

std::vector<std::vector<std::uint8_t>> writes_to(Personality target) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    return b.writes[index_of(target)];
}

void clear_observations() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    b.writes = {};
    b.read_timeouts = 0;
}

int read_timeouts() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    return b.read_timeouts;
}

std::vector<std::uint8_t> flash() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    return b.mic ? b.mic->bootloader.flash() : std::vector<std::uint8_t>{};
}

std::uint16_t current_release_number() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    return b.mic ? b.mic->release_number : 0;
}

std::optional<Personality> listed_personality() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    if (b.mic && b.mic->plugged && now_locked(b) >= b.mic->listed_from) return b.mic->current;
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
    b.image_written = std::move(hook);
}

void set_device_error_text(std::optional<std::wstring> text) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    b.device_error_text = std::move(text);
}

void on_trace(std::function<void(std::string_view)> hook) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    b.trace = std::move(hook);
}

}  // namespace hidsim
