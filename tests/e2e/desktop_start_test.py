#!/usr/bin/env python3
"""How the desktop application starts: one per user session, and whatever its settings file holds.

Runs under Xvfb with a session bus of its own (dbus-run-session). Starts varnholt-desktop
through WebKitWebDriver and checks that:
- settings nested 100,000 levels deep are read as empty settings with a WARNING and the
  window comes up (they once crashed the application at start-up);
- a second start hands over to the running application, which raises its window, and
  ends at once with status 0: one window, one application.
Saves a screenshot of the window.

    desktop_start_test.py APP OUTPUT_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from desktop_window_test import Window, app_running, log_lines, wait_until

# A second start must be done long before this.
HAND_OVER_SECONDS = 10


def varnholt_windows():
    """The top-level windows titled Varnholt on the display."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
    return [line for line in tree.splitlines() if '"Varnholt":' in line]


def start(app, environment, folder, settings):
    """A window of the application over a data folder whose settings file holds `settings`."""
    data = folder / "xdg" / "Varnholt"
    data.mkdir(parents=True, exist_ok=True)
    (data / "user_config.json").write_text(settings)
    window = Window(app, environment, folder)
    wait_until("the page", lambda: window.script("return document.title") == "Varnholt", timeout=30)
    return window, data


def check_deep_settings(app, environment, folder, _output):
    deep = '{"a": ' + "[" * 100_000 + "]" * 100_000 + "}"
    window, data = start(app, environment, folder, deep)
    try:
        warning = wait_until("the warning about the settings", lambda: [
            line for line in log_lines(window) if line.startswith("WARNING:") and "user_config.json" in line],
            timeout=30)
        assert "read as empty" in warning[0], warning
        assert "user_config.json" in (data / "varnholt.log").read_text()
        # The page works on empty settings, and its next save replaces the file.
        assert window.script("return document.getElementById('database-path').value") == "varnholt.db"
    finally:
        window.close()
    wait_until("the application to end", lambda: not app_running(app), timeout=30)


def check_one_per_session(app, environment, folder, output):
    window, data = start(app, environment, folder, "{}")
    try:
        assert len(varnholt_windows()) == 1, varnholt_windows()
        began = time.monotonic()
        second = subprocess.run([str(app)], env=environment, capture_output=True, text=True,
                                timeout=HAND_OVER_SECONDS)
        took = time.monotonic() - began
        assert second.returncode == 0, (second.returncode, second.stderr)
        assert took < HAND_OVER_SECONDS / 2, f"the second start took {took:.1f} s"
        wait_until("the request for the window", lambda: any(
            "Another start of the application asked for this window" in line for line in log_lines(window)),
            timeout=10)
        assert len(varnholt_windows()) == 1, varnholt_windows()
        # The first application goes on as before.
        assert window.script("return typeof window.varnholt.api.get_stats") == "function"
        window.screenshot(output / "desktop_start.png")
    finally:
        window.close()
    wait_until("the application to end", lambda: not app_running(app), timeout=30)
    # A start once the first has ended gets a window of its own again.
    window = Window(app, environment, folder)
    try:
        wait_until("the new window", lambda: window.script("return document.title") == "Varnholt", timeout=30)
    finally:
        window.close()


def main():
    app, output = Path(sys.argv[1]), Path(sys.argv[2])
    output.mkdir(parents=True, exist_ok=True)
    assert os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "run under dbus-run-session"
    for check in (check_deep_settings, check_one_per_session):
        folder = Path(tempfile.mkdtemp(prefix="varnholt-desktop-start-"))
        (folder / "home").mkdir()
        environment = dict(os.environ, HOME=str(folder / "home"), XDG_DATA_HOME=str(folder / "xdg"))
        try:
            check(app, environment, folder, output)
            print(f"ok - {check.__name__}")
        except Exception:
            if (folder / "driver.log").exists():
                print(f"--- driver.log\n{(folder / 'driver.log').read_text()[-4000:]}", file=sys.stderr)
            raise
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
