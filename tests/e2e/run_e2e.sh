#!/usr/bin/env bash
# One end-to-end scenario of the real program under Xvfb, on the simulated
# HID bus, driven with xdotool:  run_e2e.sh SCENARIO
# Environment: APP, PRELOAD, FIRMWARE (the image file), SUPPORT_URL, ARTIFACTS.
set -euo pipefail
# The machine's update lock and every process started here are the test's own.
# shellcheck source=tests/support/private_namespace.sh
source "$(dirname "$0")/../support/private_namespace.sh"
enter_private_namespace "$0" "$@"
# shellcheck source=tests/e2e/e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"
# shellcheck source=tests/e2e/window_checks.sh
source "$(dirname "$0")/window_checks.sh"

# Starts an update slow enough to act on while it runs: a slow erase (under
# the 5 s the updater waits for an answer) and slow re-enumerations, so it
# is still running after a screenshot or two on a loaded machine. Returns
# once the Exit button is greyed.
start_slow_update() {
    start_app "mic=0x0104,delay_ms=3000,erase_ms=4000"
    wait_for_pixel update-shown $UPDATE_X $UPDATE_Y $PURPLE "Update button"
    click $UPDATE_CLICK_X $UPDATE_CLICK_Y
    wait_for_pixel exit-greyed $EXIT_BORDER_X $EXIT_BORDER_Y $GREYED "Exit button greyed while updating" 5
}


# --- The window follows the bus ------------------------------------------
# The status area and the Update button as a window started with HIDSIM
# shows them: a screenshot kept as the reference, in REFERENCE[NAME].
declare -A REFERENCE
take_reference() { # NAME HIDSIM
    rm -f "$(log_file)"
    start_app "$2"
    wait_for_log 'MIC_DEVICE_STATE'
    REFERENCE[$1]="$(wait_for_status_line "reference-$1")"
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 10
}

# looks_like NAME SHOT: the status area drawn as in the reference, pixel for
# pixel, and the Update button shown exactly when it is there.
looks_like() {
    [ "$(status_area_difference "${REFERENCE[$1]}" "$2")" = 0 ] &&
        [ "$(pixel "$2" $UPDATE_X $UPDATE_Y)" = "$(pixel "${REFERENCE[$1]}" $UPDATE_X $UPDATE_Y)" ]
}
looks_like_none() { looks_like none "$1"; }
looks_like_v104() { looks_like v104 "$1"; }
looks_like_v107() { looks_like v107 "$1"; }
looks_like_bootloader() { looks_like bootloader "$1"; }

# plug FILE NAME CHECK: creates FILE (a device arrives or leaves) and
# screenshots until CHECK holds; fails unless it does within a second.
# Prints the shot's path; the time taken goes to standard error and the
# artifacts.
plug() {
    local began now shot ms
    began=$(date +%s%N)
    touch "$1"
    for _ in $(seq 50); do
        shot="$(screenshot "$2")"
        if "$3" "$shot"; then
            now=$(date +%s%N)
            ms=$(((now - began) / 1000000))
            echo "$2: shown $ms ms after the plug" | tee -a "$ARTIFACTS/plug-times.txt" >&2
            [ "$ms" -le 1000 ] || fail "$2: shown $ms ms after the plug, not within 1 s (see $shot)"
            echo "$shot"
            return 0
        fi
        rm -f "$shot"
    done
    fail "$2: the window never looked as $3 expects"
}

UPDATED='FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)'

