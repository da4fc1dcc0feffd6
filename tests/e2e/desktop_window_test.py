#!/usr/bin/env python3
"""The desktop application in a real window, worked through its visible controls.

Runs under Xvfb. Starts the fake service, then varnholt-desktop through WebKitWebDriver
(the application in automation mode), enters the service's token, creates the backup
file, downloads the notes, sees a note deleted in the service kept by the history, switches
the history off and on, exports the notes with the deleted ones and as of a past day and
checks the files, then turns on the automatic download with an export after it and sees its
outcome three times over the same files.
A slow download is cancelled, an export waits for it, and a new download completes the
backup; closing the window during a download asks first, stops it, and a new window
finishes the backup. Saves screenshots of the wide and the narrow window.

    desktop_window_test.py APP FAKE_SERVICE OUTPUT_DIR
"""

import base64
import json
import os
import re
import sqlite3
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
TIMEOUT = 120


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def http(method, url, body=None, timeout=60):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return json.loads(response.read() or b"null")
    except urllib.error.HTTPError as error:
        raise AssertionError(f"{method} {url}: {error.code} {error.read().decode()}") from None


def wait_until(what, check, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.2)


class Probe:
    """A web server on loopback that counts what reaches it."""

    def __init__(self):
        paths = self.paths = []

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


class FakeService:
    def __init__(self, binary, folder):
        port_file = folder / "fake.port"
        # Enough notes that a download with slow replies takes a while.
        self.process = subprocess.Popen(
            [binary, "--port", "0", "--port-file", str(port_file), "--exit-with-parent", "--two-factor",
             "--notes", "60"],
            stdout=subprocess.DEVNULL, stderr=open(folder / "fake.log", "w"))
        wait_until("the fake service", lambda: port_file.exists() and port_file.read_text().strip())
        self.url = f"http://127.0.0.1:{port_file.read_text().strip()}"

    def control(self, method, path, body=None):
        return http(method, self.url + path, body)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Window:
    """A WebDriver session on the application's window."""

    def __init__(self, app, environment, folder):
        port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=environment,
                                       stdout=open(folder / "driver.log", "w"), stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{port}"
        wait_until("WebKitWebDriver", self._driver_listens, timeout=30)
        session = http("POST", self.base + "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": str(app), "args": ["--automation"]}}}})
        self.session = f"{self.base}/session/{session['value']['sessionId']}"

    def _driver_listens(self):
        try:
            http("GET", self.base + "/status", timeout=2)
            return True
        except (OSError, AssertionError):
            return False

    def find(self, css):
        return http("POST", self.session + "/element", {"using": "css selector", "value": css})["value"][ELEMENT]

    def click(self, css):
        http("POST", f"{self.session}/element/{self.find(css)}/click", {})

    def type(self, css, text):
        element = self.find(css)
        http("POST", f"{self.session}/element/{element}/clear", {})
        http("POST", f"{self.session}/element/{element}/value", {"text": text})

    def select(self, css, value):
        self.click(f"{css} option[value='{value}']")

    def text(self, css):
        return http("GET", f"{self.session}/element/{self.find(css)}/text")["value"]

    def script(self, source):
        return http("POST", self.session + "/execute/sync", {"script": source, "args": []})["value"]

    def alert_text(self):
        try:
            return http("GET", self.session + "/alert/text", timeout=5)["value"]
        except AssertionError:
            return None  # no prompt open (yet)

    def answer_prompt(self, text):
        http("POST", self.session + "/alert/text", {"text": text})
        http("POST", self.session + "/alert/accept", {})

    def screenshot(self, path):
        path.write_bytes(base64.b64decode(http("GET", self.session + "/screenshot")["value"]))

    def resize(self, width, height):
        http("POST", self.session + "/window/rect", {"width": width, "height": height})

        def resized():
            inner = self.script("return [window.innerWidth, window.innerHeight]")
            return inner[0] <= width and inner[1] <= height

        wait_until(f"a window of {width} x {height}", resized, timeout=10)

    def close(self):
        try:
            http("DELETE", self.session, timeout=20)
        except (OSError, AssertionError):
            pass  # closing the session closes the window, which ends the application at once
        self.driver.terminate()
        self.driver.wait(timeout=10)


