#pragma once
// Waiting for a microphone to be plugged in or unplugged, between updates:
// the command line's station and the window following the bus. Held beside
// the engine, whose listing and opening it uses; the update itself never
// waits here. Bystanders (another product's bootloader on the bench, a
// reference microphone left plugged in) are neither taken as the next device
// nor waited for.

#include <chrono>
#include <expected>
#include <optional>
#include <vector>

#include "bus_waits/bus_wait_stop.h"
#include "constants.h"
#include "firmware_updater/device_spot.h"
#include "firmware_updater/firmware_updater.h"
#include "firmware_updater/hid_access.h"
#include "firmware_updater/updater_error.h"

// While waiting for a microphone to be plugged in or unplugged, the bus is
// listed at least this often, whatever notices the system sends: containers,
// chroots and remote sessions send none.
inline constexpr std::chrono::milliseconds BUS_LISTING_INTERVAL{1000};

class BusWaits {
public:
    // `engine` outlives the waits, which keep its clock.
    explicit BusWaits(FirmwareUpdater& engine) : engine_(&engine) {}

    // Both waits close the device in hand, so the next update starts from
    // what is found next, never from a handle to a device that has gone. A
    // listing that fails is logged once and tells nothing: the wait goes on.
    // Either ends early, Stopped, once `stop` is stopped.

    // Returns once a microphone or a bootloader is listed that was not listed
    // when the wait began, or, right after a departure wait, while the unit
    // it watched was still listed: those are bystanders (another product in
    // its bootloader, a reference microphone) and are passed over while they
    // stay.
    BusWaitEnd wait_for_arrival(BusWaitStop& stop);
    // After a search that found nothing to use: what the engine listed for it
    // is what the next arrival wait passes over, rather than what that wait
    // lists as it begins. A listing takes time (100 ms and more on Windows),
    // and a microphone plugged in between the two is no bystander.
    void pass_over_listed();
    // Opens what arrived, as the start-up search does (the microphone first,
    // else the bootloader), passing over the bystanders. A device whose open
    // fails is tried again for REENUMERATION_TIMEOUT: udev grants access a
    // moment after the node is listed. NotConnected when it has gone again.
    std::expected<MicDeviceState, UpdaterError> open_arrived_device();
    // Returns once the device the engine last dealt with (a search, an
    // arrival or an update opened it, or tried to) is no longer listed as it
    // was: at its spot (DeviceSpot), a new path or other IDs are the next
    // unit plugged in after it left. Bystanders are never waited for; those
    // listed as this wait begins, or while the unit is still listed, are the
    // next arrival wait's.
    // When that device is not listed as the wait begins, it may still be
    // coming back from a reset: the wait lasts REENUMERATION_TIMEOUT, and a
    // device that shows up on its port meanwhile is the same unit, waited for
    // until it leaves. Returns at once when no device was dealt with. A
    // departure wait that was stopped has forgotten the device it watched
    // (reopen_device takes it back).
    BusWaitEnd wait_for_departure(BusWaitStop& stop);

    // The window may be asked to update the device it shows while it waits
    // for that device to leave; the wait has closed it. Where the device the
    // next departure wait would watch is, taken before the wait...
    std::optional<DeviceSpot> handled_device() const;
    // ...and the device there opened again as the start-up search opens one:
    // the microphone, else the bootloader; NotConnected when neither is
    // listed there. The next departure wait watches that spot whatever was
    // found.
    std::expected<MicDeviceState, UpdaterError> reopen_device(const DeviceSpot& spot);

private:
    // The microphones and bootloaders on the bus, listed afresh; none when
    // the listing failed.
    std::optional<std::vector<HidDeviceEntry>> list_ours();
    // Until the next listing: a notice from the system, the interval, or a
    // stop. False when stopped.
    bool pause_between_listings(BusWaitStop& stop);
    // The unit the next departure wait watches, forgotten here.
    std::optional<HidDeviceEntry> take_watched();

    FirmwareUpdater* engine_;
    // The unit reopen_device last looked for, as last listed there; the
    // engine's own choice, when it has made one since, comes first.
    std::optional<HidDeviceEntry> reopened_;
    // What the arrival wait passes over: the microphones and bootloaders
    // listed when it began, or, after a departure wait, while the unit
    // unplugged was still listed (less that unit), while they stay listed as
    // they were.
    std::vector<HidDeviceEntry> passed_over_;
    bool bystanders_taken_ = false;
    bool said_listing_failed_ = false;
};
