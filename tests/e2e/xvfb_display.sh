# shellcheck shell=bash
# A private Xvfb display, for the end-to-end tests, scripts/windows-check and
# bench/whole_process. Xvfb takes the first free display number itself
# (-displayfd) and writes it once it accepts clients, so runs side by side
# never share a display and nothing guesses from lock files.
# -noreset: by default the server resets whenever its last client leaves (an
# xdotool call, a program that ended) and drops a client connecting just then.

# start_xvfb FOLDER: starts it (its output in FOLDER/xvfb.txt), sets XVFB_PID
# and exports DISPLAY; on failure says why on standard error and returns 1.
start_xvfb() {
    local number_file="$1/display-number.txt" output="$1/xvfb.txt"
    rm -f "$number_file"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$number_file" >"$output" 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 100); do
        # The number is written whole, with a line break, once the server is ready.
        if [ "$(tail -c1 "$number_file" 2>/dev/null | od -An -c | tr -d ' ')" = '\n' ]; then
            DISPLAY=":$(head -n1 "$number_file")"
            export DISPLAY
            xdpyinfo >/dev/null 2>&1 && return 0
        fi
        if ! kill -0 "$XVFB_PID" 2>/dev/null; then
            echo "Xvfb did not start: $(cat "$output")" >&2
            return 1
        fi
        sleep 0.1
    done
    echo "Xvfb did not answer" >&2
    return 1
}
