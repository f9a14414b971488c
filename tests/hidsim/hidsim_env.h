#pragma once
// The HIDSIM setting of the preloaded build, e.g.
//   HIDSIM="mic=0x0104"                  the microphone at release 0x0104
//   HIDSIM="isp,erase_ms=300"            the microphone sitting in its bootloader
//   HIDSIM="none"                        nothing on the bus
//   HIDSIM="mic=0x0104,delay_ms=1200,fault=NoAnswer@bootloader:10x2"
// The first item says what is plugged in (mic, mic=RELEASE, isp or none);
// the others are key=value: delay_ms, erase_ms, answer_us (answer latency),
// erase_page_us, page_size, vid, pid, report_len, interfaces, flash_size, and fault=KIND[@TARGET[:AT[xTIMES]]] (TARGET is
// microphone/mic or bootloader/isp, default bootloader; AT default 0; TIMES
// default 1), which may be given more than once. Numbers are decimal or 0x hex.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hidsim.h"

namespace hidsim {

struct EnvSettings {
    std::optional<DeviceConfig> device;  // none: nothing plugged in
    std::vector<Fault> faults;
};

// `defaults` supplies every device setting the text leaves out. The error
// names the item that could not be read.
std::expected<EnvSettings, std::string> parse_env_settings(std::string_view text, const DeviceConfig& defaults);

// Resets the bus, plugs in the device and injects the faults.
void apply(const EnvSettings& settings);

}  // namespace hidsim
