// Set-up of the preloaded build (libhidsim_preload.so): when the library is
// loaded into the real program, the bus is configured from the environment.
// The Windows program built with LINK_SIMULATED_HID_BUS links this file in.
//   HIDSIM            what is on the bus (see hidsim_env.h); unset means nothing.
//                     Devices are separated by ';', each "mic[=RELEASE]" or
//                     "isp" and its key=value items, e.g.
//                       mic=0x0104,leave_file=/d/gone0;mic=0x0107,arrive_file=/d/plug1,fault=NoAnswer@isp:3
//                     arrive_ms/arrive_file and leave_ms/leave_file say when a
//                     device comes and goes (times from program start).
//   HIDSIM_FLASH_OUT  file PATH that receives the written image each time the
//                     bootloader of device 0 finishes writing one; device n
//                     (n > 0) writes PATH.n
//   HIDSIM_LOG        file that receives a trace of the bus, appended
//   HIDSIM_NOTICES    the device notices the program gets (Linux; see
//                     hidsim_udev_notices.cpp): a folder whose files coming
//                     and going are notices, or none
// The preloaded bus runs in real time.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "build_config.h"
#include "hidsim.h"
#include "hidsim_env.h"

namespace {

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

void write_flash_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    // Written to a side file and renamed, so a test never reads half an image.
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "hidsim: cannot write %s\n", partial.c_str());
            return;
        }
    }
    std::remove(path.c_str());
    if (std::rename(partial.c_str(), path.c_str()) != 0) std::fprintf(stderr, "hidsim: cannot write %s\n", path.c_str());
}

struct ConfigureFromEnvironment {
    ConfigureFromEnvironment() {
        hidsim::DeviceConfig defaults;
        defaults.vendor_id = build_config::MIC_VENDOR_ID_VALUE;
        defaults.product_id = build_config::MIC_PRODUCT_ID_VALUE;

        const char* setting = env("HIDSIM");
        const auto settings = hidsim::parse_env_settings(setting ? setting : "none", defaults);
        if (!settings) {
            std::fprintf(stderr, "hidsim: HIDSIM: %s; nothing is plugged in\n", settings.error().c_str());
            hidsim::reset();
        } else {
            hidsim::apply(*settings);
        }

        if (const char* flash_out = env("HIDSIM_FLASH_OUT")) {
            hidsim::on_device_image_written([path = std::string(flash_out)](int device, std::span<const std::uint8_t> bytes) {
                write_flash_file(device == 0 ? path : path + "." + std::to_string(device), bytes);
            });
        }
        if (const char* log_path = env("HIDSIM_LOG")) {
            // Hooks run under the bus lock, so the stream needs no lock of its own.
            // Never destroyed: the worker thread may trace while the process exits.
            static auto* log = new std::ofstream(log_path, std::ios::app);
            hidsim::on_trace([](std::string_view line) { *log << line << '\n' << std::flush; });
            *log << "hidsim: " << (setting ? setting : "(HIDSIM unset)") << '\n' << std::flush;
        }
    }
};

const ConfigureFromEnvironment configure_at_load;

}  // namespace
