#!/usr/bin/env bash
# The command line against the simulated HID bus (libhidsim_preload.so in
# LD_PRELOAD), one scenario per CTest test: what it prints, its exit status,
# the log file, and the flash the simulated bootloader was left with.
# With CLI_UNDER_WINE=1 (scripts/windows-check) CLI is the Windows program,
# built with the simulated bus inside it (set up from HIDSIM), run by wine in
# the WINEPREFIX given; its log is then in wine's %TEMP%.
set -euo pipefail

# Every scenario, one a line: the function below that runs it, then where it
# runs: linux (the native program, preloaded bus; CTest's cli_NAME tests) and
# wine (the Windows program; scripts/windows-check). Both read this table
# through "run_cli_test.sh --list linux|wine".
SCENARIOS=(
    "status_each_situation                              linux wine"
    "successful_updates                                 linux wine"
    "a_reader_that_goes_away_does_not_stop_the_update   linux wine"
    "updates_refused_or_failed                          linux wine"
    "usage_errors                                       linux wine"
    "usage_errors_say_what_there_is                     linux wine"
    "an_unusable_log_file_is_a_start_up_failure         linux wine"
    "a_log_file_another_user_owns_is_a_start_up_failure linux wine"
    "help_and_version                                   linux wine"
    "permission_denied_names_the_rule                   linux"
    "terminal_progress_redrawn_in_place                 linux wine"
    "one_ctrl_c_warns_and_carries_on                    linux wine"
    "two_ctrl_c_stop_it                                 linux wine"
    "two_users_get_their_own_logs                       linux"
    "root_with_a_users_home_leaves_it_alone             linux"
    "another_update_running                             linux"
    "a_fifo_at_the_lock_path_is_a_refusal               linux"
    "another_users_unreadable_lock_file_is_a_refusal    linux"
    "where_run_lock_is_roots_users_share_one_in_tmp     linux"
    "update_wait_for_a_microphone                       linux wine"
    "ctrl_c_while_waiting                               linux wine"
    "ctrl_c_ends_the_station                            linux wine"
    "station_three_microphones                          linux wine"
    "station_json                                       linux wine"
    "station_another_products_bootloader_between_two    linux wine"
    "station_bystander_present_all_along                linux wine"
    "station_microphone_plugged_in_during_an_update     linux wine"
    "devices_plugged_in_during_the_update               linux wine"
    "two_bootloaders_on_unknown_ports_get_nothing       linux wine"
    "ours_never_returning_is_never_a_success            linux wine"
    "last_piece_answers                                 linux wine"
    "a_failed_update_says_where_it_stopped              linux wine"
    "non_ascii_text_shown_as_written                    linux wine"
    "two_devices_named_and_only_the_first_updated       linux wine"
    "a_signal_lets_the_update_finish                    linux"
    "timeout_lets_the_update_finish                     linux"
    "two_signals_stop_it_at_once                        linux"
    "a_signal_then_ctrl_c_stops_it                      linux"
    "closing_the_terminal_lets_the_update_finish        linux"
    "a_signal_while_waiting_ends_it                     linux"
    "ctrl_c_with_the_arrival_stops_before_any_write     linux"
    "one_microphone_however_the_system_lists_it         linux wine"
    "a_failed_listing_never_lets_a_bystander_in         linux wine"
    "the_last_piece_is_listened_for_at_once             linux"
    "station_unit_swapped_between_two_listings          linux wine"
    "an_interactive_shells_terminal_closed_mid_write    linux"
    "one_ctrl_c_under_timeout_lets_the_update_finish    linux"
    "two_ctrl_c_close_together_stop_it                  linux"
)

# scenarios_for linux|wine: the names of the scenarios that run there.
scenarios_for() {
    local entry name places
    for entry in "${SCENARIOS[@]}"; do
        read -r name places <<<"$entry"
        [[ " $places " == *" $1 "* ]] && echo "$name"
    done
    return 0
}

if [ "${1:-}" = --list ]; then
    case "${2:-}" in
    linux | wine) scenarios_for "$2" ;;
    *) echo "run_cli_test.sh --list linux|wine" >&2; exit 2 ;;
    esac
    exit 0
fi

# On Linux the machine's update lock and every process started here are the
# test's own (tests/support/private_namespace.sh). Under wine the lock is a
# name in the test prefix's own wineserver.
if [ "${CLI_UNDER_WINE:-0}" != 1 ]; then
    # shellcheck source=tests/support/private_namespace.sh
    source "$(dirname "$0")/../support/private_namespace.sh"
    enter_private_namespace "$0" "$@"
fi

: "${CLI:?path of pelk-mic-updater-cli}"
[ "${CLI_UNDER_WINE:-0}" = 1 ] || : "${PRELOAD:?path of libhidsim_preload.so}"
: "${FIRMWARE:?path of the carried firmware image}"
: "${SUPPORT_URL:?the configured support page address}"
: "${RULE_PATH:?where the package installs the udev rule}"

# Scripts this test runs live under the build tree: /tmp may be mounted noexec.
: "${SCRATCH_DIR:?a folder under the build tree for scripts to run}"
WORK_DIR=""
SCRIPT_DIR=""
TMUX_SOCKET=""
# Processes a scenario starts beside the program (a lock holder, a background
# station, two users' runs): ended with the scenario, however it ends.
HELPERS=()
# The command line that cli_in_background started.
CLI_PID=""

cleanup() {
    local pid
    for pid in "${HELPERS[@]}"; do
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    [ -z "$TMUX_SOCKET" ] || tmux -S "$TMUX_SOCKET" kill-server 2>/dev/null || true
    rm -rf ${WORK_DIR:+"$WORK_DIR"} ${SCRIPT_DIR:+"$SCRIPT_DIR"}
}
trap cleanup EXIT

# forget_helper PID: it has ended and been waited for.
forget_helper() {
    local pid kept=()
    for pid in "${HELPERS[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    HELPERS=("${kept[@]}")
}

