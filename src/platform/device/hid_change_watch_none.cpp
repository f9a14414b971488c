// Systems without device notices the program knows how to read: the bus is
// listed on a timer only.

#include <spdlog/spdlog.h>

#include "platform/device/hid_change_watch.h"

HidChangeWatch& platform::system_hid_change_watch() {
    static const bool said = [] {
        spdlog::info("HID device notices: none on this system; the bus is listed on a timer");
        return true;
    }();
    (void)said;
    return no_hid_change_watch();
}