def task_state(window, task):
    return window.script(f"""
        const task = document.querySelector('.task[data-task="{task}"]');
        return task && !task.hidden ? task.dataset.state : null;""")


def task_text(window, task):
    return window.text(f'.task[data-task="{task}"]')


def wait_for_state(window, task, states, timeout=TIMEOUT):
    return wait_until(f"the {task} task to be {' or '.join(states)}",
                      lambda: task_state(window, task) in states and task_state(window, task), timeout=timeout)


def task_id(window, task):
    return window.script(f"""
        const task = document.querySelector('.task[data-task="{task}"]');
        return task ? task.dataset.taskId : null;""")


def run_task(window, task, button):
    """Starts a task by its button and waits for that task (not an earlier one) to end."""
    earlier = task_id(window, task)
    window.click(button)
    wait_until(f"a new {task} task", lambda: task_id(window, task) not in (earlier, None, "0"), timeout=30)
    state = wait_for_state(window, task, ("completed", "failed", "cancelled"))
    if state != "completed":
        raise AssertionError(f"{task} {state}: {task_text(window, task)}")


def bar_count(window, task):
    """The "n / m" count of a task's progress bar as numbers, or None."""
    count = window.script(f"""
        const count = document.querySelector('.task[data-task="{task}"] .task-count');
        return count ? count.textContent : '';""")
    parts = count.split(" / ")
    return (int(parts[0]), int(parts[1])) if len(parts) == 2 else None


def stored_notes(database):
    """The notes of a backup file with their body: (rows, distinct guids)."""
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as connection:
        return connection.execute(
            "SELECT COUNT(*), COUNT(DISTINCT guid) FROM notes WHERE raw_note IS NOT NULL").fetchone()


def history_setting(database):
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as connection:
        return connection.execute("SELECT value FROM config WHERE name = 'note_history'").fetchone()[0]


def set_date(window, css, value):
    """Enters a day into a date field as the person's picker does: its value, then the input event."""
    window.script(f"""
        const field = document.querySelector("{css}");
        field.value = "{value}";
        field.dispatchEvent(new Event('input', {{bubbles: true}}));""")


def screenshot_of(window, section, path):
    """A screenshot with the card `section` scrolled into view, once the window shows it."""
    window.script(f"document.getElementById('{section}').scrollIntoView();")
    time.sleep(0.5)  # the window draws the scrolled page a moment later
    window.screenshot(path)


def account_notes(service, account):
    """Every note of the account, trash and linked notebooks included."""
    count = len(account["notes"])
    for link in account["linked_notebooks"]:
        owner = service.control("GET", f"/__control/account?user={link['username']}")
        count += sum(1 for note in owner["notes"] if note["notebook_guid"] == link["notebook_guid"])
    return count


def files_below(*folders):
    return sorted(str(path.relative_to(folder.parent)) for folder in folders for path in folder.rglob("*")
                  if path.is_file())


def active_notes(service, account):
    """The account's notes outside the trash, those of its linked notebooks included."""
    count = sum(1 for note in account["notes"] if note.get("active", True))
    for link in account["linked_notebooks"]:
        owner = service.control("GET", f"/__control/account?user={link['username']}")
        count += sum(1 for note in owner["notes"]
                     if note["notebook_guid"] == link["notebook_guid"] and note.get("active", True))
    return count


def log_lines(window):
    return window.script("return Array.from(document.querySelectorAll('#log .line'), (l) => l.textContent);")


SLOW_NOTES = {"kind": "slow_reply", "operation": "getNote", "count": -1, "delay_ms": 300}


def app_running(app):
    running_app = "^" + str(app).replace(".", "\\.") + " "  # not this test, which names it too
    return subprocess.run(["pgrep", "-f", running_app], capture_output=True).returncode == 0