# bystander_cases CASE...: each "HIDSIM|outcome record|ours written". The
# window updates ours while device 1 arrives; device 1 is never written, and
# the window shows the outcome: ours updated, or a failure with the support
# line. Ours not written: two bootloaders could be it, and a record says so.
bystander_cases() {
    start_display
    local trace="$WORK_DIR/bus.log" entry hidsim outcome ours_written shot
    for entry in "$@"; do
        IFS='|' read -r hidsim outcome ours_written <<<"$entry"
        rm -f "$(log_file)" "$trace" "$(flash_file).1"
        HIDSIM_LOG="$trace" start_app "$hidsim"
        wait_for_pixel update-shown "$UPDATE_X" "$UPDATE_Y" "$PURPLE" "Update button ($hidsim)"
        click "$UPDATE_CLICK_X" "$UPDATE_CLICK_Y"
        wait_for_log "$outcome" 30
        if [ "$outcome" = "$UPDATED" ]; then
            shot="$(wait_for_look updated update_ended)"
            expect_updated "$shot"
        else
            # A failure with the support line, never the success line.
            shot="$(wait_for_look "failed-${outcome##* }" support_link_shown)"
            expect_idle_window "$shot"
            ! grep -q 'FIRMWARE_UPDATE_COMPLETE' "$(log_file)" || fail "a success was logged ($hidsim)"
        fi
        grep -q "^device 1 arrived" "$trace" || fail "device 1 never arrived ($hidsim)"
        ! grep -q "(device 1)" "$trace" || fail "device 1 was written ($hidsim): $(grep "(device 1)" "$trace")"
        [ ! -f "$(flash_file).1" ] || fail "device 1 got an image ($hidsim)"
        if [ "$ours_written" = yes ]; then
            cmp "$(flash_file)" "$FIRMWARE" || fail "ours was not written ($hidsim)"
        else
            ! grep -q "^write to the bootloader" "$trace" || fail "a bootloader was written ($hidsim)"
            grep -q ' - WARN 2 devices could be the one that was reset' "$(log_file)" || fail "no record says why"
        fi
        click "$CLOSE_CLICK_X" "$CLOSE_CLICK_Y"
        expect_exit 0 10
    done
}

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
    shot="$(wait_for_look after-update update_ended)"
    expect_updated "$shot"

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
    start_slow_update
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
    shot="$(wait_for_look complete update_ended)"
    expect_idle_window "$shot"
    # Closing works again once the update is over; a right click still does nothing.
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y 3
    sleep 0.3
    expect_running "a right click closed the window"
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 10
    ;;

close_requests_while_updating)
    # The window manager's close during an update, asked for as a user (Alt+F4)
    # and as a task bar (_NET_CLOSE_WINDOW) does: refused, as the close icon
    # is. The update completes and shows its outcome; then the same request
    # closes the window.
    start_display
    start_window_manager
    for request in alt_f4 net_close_window; do
        rm -f "$(log_file)"
        start_app "mic=0x0104,delay_ms=3000,erase_ms=4000"
        wait_for_pixel update-shown-$request $UPDATE_X $UPDATE_Y $PURPLE "Update button"
        read -r WIN_X WIN_Y <<<"$(window_position)"    # where the window manager placed it
        click $UPDATE_CLICK_X $UPDATE_CLICK_Y
        wait_for_pixel exit-greyed-$request $EXIT_BORDER_X $EXIT_BORDER_Y $GREYED "Exit button greyed while updating" 5
        ask_to_close $request
        ask_to_close $request
        sleep 1
        expect_running "$request ended the program during the update"
        grep -qF 'FIRMWARE_UPDATE_COMPLETE' "$(log_file)" && fail "the update ended too early to test refusing"

        wait_for_log 'FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)' 30
        shot="$(wait_for_look complete-$request update_ended)"
        expect_updated "$shot"
        ask_to_close $request
        expect_exit 0 10
    done
    ;;

stop_signals_while_updating)
    # SIGTERM (a logout, kill, timeout) during an update is held: the update
    # completes, its outcome is shown, then the program ends with status 0.
    # The SIGHUP after it (a logout's, or the terminal closing) is the same
    # request, not a second one.
    start_display
    start_slow_update
    kill -TERM "$APP_PID"
    wait_for_log "SIGTERM received: the window closes once the update's outcome is shown"
    kill -HUP "$APP_PID"
    expect_running "a signal ended the program during the update"
    grep -qF 'FIRMWARE_UPDATE_COMPLETE' "$(log_file)" && fail "the update ended too early to test holding"

    wait_for_log 'FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)' 30
    # The outcome stays on screen for a few seconds before the window goes.
    shot="$(wait_for_look outcome-before-exit update_ended 3)"
    expect_updated "$shot"
    expect_exit 0 10
    [ "$(grep -c ' received: ' "$(log_file)")" = 1 ] || fail "the SIGHUP after SIGTERM was taken as a request of its own"

    # With no update running, a signal ends the program at once, cleanly.
    for signal in TERM:SIGTERM HUP:SIGHUP; do
        start_app "mic=0x0104"
        wait_for_pixel update-shown-${signal%%:*} $UPDATE_X $UPDATE_Y $PURPLE "Update button"
        kill -${signal%%:*} "$APP_PID"
        expect_exit 0 3
        grep -qF "${signal#*:} received: the window closes"$'\r' "$(log_file)" || fail "SIG${signal%%:*} not logged"
    done

    # A signal the program was started to ignore stays ignored: SIGHUP under
    # nohup, and SIGINT in a script's background job (as start_app runs it).
    for launcher in nohup ""; do
        rm -f "$(log_file)"
        APP_LAUNCHER="$launcher" start_app "mic=0x0104"
        wait_for_pixel update-shown-ignored $UPDATE_X $UPDATE_Y $PURPLE "Update button"
        [ -z "$launcher" ] || kill -HUP "$APP_PID"
        kill -INT "$APP_PID"
        # Still there, and still answering: SIGTERM is taken after them.
        kill -TERM "$APP_PID"
        expect_exit 0 3
        # shellcheck disable=SC2015 # fails unless every check before || holds
        [ "$(grep -c ' received: ' "$(log_file)")" = 1 ] && grep -qF "SIGTERM received: the window closes" "$(log_file)" ||
            fail "a signal ignored at start was taken (${launcher:-background job})"
    done
    ;;

