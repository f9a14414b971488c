#!/usr/bin/env bash
# The window as a screen reader sees it: the real program under Xvfb on the
# simulated HID bus, with the accessibility bus (AT-SPI) of a private session
# D-Bus, read and clicked by screen_reader.py through pyatspi.
# Environment: APP, PRELOAD, FIRMWARE (the image file), ARTIFACTS.
set -euo pipefail
# The machine's update lock and every process started here are the test's own.
# shellcheck source=tests/support/private_namespace.sh
source "$(dirname "$0")/../support/private_namespace.sh"
enter_private_namespace "$0" "$@"
HERE="$(dirname "$0")"
# shellcheck source=tests/e2e/e2e_lib.sh
source "$HERE/e2e_lib.sh"

BUS_PID=""
# Qt turns its AT-SPI bridge on by itself only when the desktop says a screen
# reader runs; this asks for it, as a desktop's accessibility setting would.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

stop_session_bus() {
    if [ -n "$BUS_PID" ]; then
        kill "$BUS_PID" 2>/dev/null || true
        wait "$BUS_PID" 2>/dev/null || true
    fi
}
# The program and the display first (e2e_lib's cleanup), then the bus: the
# accessibility bus launcher ends with the session bus it was started from.
trap 'cleanup; stop_session_bus' EXIT

# A private session bus, and on it the accessibility bus, which the session
# bus starts on the first request (at-spi-bus-launcher); its socket goes to
# XDG_RUNTIME_DIR, here the test's own folder, so parallel runs never share it.
start_accessibility_bus() {
    local address_file="$WORK_DIR/session-bus.txt"
    XDG_RUNTIME_DIR="$WORK_DIR" dbus-daemon --session --nofork --nopidfile --print-address=3 \
        3>"$address_file" >"$WORK_DIR/dbus.txt" 2>&1 &
    BUS_PID=$!
    for _ in $(seq 50); do
        [ -s "$address_file" ] && break
        kill -0 "$BUS_PID" 2>/dev/null || fail "the session bus did not start: $(cat "$WORK_DIR/dbus.txt")"
        sleep 0.1
    done
    [ -s "$address_file" ] || fail "the session bus gave no address within 5 s"
    DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$address_file")"
    export DBUS_SESSION_BUS_ADDRESS

    local reply
    reply="$(XDG_RUNTIME_DIR="$WORK_DIR" timeout 10 dbus-send --session --print-reply --dest=org.a11y.Bus \
        /org/a11y/bus org.a11y.Bus.GetAddress 2>&1)" ||
        fail "the accessibility bus did not start (is at-spi2-core installed?): $reply"
    grep -q 'string "unix:' <<<"$reply" || fail "the accessibility bus has no address: $reply"
}

start_display
start_accessibility_bus
# 10 ms per answered report: about five seconds of writing, so the progress
# value is read several times on its way up.
start_app "mic=0x0104,delay_ms=300,erase_ms=300,answer_us=10000"

status=0
# Debian's own Python: python3-pyatspi is installed for it, not for another
# python3 that may come first on PATH.
timeout 120 /usr/bin/python3 "$HERE/screen_reader.py" 'PELK USB Mic Firmware v1.07' \
    'Success: Microphone firmware updated to version v1.07' >"$ARTIFACTS/screen_reader.txt" 2>&1 || status=$?
cat "$ARTIFACTS/screen_reader.txt"
[ "$status" = 124 ] && fail "the screen reader's run did not end within 120 s"
[ "$status" = 0 ] || fail "the screen reader's checks failed (status $status)"

# The click made where the accessibility layer placed Update started a whole
# update, and the one where it placed Close ended the program.
expect_exit 0 10
cmp "$(flash_file)" "$FIRMWARE" || fail "the flash differs from the firmware image"
grep -qF 'FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)' "$(log_file)" || fail "no completed update in the log"
! grep -q ' - ERROR ' "$(log_file)" || fail "error records in the log"
echo "PASS: screen_reader"
