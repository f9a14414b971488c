#pragma once
// Which of the devices listed after a reset is the one that was reset.
//
// A device that resets (the microphone jumping into its bootloader, the
// bootloader restarting into the microphone) leaves the bus and comes back
// under other IDs. Ours is the one that comes back on the USB port it was
// reset on. Where the system tells no port (for ours, or for a device that
// comes), the bus is watched instead: a device counts only if it appeared
// after ours left the list; whatever was listed while ours still was is
// someone else's. When more than one device could be ours, none is: the
// caller writes nothing and reads nothing from any of them.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "firmware_updater/hid_access.h"

class ResetDeviceWatch {
public:
    struct Ids {
        std::uint16_t vendor_id;
        std::uint16_t product_id;
    };
    // `port`: where ours was reset (empty: unknown). `leaving_path` and
    // `leaving`: where ours was listed before the reset, and its IDs there.
    // `coming`: the IDs it comes back with.
    ResetDeviceWatch(std::string port, std::string leaving_path, Ids leaving, Ids coming);

    // Takes note of a listing: while ours is still listed, every device with
    // the IDs looked for is someone else's. Ours has left once no entry with
    // its IDs is at its path: Linux gives a freed path to the next device, so
    // an entry there with other IDs is another device. An empty listing tells
    // nothing (where the HID library cannot tell a failed listing from an
    // empty bus, it may be either).
    void observe(const std::vector<HidDeviceEntry>& listed);

    struct Verdict {
        // Ours (its first listed entry), or null.
        const HidDeviceEntry* ours = nullptr;
        // When more than one device could be ours: one path of each. Then
        // `ours` is null.
        std::vector<std::string> rivals;
    };
    // Observes the listing, then says which entry of it is ours.
    Verdict look(const std::vector<HidDeviceEntry>& listed);

    const std::string& port() const { return port_; }

private:
    bool looked_for(const HidDeviceEntry& entry) const;

    std::string port_;
    std::string leaving_path_;
    Ids leaving_;
    Ids coming_;
    bool left_ = false;
    // Listed while ours was, and listed ever since.
    std::set<std::string, std::less<>> others_;
};

// Whether two entries are one device: entries at one path (hidapi lists each
// top-level collection of an interface as an entry at the interface's path),
// the collections of one interface where Windows gives each a path of its own
// (`&ColNN`), and, for want of a port, the interfaces of one device: the same
// IDs, release and serial, with different interface numbers. `known` are the
// entries already taken as that device.
bool same_device(const std::vector<const HidDeviceEntry*>& known, const HidDeviceEntry& entry);