display_lost)
    # The display goes away (a log-off that does not ask, a dropped ssh -X):
    # the update goes on to its outcome, which is logged with the reason,
    # and the program ends with status 1, as X11 programs do. Idle, it ends
    # at once.
    start_display
    start_app "mic=0x0104,delay_ms=300,erase_ms=1500"
    wait_for_pixel update-shown $UPDATE_X $UPDATE_Y $PURPLE "Update button"
    click $UPDATE_CLICK_X $UPDATE_CLICK_Y
    wait_for_pixel exit-greyed $EXIT_BORDER_X $EXIT_BORDER_Y $GREYED "Exit button greyed while updating" 5
    kill "$XVFB_PID"
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
    expect_exit 1 30
    cmp "$(flash_file)" "$FIRMWARE" || fail "the image was not written whole"
    grep -qF 'WARN The display is gone (The X11 connection broke' "$(log_file)" || fail "the reason was not logged"
    grep -qF 'INFO FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)' "$(log_file)" || fail "the outcome was not logged"
    grep -qF 'WARN The display is gone: the update has ended, the program ends' "$(log_file)" ||
        fail "the end was not logged"

    rm -f "$(log_file)"
    start_display
    start_app "mic=0x0104"
    wait_for_pixel update-shown-idle $UPDATE_X $UPDATE_Y $PURPLE "Update button"
    kill "$XVFB_PID"
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
    expect_exit 1 5
    grep -qF 'WARN The display is gone (The X11 connection broke' "$(log_file)" || fail "the reason was not logged (idle)"
    [ ! -f "$(flash_file)" ] || fail "something was written"
    ;;

stderr_unwritable)
    # The HID library fails to start and standard error cannot be written:
    # the window still tells the user, and closes normally.
    start_display
    APP_STDERR=/dev/full start_app "mic=0x0104,fault=InitFailure"
    wait_for_log 'UPDATER_ERROR_RESPONSE: HidApi(Initialization)'
    shot="$(wait_for_look critical-error support_link_shown)"
    expect_idle_window "$shot"
    expect_no_update_button "$shot"
    sleep 1
    expect_running "the program ended after the error"
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 10
    ;;

user_arguments)
    # Qt's own options among the user's: Qt must not act on them or take them away.
    start_display
    start_app "mic=0x0108" -reverse -style --allow-downgrade
    wait_for_pixel update-shown $UPDATE_X $UPDATE_Y $PURPLE "Update button: --allow-downgrade counted"
    shot="$(screenshot not-mirrored)"
    expect_idle_window "$shot"    # close icon at the right, Exit at the bottom right
    expect_pixel "$shot" 24 24 $WHITE "no close icon at the left"
    grep -qF 'Command line options: ["'"$APP"'", "-reverse", "-style", "--allow-downgrade"]'$'\r' "$(log_file)" ||
        fail "the command-line record lacks the arguments"
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 10

    # Line breaks and a tab in an argument: still one record on one line.
    start_app "mic=0x0104" $'a\nb\rc\td'
    wait_for_log 'MIC_DEVICE_STATE'
    [ "$(grep -c 'Command line options' "$(log_file)")" = 2 ] || fail "not one command-line record per run"
    grep -qF 'Command line options: ["'"$APP"'", "a\nb\rc\td"]'$'\r' "$(log_file)" ||
        fail "the argument is not logged escaped on one line"
    bad_lines="$(grep -cvE $'^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC - (INFO|WARN|ERROR) [^\r]*\r$' "$(log_file)" || true)"
    [ "$bad_lines" = 0 ] || fail "$bad_lines log lines are not whole records"
    click $EXIT_CLICK_X $EXIT_CLICK_Y
    expect_exit 0 10
    ;;

