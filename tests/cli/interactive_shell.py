#!/usr/bin/env python3
"""A person at a terminal: an interactive shell on a pty of its own runs one
command line; once the terminal shows what is waited for, the person presses
Ctrl-C (the terminal's ^C character, which the terminal driver turns into
SIGINT for the foreground job) or closes the terminal (the pty's master end
goes away: the shell and the kernel hang up). Then it waits for the command
to end.

  interactive_shell.py --command LINE --wait REGEX --act close|ctrl-c
                       [--presses N] [--gap SECONDS] [--status-file FILE]
                       [--shell bash] [--timeout SECONDS] [--screen FILE]

With ctrl-c, LINE's exit status is written to --status-file by the shell
(from PROMPT_COMMAND, before its next prompt) and waited for. With close, every process the shell
had started is waited for, as they end on their own. Prints
"ended_after=SECONDS" (from the last act to the end) and exits 0, or says
what went wrong and exits 1.
"""

import argparse
import os
import pty
import re
import select
import shlex
import signal
import sys
import time


def descendants(root):
    """Every process below `root`, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--command", required=True)
    parser.add_argument("--wait", required=True)
    parser.add_argument("--act", choices=["close", "ctrl-c"], required=True)
    parser.add_argument("--presses", type=int, default=1)
    parser.add_argument("--gap", type=float, default=0.3)
    parser.add_argument("--status-file")
    parser.add_argument("--shell", default="bash")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--screen")
    args = parser.parse_args()

    shell_argv = {"bash": ["bash", "--norc", "--noprofile", "-i"]}.get(args.shell, [args.shell, "-i"])
    pid, master = pty.fork()
    if pid == 0:
        # As a terminal emulator starts its shell: every signal at its default.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE):
            signal.signal(number, signal.SIG_DFL)
        os.environ.update(PS1="$ ", HISTFILE="/dev/null", TERM="xterm")
        if args.status_file:
            # Before each prompt, also after a line that Ctrl-C cut short.
            os.environ["PROMPT_COMMAND"] = f"echo $? > {shlex.quote(args.status_file)}"
        os.execvp(shell_argv[0], shell_argv)

    screen = bytearray()

    def read_for(seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([master], [], [], min(left, 0.05))
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                screen.extend(chunk)

    def fail(why):
        if args.screen:
            with open(args.screen, "wb") as out:
                out.write(bytes(screen))
        print(f"{why}; the terminal showed:\n{screen.decode(errors='replace')}", file=sys.stderr)
        sys.exit(1)

    def wait_until(done, what):
        deadline = time.monotonic() + args.timeout
        while not done():
            if time.monotonic() > deadline:
                fail(f"{what} did not happen within {args.timeout} s")
            read_for(0.05)

    wait_until(lambda: b"$ " in screen, "the prompt")
    if args.status_file:
        wait_until(lambda: os.path.exists(args.status_file), "the first prompt's status")
        os.remove(args.status_file)
    os.write(master, (args.command + "\n").encode())
    pattern = re.compile(args.wait.encode())
    wait_until(lambda: pattern.search(screen), f"/{args.wait}/ on the terminal")

    if args.act == "close":
        started = descendants(pid)
        if not started:
            fail("the shell had started nothing")
        os.close(master)
        acted = time.monotonic()
        deadline = acted + args.timeout
        while any(running(p) for p in started):
            if time.monotonic() > deadline:
                fail(f"still running {args.timeout} s after the terminal closed")
            time.sleep(0.05)
        ended = time.monotonic()
    else:
        for press in range(args.presses):
            if press:
                read_for(args.gap)
            os.write(master, b"\x03")
        acted = time.monotonic()
        wait_until(lambda: os.path.exists(args.status_file) and open(args.status_file).read().endswith("\n"),
                   "the command's end")
        ended = time.monotonic()
        os.write(master, b"exit\n")
        read_for(0.2)
        os.close(master)
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass
    if args.screen:
        with open(args.screen, "wb") as out:
            out.write(bytes(screen))
    print(f"ended_after={ended - acted:.2f}")


if __name__ == "__main__":
    main()
