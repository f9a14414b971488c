#!/usr/bin/env bash
# The command line's manual page is help2man's reading of --help, which names
# the subcommands but not their options; those are a hand-kept section of the
# include file (packaging/linux/pelk-mic-updater-cli.h2m, "Options of ...").
# This holds that section to each subcommand's own --help: a subcommand or an
# option added to one and not the other fails here, before a page goes out
# that leaves it out or names one that does not exist.
# Usage: manual_page_options_test.sh CLI INCLUDE-FILE
set -euo pipefail
CLI="${1:?path of pelk-mic-updater-cli}"
INCLUDE="${2:?path of the help2man include file}"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The subcommands the program's --help lists, one a line.
help_subcommands() {
    local help
    help="$("$CLI" --help </dev/null)" || fail "$CLI --help failed"
    sed -n '/^Subcommands:$/,/^$/p' <<<"$help" | sed -nE 's/^  ([a-z][a-z-]*) .*/\1/p' | sort
}

# help_options SUBCOMMAND: the option names its --help lists, one a line.
help_options() {
    local help
    help="$("$CLI" "$1" --help </dev/null)" || fail "$CLI $1 --help failed"
    sed -n '/^Options:$/,/^$/p' <<<"$help" | sed -nE 's/^  (-[^ ]*).*/\1/p' | tr ',' '\n' | sort
}

# The subcommands the include file has an options section for.
page_subcommands() {
    sed -nE 's/^\.SS "Options of ([a-z][a-z-]*)"$/\1/p' "$INCLUDE" | sort
}

# page_options SUBCOMMAND: the option names in its section, from the line
# after each .TP ("\fB\-h\fR, \fB\-\-help\fR" gives -h and --help; an
# option's value, "\fIN\fR", is not a name).
page_options() {
    awk -v heading=".SS \"Options of $1\"" '
        $0 == heading { inside = 1; next }
        /^\.SS / || /^\[/ { inside = 0 }
        inside && tag { print; tag = 0; next }
        inside && $0 == ".TP" { tag = 1 }
    ' "$INCLUDE" | sed -e 's/\\f[BRIP]//g' -e 's/\\-/-/g' | grep -oE -- '(^|[ ,])-{1,2}[a-zA-Z][a-zA-Z-]*' |
        tr -d ' ,' | sort
}

[ -n "$(help_subcommands)" ] || fail "$CLI --help names no subcommands"
diff -u <(help_subcommands) <(page_subcommands) >&2 ||
    fail "the subcommands of --help (-) and the option sections of $INCLUDE (+) differ"
status=0
while read -r subcommand; do
    [ -n "$(help_options "$subcommand")" ] || fail "$subcommand --help names no options"
    if ! diff -u <(help_options "$subcommand") <(page_options "$subcommand") >&2; then
        echo "FAIL: the options of $subcommand --help (-) and of its section in $INCLUDE (+) differ" >&2
        status=1
    fi
done < <(help_subcommands)
[ "$status" = 0 ] && echo "PASS: every subcommand's options are in the manual page"
exit "$status"