def start_slow_download(window, service, database):
    """Creates `database` and starts its download with slow replies: returns once notes arrive."""
    window.type("#database-path", database)
    run_task(window, "init-db", "#init-db")
    service.control("POST", "/__control/faults", SLOW_NOTES)
    # The panel and the log still show the previous download until this one starts: its
    # lines are told apart by a mark on the last line before the click, and its notes' bar
    # from the finished bar of the changes before them by being under way.
    window.script("const log = document.getElementById('log'); "
                  "if (log.lastElementChild) log.lastElementChild.dataset.mark = 'before';")
    window.click("#run-sync")
    wait_until("the notes to arrive", lambda: window.script("""
        const lines = [...document.querySelectorAll('#log .line')];
        const after = lines.slice(lines.findIndex((line) => line.dataset.mark === 'before') + 1);
        return after.some((line) => line.textContent.startsWith('INFO: Downloading '));"""))

    def downloading():
        count = bar_count(window, "sync")
        return count is not None and 4 <= count[0] < count[1]

    wait_until("a few notes", downloading, timeout=30)


def check_complete(window, service, account, database):
    """The download of `database` completes and stores every note once, with its body."""
    service.control("DELETE", "/__control/faults")
    run_task(window, "sync", "#run-sync")
    rows, distinct = stored_notes(database)
    assert rows == distinct == account_notes(service, account), (rows, distinct)
    notes = active_notes(service, account)
    wait_until("the note count", lambda: window.text("#stat-notes") == str(notes), timeout=30)


def check_narrow_layout(window):
    """One column, nothing wider than the window, every visible control inside it."""
    layout = window.script("""
        const width = document.documentElement.clientWidth;
        const cards = document.querySelector('.cards').getBoundingClientRect();
        const activity = document.getElementById('activity').getBoundingClientRect();
        const controls = [...document.querySelectorAll('button, input, select, summary')]
            .filter((element) => element.offsetParent !== null);
        const cut = controls.filter((element) => {
          const box = element.getBoundingClientRect();
          return box.left < 0 || box.right > width + 0.5 || box.width === 0;
        }).map((element) => element.id || element.textContent.trim());
        return {width, scrollWidth: document.documentElement.scrollWidth,
                activityBelow: activity.top >= cards.bottom - 1, cut, controls: controls.length};""")
    assert layout["activityBelow"], layout
    assert layout["scrollWidth"] <= layout["width"], layout
    assert layout["cut"] == [] and layout["controls"] > 20, layout
    # The last controls of the page are reached by scrolling and work.
    window.click("#clear-log")
    assert log_lines(window) == [], "the activity was not cleared"
    window.click("#refresh-stats")


