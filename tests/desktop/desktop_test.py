#!/usr/bin/env python3
"""End-to-end test of the desktop application under a virtual display.

Run inside a private session bus and X server (CTest does this):
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
        python3 desktop_test.py BINARY OUTDIR

It starts the real program with a temporary HOME, takes screenshots of the
splash and the main window (OUTDIR/splash.png, OUTDIR/main.png), calls bound
methods through the WebKit bridge, hands a second launch and a deep link to
the running instance, closes the window (the process must stay), checks the
notifications and the reveal against mocked D-Bus services, and quits through
the application menu's action.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = ""
OUTDIR = ""
APP_ID = "app.larkspur.Larkspur"


def wait_for(predicate, timeout=30.0, step=0.1):
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def windows():
    """Top-level windows of the display: list of (id, name, width, height, viewable)."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    result = []
    for line in out.splitlines():
        line = line.strip()
        if not line.startswith("0x") or '"Larkspur"' not in line:
            continue
        wid = line.split()[0]
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        fields = {}
        for l in info.splitlines():
            if ":" in l:
                k, v = l.split(":", 1)
                fields[k.strip()] = v.strip()
        result.append((wid, int(fields.get("Width", 0)), int(fields.get("Height", 0)),
                       fields.get("Map State") == "IsViewable"))
    return result


def screenshot(path):
    # Screenshots are for people to look at; a failed one is reported, not fatal.
    xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True).stdout
    r = subprocess.run(["convert", "xwd:-", path], input=xwd, capture_output=True)
    if r.returncode != 0:
        print("screenshot %s failed: %s" % (path, r.stderr.decode(errors="replace")))


