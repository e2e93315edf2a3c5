"""Headless Chromium driven through its own DevTools protocol over a pipe
(--remote-debugging-pipe: commands on its descriptor 3, replies and events
on 4, each message JSON ended by a NUL byte): open a page, evaluate script
in it, take a screenshot, in one tab or more, at a screen's width."""
import base64
import json
import os
import select
import shutil
import subprocess
import time


def find():
    return shutil.which("chromium") or shutil.which("chromium-browser")


class Browser:
    def __init__(self, binary, profile, log):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # The child's descriptors 3 and 4 are the pipes' ends, inheritable
        # (dup2 onto a descriptor it already is would keep close-on-exec).
        def wire():
            a, b = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(a, 3)
            os.dup2(b, 4)
        flags = ["--headless", "--remote-debugging-pipe", "--disable-gpu", "--no-first-run", "--disable-quic",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1280,900"]
        if os.getuid() == 0:
            flags.append("--no-sandbox")  # Chromium refuses its sandbox as root
        self.log = open(log, "wb")
        self.proc = subprocess.Popen([binary] + flags + ["about:blank"], preexec_fn=wire, stdout=self.log, stderr=subprocess.STDOUT, close_fds=False)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buf = b""
        self.next_id = 0
        self.session = self.new_tab().session

    def new_tab(self):
        """Another tab of the same browser (one profile: it shares its workers)."""
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        tab = Tab(self, self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"])
        tab.call("Page.enable")
        tab.call("Runtime.enable")
        return tab

    def _read_message(self, timeout):
        end = time.monotonic() + timeout
        while b"\0" not in self.buf:
            if time.monotonic() > end:
                raise AssertionError("Chromium did not answer")
            r, _, _ = select.select([self.from_browser], [], [], 0.5)
            if r:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise AssertionError("Chromium went away")
                self.buf += chunk
        message, self.buf = self.buf.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=False, timeout=60, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = self.session if session is True else session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            reply = self._read_message(timeout)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise AssertionError("%s: %s" % (method, reply["error"]))
                return reply["result"]

    def open(self, url, timeout=30):
        Tab(self, self.session).open(url, timeout)

    def eval(self, expression):
        return Tab(self, self.session).eval(expression)

    def screenshot(self, path):
        Tab(self, self.session).screenshot(path)

    def width(self, pixels, height=900, mobile=False):
        Tab(self, self.session).width(pixels, height, mobile)

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except AssertionError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        os.close(self.to_browser)
        os.close(self.from_browser)


class Tab:
    """One tab of a Browser."""

    def __init__(self, browser, session):
        self.browser, self.session = browser, session

    def call(self, method, **params):
        return self.browser.call(method, session=self.session, **params)

    def open(self, url, timeout=30):
        """Navigates, and returns once the page has loaded."""
        self.call("Page.navigate", url=url)
        end = time.monotonic() + timeout
        while self.eval("location.href + ' ' + document.readyState") != url + " complete":
            if time.monotonic() > end:
                raise AssertionError("Chromium did not load " + url)
            time.sleep(0.05)

    def eval(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in r:
            raise AssertionError("%s: %s" % (expression, r["exceptionDetails"]))
        return r["result"].get("value")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def width(self, pixels, height=900, mobile=False):
        """The screen as a device of that width (a phone's with mobile) would show the page."""
        self.call("Emulation.setDeviceMetricsOverride", width=pixels, height=height, deviceScaleFactor=1, mobile=mobile)
