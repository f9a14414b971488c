// The USB port of a HID interface on Windows. A test machine (or wine) has
// no microphone to ask about: what is checked here is that the lookup starts,
// finds its cfgmgr32 functions or does without them, and tells no port for
// paths that name no present device, so the update falls back to watching
// the bus.
#include <gtest/gtest.h>

#include <string>

#include "platform/usb_port.h"

namespace {

TEST(UsbPortWindows, NoPortForPathsThatNameNoPresentDevice) {
    for (const std::string path : {
             std::string(),
             std::string("sim:mic:0"),
             std::string(R"(\\?\HID#VID_1209&PID_0001#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})"),
             std::string(R"(\\?\HID#VID_0416&PID_3F00#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})"),
             std::string("C:\\Windows"),
             std::string(300, 'x'),
         }) {
        EXPECT_EQ(platform::usb_port_of(path), std::nullopt) << path;
    }
}

}  // namespace