update_from_bootloader)
    # The success line after an update from the microphone is the reference...
    start_display
    start_app "mic=0x0104,delay_ms=300,erase_ms=300"
    wait_for_pixel update-shown $UPDATE_X $UPDATE_Y $PURPLE "Update button for a v1.04 microphone"
    click $UPDATE_CLICK_X $UPDATE_CLICK_Y
    wait_for_log 'FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)' 30
    reference="$(wait_for_look success-from-microphone update_ended)"
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 10

    # ...for the same update started with the microphone in its bootloader
    # (a fresh log, so the records waited for are this run's).
    rm -f "$(log_file)"
    start_app "isp,delay_ms=300,erase_ms=300"
    wait_for_log 'MIC_DEVICE_STATE: ConnectedIsp'
    wait_for_pixel update-shown-for-bootloader $UPDATE_X $UPDATE_Y $PURPLE "Update button for the bootloader"
    bootloader_line="$(screenshot bootloader-line)"
    click $UPDATE_CLICK_X $UPDATE_CLICK_Y
    wait_for_log 'FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)' 30
    # The window shows the success line, pixel for pixel, and not the bootloader's.
    shows_the_success_line() { [ "$(status_area_difference "$reference" "$1")" = 0 ]; }
    shot="$(wait_for_look success-from-bootloader shows_the_success_line)"
    expect_updated "$shot"
    [ "$(status_area_difference "$bootloader_line" "$shot")" != 0 ] || fail "the bootloader line is still shown"
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 10
    ;;

window_drag)
    # No window manager here: the program moves the window itself.
    start_display
    # A stand-in xdg-open that records what it was asked to open; under the
    # build tree, as it is run and /tmp may be noexec.
    : "${SCRATCH_DIR:?a folder under the build tree for programs the test runs}"
    mkdir -p "$SCRATCH_DIR"
    SCRIPT_DIR="$(mktemp -d "$SCRATCH_DIR/bin.XXXXXX")"
    printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s"\n' "$WORK_DIR/opened.txt" >"$SCRIPT_DIR/xdg-open"
    chmod +x "$SCRIPT_DIR/xdg-open"
    # The update fails early, so the support sentence shows and stays.
    PATH="$SCRIPT_DIR:$PATH" start_app "mic=0x0104,delay_ms=300,erase_ms=300,fault=WrongChecksum@isp:4"
    wait_for_pixel update-shown $UPDATE_X $UPDATE_Y $PURPLE "Update button"
    expect_drags after-drags

    click $UPDATE_CLICK_X $UPDATE_CLICK_Y
    wait_for_log 'UPDATER_ERROR_RESPONSE: IncorrectCommandResponseChecksum' 30
    shot="$(wait_for_look failed support_link_shown)"
    link="$(find_colour "$shot" 32 230 396 110 "$PURPLE")"
    click "${link% *}" "${link#* }"
    for _ in $(seq 50); do [ -s "$WORK_DIR/opened.txt" ] && break; sleep 0.1; done
    [ "$(cat "$WORK_DIR/opened.txt" 2>/dev/null)" = "$SUPPORT_URL" ] ||
        fail "the support line did not open the support page"

    # Still draggable after the link opened the page.
    expect_drag_moves 5 395 40 -30
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 10
    ;;

window_drag_window_manager)
    # As on a desktop: the window manager moves the frameless window (a system
    # move), and the window stays undecorated.
    start_display
    start_window_manager
    start_app "mic=0x0104"
    wait_for_pixel update-shown $UPDATE_X $UPDATE_Y $PURPLE "Update button"
    read -r WIN_X WIN_Y <<<"$(window_position)"    # where the window manager placed it
    expect_drags moved-by-window-manager
    click $EXIT_CLICK_X $EXIT_CLICK_Y
    expect_exit 0 10
    ;;

