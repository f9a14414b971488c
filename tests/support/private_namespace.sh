# shellcheck shell=bash
# Sourced first by the test scripts that run the real program on Linux:
#   source .../tests/support/private_namespace.sh
#   enter_private_namespace "$0" "$@"
# runs the script again in mount and PID namespaces of its own (and returns
# only there), so that a test and the machine leave each other alone:
# - /run/lock, where the program takes the machine's one update lock, is a
#   tmpfs of the test's own: a real updater running on the machine, or another
#   test, neither blocks the test nor is blocked by it, and no lock file of
#   the test's outlives it;
# - every process the test starts (lock holders, a background station, tmux,
#   Xvfb, a window manager, a session bus) is in its PID namespace, where the
#   script is process 1: when the script ends, however it ends, the kernel
#   ends them all;
# - the script ends through its EXIT trap (its temporary folders removed) on
#   INT, TERM or HUP, and on TERM when the unshare above it dies (CTest's
#   time-out kills that one).
# As root (CI) the namespaces are plain ones; another user gets them inside a
# user namespace where it is root, and PRIVATE_NAMESPACE_OUTSIDE_UID says who
# it is outside. Where neither can be made, or the machine has no /run/lock,
# the script is skipped (exit status 77, CTest's SKIP_RETURN_CODE): running
# it anyway would take the real lock.

enter_private_namespace() {
    local script="$1"
    shift
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    # Inside already: the mount namespace is the one recorded on entry, and
    # this shell is the PID namespace's first process.
    if [ $$ = 1 ] && [ -n "${PRIVATE_NAMESPACE:-}" ] &&
        [ "$PRIVATE_NAMESPACE" = "$(readlink /proc/self/ns/mnt 2>/dev/null)" ]; then
        return 0
    fi
    if [ ! -d /run/lock ]; then
        echo "SKIP: this machine has no /run/lock to replace with a private one"
        exit 77
    fi
    local namespaces=(--mount --propagation private --pid --fork --kill-child=SIGTERM --mount-proc)
    if ! unshare "${namespaces[@]}" true 2>/dev/null; then
        namespaces=(--user --map-root-user "${namespaces[@]}")
        if ! unshare "${namespaces[@]}" true 2>/dev/null; then
            echo "SKIP: no private mount and PID namespace (unshare as root, or user namespaces) to run in;" \
                "the test would take the machine's real update lock"
            exit 77
        fi
    fi
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec unshare "${namespaces[@]}" env PRIVATE_NAMESPACE_OUTSIDE_UID="$(id -u)" sh -c '
        mount -t tmpfs -o mode=1777,nosuid,nodev pelk-test-lock /run/lock || exit 1
        PRIVATE_NAMESPACE="$(readlink /proc/self/ns/mnt)" && export PRIVATE_NAMESPACE || exit 1
        exec bash "$@"' sh "$script" "$@"
}