WORK_DIR="$(mktemp -d)"
mkdir -p "$SCRATCH_DIR"
SCRIPT_DIR="$(mktemp -d "$SCRATCH_DIR/cli.XXXXXX")"
TMUX_SOCKET="$WORK_DIR/tmux.sock"
LOG="$WORK_DIR/state/pelk-mic-updater/pelk_usb_mic_firmware.log"
FLASH="$WORK_DIR/flash.bin"
# What the simulated bus did, for cli_in_background's runs.
BUS_TRACE="$WORK_DIR/bus.txt"
RUN_CLI=("$CLI")
FLASH_FOR_CLI="$FLASH"
# The program's path as its log records it.
CLI_AS_LOGGED="$CLI"
# The exit status of a program stopped by Ctrl-C, as the shell sees it: 128 + SIGINT.
INTERRUPTED_STATUS=130
# How long an update in a terminal may take.
EXIT_WAIT_SECONDS=30
if [ "${CLI_UNDER_WINE:-0}" = 1 ]; then
    : "${WINEPREFIX:?the wine prefix to run in}"
    PRELOAD=""
    RUN_CLI=(wine "$CLI")
    FLASH_FOR_CLI="$(winepath -w "$FLASH" 2>/dev/null)"
    CLI_AS_LOGGED="$(winepath -w "$CLI" 2>/dev/null | sed 's/\\/\\\\/g')"
    LOG="$(winepath -u "$(wine cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')" 2>/dev/null)/pelk_usb_mic_firmware.log"
    # Wine's %TEMP% outlives the scenario: start without an earlier one's log.
    rm -f "$LOG"
    # STATUS_CONTROL_C_EXIT, of which a Linux parent sees the low byte.
    INTERRUPTED_STATUS=$((0xC000013A & 0xFF))
    # Wine's console passes each redrawn line on to the terminal slowly.
    EXIT_WAIT_SECONDS=120
fi

fail() {
    echo "FAIL: $*" >&2
    for f in out.txt err.txt; do
        [ -f "$WORK_DIR/$f" ] && { echo "--- $f:" >&2; cat "$WORK_DIR/$f" >&2; }
    done
    [ -f "$LOG" ] && { echo "--- log file:" >&2; cat "$LOG" >&2; }
    exit 1
}

# bus_env HIDSIM-SETTING: BUS_ENV holds the variables, for env, that run the
# command line on the simulated bus with that setting, the images it writes
# going to FLASH and its state (log, lock) to the work folder.
bus_env() {
    BUS_ENV=(LD_PRELOAD="$PRELOAD" HIDSIM="$1" HIDSIM_FLASH_OUT="$FLASH_FOR_CLI" XDG_STATE_HOME="$WORK_DIR/state")
}

# cli HIDSIM-SETTING ARGUMENTS...: runs the command line with standard output
# and error in files (so not a terminal); STATUS holds its exit status.
cli() {
    local hidsim="$1"
    shift
    rm -f "$FLASH"
    STATUS=0
    bus_env "$hidsim"
    env "${BUS_ENV[@]}" "${RUN_CLI[@]}" "$@" >"$WORK_DIR/out.txt" 2>"$WORK_DIR/err.txt" </dev/null || STATUS=$?
}

# cli_in_background HIDSIM ARGUMENTS...: as cli, but the program runs on in
# the background, its process id in CLI_PID, the bus's trace in BUS_TRACE;
# collect it with wait_for_cli. Every signal starts at its default: a
# background job of a script has SIGINT ignored, and the test run itself may
# have inherited ignored ones.
cli_in_background() {
    local hidsim="$1"
    shift
    rm -f "$FLASH" "$BUS_TRACE"
    # What an earlier run printed must not be taken for this one's, and the
    # files are there before it starts, for wait_for_line to read at once.
    : >"$WORK_DIR/out.txt"
    : >"$WORK_DIR/err.txt"
    bus_env "$hidsim"
    env --default-signal HIDSIM_LOG="$(program_path "$BUS_TRACE")" "${BUS_ENV[@]}" "${RUN_CLI[@]}" "$@" \
        >"$WORK_DIR/out.txt" 2>"$WORK_DIR/err.txt" </dev/null &
    CLI_PID=$!
    HELPERS+=("$CLI_PID")
}

wait_for_cli() {
    STATUS=0
    wait "$CLI_PID" || STATUS=$?
    forget_helper "$CLI_PID"
    CLI_PID=""
}

expect_status() {
    [ "$STATUS" = "$1" ] || fail "exit status $STATUS, expected $1 ($2)"
}

expect_output() {  # expect_output out|err EXPECTED-TEXT
    local actual
    # Windows ends lines with CR LF.
    actual="$(tr -d '\r' <"$WORK_DIR/$1.txt")"
    [ "$actual" = "$2" ] || fail "standard $1 was:
$actual
expected:
$2"
}

expect_flash_is_image() {
    [ -f "$FLASH" ] || fail "the bootloader got no image"
    cmp -s "$FLASH" "$FIRMWARE" || fail "the flash differs from the carried image"
}

expect_log_line() {
    grep -qF -- "$1" "$LOG" || fail "no log record with: $1"
}

SUPPORT_LINE="For assistance, please visit the PELK Support Center: $SUPPORT_URL"
PROGRESS_LINES="$(for p in 10 20 30 40 50 60 70 80 90 100; do echo "Progress: $p%"; done)"

status_each_situation() {
    # HIDSIM | exit | text lines (; separates lines) | JSON (the device's port
    # and path as the simulated bus names them)
    local cases=(
        "none|3|Error: Microphone not connected.|{\"firmware_carried\":\"v1.07\",\"device\":\"none\",\"installed_version\":null,\"can_update\":false,\"status\":\"Error: Microphone not connected.\",\"port\":null,\"path\":null,\"others\":[]}"
        "mic=0x0104|0|Installed version: v1.04|{\"firmware_carried\":\"v1.07\",\"device\":\"microphone\",\"installed_version\":\"v1.04\",\"can_update\":true,\"status\":\"Installed version: v1.04\",\"port\":\"sim-port-0\",\"path\":\"sim:mic:0\",\"others\":[]}"
        "mic=0x0107|0|Error: Microphone firmware matches updater version.;$SUPPORT_LINE|{\"firmware_carried\":\"v1.07\",\"device\":\"microphone\",\"installed_version\":\"v1.07\",\"can_update\":false,\"status\":\"Error: Microphone firmware matches updater version.\",\"port\":\"sim-port-0\",\"path\":\"sim:mic:0\",\"others\":[]}"
        "mic=0x0108|0|Error: Microphone firmware is newer than updater version, v1.08;$SUPPORT_LINE|{\"firmware_carried\":\"v1.07\",\"device\":\"microphone\",\"installed_version\":\"v1.08\",\"can_update\":false,\"status\":\"Error: Microphone firmware is newer than updater version, v1.08\",\"port\":\"sim-port-0\",\"path\":\"sim:mic:0\",\"others\":[]}"
        "isp|0|Connected to bootloader.|{\"firmware_carried\":\"v1.07\",\"device\":\"bootloader\",\"installed_version\":null,\"can_update\":true,\"status\":\"Connected to bootloader.\",\"port\":\"sim-port-0\",\"path\":\"sim:isp\",\"others\":[]}"
        "mic=0x0104,fault=OpenFailure@mic|5|Failed to update due to a critical error.;$SUPPORT_LINE|{\"firmware_carried\":\"v1.07\",\"device\":\"error\",\"installed_version\":null,\"can_update\":false,\"status\":\"Failed to update due to a critical error.\",\"port\":\"sim-port-0\",\"path\":\"sim:mic:0\",\"others\":[]}"
    )
    local entry hidsim status lines json
    for entry in "${cases[@]}"; do
        IFS='|' read -r hidsim status lines json <<<"$entry"
        cli "$hidsim" status
        expect_status "$status" "status, $hidsim"
        expect_output out "Firmware carried: v1.07
${lines//;/$'\n'}"
        cli "$hidsim" status --json
        expect_status "$status" "status --json, $hidsim"
        expect_output out "$json"
    done
    expect_log_line 'INFO Command line options: ["'"$CLI_AS_LOGGED"'", "status", "--json"]'
    expect_log_line "INFO MIC_DEVICE_STATE: Connected(MicDeviceInfo { version: FirmwareVersion(260) })"
    # What ran, as the window's log says it too.
    expect_log_line "INFO Started pelk-mic-updater ${PROGRAM_VERSION:?} on "
}

successful_updates() {
    # HIDSIM | arguments | the device's line before the update
    local cases=(
        "mic=0x0104|update|Installed version: v1.04"
        "isp|update|Connected to bootloader."
        "mic=0x0107|update --allow-downgrade|Installed version: v1.07"
    )
    local entry hidsim arguments device
    for entry in "${cases[@]}"; do
        IFS='|' read -r hidsim arguments device <<<"$entry"
        # shellcheck disable=SC2086
        cli "$hidsim" $arguments
        expect_status 0 "$arguments with $hidsim"
        expect_output out "Firmware carried: v1.07
$device
$PROGRESS_LINES
Success: Microphone firmware updated to version v1.07"
        expect_output err ""
        expect_flash_is_image
        expect_log_line "INFO FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)"
    done
}

a_reader_that_goes_away_does_not_stop_the_update() {
    rm -f "$FLASH"
    local statuses
    set +e
    bus_env mic=0x0104
    env "${BUS_ENV[@]}" "${RUN_CLI[@]}" update 2>"$WORK_DIR/err.txt" </dev/null | head -n 1 >"$WORK_DIR/out.txt"
    statuses="${PIPESTATUS[*]}"
    set -e
    [ "${statuses%% *}" = 0 ] || fail "exit status ${statuses%% *} with the reader gone"
    expect_output out "Firmware carried: v1.07"
    expect_flash_is_image
    expect_log_line "INFO FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)"
}

updates_refused_or_failed() {
    local INIT_FAILED="Fatal error: the firmware updater cannot be created: HidApi(Initialization)"
    # HIDSIM | arguments | exit | standard error (| separates lines) | whether the bootloader was written
    local cases=(
        "none|update|3|Error: Microphone not connected.|no"
        "mic=0x0107|update|4|Error: Microphone firmware matches updater version.;$SUPPORT_LINE|no"
        "mic=0x0108|update|4|Error: Microphone firmware is newer than updater version, v1.08;$SUPPORT_LINE|no"
        "mic=0x0104,fault=OpenFailure@mic|update|5|Failed to update due to a critical error.;$SUPPORT_LINE|no"
        "mic=0x0104,fault=WrongChecksum@bootloader:5|update|5|Error: Failed to update firmware. Failed to communicate with the device.;$SUPPORT_LINE|yes"
        "mic=0x0104,fault=NoAnswer@bootloader:3x10|update|5|Error: Failed to update firmware. Failed to communicate with the device.;$SUPPORT_LINE|yes"
        "mic=0x0104,fault=InitFailure|update|101|$INIT_FAILED;Failed to update due to a critical error.;$SUPPORT_LINE|no"
        "mic=0x0104,fault=InitFailure|status|101|$INIT_FAILED;Failed to update due to a critical error.;$SUPPORT_LINE|no"
    )
    local entry hidsim arguments status lines written
    local trace="$WORK_DIR/bus.log"
    for entry in "${cases[@]}"; do
        IFS='|' read -r hidsim arguments status lines written <<<"$entry"
        rm -f "$trace"
        # shellcheck disable=SC2086
        HIDSIM_LOG="$(program_path "$trace")" cli "$hidsim" $arguments
        expect_status "$status" "$arguments with $hidsim"
        expect_output err "${lines//;/$'\n'}"
        # The bus's trace names every report written to the bootloader; the
        # flash is handed out only once a whole image is written.
        [ ! -f "$FLASH" ] || fail "$arguments with $hidsim wrote a whole image"
        case "$written" in
        no) ! grep -q "^write to the bootloader" "$trace" 2>/dev/null || fail "$arguments with $hidsim wrote to the bootloader" ;;
        yes) grep -q "^write to the bootloader" "$trace" || fail "$arguments with $hidsim never wrote to the bootloader" ;;
        *) fail "the case for $arguments with $hidsim says neither yes nor no: $written" ;;
        esac
    done
    expect_log_line "ERROR UPDATER_ERROR_RESPONSE: IncorrectCommandResponseChecksum"
}

usage_errors() {
    local cases=("" "status --frobnicate" "install" "status --allow-downgrade" "update --json")
    local arguments
    for arguments in "${cases[@]}"; do
        # shellcheck disable=SC2086
        cli mic=0x0104 $arguments
        expect_status 2 "arguments: '$arguments'"
        grep -q "Run with --help for more information." "$WORK_DIR/err.txt" || fail "no usage hint for '$arguments'"
        [ ! -e "$LOG" ] || fail "a usage error wrote a log"
    done
}

# Each usage error through the real program: the exact line it prints, the
# hint to --help under it, status 2, and no log written.
usage_errors_say_what_there_is() {
    local subcommands="the subcommands are status and update."
    local wrong_count="is not a whole number of 1 or more"
    # arguments | standard error's first line
    local cases=(
        "|A subcommand is required: status or update."
        "statsu|Unknown subcommand \"statsu\": $subcommands"
        "Update|Unknown subcommand \"Update\": $subcommands"
        "help|Unknown subcommand \"help\": $subcommands"
        "-v|Unknown option \"-v\": the options before a subcommand are --help and --version, and $subcommands"
        "status --jsno|Unknown option \"--jsno\" for status: its options are --help and --json."
        "--allow-downgrade update|Unknown option \"--allow-downgrade\" before the subcommand: the options there are --help and --version. It is an option of update: put it after update."
        "update --allow-downgrde|Unknown option \"--allow-downgrde\" for update: its options are --help, --allow-downgrade, --wait, --repeat, --count and --json."
        "status now|Unexpected argument \"now\" for status: its options are --help and --json."
        "update --wait --repeat --count 0|--count: \"0\" $wrong_count"
        "update --wait --repeat --count abc|--count: \"abc\" $wrong_count"
        "update --wait --repeat --count 1.5|--count: \"1.5\" $wrong_count"
        "update --wait --repeat --count|--count needs a value: a whole number of 1 or more."
    )
    local entry arguments line
    for entry in "${cases[@]}"; do
        IFS='|' read -r arguments line <<<"$entry"
        # shellcheck disable=SC2086
        cli mic=0x0104 $arguments
        expect_status 2 "arguments: '$arguments'"
        expect_output err "$line
Run with --help for more information."
        expect_output out ""
        [ ! -e "$LOG" ] || fail "a usage error wrote a log"
    done
}

# What sits where the log goes | what the line says is wrong with it. Each
# start-up failure names the file, says what is wrong in words, and ends
# with status 101. Under wine only the folder: Windows links are another matter.
an_unusable_log_file_is_a_start_up_failure() {
    local cases=("folder|is a folder")
    [ "${CLI_UNDER_WINE:-0}" = 1 ] || cases+=("symlink|is a symbolic link" "hardlink|has 2 hard links")
    local entry kind problem
    mkdir -p "$(dirname "$LOG")"
    for entry in "${cases[@]}"; do
        IFS='|' read -r kind problem <<<"$entry"
        rm -rf "$LOG" "$WORK_DIR/elsewhere"
        case "$kind" in
        folder) mkdir "$LOG" ;;
        symlink) ln -s "$WORK_DIR/elsewhere" "$LOG" ;;
        hardlink) : >"$WORK_DIR/elsewhere" && ln "$WORK_DIR/elsewhere" "$LOG" ;;
        esac
        cli mic=0x0104 status
        expect_status 101 "log file refused: $kind"
        expect_output out ""
        expect_log_refusal "$problem"
    done
    rm -rf "$LOG" "$WORK_DIR/elsewhere"
}

# expect_log_refusal PROBLEM: standard error holds the one line of a log file
# refused at start-up, naming the file and saying PROBLEM, then the error's
# debug text in parentheses. Wine's %TEMP% may be spelt otherwise than
# winepath spells it: there the file's name ends the path.
expect_log_refusal() {
    local said logged_as pattern
    said="$(tr -d '\r' <"$WORK_DIR/err.txt")"
    logged_as="$(program_path "$LOG")"
    pattern="Failed to create the file logger: $logged_as $1 (*)"
    [ "${CLI_UNDER_WINE:-0}" = 1 ] && pattern="Failed to create the file logger: *\\\\pelk_usb_mic_firmware.log $1 (*)"
    # shellcheck disable=SC2053
    [[ "$said" == $pattern ]] || fail "the refusal does not name $logged_as and say \"$1\": $said"
}

