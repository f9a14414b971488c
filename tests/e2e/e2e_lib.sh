# shellcheck shell=bash
# Helpers for the end-to-end tests: a private Xvfb display, the real program
# on the simulated HID bus, clicks as a user makes them, screenshots read by
# pixels. Sourced by run_e2e.sh; everything started here is stopped on exit.

: "${APP:?path of pelk-mic-updater}"
: "${ARTIFACTS:?folder for screenshots and logs}"

# shellcheck source=tests/e2e/xvfb_display.sh
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_display.sh"

if [ -x /usr/bin/convert ]; then IM_CONVERT=/usr/bin/convert; else IM_CONVERT=convert; fi

WORK_DIR=""
XVFB_PID=""
WM_PID=""
APP_PID=""
WIN_X=0
WIN_Y=0
SCRIPT_DIR=""  # programs a scenario writes and runs, under the build tree

cleanup() {
    if [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; then
        kill "$APP_PID" 2>/dev/null || true
        wait "$APP_PID" 2>/dev/null || true
    fi
    if [ -n "$WM_PID" ]; then
        kill "$WM_PID" 2>/dev/null || true
        wait "$WM_PID" 2>/dev/null || true
    fi
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
    fi
    if [ -n "$WORK_DIR" ] && [ -f "$(log_file)" ]; then
        cp "$(log_file)" "$ARTIFACTS/" 2>/dev/null || true
    fi
    rm -rf ${WORK_DIR:+"$WORK_DIR"} ${SCRIPT_DIR:+"$SCRIPT_DIR"}
}
trap cleanup EXIT
WORK_DIR="$(mktemp -d)"

fail() {
    echo "FAIL: $*" >&2
    if [ -f "$(log_file)" ]; then
        echo "--- log file:" >&2
        cat "$(log_file)" >&2
    fi
    if [ -f "$WORK_DIR/stderr.txt" ]; then
        echo "--- program's standard error:" >&2
        cat "$WORK_DIR/stderr.txt" >&2
    fi
    exit 1
}

# Starts a private Xvfb (xvfb_display.sh) and exports DISPLAY.
start_display() {
    mkdir -p "$ARTIFACTS"
    rm -f "$ARTIFACTS"/*.png "$ARTIFACTS"/*.log
    start_xvfb "$WORK_DIR" || fail "no display"
}

# A window manager on the display, as on a user's desktop: the window is then
# moved by the window manager (a system move) rather than by the program.
start_window_manager() {
    openbox --sm-disable >"$WORK_DIR/openbox.txt" 2>&1 &
    WM_PID=$!
    for _ in $(seq 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
        kill -0 "$WM_PID" 2>/dev/null || fail "the window manager did not start: $(cat "$WORK_DIR/openbox.txt")"
        sleep 0.1
    done
    fail "the window manager did not take the display"
}

# start_app HIDSIM-SETTING [program arguments...]
# APP_STDERR, when set, is where the program's standard error goes;
# APP_LAUNCHER, when set, the program that starts it (nohup).
start_app() {
    local hidsim="$1"
    shift
    : "${PRELOAD:?path of libhidsim_preload.so}"
    rm -f "$WORK_DIR/flash.bin"
    env LD_PRELOAD="$PRELOAD" HIDSIM="$hidsim" HIDSIM_FLASH_OUT="$WORK_DIR/flash.bin" XDG_STATE_HOME="$WORK_DIR" \
        QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$WORK_DIR" \
        ${APP_LAUNCHER:+"$APP_LAUNCHER"} "$APP" "$@" 2>"${APP_STDERR:-$WORK_DIR/stderr.txt}" &
    APP_PID=$!
    wait_for_window 10
}

# wait_for_window [SECONDS]: waits for the program's window (APP_PID is the
# program) and notes where it is.
wait_for_window() {
    local window=""
    for _ in $(seq $((${1:-10} * 10))); do
        window="$(xdotool search --name '^PELK USB Mic Firmware v1\.07$' 2>/dev/null | head -n1 || true)"
        if [ -n "$window" ]; then
            # Position as the program placed it (there is no window manager to move it).
            eval "$(xdotool getwindowgeometry --shell "$window")"
            WIN_X="$X"
            WIN_Y="$Y"
            if [ "$WIDTH" != 460 ] || [ "$HEIGHT" != 400 ]; then
                fail "window is ${WIDTH}x${HEIGHT}, not 460x400"
            fi
            return 0
        fi
        kill -0 "$APP_PID" 2>/dev/null || fail "the program ended before showing its window"
        sleep 0.1
    done
    fail "no window appeared"
}

# Where the window is now, as the X server has it (after the program moved it).
window_position() {
    local window
    window="$(xdotool search --name '^PELK USB Mic Firmware v1\.07$' 2>/dev/null | head -n1 || true)"
    [ -n "$window" ] || fail "the window is gone"
    eval "$(xdotool getwindowgeometry --shell "$window")"
    echo "$X $Y"
}

# wait_for_position X Y [SECONDS]: polls until the window is at X Y; false
# (not a failure) when it is not there in time.
wait_for_position() {
    for _ in $(seq $((${3:-5} * 50))); do
        [ "$(window_position)" = "$1 $2" ] && return 0
        sleep 0.02
    done
    return 1
}

# move_pointer_and_wait X Y WIN_X WIN_Y: moves the pointer to screen X, Y and
# waits until the window, dragged along, is at WIN_X WIN_Y. Whoever moves it
# (the program, a window manager, Windows' move loop) may take the pointer
# only after a motion or two has gone by: the pointer is nudged a pixel and
# back until the window follows.
move_pointer_and_wait() {
    for _ in 1 2 3 4 5; do
        xdotool mousemove "$1" "$2"
        wait_for_position "$3" "$4" 1 && return 0
        xdotool mousemove "$(($1 + 1))" "$2"
    done
    xdotool mousemove "$1" "$2"
    wait_for_position "$3" "$4" 5
}

# expect_drag_moves FROM_X FROM_Y BY_X BY_Y: left button down at window
# coordinates, moved in steps, released, as a user drags: the window follows
# each step and ends moved by exactly that much.
expect_drag_moves() {
    local x=$((WIN_X + $1)) y=$((WIN_Y + $2)) step
    xdotool mousemove "$x" "$y"
    xdotool mousedown 1
    for step in 1 2 3 4; do
        move_pointer_and_wait $((x + $3 * step / 4)) $((y + $4 * step / 4)) \
            $((WIN_X + $3 * step / 4)) $((WIN_Y + $4 * step / 4)) ||
            { xdotool mouseup 1; fail "a drag from $1,$2 by $3,$4: the window is at $(window_position), not at $((WIN_X + $3 * step / 4)) $((WIN_Y + $4 * step / 4)) after step $step"; }
    done
    xdotool mouseup 1
    WIN_X=$((WIN_X + $3))
    WIN_Y=$((WIN_Y + $4))
    # Released where it was: the window stays there.
    wait_for_position "$WIN_X" "$WIN_Y" || fail "the window left $WIN_X $WIN_Y when the drag ended"
}

# expect_drag_moves_nothing FROM_X FROM_Y BY_X BY_Y: a drag from there (a
# control) leaves the window where it is, while the pointer moves and for a
# second after the release.
expect_drag_moves_nothing() {
    local x=$((WIN_X + $1)) y=$((WIN_Y + $2)) step
    xdotool mousemove "$x" "$y"
    xdotool mousedown 1
    for step in 1 2 3 4; do
        xdotool mousemove $((x + $3 * step / 4)) $((y + $4 * step / 4))
        [ "$(window_position)" = "$WIN_X $WIN_Y" ] || { xdotool mouseup 1; fail "a drag from $1,$2 moved the window"; }
    done
    xdotool mouseup 1
    for _ in $(seq 10); do
        [ "$(window_position)" = "$WIN_X $WIN_Y" ] || fail "a drag from $1,$2 moved the window"
        sleep 0.1
    done
}

# find_colour SHOT X Y WIDTH HEIGHT RRGGBB: window coordinates "X Y" of the
# first pixel of that colour in the area; fails when there is none.
find_colour() {
    local found
    found="$("$IM_CONVERT" "$1" -crop "${4}x${5}+$((WIN_X + $2))+$((WIN_Y + $3))" +repage txt:- |
        grep -i "#$6" | head -n1 | cut -d: -f1 || true)"
    [ -n "$found" ] || return 1
    echo "$(($2 + ${found%%,*})) $(($3 + ${found##*,}))"
}

log_file() { echo "$WORK_DIR/pelk-mic-updater/pelk_usb_mic_firmware.log"; }
flash_file() { echo "$WORK_DIR/flash.bin"; }

# wait_for_log TEXT [SECONDS]
wait_for_log() {
    local text="$1" seconds="${2:-15}"
    for _ in $(seq $((seconds * 10))); do
        grep -qF -- "$text" "$(log_file)" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "the log never held: $text"
}

# screenshot NAME: the whole screen, kept as an artifact; prints its path.
screenshot() {
    # Numbered in the order taken (this runs in a subshell: count the files).
    local count path
    count=$(find "$ARTIFACTS" -maxdepth 1 -name '*.png' | wc -l)
    path="$ARTIFACTS/$(printf '%02d' $((count + 1)))-$1.png"
    import -window root "$path"
    echo "$path"
}

# pixel SHOT X Y: colour at window coordinates X, Y as RRGGBB.
pixel() {
    "$IM_CONVERT" "$1" -format "%[hex:u.p{$((WIN_X + $2)),$((WIN_Y + $3))}]" info: | cut -c1-6
}

# expect_pixel SHOT X Y RRGGBB WHAT
expect_pixel() {
    local actual
    actual="$(pixel "$1" "$2" "$3")"
    [ "$actual" = "$4" ] || fail "$5: pixel ($2, $3) is #$actual, expected #$4 (see $1)"
}

# wait_for_pixel NAME X Y RRGGBB WHAT [SECONDS]: screenshots until it shows.
wait_for_pixel() {
    local shot
    for _ in $(seq $((${6:-15} * 4))); do
        shot="$(screenshot "$1")"
        [ "$(pixel "$shot" "$2" "$3")" = "$4" ] && return 0
        rm -f "$shot"
        sleep 0.25
    done
    fail "$5: pixel ($2, $3) never became #$4"
}

# click X Y [BUTTON]: at window coordinates, as a user would.
click() {
    xdotool mousemove $((WIN_X + $1)) $((WIN_Y + $2))
    sleep 0.1
    xdotool click "${3:-1}"
    sleep 0.1
}

# expect_exit STATUS SECONDS: the program must end with that status in time.
expect_exit() {
    for _ in $(seq $(($2 * 10))); do
        if ! kill -0 "$APP_PID" 2>/dev/null; then
            local status=0
            wait "$APP_PID" || status=$?
            APP_PID=""
            [ "$status" = "$1" ] || fail "exit status $status, expected $1"
            return 0
        fi
        sleep 0.1
    done
    fail "the program did not end within $2 s"
}

# ask_to_close HOW: asks the window manager to close the program's window as
# a user or a desktop does: alt_f4 (openbox's key for its close action, on the
# focused window) or net_close_window (wmctrl -c: the _NET_CLOSE_WINDOW
# request a task bar's "Close window" sends). The window manager passes both
# on to the program as WM_DELETE_WINDOW.
ask_to_close() {
    local window
    window="$(xdotool search --name '^PELK USB Mic Firmware v1\.07$' 2>/dev/null | head -n1 || true)"
    [ -n "$window" ] || fail "the window is gone"
    case "$1" in
    alt_f4)
        timeout 5 xdotool windowactivate --sync "$window" >/dev/null 2>&1 || fail "the window could not be focused"
        xdotool key alt+F4
        ;;
    net_close_window) wmctrl -i -c "$window" ;;
    *) fail "no close request called $1" ;;
    esac
    sleep 0.2
}

expect_running() {
    kill -0 "$APP_PID" 2>/dev/null || fail "$1"
}
