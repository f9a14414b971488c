#!/usr/bin/env bash
# One end-to-end scenario of the real program under Xvfb, on the simulated
# HID bus, driven with xdotool:  run_e2e.sh SCENARIO
# Environment: APP, PRELOAD, FIRMWARE (the image file), ARTIFACTS, DISPLAY_NUMBER.
set -euo pipefail
source "$(dirname "$0")/e2e_lib.sh"
source "$(dirname "$0")/window_checks.sh"

case "${1:?scenario}" in
update_from_v104)
    start_display
    start_app "mic=0x0104,delay_ms=300,erase_ms=300"
    wait_for_pixel update-shown $UPDATE_X $UPDATE_Y $PURPLE "Update button for a v1.04 microphone"
    shot="$(screenshot before-update)"
    expect_idle_window "$shot"
    grep -qF 'MIC_DEVICE_STATE: Connected(MicDeviceInfo { version: FirmwareVersion(260) })' "$(log_file)" ||
        fail "microphone state not logged"

    click $UPDATE_CLICK_X $UPDATE_CLICK_Y
    wait_for_log 'FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)' 30
    shot="$(screenshot after-update)"
    expect_no_update_button "$shot"
    expect_idle_window "$shot"
    progress_bar_shown "$shot" && fail "progress bar still shown after the update"
    [ -f "$(flash_file)" ] || fail "the simulated bootloader wrote no flash"
    cmp "$(flash_file)" "$FIRMWARE" || fail "the flash differs from the firmware image"
    ! grep -q ' - ERROR ' "$(log_file)" || fail "error records in the log"

    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 10
    ;;

no_device)
    start_display
    start_app "none"
    wait_for_log 'MIC_DEVICE_STATE: NotConnected'
    shot="$(wait_for_status_line no-device)"
    expect_idle_window "$shot"
    expect_no_update_button "$shot"
    click $EXIT_CLICK_X $EXIT_CLICK_Y
    expect_exit 0 10
    ;;

same_version)
    start_display
    start_app "mic=0x0107"
    wait_for_log 'MIC_DEVICE_STATE: Connected(MicDeviceInfo { version: FirmwareVersion(263) })'
    shot="$(wait_for_status_line same-version)"
    expect_idle_window "$shot"
    expect_no_update_button "$shot"
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 10

    start_app "mic=0x0107" --allow-downgrade
    wait_for_pixel update-with-allow-downgrade $UPDATE_X $UPDATE_Y $PURPLE "Update button with --allow-downgrade"
    grep -qF 'Command line options: ["'"$APP"'", "--allow-downgrade"]' "$(log_file)" ||
        fail "command line not logged"
    click $EXIT_CLICK_X $EXIT_CLICK_Y
    expect_exit 0 10
    ;;

close_refused_while_updating)
    start_display
    # A slow erase keeps the update running while the user tries to close.
    start_app "mic=0x0104,delay_ms=300,erase_ms=4000"
    wait_for_pixel update-shown $UPDATE_X $UPDATE_Y $PURPLE "Update button"
    click $UPDATE_CLICK_X $UPDATE_CLICK_Y
    wait_for_pixel exit-greyed $EXIT_BORDER_X $EXIT_BORDER_Y $GREYED "Exit button greyed while updating" 5
    shot="$(screenshot updating)"
    progress_bar_shown "$shot" || fail "no progress bar while updating"
    expect_no_update_button "$shot"
    expect_pixel "$shot" $CLOSE_X $CLOSE_Y $BLACK "close icon looks the same"

    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    click $EXIT_CLICK_X $EXIT_CLICK_Y
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y 3
    sleep 0.5
    expect_running "the program ended while the update ran"
    grep -qF 'FIRMWARE_UPDATE_COMPLETE' "$(log_file)" && fail "the update ended too early to test refusing"

    wait_for_log 'FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)' 30
    shot="$(screenshot complete)"
    expect_idle_window "$shot"
    # Closing works again once the update is over; a right click still does nothing.
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y 3
    sleep 0.3
    expect_running "a right click closed the window"
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 10
    ;;

toolkit_failure)
    # No display to connect to: Qt cannot start, the log says so, status 101.
    mkdir -p "$ARTIFACTS"
    status=0
    env -u DISPLAY LD_PRELOAD="$PRELOAD" HIDSIM="mic=0x0104" TMPDIR="$WORK_DIR" QT_QPA_PLATFORM=xcb \
        XDG_RUNTIME_DIR="$WORK_DIR" "$APP" 2>"$WORK_DIR/stderr.txt" || status=$?
    [ "$status" = 101 ] || fail "exit status $status, expected 101"
    grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC - ERROR Qt error: ' "$(log_file)" ||
        fail "no Qt error record in the log"
    ;;

*)
    fail "unknown scenario $1"
    ;;
esac
echo "PASS: $1"
