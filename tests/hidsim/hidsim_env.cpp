/*
 * Turns a settings text into an EnvSettings value and then plays that value onto the simulated
 * bus. parse_env_settings splits the text at ';', gives bus parts to parse_bus and the remaining
 * parts to parse_device, and both walk their items through for_each_item with a callback that
 * matches the key and stores the value. A helper that cannot read its value returns false or
 * nullopt, the callback turns that into a message quoting the item, and the first error ends the
 * whole parse. Parsing writes only to its own result, so a bad text leaves the bus as it was;
 * apply makes the changes, starting with reset().
 */
#include "hidsim_env.h"

#include <array>
#include <charconv>
#include <csignal>
#include <limits>
#include <utility>

namespace hidsim {

namespace {

// Strips spaces and tabs only, so a newline stays and makes a number or key unreadable. The result
// is a view into the caller's text, empty if that was all blanks.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Accepts the whole trimmed text or nothing: "12ms", "-1", "+1" and "" all give nullopt. Int sets
// the upper limit, so a field's own type decides which numbers it takes.
template <class Int>
std::optional<Int> parse_number(std::string_view s) {
    s = trim(s);
    int base = 10;
    // std::from_chars does not take a 0x prefix itself, so it is cut off here. A bare "0x" is too
    // short for this branch, is read as decimal, stops at the 'x' and is refused.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    // Reading into the widest unsigned type first lets the range check below see the true value
    // before it is narrowed. For a 32-bit unsigned Int, 4294967296 is refused instead of wrapping
    // to 0.
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (s.empty() || error != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    if (value > static_cast<unsigned long long>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(value);
}

// Names match exactly, case included. The array size has to grow with a new entry; a size larger
// than the list would leave a pair with an empty name, which a fault with an empty kind would then
// match.
constexpr std::array<std::pair<std::string_view, FaultKind>, 13> FAULT_NAMES{{
    {"NoAnswer", FaultKind::NoAnswer},
    {"WrongChecksum", FaultKind::WrongChecksum},
    {"StaleReport", FaultKind::StaleReport},
    {"WrongPacketNumber", FaultKind::WrongPacketNumber},
    {"FlashWriteFailure", FaultKind::FlashWriteFailure},
    {"WriteError", FaultKind::WriteError},
    {"ShortWrite", FaultKind::ShortWrite},
    {"ReadError", FaultKind::ReadError},
    {"Unplug", FaultKind::Unplug},
    {"NeverReturns", FaultKind::NeverReturns},
    {"OpenFailure", FaultKind::OpenFailure},
    {"InitFailure", FaultKind::InitFailure},
    {"LastPieceWrongChecksum", FaultKind::LastPieceWrongChecksum},
}};

std::optional<Personality> parse_target(std::string_view s) {
    if (s == "bootloader" || s == "isp") return Personality::Bootloader;
    if (s == "microphone" || s == "mic") return Personality::Microphone;
    return std::nullopt;
}

// KIND[@TARGET[:AT[xTIMES]]]
std::optional<Fault> parse_fault(std::string_view s) {
    const auto at_sign = s.find('@');
    // Without an '@', find gives npos and substr(0, npos) is the whole text, so the same line
    // serves both forms. The substr calls at the colon and the 'x' rely on this too.
    const std::string_view kind_name = s.substr(0, at_sign);
    // The kind here is only a starting value; `known` tells whether the table really supplied one.
    // Parts left out of the text keep the defaults of Fault.
    Fault fault{FaultKind::NoAnswer};
    bool known = false;
    for (const auto& [name, kind] : FAULT_NAMES) {
        if (name == kind_name) {
            fault.kind = kind;
            known = true;
        }
    }
    if (!known) return std::nullopt;
    if (at_sign == std::string_view::npos) return fault;

    std::string_view rest = s.substr(at_sign + 1);
    const auto colon = rest.find(':');
    const auto target = parse_target(rest.substr(0, colon));
    if (!target) return std::nullopt;
    fault.target = *target;
    if (colon == std::string_view::npos) return fault;

    // For "NoAnswer@bootloader:10x2" the '@' is at 8 and the colon at 10 in what follows it. That
    // leaves "10x2", with the 'x' at 2, so at is 10 and times is 2.
    rest = rest.substr(colon + 1);
    // The search skips the 'x' of a hex prefix: in "0x10x2" it starts at 2 and finds the separator
    // at 4, giving at 16 and times 2.
    const auto x = rest.find('x', rest.starts_with("0x") ? 2 : 0);
    const auto at = parse_number<int>(rest.substr(0, x));
    if (!at) return std::nullopt;
    fault.at = *at;
    if (x != std::string_view::npos) {
        const auto times = parse_number<int>(rest.substr(x + 1));
        if (!times) return std::nullopt;
        fault.times = *times;
    }
    return fault;
}

// Changes the field only if the number was read and fits, so a failed read keeps the earlier
// value. Int is deduced from the field.
template <class Int>
bool set_number(std::string_view value, Int& field) {
    const auto number = parse_number<Int>(value);
    if (number) field = *number;
    return number.has_value();
}

// The count is read as 32 bits unsigned, so a negative time is refused and the largest is
// 4294967295 ms.
bool set_milliseconds(std::string_view value, std::chrono::milliseconds& field) {
    const auto number = parse_number<std::uint32_t>(value);
    if (number) field = std::chrono::milliseconds(*number);
    return number.has_value();
}

bool set_microseconds(std::string_view value, std::chrono::microseconds& field) {
    const auto number = parse_number<std::uint32_t>(value);
    if (number) field = std::chrono::microseconds(*number);
    return number.has_value();
}

// Creates the moment only if no earlier key did, and sets just its own member. That way arrive_ms
// and arrive_file in one part fill the same Moment, whatever their order. A value that cannot be
// read leaves the moment untouched.
bool set_moment_after(std::string_view value, std::optional<Moment>& moment) {
    std::chrono::milliseconds after{};
    if (!set_milliseconds(value, after)) return false;
    if (!moment) moment.emplace();
    moment->after = after;
    return true;
}

// TARGET:AT, as a fault names its report.
bool set_moment_report(std::string_view value, std::optional<Moment>& moment) {
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) return false;
    // Both halves are read before the moment is created, so a bad AT does not leave an empty
    // moment behind.
    const auto target = parse_target(value.substr(0, colon));
    const auto at = parse_number<int>(value.substr(colon + 1));
    if (!target || !at) return false;
    if (!moment) moment.emplace();
    moment->report = Moment::Report{*target, *at};
    return true;
}

bool set_moment_file(std::string_view value, std::optional<Moment>& moment) {
    if (value.empty()) return false;
    if (!moment) moment.emplace();
    // Copied into a string because `value` is a view into the settings text, which need not live
    // as long as the moment.
    moment->file = std::string(value);
    return true;
}

// One item of a part: the text between commas, trimmed, and its key and
// value either side of the first '='.
struct Item {
    std::string_view text;
    std::string_view key;
    // Empty where the item has no '='.
    std::string_view value;
    // Tells "mic" from "mic=": both have an empty value, but only the second claims to give one.
    bool has_value;
    // The part's first item, which says what the part is.
    bool first;
};

// Reading an item: done, or an error for the whole text.
using ItemRead = std::expected<void, std::string>;

ItemRead unreadable(const Item& item) { return std::unexpected("cannot read \"" + std::string(item.text) + "\""); }

// Hands each comma-separated item of `part` to `read` (Item -> ItemRead), in
// order, until one fails: that failure is the part's.
template <class Read>
ItemRead for_each_item(std::string_view part, Read read) {
    for (bool first = true;; first = false) {
        const auto comma = part.find(',');
        const std::string_view text = trim(part.substr(0, comma));
        const auto equals = text.find('=');
        const bool has_value = equals != std::string_view::npos;
        const Item item{text, text.substr(0, equals), has_value ? text.substr(equals + 1) : std::string_view{},
                        has_value, first};
        if (auto read_item = read(item); !read_item) return read_item;
        if (comma == std::string_view::npos) return {};
        part.remove_prefix(comma + 1);
    }
}

// One device: mic[=RELEASE] or isp, then key=value items. Its faults are
// added to `faults` with `device` as theirs. `alone`: the only device in the text.
std::expected<EnvDevice, std::string> parse_device(std::string_view text, const DeviceConfig& defaults, int device,
                                                   bool alone, std::vector<Fault>& faults) {
    // Starts from a copy of the defaults, so keys that are absent keep them and a repeated key
    // overrides its earlier value. No moments means present from the start and staying.
    EnvDevice result{defaults, std::nullopt, std::nullopt};
    DeviceConfig& config = result.config;
    const auto read = [&](const Item& item) -> ItemRead {
        const std::string_view key = item.key;
        const std::string_view value = item.value;
        bool ok = true;
        if (item.first) {
            // Compares the whole text, not the key, so "isp=1" is refused. The mic branch compares
            // the key because it may carry a release.
            if (item.text == "isp") {
                config.starts_as = Personality::Bootloader;
            } else if (key == "mic") {
                config.starts_as = Personality::Microphone;
                // A plain "mic" keeps the default release number. "mic=" has a value, an empty
                // one, which set_number refuses.
                ok = !item.has_value || set_number(value, config.release_number);
            } else {
                return std::unexpected(
                    std::string(alone ? "the first item must be mic, mic=RELEASE, isp or none, not \""
                                      : "the first item must be mic, mic=RELEASE or isp (none only alone), not \"") +
                    std::string(item.text) + "\"");
            }
        } else if (key == "delay_ms") {
            ok = set_milliseconds(value, config.reenumeration_delay);
        } else if (key == "erase_ms") {
            ok = set_milliseconds(value, config.erase_time);
        } else if (key == "answer_us") {
            ok = set_microseconds(value, config.latency.answer);
        } else if (key == "erase_page_us") {
            ok = set_microseconds(value, config.latency.erase_per_page);
        } else if (key == "page_size") {
            // The number is stored before the zero check, so a 0 can be left in the config. That
            // does no harm, because the failure discards the whole result; the other checks for >
            // 0 work the same way.
            ok = set_number(value, config.latency.page_size) && config.latency.page_size > 0;
        } else if (key == "vid") {
            ok = set_number(value, config.vendor_id);
        } else if (key == "pid") {
            ok = set_number(value, config.product_id);
        } else if (key == "report_len") {
            ok = set_number(value, config.mic_output_report_length) && config.mic_output_report_length > 0;
        } else if (key == "interfaces") {
            ok = set_number(value, config.mic_interface_count) && config.mic_interface_count > 0;
        } else if (key == "flash_size") {
            ok = set_number(value, config.flash_size);
        } else if (key == "collections") {
            ok = set_number(value, config.collections) && config.collections > 0;
        } else if (key == "isp_port") {
            ok = !value.empty();
            // The word "none" is stored as an empty string, while an empty value is an error, so
            // leaving the name out by mistake is noticed.
            config.bootloader_port = value == "none" ? std::string() : std::string(value);
        } else if (key == "leave_after_answer_ms") {
            ok = set_milliseconds(value, config.leaves_after_last_answer);
        } else if (key == "answer_last") {
            ok = value == "1" || value == "0";
            config.answers_last_piece = value == "1";
        } else if (key == "port") {
            // "none": a device for which the system tells no port.
            ok = !value.empty();
            config.port = value == "none" ? std::string() : std::string(value);
        } else if (key == "arrive_ms") {
            ok = set_moment_after(value, result.arrive);
        } else if (key == "arrive_file") {
            ok = set_moment_file(value, result.arrive);
        } else if (key == "arrive_on") {
            ok = set_moment_report(value, result.arrive);
        } else if (key == "leave_on") {
            ok = set_moment_report(value, result.leave);
        } else if (key == "leave_ms") {
            ok = set_moment_after(value, result.leave);
        } else if (key == "leave_file") {
            ok = set_moment_file(value, result.leave);
        } else if (key == "raise_on_open") {
            // 0 stands for an unknown signal name, and the next line turns it into an error.
            config.raise_on_open = value == "INT" ? SIGINT : value == "TERM" ? SIGTERM : 0;
            ok = config.raise_on_open != 0;
        } else if (key == "fault") {
            auto fault = parse_fault(value);
            if (fault) {
                // The fault text has no device number of its own; it takes the position of the
                // part it stands in. Repeated fault keys add up instead of replacing each other.
                fault->device = device;
                faults.push_back(*fault);
            }
            ok = fault.has_value();
        } else {
            ok = false;
        }
        return ok ? ItemRead{} : unreadable(item);
    };
    if (auto read_all = for_each_item(text, read); !read_all) return std::unexpected(read_all.error());
    return result;
}

// AT[xTIMES], as a fault counts.
bool set_at_times(std::string_view value, int& at, int& times) {
    const auto x = value.find('x', value.starts_with("0x") ? 2 : 0);
    const auto parsed_at = parse_number<int>(value.substr(0, x));
    if (!parsed_at) return false;
    at = *parsed_at;
    if (x == std::string_view::npos) return true;
    const auto parsed_times = parse_number<int>(value.substr(x + 1));
    if (!parsed_times) return false;
    times = *parsed_times;
    return true;
}

// "bus" and its key=value items.
std::expected<void, std::string> parse_bus(std::string_view text, BusOptions& bus) {
    const auto read = [&](const Item& item) -> ItemRead {
        const std::string_view key = item.key;
        const std::string_view value = item.value;
        bool ok = true;
        if (item.first) {
            ok = item.text == "bus";
        } else if (key == "paths") {
            ok = value == "fixed" || value == "hidraw" || value == "windows";
            bus.paths = value == "hidraw" ? PathStyle::Hidraw : value == "windows" ? PathStyle::Windows : PathStyle::Fixed;
        } else if (key == "list_fail") {
            ListingFailure failure;
            ok = set_at_times(value, failure.at, failure.times);
            if (ok) bus.listing_failures.push_back(failure);
        } else if (key == "list_fail_on") {
            const auto colon = value.find(':');
            // Without a colon the whole value is tried as a target, and the colon check below
            // refuses it in any case.
            const auto target = parse_target(value.substr(0, std::min(colon, value.size())));
            ListingFailure failure;
            ok = colon != std::string_view::npos && target;
            int report = 0;
            int times = 1;
            // The && matters: with no colon, colon + 1 would wrap to 0 and the whole value would
            // be read as a number. For "mic:5x3" this gives report 5 and times 3.
            ok = ok && set_at_times(value.substr(colon + 1), report, times);
            if (ok) {
                failure.after = Moment::Report{*target, report};
                failure.times = times;
                bus.listing_failures.push_back(failure);
            }
        } else if (key == "list_fail_percent") {
            ok = set_number(value, bus.listing_failure_percent) && bus.listing_failure_percent <= 100;
        } else if (key == "seed") {
            ok = set_number(value, bus.seed);
        } else if (key == "list_ms") {
            ok = set_milliseconds(value, bus.listing_time);
        } else if (key == "hangup") {
            ok = value == "lose" || value == "keep";
            bus.hangup_loses_input = value == "lose";
        } else {
            ok = false;
        }
        return ok ? ItemRead{} : unreadable(item);
    };
    if (auto read_all = for_each_item(text, read); !read_all) return std::unexpected("bus: " + read_all.error());
    return {};
}

// Asks for "bus" alone or followed directly by a comma, so a word that merely begins with those
// letters goes to the device parser and gets its error message.
bool is_bus_part(std::string_view part) {
    part = trim(part);
    return part == "bus" || part.starts_with("bus,");
}

}  // namespace

std::expected<EnvSettings, std::string> parse_env_settings(std::string_view whole, const DeviceConfig& defaults) {
    // Bus parts may stand anywhere and more than once; they all write to the same settings.bus. In
    // "mic;bus,list_ms=5;isp" the remaining text is "mic;isp", so the bus part takes no device
    // number and isp is device 1.
    EnvSettings settings;
    // The bus's own parts first; what remains are the devices.
    std::string devices;
    bool bus_part = false;
    bool device_part = false;
    for (std::string_view rest = whole;;) {
        const auto semicolon = rest.find(';');
        const std::string_view part = rest.substr(0, semicolon);
        if (is_bus_part(part)) {
            bus_part = true;
            if (auto parsed = parse_bus(trim(part), settings.bus); !parsed) return std::unexpected(parsed.error());
        } else {
            // The flag, not an empty string, tells whether a part came before. An empty part
            // therefore counts as a device and is reported as an error, as with an empty text or a
            // ';' at the end.
            if (device_part) devices += ';';
            devices += part;
            device_part = true;
        }
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }
    // This view points into `devices`, which must not change from here on. Nothing of it escapes,
    // as parse_device copies names and paths into strings.
    std::string_view text = devices;
    // Bus settings alone: nothing plugged in.
    if (trim(text) == "none" || (bus_part && !device_part)) return settings;
    const bool several = text.find(';') != std::string_view::npos;
    for (int device = 0;; ++device) {
        const auto semicolon = text.find(';');
        // Faults of all devices go into one list. Those added before an error are dropped with
        // `settings`.
        auto parsed = parse_device(text.substr(0, semicolon), defaults, device, !several, settings.faults);
        if (!parsed) {
            return std::unexpected(several ? "device " + std::to_string(device) + ": " + parsed.error() : parsed.error());
        }
        // Reached only in order and without gaps, so a device's index in the vector equals the
        // number its faults carry.
        settings.devices.push_back(std::move(*parsed));
        if (semicolon == std::string_view::npos) break;
        text.remove_prefix(semicolon + 1);
    }
    return settings;
}

void apply(const EnvSettings& settings) {
    // Must come first, since the numbers given by plug_in_another count on from the reset. With no
    // devices the loop is skipped and the bus stays empty.
    reset();
    set_bus_options(settings.bus);
    for (std::size_t i = 0; i < settings.devices.size(); ++i) {
        const EnvDevice& device = settings.devices[i];
        int number = 0;
        if (i == 0) {
            plug_in(device.config);
        } else {
            // After reset() further devices are numbered 1, 2, ...: the numbers the faults were given.
            number = plug_in_another(device.config);
        }
        // Moments are set right after the device is plugged in, because they refer to it by the
        // number it has just been given.
        if (device.arrive) arrive_at(*device.arrive, number);
        if (device.leave) leave_at(*device.leave, number);
    }
    // Faults come last, when every device they name by number has been plugged in.
    for (const auto& fault : settings.faults) inject(fault);
}

}  // namespace hidsim