# Another user made the log file first, open to everyone (a shared folder:
# C:\Windows\Temp for a program run as SYSTEM): refused, never appended to.
# Under wine, a file of another Unix user is another account's.
a_log_file_another_user_owns_is_a_start_up_failure() {
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: needs root to give the log file to another user"
        exit 77
    fi
    mkdir -p "$(dirname "$LOG")"
    printf 'planted\r\n' >"$LOG"
    chown 61001:61001 "$LOG"
    chmod 666 "$LOG"
    cli mic=0x0104 status
    expect_status 101 "a log file another user owns"
    expect_log_refusal "belongs to another user"
    [ "$(cat "$LOG")" = $'planted\r' ] || fail "the other user's file was written to: $(cat -A "$LOG")"
    rm -f "$LOG"
}

another_update_running() {
    # Another program of ours is mid-update: it holds the machine's update
    # lock (an flock on this file, as the program takes it).
    local lock=/run/lock/pelk-mic-updater.lock
    [ -d /run/lock ] || lock=/tmp/pelk-mic-updater.lock
    local trace="$WORK_DIR/bus.log"
    (exec 9<>"$lock" && flock -x 9 && touch "$WORK_DIR/held" && exec sleep 120) &
    local holder=$!
    HELPERS+=("$holder")
    for _ in $(seq 100); do [ -e "$WORK_DIR/held" ] && break; sleep 0.05; done
    [ -e "$WORK_DIR/held" ] || fail "the stand-in program never took the lock"

    HIDSIM_LOG="$trace" cli mic=0x0104 update
    expect_status 6 "update while another program updates"
    expect_output err "Error: Another firmware update is running. Try again when it has finished.
$SUPPORT_LINE"
    [ ! -f "$FLASH" ] || fail "an image was written"
    ! grep -q "^write to" "$trace" || fail "reports reached the device: $(grep "^write to" "$trace")"
    expect_log_line "ERROR UPDATER_ERROR_RESPONSE: AnotherUpdateRunning"
    # Named, so that an administrator can find the holder (fuser).
    expect_log_line "WARN Update lock held by another program: $lock"

    # Killed mid-update, the holder blocks nobody.
    kill -9 "$holder"
    wait "$holder" 2>/dev/null || true
    forget_helper "$holder"
    cli mic=0x0104 update
    expect_status 0 "update once the holder was killed"
    expect_flash_is_image
}

# ---- what other programs and users leave at the lock's path ----

# These see the machine's lock folder replaced, for the program they start
# only, by a folder of their own: a private mount namespace, so the real
# /run/lock and any updater running on the machine are never touched.
needs_private_lock_folder() {
    if [ "$(id -u)" != 0 ] || [ ! -d /run/lock ] || ! command -v setpriv >/dev/null ||
        ! unshare --mount true 2>/dev/null; then
        echo "SKIP: needs root, /run/lock, setpriv and a mount namespace"
        exit 77
    fi
    LOCK_FOLDER="$WORK_DIR/run-lock"
    mkdir -p "$LOCK_FOLDER"
    chmod 1777 "$LOCK_FOLDER"
}

# with_lock_folder COMMAND...: runs COMMAND with LOCK_FOLDER as its /run/lock.
with_lock_folder() {
    # shellcheck disable=SC2016 # expanded by the inner sh, from its own arguments
    unshare --mount --propagation private sh -c 'mount --bind "$1" /run/lock && shift && exec "$@"' sh \
        "$LOCK_FOLDER" "$@"
}

# Anyone can make a FIFO in the lock folder: opening it must not wait for a
# writer, and the update must not run without the lock.
a_fifo_at_the_lock_path_is_a_refusal() {
    needs_private_lock_folder
    mkfifo -m 666 "$LOCK_FOLDER/pelk-mic-updater.lock"
    local trace="$WORK_DIR/bus.log" started elapsed_ms
    rm -f "$FLASH"
    started=$(date +%s%N)
    STATUS=0
    # A hang would end here, as status 124.
    with_lock_folder timeout 30 env LD_PRELOAD="$PRELOAD" HIDSIM=mic=0x0104 HIDSIM_FLASH_OUT="$FLASH" \
        HIDSIM_LOG="$trace" XDG_STATE_HOME="$WORK_DIR/state" "$CLI" update \
        >"$WORK_DIR/out.txt" 2>"$WORK_DIR/err.txt" </dev/null || STATUS=$?
    elapsed_ms=$((($(date +%s%N) - started) / 1000000))
    expect_status 6 "update with a FIFO at the lock path"
    [ "$elapsed_ms" -lt 5000 ] || fail "the refusal took $elapsed_ms ms"
    echo "refused after $elapsed_ms ms"
    # Waiting will not clear it: the line says what is in the way instead.
    expect_output err "Error: The update lock cannot be taken: /run/lock/pelk-mic-updater.lock is a FIFO. Nothing was written. An administrator must remove it before an update can run.
$SUPPORT_LINE"
    [ ! -f "$FLASH" ] || fail "an image was written"
    ! grep -q "^write to" "$trace" || fail "reports reached the device: $(grep "^write to" "$trace")"
    expect_log_line "WARN Update lock unusable, nothing written: /run/lock/pelk-mic-updater.lock is a FIFO"
    expect_log_line 'ERROR UPDATER_ERROR_RESPONSE: UpdateLockRefused("/run/lock/pelk-mic-updater.lock is a FIFO")'
    [ -p "$LOCK_FOLDER/pelk-mic-updater.lock" ] || fail "the FIFO was replaced"
}

# Another user made the lock file first, readable only by them: their program
# can hold the lock, so every other user's update is refused, never run
# unlocked. Theirs still updates.
another_users_unreadable_lock_file_is_a_refusal() {
    needs_private_lock_folder
    copy_programs_for_other_users
    local owner=61002 other=61001 uid
    for uid in $owner $other; do
        mkdir -p "$WORK_DIR/home$uid"
        chown "$uid:$uid" "$WORK_DIR/home$uid"
        chmod 700 "$WORK_DIR/home$uid"
    done
    local lock="$LOCK_FOLDER/pelk-mic-updater.lock"
    # shellcheck disable=SC2016 # expanded by the inner sh, from its own arguments
    setpriv --reuid=$owner --regid=$owner --clear-groups sh -c 'umask 077 && : >"$1"' sh "$lock"
    [ "$(stat -c '%u %a' "$lock")" = "$owner 600" ] || fail "the lock file is $(stat -c '%u %a' "$lock")"

    # as_user UID: an update on the simulated microphone as that user.
    as_user() {
        STATUS=0
        with_lock_folder env -i PATH=/usr/bin:/bin HOME="$WORK_DIR/home$1" LD_PRELOAD="$PRELOAD" \
            HIDSIM=mic=0x0104 HIDSIM_FLASH_OUT="$WORK_DIR/home$1/flash.bin" \
            setpriv --reuid="$1" --regid="$1" --clear-groups timeout 30 "$CLI" update \
            >"$WORK_DIR/out.txt" 2>"$WORK_DIR/err.txt" </dev/null || STATUS=$?
    }
    as_user $other
    expect_status 6 "update by another user than the lock file's owner"
    expect_output err "Error: The update lock cannot be taken: cannot open /run/lock/pelk-mic-updater.lock: Permission denied. Nothing was written. An administrator must remove it before an update can run.
$SUPPORT_LINE"
    [ ! -f "$WORK_DIR/home$other/flash.bin" ] || fail "an image was written without the lock"
    LOG="$WORK_DIR/home$other/.local/state/pelk-mic-updater/pelk_usb_mic_firmware.log"
    expect_log_line "WARN Update lock unusable, nothing written: cannot open /run/lock/pelk-mic-updater.lock: Permission denied"

    as_user $owner
    expect_status 0 "update by the lock file's owner"
    cmp -s "$WORK_DIR/home$owner/flash.bin" "$FIRMWARE" || fail "the owner's update left another flash"
}

# Upstream systemd makes /run/lock root's alone (0755): there every user's
# program, root's included, takes the lock in /tmp instead, so two users'
# updates at once still exclude each other. The program sees a /run/lock of
# mode 0755 and a /tmp of the test's own (holding the users' homes and copies
# of the programs), in a mount namespace of its own.
where_run_lock_is_roots_users_share_one_in_tmp() {
    if ! really_root || ! command -v setpriv >/dev/null || ! unshare --mount true 2>/dev/null; then
        echo "SKIP: needs root, setpriv and a mount namespace"
        exit 77
    fi
    copy_programs_for_other_users
    local private_tmp="$WORK_DIR/private-tmp" uid first=61001 second=61002
    mkdir "$private_tmp"
    chmod 1777 "$private_tmp"
    cp -a "$WORK_DIR/programs" "$private_tmp/programs"
    local library libraries preload=()
    IFS=: read -ra libraries <<<"$PRELOAD"
    for library in "${libraries[@]}"; do preload+=("/tmp/programs/$(basename "$library")"); done
    for uid in $first $second 0; do
        mkdir -p "$private_tmp/home$uid"
        chown "$uid:$uid" "$private_tmp/home$uid"
        chmod 700 "$private_tmp/home$uid"
    done

    # update_as UID HIDSIM: that user's update, /tmp and /run/lock replaced.
    update_as() {
        # shellcheck disable=SC2016 # expanded by the inner sh, from its own arguments
        unshare --mount --propagation private sh -c '
            mount -t tmpfs -o mode=0755,nosuid,nodev pelk-test-roots-lock /run/lock &&
            mount --bind "$1" /tmp && shift && exec "$@"' sh "$private_tmp" \
            env -i PATH=/usr/bin:/bin HOME="/tmp/home$1" setpriv --reuid="$1" --regid="$1" --clear-groups \
            timeout 60 env LD_PRELOAD="$(IFS=:; echo "${preload[*]}")" HIDSIM="$2" \
            HIDSIM_FLASH_OUT="/tmp/home$1/flash.bin" HIDSIM_LOG="/tmp/home$1/bus.txt" \
            "/tmp/programs/$(basename "$CLI")" update
    }
    user_log() { echo "$private_tmp/home$1/.local/state/pelk-mic-updater/pelk_usb_mic_firmware.log"; }

    # The first user's update answers slowly enough to be mid-write while the others try.
    update_as $first mic=0x0104,answer_us=20000 >"$WORK_DIR/out$first.txt" 2>"$WORK_DIR/err$first.txt" </dev/null &
    local updating=$!
    HELPERS+=("$updating")
    for _ in $(seq 200); do
        grep -q "^write to the bootloader" "$private_tmp/home$first/bus.txt" 2>/dev/null && break
        sleep 0.05
    done
    grep -q "^write to the bootloader" "$private_tmp/home$first/bus.txt" ||
        fail "the first user's update never reached the bootloader: $(cat "$WORK_DIR/err$first.txt")"

    for uid in $second 0; do
        STATUS=0
        update_as "$uid" mic=0x0104 >"$WORK_DIR/out.txt" 2>"$WORK_DIR/err.txt" </dev/null || STATUS=$?
        expect_status 6 "user $uid's update during another user's"
        expect_output err "Error: Another firmware update is running. Try again when it has finished.
$SUPPORT_LINE"
        [ ! -f "$private_tmp/home$uid/flash.bin" ] || fail "user $uid wrote an image beside the other update"
        ! grep -q "^write to" "$private_tmp/home$uid/bus.txt" || fail "user $uid's reports reached the device"
        LOG="$(user_log "$uid")"
        expect_log_line "WARN Update lock held by another program: /tmp/pelk-mic-updater.lock"
        ! grep -q "No update lock" "$LOG" || fail "user $uid went on without a lock"
    done

    STATUS=0
    wait "$updating" || STATUS=$?
    forget_helper "$updating"
    expect_status 0 "the first user's update"
    cmp -s "$private_tmp/home$first/flash.bin" "$FIRMWARE" || fail "the first user's update left another flash"
    LOG="$(user_log $first)"
    ! grep -q "No update lock" "$LOG" || fail "the first user updated without a lock"
    [ -f "$private_tmp/pelk-mic-updater.lock" ] || fail "no lock file in /tmp"
}

