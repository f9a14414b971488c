# shellcheck shell=bash
# shellcheck disable=SC2034 # the places and colours are used by the scripts that source this file
# Where the window shows what, and checks of screenshots by those pixels.
# Sourced after e2e_lib.sh by run_e2e.sh and run_e2e_windows.sh.

# Window coordinates of solid areas (the window is 460 x 400).
UPDATE_X=245; UPDATE_Y=336        # inside the Update button
UPDATE_CLICK_X=290; UPDATE_CLICK_Y=350
EXIT_BORDER_X=348; EXIT_BORDER_Y=350
EXIT_CLICK_X=388; EXIT_CLICK_Y=350
CLOSE_X=435; CLOSE_Y=23           # where the close icon's bars cross
CLOSE_CLICK_X=436; CLOSE_CLICK_Y=24
LOGO_X=163; LOGO_Y=114            # the logo's P stem

PURPLE=8A00FC; WHITE=FFFFFF; BLACK=000000; BORDER=DBDBDB; GREYED=E8EBED

expect_idle_window() { # SHOT: logo, close icon and a normal Exit button
    expect_pixel "$1" $LOGO_X $LOGO_Y $BLACK "logo"
    expect_pixel "$1" $CLOSE_X $CLOSE_Y $BLACK "close icon"
    expect_pixel "$1" $EXIT_BORDER_X $EXIT_BORDER_Y $BORDER "Exit button border"
    expect_pixel "$1" 352 336 $WHITE "Exit button face"
    expect_pixel "$1" 5 395 $WHITE "window background"
}

# expect_updated SHOT: after a successful update the window is idle with no
# Update button and no bar, the flash equals the image, and no error was logged.
expect_updated() {
    expect_idle_window "$1"
    expect_no_update_button "$1"
    progress_bar_shown "$1" && fail "progress bar still shown after the update"
    [ -f "$(flash_file)" ] || fail "the simulated bootloader wrote no flash"
    cmp "$(flash_file)" "$FIRMWARE" || fail "the flash differs from the firmware image"
    ! grep -q ' - ERROR ' "$(log_file)" || fail "error records in the log"
}

expect_no_update_button() {
    expect_pixel "$1" $UPDATE_X $UPDATE_Y $WHITE "no Update button"
    expect_pixel "$1" 240 332 $WHITE "no Update button border"
}

# Whether the progress bar's purple fill shows left in the window, below the texts.
progress_bar_shown() {
    local column
    column="$("$IM_CONVERT" "$1" -crop "1x140+$((WIN_X + 40))+$((WIN_Y + 200))" txt:-)"
    grep -qi "#$PURPLE" <<<"$column"
}

# wait_for_look NAME CHECK [SECONDS]: screenshots until `CHECK SHOT` holds and
# prints the shot's path. The log records a state before the window repaints,
# so a screenshot right after a log line may show the state before.
wait_for_look() {
    local shot
    for _ in $(seq $((${3:-15} * 4))); do
        shot="$(screenshot "$1")"
        "$2" "$shot" && { echo "$shot"; return 0; }
        rm -f "$shot"
        sleep 0.25
    done
    fail "$1: the window never looked as $2 expects"
}

# The status line is drawn: text in #444259 between the version label and the buttons.
status_line_drawn() {
    local area
    area="$("$IM_CONVERT" "$1" -crop "396x80+$((WIN_X + 32))+$((WIN_Y + 230))" txt:-)"
    grep -qi '#444259' <<<"$area"
}

# An update has ended on screen: the bar gone, the outcome line drawn, Exit usable again.
update_ended() {
    ! progress_bar_shown "$1" && status_line_drawn "$1" &&
        [ "$(pixel "$1" $EXIT_BORDER_X $EXIT_BORDER_Y)" = "$BORDER" ]
}

# The support sentence's link (purple) shows in the status area.
support_link_shown() { find_colour "$1" 32 230 396 110 "$PURPLE" >/dev/null; }

# status_area_difference SHOT1 SHOT2: 0 when the status areas are alike pixel for pixel.
status_area_difference() {
    "$IM_CONVERT" "$1" "$2" -crop "396x90+$((WIN_X + 32))+$((WIN_Y + 230))" +repage -compose difference \
        -composite -format '%[fx:maxima]' info:
}

# Screenshots until the status line has been drawn, so checks see the reported state.
wait_for_status_line() { wait_for_look "$1" status_line_drawn 10; }

# Drags of the frameless window, the same on every system: by its background
# (at the bottom left, beside the logo) it moves; from a control it does not,
# and the control does nothing. FROM_X FROM_Y BY_X BY_Y moves|stays.
DRAGS=(
    "5 395 -150 90 moves"
    "40 110 60 -40 moves"
    "$EXIT_CLICK_X $EXIT_CLICK_Y 80 -60 stays"
    "$UPDATE_CLICK_X $UPDATE_CLICK_Y -80 -60 stays"
    "5 395 40 -30 moves"
)

# expect_drags NAME: every drag in DRAGS on a window offering an update, then
# a screenshot: the program still runs, the window looks idle and still offers
# the update (a drag from Update started none).
expect_drags() {
    local row from_x from_y by_x by_y effect shot
    for row in "${DRAGS[@]}"; do
        read -r from_x from_y by_x by_y effect <<<"$row"
        if [ "$effect" = moves ]; then
            expect_drag_moves "$from_x" "$from_y" "$by_x" "$by_y"
        else
            expect_drag_moves_nothing "$from_x" "$from_y" "$by_x" "$by_y"
        fi
    done
    expect_running "a drag from Exit closed the window"
    shot="$(screenshot "$1")"
    expect_idle_window "$shot"
    expect_pixel "$shot" $UPDATE_X $UPDATE_Y $PURPLE "Update button after the drags"
}

# expect_same_status_line SHOT REFERENCE: the status area (between the version
# label and the buttons) drawn the same in both; REFERENCE's window at the
# same place on its screen.
expect_same_status_line() {
    local area="396x80+$((WIN_X + 32))+$((WIN_Y + 230))" differing
    differing="$("$IM_CONVERT" "$1" "$2" -crop "$area" +repage -compose difference -composite \
        -format '%[fx:maxima]' info:)"
    [ "$differing" = 0 ] || fail "the status line differs from $2's (see $1)"
}