another_update_running)
    # Another program of ours is mid-update: it holds the machine's update
    # lock (an flock on this file, as the program takes it).
    lock=/run/lock/pelk-mic-updater.lock
    [ -d /run/lock ] || lock=/tmp/pelk-mic-updater.lock
    (exec 9<>"$lock" && flock -x 9 && touch "$WORK_DIR/held" && exec sleep 120) &
    holder=$!
    for _ in $(seq 100); do [ -e "$WORK_DIR/held" ] && break; sleep 0.05; done
    [ -e "$WORK_DIR/held" ] || fail "the stand-in program never took the lock"

    start_display
    start_app "mic=0x0104,delay_ms=300,erase_ms=300"
    wait_for_pixel update-shown $UPDATE_X $UPDATE_Y $PURPLE "Update button for a v1.04 microphone"
    click $UPDATE_CLICK_X $UPDATE_CLICK_Y
    wait_for_log 'UPDATER_ERROR_RESPONSE: AnotherUpdateRunning'
    shot="$(wait_for_status_line refused)"
    find_colour "$shot" 32 230 396 110 "$PURPLE" >/dev/null || fail "no support link (see $shot)"
    [ ! -f "$(flash_file)" ] || fail "an image was written"
    # Nothing was written, so the update can be asked for again: once the
    # other program has ended, it runs.
    wait_for_pixel update-again $UPDATE_X $UPDATE_Y $PURPLE "Update button after the refusal"
    kill -9 "$holder"
    wait "$holder" 2>/dev/null || true
    click $UPDATE_CLICK_X $UPDATE_CLICK_Y
    wait_for_log 'FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)' 30
    shot="$(wait_for_status_line after-update)"
    expect_idle_window "$shot"
    expect_no_update_button "$shot"
    cmp "$(flash_file)" "$FIRMWARE" || fail "the flash differs from the firmware image"
    [ "$(grep -c ' - ERROR ' "$(log_file)")" = 1 ] || fail "error records besides the refusal"
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 10
    ;;

devices_plugged_in_during_the_update)
    # Devices plugged in while the window updates ours (arrive_on: with the
    # jump, or during the write) are never written, and the window shows
    # ours updated.
    bystander_cases "mic=0x0104,port=1-2,delay_ms=1500;mic=0x0105,port=1-3,arrive_on=isp:100|$UPDATED|yes" \
        "mic=0x0104,port=1-2;isp,vid=0x1234,pid=0x5678,port=1-3,arrive_on=mic:0|$UPDATED|yes" \
        "mic=0x0104,port=1-2;isp,vid=0x1234,pid=0x5678,port=none,arrive_on=isp:100|$UPDATED|yes"
    ;;

nothing_written_to_or_read_from_others)
    # Two bootloaders that no port tells apart: neither is written. Ours never
    # returning while another microphone arrives: a failure, not the
    # newcomer's version.
    bystander_cases "mic=0x0104,port=none;isp,vid=0x1234,pid=0x5678,port=none,arrive_on=mic:0|UPDATER_ERROR_RESPONSE: NoIspDevice|no" \
        "mic=0x0104,port=1-2,fault=NeverReturns@mic;mic=0x0107,port=1-3,arrive_on=isp:100|UPDATER_ERROR_RESPONSE: NoMicDevice|yes"
    ;;

