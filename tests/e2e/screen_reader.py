#!/usr/bin/env python3
"""Reads and drives the updater's window as a screen reader does, over AT-SPI.

Finds the window and its controls by role and name, clicks Update at the
centre of the extents the accessibility layer reports (a screen reader's
"click here"), reads the progress bar's value as it rises, and waits for the
success line on the status element, heard as a name-change event.

    screen_reader.py WINDOW-TITLE SUCCESS-LINE

Each wait has its own deadline and fails with a message saying what never
came. Exit status 0 when everything was seen, 1 otherwise.
"""

import subprocess
import sys
import time

import pyatspi
from gi.repository import Atspi, GLib

POLL_S = 0.02


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def pump_events():
    """Delivers the AT-SPI events that arrived (libatspi dispatches them from GLib's loop)."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def wait_for(what, probe, seconds):
    """probe() until it returns something other than None, pumping events meanwhile."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        pump_events()
        try:
            found = probe()
        except GLib.GError:
            found = None  # the object went away while being read: ask again
        if found is not None:
            return found
        time.sleep(POLL_S)
    fail(f"not seen within {seconds} s: {what}")


def find_window(title):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        for window in app:
            if window is not None and window.name == title:
                return window
    return None


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def find(window, role, name=None):
    """The one shown object with this role (and name), or None."""
    matches = pyatspi.findAllDescendants(
        window, lambda n: n.getRole() == role and (name is None or n.name == name) and showing(n))
    if len(matches) > 1:
        fail(f"{len(matches)} shown objects with role {Atspi.role_get_name(role)!r} named {name!r}")
    return matches[0] if matches else None


def centre_on_screen(node):
    extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    if extents.width <= 0 or extents.height <= 0:
        fail(f"{node.name!r} reports no extents: {extents}")
    return extents.x + extents.width // 2, extents.y + extents.height // 2


def click_at(x, y):
    subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
    time.sleep(0.1)
    subprocess.run(["xdotool", "click", "1"], check=True)


def main():
    title, success_line = sys.argv[1], sys.argv[2]

    # Name changes on a status bar are how the outcome is heard; Qt sends an
    # event only once some client listens for it, so listen from the start.
    heard = []

    def on_name_change(event):
        if event.source is not None and event.source.getRole() == pyatspi.ROLE_STATUS_BAR:
            heard.append(event.source.name)

    pyatspi.Registry.registerEventListener(on_name_change, "object:property-change:accessible-name")

    window = wait_for("the window on the accessibility bus", lambda: find_window(title), 20)
    print(f"window: {window.name!r}, role {window.getRoleName()!r}")

    # What a screen reader finds before the update, by role and name.
    expected = [
        (pyatspi.ROLE_PUSH_BUTTON, "Update"),
        (pyatspi.ROLE_PUSH_BUTTON, "Exit"),
        (pyatspi.ROLE_PUSH_BUTTON, "Close"),
        (pyatspi.ROLE_LABEL, "USB Mic Firmware"),
        (pyatspi.ROLE_LABEL, "v1.07"),
        (pyatspi.ROLE_STATUS_BAR, "Installed version: v1.04"),
    ]
    for role, name in expected:
        wait_for(f"a {Atspi.role_get_name(role)} named {name!r}", lambda: find(window, role, name), 10)
    if find(window, pyatspi.ROLE_PROGRESS_BAR) is not None:
        fail("a progress bar shows before the update")

    update = find(window, pyatspi.ROLE_PUSH_BUTTON, "Update")
    x, y = centre_on_screen(update)
    print(f"Update button at {x},{y}: clicking there")
    click_at(x, y)

    bar = wait_for("a progress bar after clicking Update", lambda: find(window, pyatspi.ROLE_PROGRESS_BAR), 10)
    value = bar.queryValue()
    if (value.minimumValue, value.maximumValue) != (0, 100):
        fail(f"progress runs from {value.minimumValue} to {value.maximumValue}, not 0 to 100")
    status = find(window, pyatspi.ROLE_STATUS_BAR)
    # Exit does nothing while the update runs (it is greyed): said, not only shown.
    exit_button = find(window, pyatspi.ROLE_PUSH_BUTTON, "Exit")
    if exit_button.getState().contains(pyatspi.STATE_ENABLED):
        fail("Exit is reported usable while the update runs")

    # The value as it rises, until the update's outcome shows on the status element.
    values = []
    deadline = time.monotonic() + 60
    while True:
        pump_events()
        try:
            if showing(bar):
                current = value.currentValue
                if not values or current != values[-1]:
                    values.append(current)
            if status.name == success_line:
                break
        except GLib.GError:
            pass  # the bar goes away as the update ends
        if time.monotonic() > deadline:
            fail(f"the status element never read {success_line!r}; it reads {status.name!r}")
        time.sleep(POLL_S)
    print(f"progress values read: {values}")
    if values != sorted(values):
        fail(f"the progress value fell: {values}")
    rising = [v for v in values if 0 < v < 100]
    if len(rising) < 2:
        fail(f"fewer than two progress values between 0 and 100 were read: {values}")

    wait_for("the success line heard as the status element's name change",
             lambda: True if success_line in heard else None, 5)
    print(f"status element heard: {heard}")
    if find(window, pyatspi.ROLE_PROGRESS_BAR) is not None:
        fail("the progress bar still shows after the update")
    if find(window, pyatspi.ROLE_PUSH_BUTTON, "Update") is not None:
        fail("the Update button still shows after the update")
    if not exit_button.getState().contains(pyatspi.STATE_ENABLED):
        fail("Exit is reported unavailable after the update")

    # Close the window the same way, where the layer places the close button.
    x, y = centre_on_screen(find(window, pyatspi.ROLE_PUSH_BUTTON, "Close"))
    print(f"Close button at {x},{y}: clicking there")
    click_at(x, y)


if __name__ == "__main__":
    main()
