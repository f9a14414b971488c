#pragma once
// The HIDSIM setting of the preloaded build, e.g.
//   HIDSIM="mic=0x0104"                  the microphone at release 0x0104
//   HIDSIM="isp,erase_ms=300"            the microphone sitting in its bootloader
//   HIDSIM="none"                        nothing on the bus
//   HIDSIM="mic=0x0104,delay_ms=1200,fault=NoAnswer@bootloader:10x2"
//   HIDSIM="mic=0x0104,arrive_ms=3000"   plugged in 3 s after the program starts
//   HIDSIM="mic=0x0104,leave_file=/d/gone0;mic=0x0107,arrive_file=/d/plug1,leave_file=/d/gone1"
//                                        two microphones, one after the other
// Several devices are separated by ';'. The first is device 0, the others
// devices 1, 2, ... in order, each listed after those before it. In each, the
// first item says what is plugged in (mic, mic=RELEASE or isp; "none" only
// as the whole text); the others are key=value: delay_ms, erase_ms,
// answer_us (answer latency), erase_page_us, page_size, vid, pid, report_len,
// interfaces, flash_size, raise_on_open (INT or TERM: the signal raised at
// the device's first open), and fault=KIND[@TARGET[:AT[xTIMES]]] (TARGET is
// microphone/mic or bootloader/isp, default bootloader; AT default 0; TIMES
// default 1), which may be given more than once and applies to the device of
// its part. Numbers are decimal or 0x hex.
// answer_last=1: its bootloader answers the last piece, as the chip maker's
// reference bootloader does (fault=LastPieceWrongChecksum: with a wrong
// checksum).
// port=NAME puts the device on USB port NAME (both its personalities);
// port=none on a port the system does not tell. Without it, device n is on a
// port of its own, hidsim::default_port(n).
// When the device comes and goes (see arrive_at and leave_at in hidsim.h):
//   arrive_ms=N, arrive_file=PATH  it is off the bus until N ms after the
//                                  setting is applied (program start) or until
//                                  PATH exists, whichever comes first
//   leave_ms=N, leave_file=PATH    it is unplugged at that moment (after it
//                                  arrived, if it was to arrive)
//   arrive_on=TARGET:AT, leave_on=TARGET:AT
//                                  ... or once device 0 has received report AT
//                                  in personality TARGET (as faults name them:
//                                  arrive_on=mic:0 comes with the jump,
//                                  arrive_on=isp:100 during the write)
// collections=N: each interface of the microphone has N top-level
// collections, each listed as an entry of its own. isp_port=NAME (or none):
// the bootloader shows up on another port than the microphone.
// leave_after_answer_ms=N: a bootloader that answers the last piece stays on
// the bus N ms after its answer before it restarts.
// A part whose first item is "bus" holds settings of the whole bus, not a
// device (see BusOptions in hidsim.h), e.g. "bus,paths=hidraw;mic=0x0104":
//   paths=fixed|hidraw|windows      how devices' paths are named and numbered
//   list_fail=AT[xTIMES]            listing AT (from 0, over the run) fails, TIMES in a row
//   list_fail_on=TARGET:AT[xTIMES]  the listings after device 0 received that report fail
//   list_fail_percent=P, seed=N     every listing fails with chance P %
//   list_ms=N                       each listing takes N ms
//   hangup=lose                     a read after the device has gone fails, even with input queued
// PATH and NAME run to the next ',' or ';', so they cannot hold either.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hidsim.h"

namespace hidsim {

struct EnvDevice {
    DeviceConfig config;
    std::optional<Moment> arrive;  // none: on the bus from the start
    std::optional<Moment> leave;   // none: stays
};

struct EnvSettings {
    std::vector<EnvDevice> devices;  // device 0 first; empty: nothing plugged in
    std::vector<Fault> faults;       // Fault::device says whose
    BusOptions bus;
};

// `defaults` supplies every device setting the text leaves out. The error
// names the item that could not be read.
std::expected<EnvSettings, std::string> parse_env_settings(std::string_view text, const DeviceConfig& defaults);

// Resets the bus, plugs in the devices (device 0 with plug_in, the others
// with plug_in_another, listed last), schedules their arrivals and departures
// from now, and injects the faults.
void apply(const EnvSettings& settings);

}  // namespace hidsim