help_and_version() {
    cli none --help
    expect_status 0 "--help"
    grep -q "Usage: pelk-mic-updater-cli \[OPTIONS\] SUBCOMMAND" "$WORK_DIR/out.txt" || fail "no usage in the help"
    # shellcheck disable=SC2015 # fails unless every check before || holds
    grep -q "^  status " "$WORK_DIR/out.txt" && grep -q "^  update " "$WORK_DIR/out.txt" || fail "help names no commands"
    cli none update --help
    expect_status 0 "update --help"
    grep -q -- "--allow-downgrade" "$WORK_DIR/out.txt" || fail "update's help lacks --allow-downgrade"
    cli none --version
    expect_status 0 "--version"
    expect_output out "pelk-mic-updater-cli ${PROGRAM_VERSION:?} (carries firmware v1.07)"
    [ ! -e "$LOG" ] || fail "--help or --version wrote a log"
}

permission_denied_names_the_rule() {
    cli mic=0x0104,fault=OpenFailure@mic status
    expect_status 5 "open failure"
    expect_log_line "ERROR Permission denied opening "
    expect_log_line "$RULE_PATH"
    [ "$(grep -c "Permission denied opening" "$LOG")" = 1 ] || fail "the refusal is logged more than once"
}

# ---- the terminal, through tmux ----

# in_terminal HIDSIM ARGUMENTS...: starts the command line in a tmux pane
# (a real terminal) and records its exit status in $WORK_DIR/exit when done.
in_terminal() {
    local hidsim="$1"
    shift
    rm -f "$FLASH" "$WORK_DIR/exit"
    cat >"$SCRIPT_DIR/run.sh" <<SCRIPT
#!/usr/bin/env bash
# Ctrl-C reaches this shell too: a trap (not an ignore, which the program
# would inherit) keeps it alive to record how the program ended.
trap 'true' INT
env LD_PRELOAD="$PRELOAD" HIDSIM="$hidsim" HIDSIM_FLASH_OUT="$FLASH_FOR_CLI" XDG_STATE_HOME="$WORK_DIR/state" ${RUN_CLI[*]} $*
echo \$? >"$WORK_DIR/exit.partial" && mv "$WORK_DIR/exit.partial" "$WORK_DIR/exit"
sleep 600
SCRIPT
    chmod +x "$SCRIPT_DIR/run.sh"
    tmux -S "$TMUX_SOCKET" kill-server 2>/dev/null || true
    tmux -S "$TMUX_SOCKET" -f /dev/null new-session -d -x 160 -y 30 -s cli "$SCRIPT_DIR/run.sh"
}

pane() { tmux -S "$TMUX_SOCKET" capture-pane -p -t cli; }

wait_for_pane() {  # wait_for_pane REGEX
    for _ in $(seq $((20 * EXIT_WAIT_SECONDS))); do
        pane | grep -qE -- "$1" && return 0
        sleep 0.05
    done
    fail "the terminal never showed /$1/:
$(pane)"
}

wait_for_exit() {
    for _ in $(seq $((20 * EXIT_WAIT_SECONDS))); do
        [ -f "$WORK_DIR/exit" ] && { STATUS="$(cat "$WORK_DIR/exit")"; return 0; }
        sleep 0.05
    done
    fail "the command line did not end:
$(pane)"
}

BAR_LINE='^\[[#-]{30}\] +[0-9]+%  ([0-9]+:[0-9]{2}|--:--) left$'