class Mock:
    """A python-dbusmock service on the session bus with its call log."""

    def __init__(self, args, log):
        self.log = log
        self.proc = subprocess.Popen([sys.executable, "-m", "dbusmock", "--session", "-l", log]
                                     + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class DesktopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="larkspur-desktop-")
        cls.home = os.path.join(cls.tmp, "home")
        os.makedirs(cls.home)
        cls.events = os.path.join(cls.tmp, "events.log")
        cls.notes = Mock(["--template", "notification_daemon"], os.path.join(cls.tmp, "notify.log"))
        cls.fm = Mock(["org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                       "org.freedesktop.FileManager1"], os.path.join(cls.tmp, "fm.log"))
        cls.tray_host = Mock(["org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                              "org.kde.StatusNotifierWatcher"], os.path.join(cls.tmp, "sni.log"))
        for name in ("org.freedesktop.Notifications", "org.freedesktop.FileManager1",
                     "org.kde.StatusNotifierWatcher"):
            if not wait_for(lambda: name_owned(name), timeout=30):
                raise RuntimeError("mock service %s did not start" % name)
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                        "--object-path", "/StatusNotifierWatcher", "--method",
                        "org.freedesktop.DBus.Mock.AddMethod", "", "RegisterStatusNotifierItem",
                        "s", "", ""], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                        "--object-path", "/StatusNotifierWatcher", "--method",
                        "org.freedesktop.DBus.Mock.AddProperty", "",
                        "IsStatusNotifierHostRegistered", "<true>"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                        "--object-path", "/org/freedesktop/FileManager1", "--method",
                        "org.freedesktop.DBus.Mock.AddMethod", "", "ShowItems", "ass", "", ""],
                       check=True, stdout=subprocess.DEVNULL)
        cls.reveal_target = os.path.join(cls.home, "reveal me.txt")
        with open(cls.reveal_target, "w") as f:
            f.write("x")
        cls.env = dict(os.environ)
        cls.env.update({
            "HOME": cls.home,
            "LANG": "C.UTF-8",
            # LANG alone names the language: the tray follows LC_ALL and
            # LC_MESSAGES first.
            "LC_ALL": "",
            "LC_MESSAGES": "",
            "XDG_CONFIG_HOME": os.path.join(cls.home, ".config"),
            "XDG_DATA_HOME": os.path.join(cls.home, ".local/share"),
            "XDG_RUNTIME_DIR": os.path.join(cls.tmp, "run"),
            "LARKSPUR_TEST_EVENT_LOG": cls.events,
            # Our calls carry text sequence numbers: the interface numbers its
            # own calls 1, 2, 3... and must never take one of our answers.
            "LARKSPUR_TEST_CALL": json.dumps([
                {"t": "call", "seq": "probe-7", "name": "app.App.GetAppInfo", "args": []},
                {"t": "call", "seq": "probe-8", "id": fnv1a("larkspur/internal/app.App.WindowIsMaximized"),
                 "args": []},
                {"t": "call", "seq": "probe-9", "name": "app.App.RevealPath", "args": [cls.reveal_target]},
                {"t": "call", "seq": "probe-10", "name": "app.App.NoSuchMethod", "args": []},
            ]),
            # No GPU under the virtual display.
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })
        os.makedirs(cls.env["XDG_RUNTIME_DIR"], mode=0o700)
        cls.log_path = os.path.join(cls.tmp, "app.out")
        cls.out = open(cls.log_path, "w")
        # A cold start handed a folder, as a file manager's action does it.
        cls.cold_folder = os.path.join(cls.home, "Cold Start")
        os.makedirs(cls.cold_folder)
        cls.proc = subprocess.Popen([BINARY, "--sort-folder", cls.cold_folder], env=cls.env,
                                    stdout=cls.out, stderr=subprocess.STDOUT)
        # The splash comes first: a window before the hand-over.
        cls.first_windows = wait_for(lambda: [w for w in windows() if w[3]], timeout=60, step=0.05)
        screenshot(os.path.join(OUTDIR, "splash.png"))
        cls.ready = wait_for(lambda: cls.event("larkspur:ready"), timeout=60)
        # Give the page time to paint before the screenshot.
        wait_for(lambda: cls.dispatch("probe-7"), timeout=30)
        time.sleep(1.5)
        screenshot(os.path.join(OUTDIR, "main.png"))

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.kill()
            cls.proc.wait()
        cls.out.close()
        cls.notes.stop()
        cls.fm.stop()
        cls.tray_host.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def lines(cls):
        try:
            with open(cls.events, encoding="utf-8") as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    @classmethod
    def event(cls, name, pred=lambda d: True):
        for e in cls.lines():
            if e["name"] == name and pred(e["data"]):
                return e
        return None

    @classmethod
    def dispatch(cls, seq):
        e = cls.event("test:dispatch", lambda d: d.get("t") == "result" and d.get("seq") == seq)
        return e["data"] if e else None

    def launch(self, *args, cwd=None):
        return subprocess.run([BINARY, *args], env=self.env, capture_output=True, text=True,
                              timeout=60, cwd=cwd)

    @classmethod
    def called(cls, name, pred=lambda args: True):
        """The first bound call the page made to name whose arguments pass pred."""
        return next((e for e in cls.lines() if e["from"] == "call" and e["name"] == name
                     and pred(e["data"])), None)

    def test_1_startup_splash_then_main_window(self):
        self.assertIsNotNone(self.first_windows, "no window appeared")
        self.assertEqual(self.ready["data"], {"ready": True})
        visible = wait_for(lambda: [w for w in windows() if w[3]], timeout=10)
        main = [w for w in visible if (w[1], w[2]) == (920, 620)]
        self.assertEqual(len(main), 1, visible)
        # Besides the main window only the small desktop pet may show (it is
        # on unless switched off); the splash is gone.
        others = [w for w in visible if w not in main]
        self.assertLessEqual(len(others), 1, visible)
        for w in others:
            self.assertLessEqual(max(w[1], w[2]), 240, visible)

    def test_1b_writes_nothing_outside_its_places(self):
        # The web view's storage is in the data folder; the file-manager
        # scripts wait until the user turns the menu on.
        for rel in (".local/share/larkspur", ".cache/larkspur", ".local/share/nautilus",
                    ".local/share/nemo", ".local/share/kio"):
            self.assertFalse(os.path.exists(os.path.join(self.home, rel)), rel)

    def test_2_bound_calls_through_the_bridge(self):
        info = wait_for(lambda: self.dispatch("probe-7"), timeout=30)
        self.assertEqual(info["ok"], True, info)
        self.assertEqual(info["value"]["name"], "Larkspur")
        self.assertEqual(info["value"]["platform"], "linux")
        by_id = wait_for(lambda: self.dispatch("probe-8"), timeout=10)
        self.assertEqual(by_id, {"t": "result", "seq": "probe-8", "ok": True, "value": False})
        unknown = wait_for(lambda: self.dispatch("probe-10"), timeout=10)
        self.assertEqual(unknown["ok"], False)
        # The reveal reached the file manager over D-Bus with the item's URI.
        called = wait_for(lambda: "ShowItems" in self.fm.text() and self.fm.text(), timeout=10)
        self.assertIn("file://" + self.reveal_target.replace(" ", "%20"), called or "")

    def test_2b_cold_start_shows_the_plan_for_its_folder(self):
        # The folder reached the page once it listened, and the page scanned it
        # (the compact scan where the build has it).
        scan = wait_for(lambda: any(self.called(name, lambda a: a and a[0] == self.cold_folder)
                                    for name in ("TidyScanCompact", "TidyScan")),
                        timeout=30)
        self.assertTrue(scan, "the page never scanned the folder of the cold start")
        opened = [e for e in self.lines() if e["name"] == "app:sort-open"
                  and e["data"]["root"] == self.cold_folder]
        self.assertEqual(len(opened), 1)

    def test_3_second_instance_hands_over_its_folder(self):
        folder = os.path.join(self.home, "Downloads")
        os.makedirs(folder, exist_ok=True)
        # A relative path is the caller's: the launch runs in the home folder.
        r = self.launch("--sort-folder", "Downloads", cwd=self.home)
        self.assertEqual(r.returncode, 0, r.stderr)
        e = wait_for(lambda: self.event("app:sort-open", lambda d: d["root"] == folder))
        self.assertEqual(e["data"], {"action": "sort-folder", "root": folder, "paths": [folder]})
        self.assertIsNone(self.proc.poll())

    def test_3b_unknown_options_are_refused(self):
        for option in ("--hepl", "-v"):
            r = self.launch(option)
            self.assertEqual(r.returncode, 2, option)
            self.assertIn("unknown option " + option, r.stderr)
            self.assertIn("Usage: larkspur", r.stderr)

    def test_4_deep_link_from_a_launch(self):
        folder = os.path.join(self.home, "Desk top")
        os.makedirs(folder, exist_ok=True)
        r = self.launch("larkspur://sort-folder?path=" + folder.replace(" ", "%20"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: self.event("app:sort-open", lambda d: d["root"] == folder)))

    def test_5_closing_hides_and_the_process_lives(self):
        self.proc.send_signal(signal.SIGUSR2)  # closes the main window like its button
        hidden = wait_for(lambda: not [w for w in windows() if w[3]], timeout=10)
        self.assertTrue(hidden, windows())
        time.sleep(0.5)
        self.assertIsNone(self.proc.poll())
        # A second launch brings it back.
        self.launch("--sort-folder", self.home)
        self.assertTrue(wait_for(lambda: [w for w in windows() if w[3]], timeout=10))

    def test_6_one_shot_notification(self):
        bad = os.path.join(self.home, "broken.zip")
        with open(bad, "w") as f:
            f.write("not a zip")
        r = self.launch("--extract", bad)
        # A failed extraction says why and exits 1.
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("broken.zip", r.stderr)
        text = wait_for(lambda: "Notify" in self.notes.text() and self.notes.text(), timeout=10)
        # An English session gets an English notification.
        self.assertIn("Larkspur could not extract", text or "")
        self.assertIsNone(re.search("[\u3400-\u9fff]", text or ""), text)
        # The server learns which desktop entry the notification belongs to.
        self.assertIn("app.larkspur.Larkspur", text or "")
        # The running instance was not involved.
        self.assertIsNone(self.event("app:sort-open", lambda d: d["root"] == bad))

    def test_6b_tray_item_and_its_menu(self):
        logged = wait_for(lambda: "RegisterStatusNotifierItem" in self.tray_host.text()
                          and self.tray_host.text(), timeout=20)
        self.assertTrue(logged, "the tray item never registered with the host")
        path = logged.split("RegisterStatusNotifierItem", 1)[1].split()[0].strip('"')
        if not path.startswith("/"):
            path = "/org/ayatana/NotificationItem/larkspur"
        menu = gdbus("--dest", APP_ID, "--object-path", path, "--method",
                     "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu")
        menu_path = menu.split("'")[1]
        layout = gdbus("--dest", APP_ID, "--object-path", menu_path, "--method",
                       "com.canonical.dbusmenu.GetLayout", "int32 0", "int32 -1", "@as []")
        for label in ("Tidy", "Show Main Window", "Quit"):
            self.assertIn("'%s'" % label, layout)

    def test_7_quit_from_the_menu(self):
        subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                        "/" + APP_ID.replace(".", "/"), "--method", "org.gtk.Actions.Activate",
                        "quit", "[]", "{}"], check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(self.proc.wait(30), 0)

    def test_8_tray_start_then_close_without_close_to_tray(self):
        # Runs after the first process has quit: a start at login, with the
        # user's hand-written config that turns close_to_tray off.
        self.assertIsNotNone(self.proc.poll())
        data = os.path.join(self.home, ".larkspur")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "config.toml"), "w") as f:
            f.write("close_to_tray = false\n")
        events_before = len(self.lines())
        proc = subprocess.Popen([BINARY, "--tray-only"], env=self.env, stdout=self.out,
                                stderr=subprocess.STDOUT)
        try:
            self.assertTrue(wait_for(lambda: [e for e in self.lines()[events_before:]
                                              if e["name"] == "larkspur:ready"], timeout=60))
            # Neither the main window nor the pet shows; the page had time to ask.
            wait_for(lambda: [e for e in self.lines()[events_before:]
                              if e["name"] == "pet:ready"], timeout=20)
            time.sleep(1.0)
            self.assertEqual([w for w in windows() if w[3]], [])
            # Shown from a launch, then closed: without close_to_tray the program ends.
            self.launch("--sort-folder", self.home)
            self.assertTrue(wait_for(lambda: [w for w in windows() if w[3]], timeout=10))
            proc.send_signal(signal.SIGUSR2)
            self.assertEqual(proc.wait(30), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def name_owned(name):
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                        "--object-path", "/org/freedesktop/DBus", "--method",
                        "org.freedesktop.DBus.NameHasOwner", name], capture_output=True, text=True)
    return "true" in r.stdout


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], check=True,
                          capture_output=True, text=True).stdout


def fnv1a(text):
    h = 0x811C9DC5
    for b in text.encode():
        h ^= b
        h = (h * 0x01000193) & 0xFFFFFFFF
    return h


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv[1])
    OUTDIR = os.path.abspath(sys.argv[2])
    os.makedirs(OUTDIR, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"])