follow_the_bus)
    # Nothing plugged in at start; a v1.04 microphone plugged in 3 s later is
    # shown as at start-up and updated; unplugged, the window says nothing is
    # connected; a v1.07 and a v1.08 plugged in after get their error lines.
    # The plugs are files in a folder, and the simulated system's device
    # notices report each file (HIDSIM_NOTICES).
    start_display
    take_reference none "none"
    take_reference v104 "mic=0x0104"
    take_reference v107 "mic=0x0107"
    plugs="$WORK_DIR/plugs"
    mkdir -p "$plugs"
    rm -f "$(log_file)"
    HIDSIM_NOTICES="$plugs" start_app "mic=0x0104,delay_ms=300,erase_ms=300,arrive_file=$plugs/in0,leave_file=$plugs/out0;mic=0x0107,arrive_file=$plugs/in1,leave_file=$plugs/out1;mic=0x0108,arrive_file=$plugs/in2"
    wait_for_log 'MIC_DEVICE_STATE: NotConnected'
    wait_for_look nothing-at-start looks_like_none >/dev/null
    sleep 3
    plug "$plugs/in0" v104-plugged-in looks_like_v104 >/dev/null
    grep -qF 'MIC_DEVICE_STATE: Connected(MicDeviceInfo { version: FirmwareVersion(260) })' "$(log_file)" ||
        fail "the arrival was not logged as at start-up"

    click $UPDATE_CLICK_X $UPDATE_CLICK_Y
    wait_for_log 'FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)' 30
    shot="$(wait_for_look updated update_ended)"
    expect_updated "$shot"

    plug "$plugs/out0" unplugged looks_like_none >/dev/null
    [ "$(grep -c 'MIC_DEVICE_STATE: NotConnected' "$(log_file)")" = 2 ] || fail "the departure was not logged"
    plug "$plugs/in1" v107-plugged-in looks_like_v107 >/dev/null
    touch "$plugs/out1"
    for _ in $(seq 50); do
        [ "$(grep -c 'MIC_DEVICE_STATE: NotConnected' "$(log_file)")" = 3 ] && break
        sleep 0.1
    done
    [ "$(grep -c 'MIC_DEVICE_STATE: NotConnected' "$(log_file)")" = 3 ] || fail "the v1.07 leaving was not logged"
    touch "$plugs/in2"
    wait_for_log 'MIC_DEVICE_STATE: Connected(MicDeviceInfo { version: FirmwareVersion(264) })'
    newer_line_shown() { support_link_shown "$1" && [ "$(status_area_difference "${REFERENCE[v107]}" "$1")" != 0 ]; }
    shot="$(wait_for_look v108-plugged-in newer_line_shown 5)"
    expect_no_update_button "$shot"
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 10
    ;;

follow_the_bus_bootloader)
    # The microphone left in its bootloader, plugged in after the start: the
    # bootloader line and Update, and the recovery update from there.
    start_display
    take_reference bootloader "isp"
    plugs="$WORK_DIR/plugs"
    mkdir -p "$plugs"
    rm -f "$(log_file)"
    HIDSIM_NOTICES="$plugs" start_app "isp,delay_ms=300,erase_ms=300,arrive_file=$plugs/in0"
    wait_for_log 'MIC_DEVICE_STATE: NotConnected'
    sleep 3
    plug "$plugs/in0" bootloader-plugged-in looks_like_bootloader >/dev/null
    grep -qF 'MIC_DEVICE_STATE: ConnectedIsp' "$(log_file)" || fail "the arrival was not logged as at start-up"
    click $UPDATE_CLICK_X $UPDATE_CLICK_Y
    wait_for_log 'FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)' 30
    shot="$(wait_for_look recovered update_ended)"
    expect_updated "$shot"
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 10
    ;;

follow_the_bus_unplugged_during_the_update)
    # Unplugged in the middle of the update: its outcome is shown as without
    # following, and stays; a microphone plugged in after it is shown and
    # can be updated.
    start_display
    take_reference v104 "mic=0x0104"
    plugs="$WORK_DIR/plugs"
    mkdir -p "$plugs"
    rm -f "$(log_file)"
    HIDSIM_NOTICES="$plugs" start_app "mic=0x0104,delay_ms=300,erase_ms=300,fault=Unplug@isp:100;mic=0x0104,delay_ms=300,erase_ms=300,arrive_file=$plugs/in1"
    wait_for_pixel update-shown $UPDATE_X $UPDATE_Y $PURPLE "Update button"
    click $UPDATE_CLICK_X $UPDATE_CLICK_Y
    wait_for_log 'UPDATER_ERROR_RESPONSE' 30
    outcome="$(wait_for_look failed support_link_shown)"
    expect_no_update_button "$outcome"
    sleep 2
    shot="$(screenshot outcome-stays)"
    [ "$(status_area_difference "$outcome" "$shot")" = 0 ] || fail "the outcome did not stay (see $shot)"
    plug "$plugs/in1" plugged-in-after looks_like_v104 >/dev/null
    click $UPDATE_CLICK_X $UPDATE_CLICK_Y
    wait_for_log 'FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)' 30
    wait_for_look updated update_ended >/dev/null
    cmp "$(flash_file).1" "$FIRMWARE" || fail "the microphone plugged in after was not written"
    click $CLOSE_CLICK_X $CLOSE_CLICK_Y
    expect_exit 0 10
    ;;

toolkit_failure)
    # No display to connect to: Qt cannot start, the log says so, status 101.
    mkdir -p "$ARTIFACTS"
    status=0
    env -u DISPLAY LD_PRELOAD="$PRELOAD" HIDSIM="mic=0x0104" XDG_STATE_HOME="$WORK_DIR" QT_QPA_PLATFORM=xcb \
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