terminal_progress_redrawn_in_place() {
    in_terminal "mic=0x0104" update
    wait_for_pane '\[#{6}[#-]+\] +[0-9]+%  [0-9]+:[0-9]{2} left'
    wait_for_exit
    expect_status 0 "update in a terminal"
    local screen
    screen="$(pane | sed -e '/^$/d')"
    # One progress line, redrawn to the full bar, then the outcome.
    [ "$(grep -cE "$BAR_LINE" <<<"$screen")" = 1 ] || fail "not one progress line:
$screen"
    local expected_bar
    expected_bar="[$(printf '#%.0s' $(seq 30))] 100%  0:00 left"
    [ "$screen" = "Firmware carried: v1.07
Installed version: v1.04
$expected_bar
Success: Microphone firmware updated to version v1.07" ] || fail "terminal showed:
$screen"
    ! grep -q "Progress:" <<<"$screen" || fail "plain progress lines on a terminal"
    expect_flash_is_image
}

one_ctrl_c_warns_and_carries_on() {
    in_terminal "mic=0x0104,erase_ms=1500" update
    wait_for_pane '^Installed version: v1.04$'
    tmux -S "$TMUX_SOCKET" send-keys -t cli C-c
    wait_for_pane 'Stopping now leaves the microphone in its bootloader'
    wait_for_exit
    expect_status 0 "update after one Ctrl-C"
    pane | grep -q "^Success: Microphone firmware updated to version v1.07$" || fail "no success line:
$(pane)"
    expect_flash_is_image
}

two_ctrl_c_stop_it() {
    in_terminal "mic=0x0104,erase_ms=3000" update
    wait_for_pane '^Installed version: v1.04$'
    tmux -S "$TMUX_SOCKET" send-keys -t cli C-c
    wait_for_pane 'Press Ctrl-C again to stop anyway'
    tmux -S "$TMUX_SOCKET" send-keys -t cli C-c
    wait_for_exit
    # Ended by the interrupt, as the shell reports it.
    expect_status "$INTERRUPTED_STATUS" "update stopped by two Ctrl-C"
    # The terminal itself echoes ^C before the notice.
    pane | grep -qE '^(\^C)?Update stopped by the user; the microphone is left in its bootloader\.$' ||
        fail "no stop notice:
$(pane)"
    expect_log_line "WARN Update stopped by the user; the microphone is left in its bootloader."
    [ ! -f "$FLASH" ] || fail "the image was written in full although stopped"
}

# An argument the system's legacy code page cannot hold: the usage error
# shows it as written, in a file and in a terminal (on Windows a console,
# where text reaches the screen as UTF-16).
non_ascii_text_shown_as_written() {
    local argument="--jsön→Ω"
    cli mic=0x0104 status "$argument"
    expect_status 2 "an unknown option named in non-ASCII"
    grep -qF -- "$argument" "$WORK_DIR/err.txt" || fail "the usage error does not show $argument as written"
    in_terminal none status "$argument"
    wait_for_exit
    expect_status 2 "an unknown option in a terminal"
    pane | grep -qF -- "$argument" || fail "the terminal does not show $argument as written:
$(pane)"
}

# ---- waiting for microphones, and the station ----

# A path as the program under test names it (wine's own form under wine).
program_path() {
    if [ "${CLI_UNDER_WINE:-0}" = 1 ]; then winepath -w "$1" 2>/dev/null; else echo "$1"; fi
}

# The result lines with their time replaced by TIME.
without_times() { tr -d '\r' <"$WORK_DIR/$1.txt" | sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} /TIME /'; }

wait_for_line() {  # wait_for_line out|err FIXED-TEXT [COUNT]
    for _ in $(seq $((20 * EXIT_WAIT_SECONDS))); do
        [ "$(tr -d '\r' <"$WORK_DIR/$1.txt" | grep -cF -- "$2")" -ge "${3:-1}" ] && return 0
        sleep 0.05
    done
    fail "standard $1 never showed ${3:-1} of: $2"
}

update_wait_for_a_microphone() {
    # HIDSIM | exit | standard output | standard error (| separates lines)
    local cases=(
        "mic=0x0104,arrive_ms=3000|0|Firmware carried: v1.07;Waiting for a microphone…;Installed version: v1.04;${PROGRESS_LINES//$'\n'/;};Success: Microphone firmware updated to version v1.07|"
        "mic=0x0104|0|Firmware carried: v1.07;Installed version: v1.04;${PROGRESS_LINES//$'\n'/;};Success: Microphone firmware updated to version v1.07|"
        "isp,arrive_ms=500|0|Firmware carried: v1.07;Waiting for a microphone…;Connected to bootloader.;${PROGRESS_LINES//$'\n'/;};Success: Microphone firmware updated to version v1.07|"
        "mic=0x0107,arrive_ms=500|4|Firmware carried: v1.07;Waiting for a microphone…|Error: Microphone firmware matches updater version.;$SUPPORT_LINE"
        "mic=0x0104,arrive_ms=500,fault=OpenFailure@mic:0x0x1000|5|Firmware carried: v1.07;Waiting for a microphone…|Failed to update due to a critical error.;$SUPPORT_LINE"
        # Listings as slow as a loaded Windows' make: plugged in after the
        # search listed nothing, while the wait lists for the first time.
        "bus,list_ms=300;mic=0x0104,arrive_ms=450|0|Firmware carried: v1.07;Waiting for a microphone…;Installed version: v1.04;${PROGRESS_LINES//$'\n'/;};Success: Microphone firmware updated to version v1.07|"
        "bus,list_ms=300;isp,arrive_ms=450|0|Firmware carried: v1.07;Waiting for a microphone…;Connected to bootloader.;${PROGRESS_LINES//$'\n'/;};Success: Microphone firmware updated to version v1.07|"
    )
    local entry hidsim status out err started
    for entry in "${cases[@]}"; do
        IFS='|' read -r hidsim status out err <<<"$entry"
        started=$SECONDS
        cli "$hidsim" update --wait
        expect_status "$status" "update --wait with $hidsim"
        expect_output out "${out//;/$'\n'}"
        expect_output err "${err//;/$'\n'}"
        if [ "$status" = 0 ]; then expect_flash_is_image; fi
        if [[ "$hidsim" == *arrive_ms=3000* ]]; then
            [ $((SECONDS - started)) -ge 3 ] || fail "the update did not wait for the microphone"
        fi
    done
    expect_log_line "INFO Waiting for a microphone…"
}

ctrl_c_while_waiting() {
    # update --wait ends at once, as Ctrl-C ends any program.
    in_terminal "none" update --wait
    wait_for_pane '^Waiting for a microphone…$'
    tmux -S "$TMUX_SOCKET" send-keys -t cli C-c
    wait_for_exit
    expect_status "$INTERRUPTED_STATUS" "update --wait stopped while waiting"
}

ctrl_c_ends_the_station() {
    # While waiting, the station ends with its summary, and says whether any failed.
    in_terminal "mic=0x0104" update --wait --repeat
    wait_for_pane '^Waiting for the microphone to be unplugged…$'
    tmux -S "$TMUX_SOCKET" send-keys -t cli C-c
    wait_for_exit
    expect_status 0 "the station stopped while waiting"
    pane | grep -qE ' #1 v1\.04 -> v1\.07 updated$' || fail "no result line:
$(pane)"
    # The terminal itself echoes ^C where the cursor stands: the summary
    # starts on the line after it.
    pane | grep -B1 -E '^Microphones: 1 updated, 0 already current, 0 failed\.$' | head -n 1 | grep -qE '^(\^C)?$' ||
        fail "no summary on a line of its own:
$(pane)"
    expect_flash_is_image
}

station_three_microphones() {
    # Three in a row, each plugged in and unplugged when the test says so:
    # one to update, one already current, one whose update fails mid-write.
    local d="$WORK_DIR/desk"
    mkdir -p "$d"
    local p
    p="$(program_path "$d")"
    local sep='/'
    # shellcheck disable=SC1003 # a lone backslash: Windows' path separator
    [ "${CLI_UNDER_WINE:-0}" = 1 ] && sep='\'
    local hidsim="mic=0x0104,leave_file=$p${sep}gone0;mic=0x0107,arrive_file=$p${sep}plug1,leave_file=$p${sep}gone1;mic=0x0104,arrive_file=$p${sep}plug2,fault=FlashWriteFailure@bootloader:100"
    rm -f "$FLASH" "$FLASH.2"
    bus_env "$hidsim"
    env "${BUS_ENV[@]}" "${RUN_CLI[@]}" update --wait --repeat --count 3 \
        >"$WORK_DIR/out.txt" 2>"$WORK_DIR/err.txt" </dev/null &
    local station=$!
    HELPERS+=("$station")
    wait_for_line out "Waiting for the microphone to be unplugged…" 1
    touch "$d/gone0"
    wait_for_line out "Waiting for a microphone…" 1
    touch "$d/plug1"
    wait_for_line out "Waiting for the microphone to be unplugged…" 2
    touch "$d/gone1"
    wait_for_line out "Waiting for a microphone…" 2
    touch "$d/plug2"
    STATUS=0
    wait "$station" || STATUS=$?
    forget_helper "$station"
    expect_status 5 "a station where one microphone failed"
    local failed="Error: Failed to update firmware. Failed to communicate with the device."
    [ "$(without_times out | grep -v '^Progress: ')" = "Firmware carried: v1.07
Installed version: v1.04
Success: Microphone firmware updated to version v1.07
TIME #1 v1.04 -> v1.07 updated
Waiting for the microphone to be unplugged…
Waiting for a microphone…
TIME #2 v1.07 already current, not written
Waiting for the microphone to be unplugged…
Waiting for a microphone…
Installed version: v1.04
TIME #3 v1.04 failed: $failed
Microphones: 1 updated, 1 already current, 1 failed." ] || fail "the station said:
$(without_times out)"
    expect_output err "$failed
$SUPPORT_LINE"
    expect_flash_is_image
    [ ! -f "$FLASH.2" ] || fail "the third microphone got a whole image"
    expect_log_line "Station result: "
    grep -E "INFO Station result: [0-9-]+ [0-9:]+ #3 v1\.04 failed: $failed" "$LOG" >/dev/null ||
        fail "the third result is not in the log"
    expect_log_line "INFO Microphones: 1 updated, 1 already current, 1 failed."
}

station_json() {
    cli "mic=0x0107" update --wait --repeat --count 1 --json
    expect_status 0 "a station that skipped one microphone"
    [ "$(tr -d '\r' <"$WORK_DIR/out.txt" | sed -E 's/"time":"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"/"time":"TIME"/')" = '{"time":"TIME","device":1,"found":"microphone","version_before":"v1.07","version_after":null,"result":"already_current","status":"Error: Microphone firmware matches updater version.","failed_at":null}' ] ||
        fail "standard output was: $(cat "$WORK_DIR/out.txt")"
    expect_output err "Firmware carried: v1.07
Microphones: 0 updated, 1 already current, 0 failed."
    [ ! -f "$FLASH" ] || fail "a current microphone was written"

    # The first microphone arrives and cannot be opened: found is "error",
    # as for every later one, never "none".
    cli "mic=0x0104,arrive_ms=300,fault=OpenFailure@mic:0x0x1000" update --wait --repeat --count 1 --json
    expect_status 5 "a station whose one microphone could not be opened"
    local record
    record="$(tr -d '\r' <"$WORK_DIR/out.txt")"
    [[ "$record" == '{"time":"'*'","device":1,"found":"error",'*'"result":"failed",'*'"failed_at":null}' ]] ||
        fail "standard output was: $record"

    # An update that fails says where it stopped.
    cli "mic=0x0104,fault=WrongChecksum@bootloader:401" update --wait --repeat --count 1 --json
    expect_status 5 "a station whose one update failed at piece 400"
    record="$(tr -d '\r' <"$WORK_DIR/out.txt" | sed -E 's/"time":"[^"]*"/"time":"TIME"/')"
    [ "$record" = '{"time":"TIME","device":1,"found":"microphone","version_before":"v1.04","version_after":null,"result":"failed","status":"Error: Failed to update firmware. Failed to communicate with the device.","failed_at":{"step":"piece","piece":400,"pieces":503,"text":"piece 400 of 503"}}' ] ||
        fail "standard output was: $record"
}

# ---- signals (POSIX only: Windows has no SIGTERM or SIGHUP to send) ----

# The status a shell gives a program killed by the signal NAME (TERM, HUP, INT).
killed_by() { echo $((128 + $(kill -l "$1"))); }

expect_update_finished() {  # expect_update_finished SIGNAL-NAME: the update went on to its end
    tr -d '\r' <"$WORK_DIR/out.txt" | grep -qx "Success: Microphone firmware updated to version v1.07" ||
        fail "no success line after $1"
    expect_flash_is_image
    expect_log_line "INFO FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)"
    expect_log_line "WARN Received $1: the update goes on to its end, then the program stops."
    expect_log_line "INFO Stopping as $1 asked, now that nothing is being written"
}

a_signal_lets_the_update_finish() {
    # signal | how many times this shell sends it at once: one sender's
    # repeat is one request (timeout signals the program, then its group)
    local cases=("TERM 1" "HUP 1" "TERM 2")
    local entry signal times
    for entry in "${cases[@]}"; do
        read -r signal times <<<"$entry"
        # Each piece is answered after 5 ms: the signal lands mid-write.
        cli_in_background "mic=0x0104,answer_us=5000" update
        wait_for_line out "Progress: 20%"
        for _ in $(seq "$times"); do kill -"$signal" "$CLI_PID"; done
        wait_for_line err "Received SIG$signal: the update goes on to its end, then the program stops."
        wait_for_cli
        expect_status "$(killed_by "$signal")" "update after SIG$signal"
        expect_update_finished "SIG$signal"
    done
}

timeout_lets_the_update_finish() {
    # A bootloader that answers each piece after 12 ms: about 10 s in all.
    # timeout sends SIGTERM after 5 s, mid-write; it then exits 124 (the
    # command timed out), or with --preserve-status as the program ended.
    local cases=("124" "143 --preserve-status")
    local entry expected options
    for entry in "${cases[@]}"; do
        read -r expected options <<<"$entry"
        rm -f "$FLASH"
        STATUS=0
        bus_env "mic=0x0104,answer_us=12000"
        # shellcheck disable=SC2086 # options is a list
        env --default-signal "${BUS_ENV[@]}" timeout $options 5 "${RUN_CLI[@]}" update \
            >"$WORK_DIR/out.txt" 2>"$WORK_DIR/err.txt" </dev/null || STATUS=$?
        expect_status "$expected" "timeout $options 5 update"
        grep -qF "Received SIGTERM: the update goes on to its end" "$WORK_DIR/err.txt" || fail "no warning on standard error"
        expect_update_finished SIGTERM
    done
}

two_signals_stop_it_at_once() {
    # first | second | seconds between | whether the second stops it | exit status
    # A second request stops the update at once; a hang-up never is one,
    # and after a hang-up what programs send is the session going away.
    local cases=(
        "TERM TERM 1.2 stops $(killed_by TERM)"
        "TERM INT 0 stops $(killed_by INT)"
        "TERM HUP 0 finishes $(killed_by TERM)"
        "HUP TERM 1.2 finishes $(killed_by HUP)"
    )
    local entry first second pause outcome status started
    for entry in "${cases[@]}"; do
        read -r first second pause outcome status <<<"$entry"
        # The update takes 7 s: ending within 2 s of the second signal is at once.
        cli_in_background "mic=0x0104,erase_ms=3000,answer_us=8000" update
        wait_for_line out "Installed version: v1.04"
        # Two senders, as two people or two tools would be: the kill program, not this shell's builtin.
        env kill -"$first" "$CLI_PID"
        wait_for_line err "Received SIG$first"
        # The same signal from a program within a second is a copy of the first.
        sleep "$pause"
        started=$SECONDS
        env kill -"$second" "$CLI_PID"
        wait_for_cli
        expect_status "$status" "SIG$first then SIG$second"
        if [ "$outcome" = stops ]; then
            [ $((SECONDS - started)) -le 2 ] || fail "SIG$first then SIG$second: the program took $((SECONDS - started)) s to stop"
            grep -qx "Update stopped by the user; the microphone is left in its bootloader." "$WORK_DIR/err.txt" ||
                fail "no stop notice after SIG$first then SIG$second"
            expect_log_line "WARN Update stopped by the user; the microphone is left in its bootloader. ($(signal_name "$second"))"
            [ ! -f "$FLASH" ] || fail "the image was written in full although stopped"
        else
            expect_update_finished "SIG$first"
            ! grep -q "Update stopped by the user" "$WORK_DIR/err.txt" || fail "SIG$second after SIG$first stopped it"
        fi
    done
}

# How the program names a signal: SIGTERM, SIGHUP, and Ctrl-C for SIGINT.
signal_name() { if [ "$1" = INT ]; then echo Ctrl-C; else echo "SIG$1"; fi; }

# The pane's program: run.sh's child.
pane_program() {
    local shell
    shell="$(tmux -S "$TMUX_SOCKET" list-panes -t cli -F '#{pane_pid}')"
    pgrep -P "$shell" | head -n 1
}

a_signal_then_ctrl_c_stops_it() {
    in_terminal "mic=0x0104,erase_ms=3000,answer_us=8000" update
    wait_for_pane '^Installed version: v1.04$'
    kill -TERM "$(pane_program)"
    wait_for_pane 'Received SIGTERM: the update goes on to its end'
    tmux -S "$TMUX_SOCKET" send-keys -t cli C-c
    wait_for_exit
    expect_status "$INTERRUPTED_STATUS" "SIGTERM then Ctrl-C"
    [ ! -f "$FLASH" ] || fail "the image was written in full although stopped"
}

closing_the_terminal_lets_the_update_finish() {
    # The terminal goes away mid-update (a closed window, a dropped SSH
    # session): the program gets SIGHUP, and its output has nowhere to go.
    in_terminal "mic=0x0104,answer_us=5000" update
    wait_for_pane '\[#{6}[#-]+\] +[0-9]+%'
    local program
    program="$(pane_program)"
    [ -n "$program" ] || fail "no program in the terminal"
    tmux -S "$TMUX_SOCKET" kill-server
    for _ in $(seq $((20 * EXIT_WAIT_SECONDS))); do
        kill -0 "$program" 2>/dev/null || break
        sleep 0.05
    done
    ! kill -0 "$program" 2>/dev/null || fail "the program did not end after its terminal closed"
    expect_flash_is_image
    expect_log_line "INFO FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)"
    expect_log_line "INFO Stopping as SIGHUP asked, now that nothing is being written"
}

a_signal_while_waiting_ends_it() {
    # arguments | signal | exit status | standard output
    local cases=(
        "update --wait|TERM|143|Firmware carried: v1.07;Waiting for a microphone…"
        "update --wait|HUP|129|Firmware carried: v1.07;Waiting for a microphone…"
        "update --wait --repeat|TERM|143|Firmware carried: v1.07;Waiting for a microphone…;Microphones: 0 updated, 0 already current, 0 failed."
    )
    local entry arguments signal status out
    for entry in "${cases[@]}"; do
        IFS='|' read -r arguments signal status out <<<"$entry"
        # shellcheck disable=SC2086 # arguments is a list
        cli_in_background none $arguments
        wait_for_line out "Waiting for a microphone…"
        kill -"$signal" "$CLI_PID"
        wait_for_cli
        expect_status "$status" "$arguments, SIG$signal while waiting"
        expect_output out "${out//;/$'\n'}"
    done
    expect_log_line "INFO Stopped by SIGHUP while waiting"
}

ctrl_c_with_the_arrival_stops_before_any_write() {
    # The Ctrl-C lands as the arriving microphone is opened, before the
    # worker has reported it: the program stops, nothing is written.
    local trace="$WORK_DIR/bus.log"
    rm -f "$FLASH"
    STATUS=0
    bus_env "mic=0x0104,arrive_ms=300,raise_on_open=INT"
    env --default-signal HIDSIM_LOG="$trace" "${BUS_ENV[@]}" "${RUN_CLI[@]}" update --wait \
        >"$WORK_DIR/out.txt" 2>"$WORK_DIR/err.txt" </dev/null || STATUS=$?
    expect_status 130 "Ctrl-C with the arrival"
    grep -q "raising signal" "$trace" || fail "the bus raised no signal"
    expect_output out "Firmware carried: v1.07
Waiting for a microphone…"
    ! grep -q "^write to" "$trace" || fail "reports reached the device: $(grep "^write to" "$trace")"
    [ ! -f "$FLASH" ] || fail "an image was written"
}

# ---- a person at an interactive shell (tests/cli/interactive_shell.py) ----
# Each kind of run is repeated: whether a request is counted twice depends on
# how the copies of one arrive, which varies from run to run. CI runs
# INTERACTIVE_RUNS of each (3 by default); 20 were run by hand.

# The command line an interactive shell is given: the program on the bus.
shell_command_line() {  # shell_command_line HIDSIM [PREFIX...] -- ARGUMENTS...
    local hidsim="$1" word line=""
    shift
    bus_env "$hidsim"
    for word in "${BUS_ENV[@]}"; do line+=" $(printf '%q' "$word")"; done
    while [ "$1" != -- ]; do line+=" $(printf '%q' "$1")"; shift; done
    shift
    for word in "${RUN_CLI[@]}" "$@"; do line+=" $(printf '%q' "$word")"; done
    echo "env$line"
}

# Mid-write: the bar shows a tenth or more.
MID_WRITE='\[#{3}[#-]*\] +[0-9]+%'

an_interactive_shells_terminal_closed_mid_write() {
    # bash passes its hang-up on to the job and the kernel sends its own: one
    # request, which lets the update finish and then ends the program.
    local run
    for run in $(seq "${INTERACTIVE_RUNS:-3}"); do
        rm -f "$FLASH" "$LOG"
        python3 "$(dirname "$0")/interactive_shell.py" --act close --wait "$MID_WRITE" \
            --command "$(shell_command_line "mic=0x0104,answer_us=3000" -- update)" \
            --screen "$WORK_DIR/screen.txt" >/dev/null || fail "run $run: see above"
        expect_flash_is_image
        expect_log_line "INFO FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)"
        expect_log_line "INFO Stopping as SIGHUP asked, now that nothing is being written"
        ! grep -q "Update stopped by the user" "$LOG" || fail "run $run: the hang-up stopped the update"
    done
}

one_ctrl_c_under_timeout_lets_the_update_finish() {
    # The kernel's SIGINT, then timeout's copies to the program and to its
    # group: one press, one warning, and the update finishes.
    local run
    for run in $(seq "${INTERACTIVE_RUNS:-3}"); do
        rm -f "$FLASH" "$LOG" "$WORK_DIR/status"
        python3 "$(dirname "$0")/interactive_shell.py" --act ctrl-c --presses 1 --wait "$MID_WRITE" \
            --status-file "$WORK_DIR/status" --screen "$WORK_DIR/screen.txt" \
            --command "$(shell_command_line "mic=0x0104,answer_us=3000" timeout 600 -- update)" >/dev/null ||
            fail "run $run: see above"
        STATUS="$(cat "$WORK_DIR/status")"
        expect_status 0 "run $run: timeout 600 update, one Ctrl-C"
        expect_flash_is_image
        expect_log_line "INFO FIRMWARE_UPDATE_COMPLETE: FirmwareVersion(263)"
        [ "$(grep -c "WARN Stopping now leaves the microphone in its bootloader" "$LOG")" = 1 ] ||
            fail "run $run: not one warning for one Ctrl-C"
        ! grep -q "Update stopped by the user" "$LOG" || fail "run $run: one Ctrl-C stopped the update"
    done
}

two_ctrl_c_close_together_stop_it() {
    # Two presses 0.3 s apart are two requests, also under timeout: the
    # program stops within moments of the second, as Ctrl-C ends programs.
    local prefixes=("" "timeout 600") prefix run ended_after
    for prefix in "${prefixes[@]}"; do
        for run in $(seq "${INTERACTIVE_RUNS:-3}"); do
            rm -f "$FLASH" "$LOG" "$WORK_DIR/status"
            # shellcheck disable=SC2086 # prefix is a list
            ended_after="$(python3 "$(dirname "$0")/interactive_shell.py" --act ctrl-c --presses 2 --gap 0.3 \
                --wait "$MID_WRITE" --status-file "$WORK_DIR/status" --screen "$WORK_DIR/screen.txt" \
                --command "$(shell_command_line "mic=0x0104,answer_us=3000" $prefix -- update)")" ||
                fail "run $run (${prefix:-plain}): see above"
            STATUS="$(cat "$WORK_DIR/status")"
            expect_status "$INTERRUPTED_STATUS" "run $run (${prefix:-plain}): two Ctrl-C 0.3 s apart"
            awk -v t="${ended_after#ended_after=}" 'BEGIN { exit !(t < 2) }' ||
                fail "run $run (${prefix:-plain}): ended $ended_after s after the second Ctrl-C"
            expect_log_line "WARN Update stopped by the user; the microphone is left in its bootloader. (Ctrl-C)"
            ! cmp -s "$FLASH" "$FIRMWARE" 2>/dev/null || fail "run $run (${prefix:-plain}): the image was written whole"
        done
    done
}

# ---- the station on a bench where other devices come, go and stay ----

DESK="$WORK_DIR/desk"
# Another product on the same chip, in its stock bootloader (0416:3F00).
OTHER_PRODUCTS_BOOTLOADER="isp,vid=0x1234,pid=0x5678"
# Made now: wine names only folders that exist.
mkdir -p "$DESK"

# A file on the desk, named as the program under test names it: making it
# plugs in or unplugs the device whose arrive_file or leave_file it is.
desk_file() {
    local sep='/'
    # shellcheck disable=SC1003 # a lone backslash: Windows' path separator
    [ "${CLI_UNDER_WINE:-0}" = 1 ] && sep='\'
    echo "$(program_path "$DESK")$sep$1"
}

wait_for_trace() {  # wait_for_trace FIXED-TEXT: the bus's trace of cli_in_background's run shows it
    for _ in $(seq $((20 * EXIT_WAIT_SECONDS))); do
        grep -qF -- "$1" "$BUS_TRACE" 2>/dev/null && return 0
        sleep 0.05
    done
    fail "the bus's trace never showed: $1"
}

# The result lines, times replaced.
result_lines() { without_times out | grep -E '^TIME #' || true; }

never_written() {  # never_written DEVICE WHAT
    ! grep -qE "^write to the (microphone|bootloader) \(device $1\)" "$BUS_TRACE" || fail "$2 was written"
    [ ! -f "$FLASH.$1" ] || fail "$2 received an image"
}

updated_with_the_image() {  # updated_with_the_image FLASH-FILE WHAT
    # shellcheck disable=SC2015 # fails unless every check before || holds
    [ -f "$1" ] && cmp -s "$1" "$FIRMWARE" || fail "$2 did not receive the image"
}

FIRST_UPDATED='TIME #1 v1\.04 -> v1\.07 updated'

# station_two_units WHAT HIDSIM FIRST-RESULT NEXT-FLASH STEP...: the station,
# for two units, on a bench set out by HIDSIM with an empty desk and no
# image left from an earlier run; each STEP acts on it: "line TEXT" waits
# for standard output to show TEXT, "trace TEXT" for the bus's trace to,
# "desk FILE..." makes those desk files (plugs and unplugs). The first result
# matches FIRST-RESULT (a pattern), the second is the next unit updated, its
# flash file NEXT-FLASH; the exit status says whether one failed.
station_two_units() {
    local what="$1" hidsim="$2" first="$3" next_flash="$4" step files
    shift 4
    rm -f "$DESK"/* "$FLASH".*
    cli_in_background "$hidsim" update --wait --repeat --count 2
    for step in "$@"; do
        case "$step" in
        "line "*) wait_for_line out "${step#line }" ;;
        "trace "*) wait_for_trace "${step#trace }" ;;
        "desk "*)
            read -ra files <<<"${step#desk }"
            (cd "$DESK" && touch "${files[@]}")
            ;;
        *) fail "no station step $step" ;;
        esac
    done
    wait_for_cli
    local said
    said="$(without_times out)"
    if [[ $first == *failed* ]]; then expect_status 5 "$what"; else expect_status 0 "$what"; fi
    [ "$(result_lines | wc -l)" = 2 ] || fail "$what: not two results:
$said"
    result_lines | head -1 | grep -qxE "$first" || fail "$what: the first result:
$said"
    result_lines | sed -n 2p | grep -qx 'TIME #2 v1\.04 -> v1\.07 updated' || fail "$what: the second result:
$said"
    if [[ $first == "$FIRST_UPDATED" ]]; then updated_with_the_image "$FLASH" "the first unit ($what)"; fi
    updated_with_the_image "$next_flash" "the next unit ($what)"
}

station_another_products_bootloader_between_two() {
    # Another product's bootloader plugged in while the first microphone is
    # updated, or while the station waits for it to be unplugged, is listed
    # while that microphone still is: it is passed over, never written, and
    # the next microphone is updated. (One that shows up in the very listing
    # that finds the microphone gone cannot be told from the next unit
    # swapped in: it is taken as that.) The bus carries out an arrival when
    # the program next looks at it: the trace shows when it has.
    local when
    for when in "Progress: 50%" "Waiting for the microphone to be unplugged…"; do
        station_two_units "the bootloader plugged in at \"$when\"" \
            "mic=0x0104,leave_file=$(desk_file gone0);$OTHER_PRODUCTS_BOOTLOADER,arrive_file=$(desk_file plug1);mic=0x0104,arrive_file=$(desk_file plug2)" \
            "$FIRST_UPDATED" "$FLASH.2" \
            "line $when" "desk plug1" "line Waiting for the microphone to be unplugged…" "trace device 1 arrived" \
            "desk gone0" "line Waiting for a microphone…" "desk plug2"
        never_written 1 "the other product's bootloader (plugged in at \"$when\")"
    done
}

station_microphone_plugged_in_during_an_update() {
    # A microphone at v1.07 plugged in on another port while one is updated,
    # and left there: the one updated never comes back, so its result is a
    # failure, not the newcomer's version; the newcomer is never written, and
    # the next microphone plugged in is the next result.
    station_two_units "the first microphone never came back" \
        "mic=0x0104,fault=NeverReturns@mic;mic=0x0107,arrive_file=$(desk_file plug1);mic=0x0104,arrive_file=$(desk_file plug2)" \
        'TIME #1 v1\.04 failed: .*' "$FLASH.2" \
        "line Progress: 50%" "desk plug1" "line Waiting for a microphone…" "desk plug2"
    never_written 1 "the microphone plugged in during the update"
}

station_bystander_present_all_along() {
    # Another product's bootloader and a reference microphone sit on the
    # bench from the start. Neither keeps the station waiting for the unplug,
    # whether the update succeeded or its bootloader never appeared (no
    # device in hand then), and neither is taken as the next device.
    # ours' HIDSIM | first result (a pattern)
    local cases=(
        "mic=0x0104|$FIRST_UPDATED"
        "mic=0x0104,fault=NeverReturns@bootloader|TIME #1 v1\.04 failed: .*"
    )
    local entry ours first
    for entry in "${cases[@]}"; do
        IFS='|' read -r ours first <<<"$entry"
        station_two_units "with $ours" \
            "$ours,leave_file=$(desk_file gone0);$OTHER_PRODUCTS_BOOTLOADER;mic=0x0107;mic=0x0104,arrive_file=$(desk_file plug3)" \
            "$first" "$FLASH.3" \
            "line Waiting for the microphone to be unplugged…" "desk gone0" "line Waiting for a microphone…" "desk plug3"
        never_written 1 "the other product's bootloader (with $ours)"
        never_written 2 "the reference microphone (with $ours)"
    done
}

# ---- the update's own device, whatever else comes while it runs ----

# Arrivals come with a report to ours (arrive_on): mic:0 is the jump, so the
# device is there at the first look after it; isp:100 falls in the write.
# Ports are told unless port=none.
FOREIGN_BOOTLOADER="isp,vid=0x1234,pid=0x5678"

# identity_cases CASE...: each "HIDSIM|exit|line|ours written": the line is
# standard output's last on success, standard error's first on failure.
# Nothing is ever written to device 1, which arrives during the update.
identity_cases() {
    local trace="$WORK_DIR/bus.log"
    local entry hidsim status line ours_written
    for entry in "$@"; do
        IFS='|' read -r hidsim status line ours_written <<<"$entry"
        rm -f "$trace" "$FLASH.1"
        HIDSIM_LOG="$(program_path "$trace")" cli "$hidsim" update
        expect_status "$status" "update with $hidsim"
        if [ "$status" = 0 ]; then
            [ "$(tr -d '\r' <"$WORK_DIR/out.txt" | tail -n 1)" = "$line" ] || fail "with $hidsim the last line was not: $line"
        else
            [ "$(tr -d '\r' <"$WORK_DIR/err.txt" | head -n 1)" = "$line" ] || fail "with $hidsim the error was not: $line"
        fi
        grep -q "^device 1 arrived" "$trace" || fail "with $hidsim device 1 never arrived"
        ! grep -q "^write to the .*(device 1)" "$trace" || fail "with $hidsim device 1 was written: $(grep "(device 1)" "$trace")"
        [ ! -f "$FLASH.1" ] || fail "with $hidsim device 1 got an image"
        if [ "$ours_written" = yes ]; then
            expect_flash_is_image
        else
            ! grep -q "^write to the bootloader" "$trace" || fail "with $hidsim a bootloader was written"
            [ ! -f "$FLASH" ] || fail "with $hidsim an image was written"
        fi
    done
}

devices_plugged_in_during_the_update() {
    local success="Success: Microphone firmware updated to version v1.07"
    identity_cases \
        "mic=0x0104,port=1-2,delay_ms=1500;mic=0x0105,port=1-3,arrive_on=isp:100|0|$success|yes" \
        "mic=0x0104,port=none,delay_ms=1500;mic=0x0105,port=none,arrive_on=isp:100|0|$success|yes" \
        "mic=0x0104,port=1-2;$FOREIGN_BOOTLOADER,port=1-3,arrive_on=mic:0|0|$success|yes" \
        "mic=0x0104,port=1-2;$FOREIGN_BOOTLOADER,port=none,arrive_on=mic:0|0|$success|yes" \
        "mic=0x0104,port=1-2;$FOREIGN_BOOTLOADER,port=1-3,arrive_on=isp:100|0|$success|yes" \
        "mic=0x0104,port=none;$FOREIGN_BOOTLOADER,port=none,arrive_on=isp:100|0|$success|yes"
}

two_bootloaders_on_unknown_ports_get_nothing() {
    identity_cases \
        "mic=0x0104,port=none;$FOREIGN_BOOTLOADER,port=none,arrive_on=mic:0|5|Failed to update due to a critical error.|no"
    expect_log_line "WARN 2 devices could be the one that was reset (sim:isp, sim:isp1) and no USB port tells them apart: nothing is written"
    expect_log_line "ERROR UPDATER_ERROR_RESPONSE: NoIspDevice"
}

ours_never_returning_is_never_a_success() {
    # The microphone plugged in during the write has the image's version.
    identity_cases \
        "mic=0x0104,port=1-2,fault=NeverReturns@mic;mic=0x0107,port=1-3,arrive_on=isp:100|5|Error: Firmware update failed. Failed to start device.|yes" \
        "mic=0x0104,port=none,fault=NeverReturns@mic;mic=0x0107,port=none,arrive_on=isp:100|5|Error: Firmware update failed. Failed to start device.|yes"
    [ "$(grep -c "ERROR UPDATER_ERROR_RESPONSE: NoMicDevice" "$LOG")" = 2 ] || fail "not two NoMicDevice outcomes"
}

# Two devices on the bus: status names each (by port, or by path where the
# system tells none), update says which one it writes and leaves the other's
# flash untouched.
two_devices_named_and_only_the_first_updated() {
    local two="mic=0x0104,port=1-2;mic=0x0106,port=1-3"
    local header="Connected: 2 devices (update takes the first, the one above):"
    # HIDSIM | status's lines after the carried one (; separates lines) | status --json
    local cases=(
        "$two|Installed version: v1.04;$header;Microphone v1.04 on port 1-2;Microphone v1.06 on port 1-3|{\"firmware_carried\":\"v1.07\",\"device\":\"microphone\",\"installed_version\":\"v1.04\",\"can_update\":true,\"status\":\"Installed version: v1.04\",\"port\":\"1-2\",\"path\":\"sim:mic:0\",\"others\":[{\"device\":\"microphone\",\"installed_version\":\"v1.06\",\"port\":\"1-3\",\"path\":\"sim:mic1:0\"}]}"
        "mic=0x0104,port=none;mic=0x0106,port=none|Installed version: v1.04;$header;Microphone v1.04 at sim:mic:0;Microphone v1.06 at sim:mic1:0|{\"firmware_carried\":\"v1.07\",\"device\":\"microphone\",\"installed_version\":\"v1.04\",\"can_update\":true,\"status\":\"Installed version: v1.04\",\"port\":null,\"path\":\"sim:mic:0\",\"others\":[{\"device\":\"microphone\",\"installed_version\":\"v1.06\",\"port\":null,\"path\":\"sim:mic1:0\"}]}"
        "mic=0x0104,port=1-2;isp,port=1-4|Installed version: v1.04;$header;Microphone v1.04 on port 1-2;Bootloader on port 1-4|{\"firmware_carried\":\"v1.07\",\"device\":\"microphone\",\"installed_version\":\"v1.04\",\"can_update\":true,\"status\":\"Installed version: v1.04\",\"port\":\"1-2\",\"path\":\"sim:mic:0\",\"others\":[{\"device\":\"bootloader\",\"installed_version\":null,\"port\":\"1-4\",\"path\":\"sim:isp1\"}]}"
    )
    local entry hidsim lines json
    for entry in "${cases[@]}"; do
        IFS='|' read -r hidsim lines json <<<"$entry"
        cli "$hidsim" status
        expect_status 0 "status with $hidsim"
        expect_output out "Firmware carried: v1.07
${lines//;/$'\n'}"
        cli "$hidsim" status --json
        expect_status 0 "status --json with $hidsim"
        expect_output out "$json"
    done

    local trace="$WORK_DIR/bus.log"
    rm -f "$trace" "$FLASH.1"
    HIDSIM_LOG="$(program_path "$trace")" cli "$two" update
    expect_status 0 "update with two microphones"
    expect_output out "Firmware carried: v1.07
Installed version: v1.04
Updating the microphone on port 1-2; left alone: the microphone on port 1-3.
$PROGRESS_LINES
Success: Microphone firmware updated to version v1.07"
    expect_flash_is_image
    [ ! -e "$FLASH.1" ] || fail "the other microphone's bootloader was given an image"
    grep -q "^write to the bootloader (device 0)" "$trace" || fail "the first microphone's bootloader was never written"
    ! grep -q "(device 1)" "$trace" || fail "the other microphone was written to: $(grep "(device 1)" "$trace" | head -n 3)"
    expect_log_line "INFO Updating the microphone on port 1-2; left alone: the microphone on port 1-3."
}

last_piece_answers() {
    # HIDSIM | exit | standard error's first line
    local cases=(
        "mic=0x0104|0|"
        "mic=0x0104,answer_last=1|0|"
        "mic=0x0104,fault=LastPieceWrongChecksum|5|Error: Failed to update firmware. Failed to communicate with the device."
    )
    local entry hidsim status line
    for entry in "${cases[@]}"; do
        IFS='|' read -r hidsim status line <<<"$entry"
        cli "$hidsim" update
        expect_status "$status" "update with $hidsim"
        [ "$(tr -d '\r' <"$WORK_DIR/err.txt" | head -n 1)" = "$line" ] || fail "with $hidsim standard error was not: $line"
        if [ "$status" = 0 ]; then
            [ "$(tr -d '\r' <"$WORK_DIR/out.txt" | tail -n 1)" = "Success: Microphone firmware updated to version v1.07" ] ||
                fail "with $hidsim no success"
        fi
        # The whole image was written each time; only the answer differs.
        expect_flash_is_image
    done
    expect_log_line "ERROR UPDATER_ERROR_RESPONSE: IncorrectCommandResponseChecksum("
}

# A failed update's log has its outcome's record as it always had, then one
# record that says where the update stopped. Bootloader report 0 is the
# connect command, report 1 + N carries piece N of 503.
a_failed_update_says_where_it_stopped() {
    local communication="Error: Failed to update firmware. Failed to communicate with the device."
    local checksum_record='ERROR UPDATER_ERROR_RESPONSE: IncorrectCommandResponseChecksum\(ChecksumMatch \{ input_checksum: Checksum\([0-9]+\), response_checksum: Checksum\([0-9]+\) \}\)'
    # HIDSIM | standard error's first line | the outcome's record (extended regular expression) | the record after it
    local cases=(
        "mic=0x0104,fault=WrongChecksum@bootloader:0|$communication|$checksum_record|INFO Update stopped at the connect command."
        "mic=0x0104,fault=WrongChecksum@bootloader:401|$communication|$checksum_record|INFO Update stopped at piece 400 of 503."
        "mic=0x0104,fault=NeverReturns@mic|Error: Firmware update failed. Failed to start device.|ERROR UPDATER_ERROR_RESPONSE: NoMicDevice|INFO Update stopped at the wait for the microphone to come back."
        # As a real bus may be: hidraw numbers, no port, input lost on a
        # hang-up, and every listing after the last piece failing.
        "bus,paths=hidraw,hangup=lose,list_fail_on=isp:504x1000000;mic=0x0104,port=none|Failed to update due to a critical error.|ERROR UPDATER_ERROR_RESPONSE: HidApi\\(Message\\(\"Failed to get HID device interface list\"\\)\\)|INFO Update stopped at the wait for the microphone to come back."
    )
    local entry hidsim line outcome where records
    for entry in "${cases[@]}"; do
        IFS='|' read -r hidsim line outcome where <<<"$entry"
        rm -f "$LOG"
        cli "$hidsim" update
        expect_status 5 "update with $hidsim"
        expect_output err "$line
$SUPPORT_LINE"
        # The records without their time.
        records="$(tr -d '\r' <"$LOG" | sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC - //')"
        [ "$(grep -c '^ERROR UPDATER_ERROR_RESPONSE: ' <<<"$records")" = 1 ] || fail "with $hidsim not one outcome record"
        grep -Exq -- "$outcome" <<<"$records" || fail "with $hidsim the outcome's record is not: $outcome"
        [ "$(grep -A 1 '^ERROR UPDATER_ERROR_RESPONSE: ' <<<"$records" | tail -n 1)" = "$where" ] ||
            fail "with $hidsim the record after the outcome's is not: $where"
        [ "$(grep -c 'Update stopped at' <<<"$records")" = 1 ] || fail "with $hidsim not one record of where it stopped"
    done
    # A successful update has none.
    rm -f "$LOG"
    cli mic=0x0104 update
    expect_status 0 "an update that succeeds"
    ! grep -q "Update stopped at" "$LOG" || fail "a successful update said where it stopped"
}

# ---- a bus as unkind as a real one ----

one_microphone_however_the_system_lists_it() {
    # Paths numbered as Linux numbers hidraw nodes (the bootloader takes the
    # microphone's freed number), a microphone listed once per top-level
    # collection, Windows collection paths: with no port told, it updates.
    local success="Success: Microphone firmware updated to version v1.07"
    local hidsim
    for hidsim in "bus,paths=hidraw;mic=0x0104,port=none" \
        "mic=0x0104,port=none,collections=2" \
        "bus,paths=hidraw;mic=0x0104,port=none,collections=2" \
        "bus,paths=windows;mic=0x0104,port=none,collections=2"; do
        cli "$hidsim" update
        expect_status 0 "update with $hidsim"
        [ "$(tr -d '\r' <"$WORK_DIR/out.txt" | tail -n 1)" = "$success" ] || fail "with $hidsim no success"
        expect_output err ""
        expect_flash_is_image
    done
}

a_failed_listing_never_lets_a_bystander_in() {
    # Another product's bootloader on the bench, no port told, ours slow to
    # come back: a listing that fails before the jump, in the reset wait or
    # around the last piece tells nothing, and the bystander is never written.
    local success="Success: Microphone firmware updated to version v1.07"
    local trace="$WORK_DIR/bus.log"
    local failure
    for failure in list_fail=1 list_fail_on=mic:0 list_fail_on=isp:503 list_fail_on=isp:504x20; do
        rm -f "$trace" "$FLASH.1"
        HIDSIM_LOG="$(program_path "$trace")" cli "bus,paths=hidraw,$failure;mic=0x0104,port=none,delay_ms=1500;$FOREIGN_BOOTLOADER,port=none" update
        expect_status 0 "update with a listing failing at $failure"
        [ "$(tr -d '\r' <"$WORK_DIR/out.txt" | tail -n 1)" = "$success" ] || fail "with $failure no success"
        grep -q "^listing failed" "$trace" || fail "with $failure no listing failed"
        ! grep -q "^write to the .*(device 1)" "$trace" || fail "with $failure the bystander was written"
        expect_flash_is_image
    done
}

the_last_piece_is_listened_for_at_once() {
    # Listing takes 100 ms and a hang-up loses queued input, as on Linux; the
    # bootloader answers the last piece with a wrong checksum and leaves
    # 50 ms later. Listening starts at once after the write, so the answer is
    # heard and the update fails; the bus's trace gives the figure.
    local trace="$WORK_DIR/bus.log"
    rm -f "$trace"
    HIDSIM_LOG="$(program_path "$trace")" cli "bus,list_ms=100,hangup=lose;mic=0x0104,answer_last=1,leave_after_answer_ms=50,fault=LastPieceWrongChecksum" update
    expect_status 5 "a wrong checksum on the last piece"
    expect_log_line "ERROR UPDATER_ERROR_RESPONSE: IncorrectCommandResponseChecksum("
    expect_log_line "INFO Update stopped at piece 503 of 503."
    local figure
    figure="$(sed -nE 's/^first read after the last piece: ([0-9]+) us after its write$/\1/p' "$trace")"
    [ -n "$figure" ] || fail "the trace has no first read after the last piece"
    echo "first read after the last piece: $figure us after its write"
    [ "$figure" -lt 50000 ] || fail "the first read came $figure us after the last write"
}

station_unit_swapped_between_two_listings() {
    # The system sends no device notices to the program on the simulated
    # bus: the station lists every second. A unit unplugged and the next
    # plugged in at the same moment, on the same port or another, is updated.
    local ports first next
    for ports in "1-2 1-2" "1-2 1-3"; do
        read -r first next <<<"$ports"
        station_two_units "two units swapped on ports $ports" \
            "mic=0x0104,port=$first,leave_file=$(desk_file gone0);mic=0x0104,port=$next,arrive_file=$(desk_file plug1)" \
            "$FIRST_UPDATED" "$FLASH.1" \
            "line Waiting for the microphone to be unplugged…" "desk gone0 plug1"
    done
}

# ---- two users on one machine ----

# Root outside the test's namespaces too, where other users can be acted as.
really_root() { [ "$(id -u)" = 0 ] && [ "${PRIVATE_NAMESPACE_OUTSIDE_UID:-0}" = 0 ]; }

# The other users cannot be expected to enter the checkout (a home folder is
# 0700 on Debian): they run a copy of the program and the bus in WORK_DIR.
copy_programs_for_other_users() {
    chmod 755 "$WORK_DIR"
    mkdir -m 755 "$WORK_DIR/programs"
    local library libraries copies=()
    # PRELOAD may be a list (a sanitizer's runtime first).
    IFS=: read -ra libraries <<<"$PRELOAD"
    for library in "${libraries[@]}"; do
        cp "$library" "$WORK_DIR/programs/"
        copies+=("$WORK_DIR/programs/$(basename "$library")")
    done
    cp "$CLI" "$WORK_DIR/programs/"
    chmod 755 "$WORK_DIR/programs/"*
    CLI="$WORK_DIR/programs/$(basename "$CLI")"
    PRELOAD="$(IFS=:; echo "${copies[*]}")"
}

two_users_get_their_own_logs() {
    if ! really_root || ! command -v setpriv >/dev/null; then
        echo "SKIP: needs root and setpriv to act as two users"
        exit 77
    fi
    copy_programs_for_other_users
    local uid status
    for uid in 61001 61002; do
        mkdir -p "$WORK_DIR/home$uid"
        chown "$uid:$uid" "$WORK_DIR/home$uid"
        chmod 700 "$WORK_DIR/home$uid"
    done
    # Both users start it at once, with neither XDG_STATE_HOME nor TMPDIR set.
    for uid in 61001 61002; do
        env -i PATH=/usr/bin:/bin HOME="$WORK_DIR/home$uid" LD_PRELOAD="$PRELOAD" HIDSIM=mic=0x0104 \
            setpriv --reuid="$uid" --regid="$uid" --clear-groups "$CLI" status \
            >"$WORK_DIR/out$uid.txt" 2>"$WORK_DIR/err$uid.txt" &
        HELPERS+=("$!")
    done
    for uid in 61001 61002; do
        status=0
        wait "${HELPERS[0]}" || status=$?
        forget_helper "${HELPERS[0]}"
        [ "$status" = 0 ] || fail "user $uid: exit status $status: $(cat "$WORK_DIR/err$uid.txt")"
    done
    for uid in 61001 61002; do
        local folder="$WORK_DIR/home$uid/.local/state/pelk-mic-updater"
        local log="$folder/pelk_usb_mic_firmware.log"
        [ -f "$log" ] || fail "user $uid has no log at $log"
        [ "$(stat -c '%u %a' "$log")" = "$uid 600" ] || fail "user $uid's log: $(stat -c '%u %a' "$log")"
        [ "$(stat -c '%u %a' "$folder")" = "$uid 700" ] || fail "user $uid's log folder: $(stat -c '%u %a' "$folder")"
        [ "$(stat -c '%u %a' "$WORK_DIR/home$uid/.local/state")" = "$uid 700" ] || fail "user $uid's state folder"
        grep -q "INFO MIC_DEVICE_STATE: Connected" "$log" || fail "user $uid's log lacks the records"
        [ "$(grep -c "Command line options" "$log")" = 1 ] || fail "user $uid's log holds another run"
    done
}

# Root with the user's environment kept (sudo -E) writes its log in root's own
# home, so the user's next run still gets its log and finds the microphone.
root_with_a_users_home_leaves_it_alone() {
    if ! really_root || ! command -v setpriv >/dev/null || ! unshare --mount true 2>/dev/null; then
        echo "SKIP: needs root, setpriv and a mount namespace"
        exit 77
    fi
    copy_programs_for_other_users
    local uid=61001 home="$WORK_DIR/home61001" root_home
    mkdir -p "$home" "$WORK_DIR/root-home"
    chown "$uid:$uid" "$home"
    chmod 700 "$home"
    root_home="$(getent passwd 0 | cut -d: -f6)"
    local kept
    for kept in "HOME=$home" "HOME=$home XDG_STATE_HOME=$home/.local/state"; do
        # An empty folder stands in for root's home, which stays untouched.
        STATUS=0
        # shellcheck disable=SC2086,SC2016 # kept is a list of assignments; the inner sh expands its own arguments
        unshare --mount --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh \
            "$WORK_DIR/root-home" "$root_home" env -i PATH=/usr/bin:/bin $kept LD_PRELOAD="$PRELOAD" \
            HIDSIM=mic=0x0104 "$CLI" status >"$WORK_DIR/out.txt" 2>"$WORK_DIR/err.txt" || STATUS=$?
        expect_status 0 "status as root with $kept"
        [ ! -e "$home/.local" ] || fail "root with $kept made $(find "$home/.local" -printf '%p %u %m; ')"
        grep -q "INFO MIC_DEVICE_STATE: Connected" \
            "$WORK_DIR/root-home/.local/state/pelk-mic-updater/pelk_usb_mic_firmware.log" ||
            fail "root with $kept wrote no log in its own home"
    done
    STATUS=0
    env -i PATH=/usr/bin:/bin HOME="$home" LD_PRELOAD="$PRELOAD" HIDSIM=mic=0x0104 \
        setpriv --reuid="$uid" --regid="$uid" --clear-groups "$CLI" status \
        >"$WORK_DIR/out.txt" 2>"$WORK_DIR/err.txt" || STATUS=$?
    expect_status 0 "the user's run after root's"
    expect_output out "Firmware carried: v1.07
Installed version: v1.04"
    [ "$(stat -c '%u %a' "$home/.local/state/pelk-mic-updater")" = "$uid 700" ] || fail "the user's log folder"
}

scenario="${1:?scenario}"
where=linux
[ "${CLI_UNDER_WINE:-0}" = 1 ] && where=wine
[[ $'\n'"$(scenarios_for "$where")"$'\n' == *$'\n'"$scenario"$'\n'* ]] ||
    fail "no scenario $scenario for $where in SCENARIOS"
"$scenario"
echo "PASS: $scenario"
