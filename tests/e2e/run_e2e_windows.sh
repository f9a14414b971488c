#!/usr/bin/env bash
# One end-to-end scenario of the Windows program under wine, with Xvfb as
# wine's display, driven with xdotool:  run_e2e_windows.sh SCENARIO
# The program is a build with LINK_SIMULATED_HID_BUS, so the simulated bus is
# inside it and set up from HIDSIM, as the preloaded library is on Linux.
# Environment: APP (pelk-mic-updater.exe), FIRMWARE (the image file),
# ARTIFACTS, SHORTCUT_STARTER (start_as_from_a_shortcut.exe, for
# start_up_failure_shown), and a wine set-up in which the program finds
# Qt's DLLs and plugins (WINEPREFIX, WINEPATH, QT_PLUGIN_PATH).
set -euo pipefail
# shellcheck source=tests/e2e/e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"
# shellcheck source=tests/e2e/window_checks.sh
source "$(dirname "$0")/window_checks.sh"

: "${WINEPREFIX:?the wine prefix to run in}"

# The log belongs in Windows' temporary folder, inside the wine prefix. Asked
# once the display is up: wine's desktop process, started by the first wine
# program, keeps the display it found then.
find_windows_temp() {
    local windows_temp
    windows_temp="$(wine cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')"
    [ -n "$windows_temp" ] || fail "wine did not say where its temporary folder is"
    WINDOWS_TEMP_DIR="$(winepath -u "$windows_temp" 2>/dev/null)"
    case "$WINDOWS_TEMP_DIR" in
    "$WINEPREFIX"/*) ;;
    *) fail "Windows' temporary folder $WINDOWS_TEMP_DIR is not inside the wine prefix $WINEPREFIX" ;;
    esac
    FLASH_OUT_WINDOWS="$(winepath -w "$WORK_DIR/flash.bin" 2>/dev/null)"
}

log_file() { echo "${WINDOWS_TEMP_DIR:-/nonexistent}/pelk_usb_mic_firmware.log"; }

keep_log() {
    # shellcheck disable=SC2015 # a log that cannot be kept does not fail the run
    [ -f "$(log_file)" ] && cp "$(log_file)" "$ARTIFACTS/" || true
}
trap 'keep_log; cleanup' EXIT

# Wine's desktop keeps the display it was started with: a fresh wine on
# this scenario's own display, its services started away from our output.
# Bounded: a wine that hangs while restarting is said, not waited for
# until the caller's time-out ends the scenario without a word.
restart_wine_on_this_display() {
    wineserver --kill >/dev/null 2>&1
    timeout 60 wineserver --wait >/dev/null 2>&1 || fail "the previous wineserver did not end within 60 s"
    wineserver --persistent
    timeout 90 wineboot >/dev/null 2>&1 </dev/null || fail "wineboot did not finish within 90 s"
    find_windows_temp
}

# start_windows_app HIDSIM-SETTING [program arguments...]
start_windows_app() {
    local hidsim="$1"
    shift
    restart_wine_on_this_display
    rm -f "$WORK_DIR/flash.bin" "$(log_file)"
    # TMP and TEMP from Linux must not stand in for Windows' own.
    env -u TMP -u TEMP HIDSIM="$hidsim" HIDSIM_FLASH_OUT="$FLASH_OUT_WINDOWS" QT_QPA_PLATFORM=windows \
        wine "$APP" "$@" 2>"$WORK_DIR/stderr.txt" &
    APP_PID=$!
    # Wine starts slowly on a busy machine.
    wait_for_window 60
}

# wait_for_progress_bar NAME: screenshots until the bar's fill shows; prints its path.
wait_for_progress_bar() {
    local shot
    for _ in $(seq 60); do
        shot="$(screenshot "$1")"
        progress_bar_shown "$shot" && { echo "$shot"; return 0; }
        rm -f "$shot"
        sleep 0.25
    done
    fail "no progress bar was drawn"
}

# update_to_image SHOT-NAME: clicks Update and follows the update to its end.
update_to_image() {
    click $UPDATE_CLICK_X $UPDATE_CLICK_Y
    wait_for_progress_bar updating >/dev/null
    wait_for_log 'FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)' 60
    local shot
    shot="$(wait_for_look "$1" update_ended 30)"
    expect_updated "$shot"
}

# ask_windows_to_close HOW: taskkill (taskkill without /f, which sends the
# program's windows WM_CLOSE), or one of ask_to_close's requests, which wine
# turns into WM_CLOSE as Windows does.
ask_windows_to_close() {
    if [ "$1" = taskkill ]; then
        # Fails once the program has gone; the caller checks whether it has.
        wine taskkill /im pelk-mic-updater.exe >/dev/null 2>&1 </dev/null || true
        sleep 0.5
    else
        ask_to_close "$1"
    fi
}

case "${1:?scenario}" in
close_requests_while_updating)
    # Close requests during an update, as a user, a task bar and the system
    # make them: refused, as the close icon is. The update completes and its
    # outcome shows; then the same request closes the window.
    start_display
    start_window_manager
    for request in alt_f4 net_close_window taskkill; do
        start_windows_app "mic=0x0104,delay_ms=3000,erase_ms=4000"
        wait_for_pixel update-shown-$request $UPDATE_X $UPDATE_Y $PURPLE "Update button" 30
        read -r WIN_X WIN_Y <<<"$(window_position)"    # where the window manager placed it
        click $UPDATE_CLICK_X $UPDATE_CLICK_Y
        wait_for_progress_bar updating-$request >/dev/null
        ask_windows_to_close $request
        ask_windows_to_close $request
        sleep 1
        expect_running "$request ended the program during the update"
        grep -qF 'FIRMWARE_UPDATE_COMPLETE' "$(log_file)" && fail "the update ended too early to test refusing"

        wait_for_log 'FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)' 60
        shot="$(wait_for_look complete-$request update_ended 30)"
        expect_updated "$shot"
        ask_windows_to_close $request
        expect_exit 0 20
    done
    ;;

update_from_v104)
    start_display
    # A slow erase keeps the progress bar up long enough to be seen.
    start_windows_app "mic=0x0104,delay_ms=300,erase_ms=1500"
    wait_for_pixel update-shown $UPDATE_X $UPDATE_Y $PURPLE "Update button for a v1.04 microphone" 30
    expect_idle_window "$(screenshot before-update)"
    grep -qF 'MIC_DEVICE_STATE: Connected(MicDeviceInfo { version: FirmwareVersion(260) })' "$(log_file)" ||
        fail "microphone state not logged in Windows' temporary folder"
    update_to_image updated
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 20
    ;;

session_end_while_updating)
    # A log-off or shutdown (wineboot --end-session asks every window with
    # WM_QUERYENDSESSION, as Windows does) during an update is held back: the
    # session does not end, the update completes and its outcome shows. Once
    # it has, the session ends and takes the program with it.
    start_display
    start_windows_app "mic=0x0104,delay_ms=3000,erase_ms=4000"
    wait_for_pixel update-shown $UPDATE_X $UPDATE_Y $PURPLE "Update button" 30
    click $UPDATE_CLICK_X $UPDATE_CLICK_Y
    wait_for_progress_bar updating >/dev/null
    refused=0
    timeout 60 wine wineboot --end-session </dev/null >/dev/null 2>&1 || refused=$?
    [ "$refused" = 1 ] || fail "the end of the session was not held back (wineboot said $refused)"
    sleep 1
    expect_running "the end of the session ended the program during the update"
    grep -qF 'FIRMWARE_UPDATE_COMPLETE' "$(log_file)" && fail "the update ended too early to test holding back"
    wait_for_log 'FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)' 60
    expect_updated "$(wait_for_look complete update_ended 30)"

    timeout 60 wine wineboot --end-session </dev/null >/dev/null 2>&1 || fail "the session could not end after the update"
    for _ in $(seq 200); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$APP_PID" 2>/dev/null && fail "the program outlived the end of the session"
    wait "$APP_PID" 2>/dev/null || true
    APP_PID=""
    ;;

bootloader)
    start_display
    start_windows_app "isp,erase_ms=1500"
    wait_for_log 'MIC_DEVICE_STATE: ConnectedIsp' 30
    wait_for_pixel update-shown $UPDATE_X $UPDATE_Y $PURPLE "Update button for a microphone in its bootloader" 30
    shot="$(wait_for_status_line in-bootloader)"
    expect_idle_window "$shot"
    update_to_image updated-from-bootloader
    click $EXIT_CLICK_X $EXIT_CLICK_Y
    expect_exit 0 20
    ;;

no_device)
    start_display
    start_windows_app "none"
    wait_for_log 'MIC_DEVICE_STATE: NotConnected' 30
    shot="$(wait_for_status_line no-device)"
    expect_idle_window "$shot"
    expect_no_update_button "$shot"
    click $EXIT_CLICK_X $EXIT_CLICK_Y
    expect_exit 0 20
    ;;

installed_no_microphone)
    # The real program as the MSI installed it (APP is its Windows path), on
    # wine's own HID stack, which has no microphone: the status line must be
    # the one the check build shows with no microphone on the simulated bus.
    # HID_UNDER_WINE=fails: this wine cannot start hidapi 0.15 (see
    # tests/package/check_msi.sh), and the window shows the critical error.
    : "${REFERENCE_SHOT:?screenshot of the check build with no microphone}"
    start_display
    start_windows_app "none"
    if [ "${HID_UNDER_WINE:-works}" = works ]; then
        wait_for_log 'MIC_DEVICE_STATE: NotConnected' 30
    else
        wait_for_log 'UPDATER_ERROR_RESPONSE: HidApi(Initialization)' 30
    fi
    shot="$(wait_for_status_line installed-not-connected)"
    expect_idle_window "$shot"
    expect_no_update_button "$shot"
    [ "${HID_UNDER_WINE:-works}" != works ] || expect_same_status_line "$shot" "$REFERENCE_SHOT"
    "$IM_CONVERT" "$shot" -crop "460x400+$WIN_X+$WIN_Y" +repage "$ARTIFACTS/window.png"
    click $EXIT_CLICK_X $EXIT_CLICK_Y
    expect_exit 0 20
    ;;

start_up_failure_shown)
    # The log file cannot be opened (a folder stands at its path): a start-up
    # failure. Started as Explorer or a shortcut starts it, with no standard
    # error, the window program shows it in a message box, and ends with
    # status 101 once the box is dismissed; started from a terminal, it
    # writes the same text to standard error and shows no box.
    : "${SHORTCUT_STARTER:?path of start_as_from_a_shortcut.exe}"
    start_display
    restart_wine_on_this_display
    rm -rf "$(log_file)"
    mkdir -p "$(log_file)"
    status=0
    timeout 120 wine "$SHORTCUT_STARTER" "$(winepath -w "$APP" 2>/dev/null)" >"$WORK_DIR/box.txt" \
        2>"$WORK_DIR/starter-stderr.txt" </dev/null || status=$?
    tr -d '\r' <"$WORK_DIR/box.txt" >"$ARTIFACTS/message-box.txt"
    cat "$ARTIFACTS/message-box.txt"
    [ "$status" = 0 ] || fail "no message box from the program started as a shortcut starts it: $(cat "$ARTIFACTS/message-box.txt" "$WORK_DIR/starter-stderr.txt")"
    grep -qx "exit status: 101" "$ARTIFACTS/message-box.txt" || fail "the program did not end with status 101 after its box"
    box_text="$(sed -n 's/^text: //p' "$ARTIFACTS/message-box.txt")"
    [[ "$box_text" == "Failed to create the file logger: "* ]] || fail "the box does not say why: $box_text"

    status=0
    timeout 60 wine "$APP" 2>"$WORK_DIR/stderr.txt" </dev/null || status=$?
    [ "$status" = 101 ] || fail "from a terminal: exit status $status, expected 101 with no box to wait for"
    [ "$(tr -d '\r' <"$WORK_DIR/stderr.txt")" = "$box_text" ] ||
        fail "standard error and the box differ: '$(cat "$WORK_DIR/stderr.txt")' and '$box_text'"
    rmdir "$(log_file)"
    ;;

follow_the_bus)
    # Nothing plugged in at the start; a microphone plugged in afterwards is
    # noticed (on wine's device notices where it sends them, else at the
    # bus's one-second listing) and shown with Update, and it is updated.
    start_display
    plug_file="$WORK_DIR/in0"
    # Wine's Z: drive is the Linux root.
    start_windows_app "mic=0x0104,delay_ms=300,erase_ms=300,arrive_file=Z:${plug_file//\//\\}"
    wait_for_log 'MIC_DEVICE_STATE: NotConnected' 30
    shot="$(wait_for_status_line nothing-yet)"
    expect_no_update_button "$shot"
    touch "$plug_file"
    wait_for_log 'MIC_DEVICE_STATE: Connected(MicDeviceInfo { version: FirmwareVersion(260) })' 30
    wait_for_pixel plugged-in $UPDATE_X $UPDATE_Y $PURPLE "Update button for the microphone plugged in" 10
    update_to_image updated
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 20
    ;;

window_drag)
    # Windows' own move loop (startSystemMove), driven by real X pointer events.
    start_display
    start_windows_app "mic=0x0104"
    wait_for_pixel update-shown $UPDATE_X $UPDATE_Y $PURPLE "Update button" 30
    expect_drags after-drags
    click $EXIT_CLICK_X $EXIT_CLICK_Y
    expect_exit 0 20
    ;;

*)
    fail "unknown scenario $1"
    ;;
esac
echo "PASS: windows $1"