def main():
    app, fake_binary, output = Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    output.mkdir(parents=True, exist_ok=True)
    folder = Path(tempfile.mkdtemp(prefix="varnholt-desktop-e2e-"))
    data = folder / "xdg" / "Varnholt"
    service = FakeService(fake_binary, folder)
    environment = dict(os.environ, HOME=str(folder / "home"), XDG_DATA_HOME=str(folder / "xdg"),
                       VARNHOLT_SERVICE_URL=service.url)
    environment.pop("VARNHOLT_TEST_SERVERS", None)
    (folder / "home").mkdir()
    # Settings that are no JSON must not keep the application from starting.
    data.mkdir(parents=True)
    (data / "user_config.json").write_text("{ not json")
    window = None
    try:
        token = service.control("POST", "/__control/token", {})["token"]
        account = service.control("GET", "/__control/account")
        window = Window(app, environment, folder)
        assert window.script("return document.title") == "Varnholt"
        window.resize(1020, 820)
        backends = window.script("return [...document.querySelectorAll('#backend option')].map((o) => o.value)")
        assert backends == ["evernote", "china"], backends

        # Step 1: the token instead of the browser sign-in.
        window.click("#token-details summary")
        window.type("#token", token)

        # Step 2: the backup file.
        run_task(window, "init-db", "#init-db")
        assert (data / "varnholt.db").is_file(), "no database in the data folder"

        # A number out of its range starts nothing, says which field is wrong and is not saved.
        window.click("#sync details summary")
        window.type("#max_download_workers", "0")
        window.click("#run-sync")
        status = window.text("#status")
        assert "Parallel downloads" in status and "1 to 256" in status, status
        assert task_state(window, "sync") is None, "a sync started with 0 downloads"
        time.sleep(1)  # the page saves a moment after a change
        saved = json.loads((data / "user_config.json").read_text())
        assert saved.get("sync_options", {}).get("max_download_workers") != 0, saved
        window.type("#max_download_workers", "4")

        # Step 3: the download, with its progress bar and completed line.
        run_task(window, "sync", "#run-sync")

        def bar_at_end():
            bar = window.script("return document.querySelector('.task[data-task=\"sync\"] progress').value")
            counts = bar_count(window, "sync")
            return bar == 1 and counts and counts[0] == counts[1] != 0

        wait_until("a full progress bar", bar_at_end, timeout=10)
        # The log reaches the page on its own pace, beside the task's events.
        wait_until("the completed line", lambda: "--- sync completed ---" in log_lines(window), timeout=10)
        assert not any(line.endswith(" called") for line in log_lines(window)), "internal calls in the activity"
        notes = active_notes(service, account)
        wait_until("the note count", lambda: window.text("#stat-notes") == str(notes), timeout=30)

        # The history, on for a new backup file, keeps a note deleted in the service; its
        # setting is the backup file's, switched off and on again by a quick task each.
        assert window.text("#stat-deleted") == "0"
        assert window.script("return document.getElementById('history-enabled').checked") is True
        gone = next(note for note in account["notes"] if note["active"] and not set("&<>") & set(note["title"]))
        service.control("DELETE", f"/__control/notes/{gone['guid']}")
        account = service.control("GET", "/__control/account")
        run_task(window, "sync", "#run-sync")
        wait_until("the kept note's count", lambda: window.text("#stat-deleted") == "1", timeout=30)
        history = window.text("#stat-history")
        assert re.fullmatch(r"[0-9.]+ K?B\s*1 kept version", history), history
        for setting in ("off", "on"):
            run_task(window, "history", "#history-enabled")
            assert history_setting(data / "varnholt.db") == setting
            wait_until(f"the history {setting}", lambda: window.script(
                "return document.getElementById('history-enabled').checked") is (setting == "on"), timeout=10)

        # Step 4: the export into the data folder's "backup", with GitHub-flavoured
        # Markdown pages that carry front matter, and the notes deleted in the service.
        window.click("#export_md")
        window.select("#markdown_style", "gfm")
        window.click("#markdown_front_matter")
        window.click("#export details.more summary")
        window.click("#include_deleted")
        window.type("#output-path", "backup")
        run_task(window, "export", "#run-export")
        enex = list((data / "backup").rglob("*.enex"))
        markdown = list((data / "backup_md").rglob("*.md"))
        assert enex, "no ENEX files"
        assert markdown, "no Markdown pages"
        assert markdown[0].read_text().startswith("---\n"), "no front matter"
        kept = (data / "backup" / "Deleted in the service.enex").read_text()
        assert f"<title>{gone['title']}</title>" in kept, kept[:2000]
        # The page saves its settings shortly after a change; a quick export may end first.
        def saved_settings():
            config = json.loads((data / "user_config.json").read_text())
            return config if config["export"].get("markdown_style") == "gfm" else None

        config = wait_until("the saved Markdown settings", saved_settings, timeout=10)
        assert config["export"]["export_md"] is True and config["export"]["markdown_front_matter"] is True, config
        assert config["outputDir"] == str(data / "backup"), config
        assert config["export"]["include_deleted"] is True, config
        assert token not in (data / "user_config.json").read_text(), "the token was stored in the settings"
        exported = files_below(data / "backup", data / "backup_md")

        # A past day into a folder of its own: the deleted note stands in its notebook again,
        # and automatic exports keep the regular folder.
        set_date(window, "#as_of", "2023-12-31")
        assert window.script("return document.getElementById('include_deleted').disabled") is True
        window.type("#output-path", "past")
        run_task(window, "export", "#run-export")
        past = list((data / "past").rglob("*.enex"))
        assert past and not (data / "past" / "Deleted in the service.enex").exists(), past
        assert any(f"<title>{gone['title']}</title>" in path.read_text() for path in past)
        assert json.loads((data / "user_config.json").read_text())["outputDir"] == str(data / "backup")
        assert window.script("return document.getElementById('as-of-deleted').hidden") is False
        screenshot_of(window, "database", output / "desktop_window_history.png")
        window.script("document.getElementById('as_of').scrollIntoView({block: 'center'});")
        time.sleep(0.5)
        window.screenshot(output / "desktop_window_export.png")
        set_date(window, "#as_of", "")
        assert window.script("return document.getElementById('include_deleted').disabled") is False
        window.type("#output-path", "backup")

        # Step 5: an automatic download every hour, one at once, each followed by an export
        # that updates the same files: three runs give the files of one.
        window.script("document.getElementById('scheduler').scrollIntoView();")
        assert window.text("#scheduler-badge") == "Off"
        window.select("#scheduler-interval", "1h")
        window.click("#scheduler-run-on-startup")
        window.click("#scheduler-auto-export")
        summary = window.text("#scheduler-export-summary")
        assert "Markdown pages" in summary and str(data / "backup") in summary, summary
        for enex_file in enex:
            enex_file.unlink()
        window.click("#scheduler-enable")
        wait_until("the scheduled download's outcome",
                   lambda: "Manual sync completed successfully" in window.text("#scheduler-last"))
        assert window.text("#scheduler-badge") == "On"
        assert window.script("return getComputedStyle(document.getElementById('scheduler-missed-row')).display") == "none"
        assert window.text("#scheduler-next") not in ("", "–", "Off", "Not planned"), window.text("#scheduler-next")
        done_line = "[Scheduler] Manual sync completed successfully"
        for run in (1, 2, 3):
            if run > 1:
                window.click("#scheduler-run-now")
            wait_until(f"automatic run {run}", lambda: log_lines(window).count(done_line) >= run)
            # The task's own event may come just after its last log line.
            wait_for_state(window, "scheduled-sync", ("completed",), timeout=10)
            assert files_below(data / "backup", data / "backup_md") == exported, f"run {run} changed the files"
        assert "INFO: Auto export completed successfully" in log_lines(window)
        saved = json.loads((data / "user_config.json").read_text())["scheduler"]
        assert saved["enabled"] is True and saved["interval"] == "1h" and saved["auto_export"] is True, saved
        assert saved["last_sync_success"] is True and saved["next_run_time"], saved
        window.script("const cards = document.querySelector('.cards'); cards.scrollTop = cards.scrollHeight;")
        window.screenshot(output / "desktop_window.png")

        # A schedule text that is no schedule is refused with the reason and never saved.
        window.click("#scheduler-run-on-startup")
        window.select("#scheduler-interval", "custom")
        for text, reason in (("every day", "five fields"), ("61 * * * *", "Invalid minute field")):
            window.type("#scheduler-cron", text)
            window.click("#scheduler-enable")
            wait_until(f"the refusal of '{text}'", lambda: reason in window.text("#scheduler-message"), timeout=10)
            assert json.loads((data / "user_config.json").read_text())["scheduler"]["interval"] == "1h"
        window.type("#scheduler-cron", "30 8 * * 1-5")
        window.click("#scheduler-enable")
        wait_until("the saved crontab schedule", lambda: window.text("#scheduler-message") == "Schedule saved.")
        saved = json.loads((data / "user_config.json").read_text())["scheduler"]
        assert saved["interval"] == "30 8 * * 1-5" and saved["run_on_startup"] is False, saved
        window.click("#scheduler-disable")
        wait_until("the schedule to be off", lambda: window.text("#scheduler-badge") == "Off")
        assert json.loads((data / "user_config.json").read_text())["scheduler"]["enabled"] is False

        # The page loads nothing from elsewhere and cannot be navigated away from.
        probe = Probe()
        window.script(f"""
            const image = document.createElement('img');
            image.src = '{probe.url}/image.png';
            document.body.append(image);
            fetch('{probe.url}/fetch').catch(() => {{}});
            const style = document.createElement('style');
            style.textContent = '@import url("{probe.url}/style.css");' +
              '@font-face {{ font-family: Probe; src: url("{probe.url}/font.woff2"); }} body {{ font-family: Probe; }}';
            document.head.append(style);
            window.open('{probe.url}/window');
            location.href = '{probe.url}/away';""")
        time.sleep(2)
        probe.stop()
        assert probe.paths == [], f"remote requests from the page: {probe.paths}"
        assert window.script("return location.href").startswith("file://"), "the page was navigated away"
        assert window.script("return typeof window.varnholt.api.get_stats") == "function"

        # The China-region sign-in asks for the one-time code in the window.
        service.control("POST", "/__control/login", {"one_time_code": "246810", "delivery_hint": "SMS to +86 *** 42"})
        window.select("#backend", "china")
        window.type("#user", "testuser")
        window.type("#password", "test-password")
        window.click("#connection-details summary")
        window.type("#api_data", "varnholt-test:varnholt-test-secret")
        window.click("#authorize-password")
        prompt = wait_until("the one-time code prompt", window.alert_text, timeout=60)
        assert prompt == "Enter one-time code (SMS to +86 *** 42):", prompt
        window.answer_prompt("246810")
        wait_until("the sign-in", lambda: window.text("#status") == "Signed in.", timeout=60)
        refreshed = "INFO: token refreshed in DB: " + str(data / "varnholt.db")
        wait_until("the refreshed token", lambda: refreshed in log_lines(window), timeout=30)
        window.select("#backend", "evernote")

        # A slow download of a large backup: an export started meanwhile waits for it,
        # Cancel ends it within 2 seconds, and a new download completes the backup.
        window.script("document.getElementById('database').scrollIntoView();")
        start_slow_download(window, service, "big.db")
        window.type("#output-path", "big-export")
        window.click("#run-export")
        wait_for_state(window, "export", ("queued",), timeout=10)
        waiting = task_text(window, "export")
        assert "Downloading notes uses this backup file" in waiting, waiting
        assert task_state(window, "sync") == "running"
        window.click('.task[data-task="sync"] button.cancel')
        wait_for_state(window, "sync", ("cancelled",), timeout=2)
        rows, _ = stored_notes(data / "big.db")
        assert 0 < rows < account_notes(service, account), f"{rows} notes after the cancel"
        wait_for_state(window, "export", ("completed",))
        check_complete(window, service, account, data / "big.db")

        # The narrow window: one column, every control reachable.
        window.resize(520, 600)
        wait_until("the top of the page", lambda: window.script("window.scrollTo(0, 0); return window.scrollY") == 0)
        window.screenshot(output / "desktop_window_narrow.png")
        check_narrow_layout(window)
        window.screenshot(output / "desktop_window_narrow_end.png")  # the activity below the steps

        # Closing during a download asks first; the person may keep it running.
        start_slow_download(window, service, "late.db")
        window.script("setTimeout(() => window.close(), 0)")
        wait_until("the question before closing", lambda: window.script(
            "return !document.getElementById('close-dialog').hidden"), timeout=10)
        assert "Downloading notes" in window.text("#close-dialog")
        window.screenshot(output / "desktop_window_closing.png")
        window.click("#close-keep")
        assert task_state(window, "sync") == "running"
        # Stopping closes the window once the download has stopped; what it wrote stays.
        window.script("setTimeout(() => window.close(), 0)")
        wait_until("the question again", lambda: window.script(
            "return !document.getElementById('close-dialog').hidden"), timeout=10)
        window.click("#close-stop")
        wait_until("the application to end", lambda: not app_running(app), timeout=30)
        window.close()
        with sqlite3.connect(f"file:{data / 'late.db'}?mode=ro", uri=True) as connection:
            assert connection.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        stopped_rows, _ = stored_notes(data / "late.db")

        # A new window goes on with the backup where the stopped download left it.
        window = Window(app, environment, folder)
        wait_until("the saved backup file", lambda: window.script(
            "return document.getElementById('database-path').value") == "late.db", timeout=10)
        check_complete(window, service, account, data / "late.db")
        assert stored_notes(data / "late.db")[0] > stopped_rows

        # A setting typed just before the window closes is kept: the closing window saves
        # what the page had not saved yet, then the application ends.
        window.type("#database-path", "closing.db")
        http("DELETE", window.session + "/window", timeout=20)
        wait_until("the application to end", lambda: not app_running(app), timeout=30)
        assert json.loads((data / "user_config.json").read_text())["database"] == "closing.db"

        print(f"ok: {len(enex)} ENEX files, {len(markdown)} Markdown pages; screenshots in {output}")
    except Exception:
        if window:
            try:
                window.screenshot(output / "desktop_window_failure.png")
                print("\n".join(log_lines(window)), file=sys.stderr)
            except Exception as error:  # the window may be gone already
                print(f"no screenshot: {error}", file=sys.stderr)
        for log in ("driver.log", "fake.log"):
            if (folder / log).exists():
                print(f"--- {log}\n{(folder / log).read_text()[-4000:]}", file=sys.stderr)
        raise
    finally:
        if window:
            window.close()
        service.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
