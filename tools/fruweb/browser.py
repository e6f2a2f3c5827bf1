#!/usr/bin/python3
"""Headless Chromium for fruweb's page, driven with Selenium.

As a program it writes a screenshot of the page:
    tools/fruweb/browser.py URL OUT.png [--select UNIT_ID] [--timeout S]
It waits until the page has loaded the machine and is live (never a fixed sleep), and
exits non-zero with a message when it cannot. The browser tests import start_chromium()
and wait_loaded() from here.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile

CHROMIUM_ARGS = [
    "--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage",
]


def find_binaries():
    """(chromium, chromedriver) paths, or raise RuntimeError naming what is missing."""
    chromium = shutil.which("chromium") or "/usr/bin/chromium"
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    missing = [p for p in (chromium, driver) if not os.access(p, os.X_OK)]
    if missing:
        raise RuntimeError("missing %s: install chromium and chromium-driver (./dev.sh setup)"
                           % ", ".join(missing))
    return chromium, driver


class Browser:
    """A headless Chromium with its own fresh profile, removed on quit()."""

    def __init__(self, width=1600, height=1120, extra_args=()):
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
        except ImportError as e:
            raise RuntimeError("python3-selenium is missing (./dev.sh setup): %s" % e)
        chromium, driver = find_binaries()
        self.profile = tempfile.mkdtemp(prefix="fruweb-chromium-")
        opts = webdriver.ChromeOptions()
        for a in CHROMIUM_ARGS:
            opts.add_argument(a)
        opts.add_argument("--window-size=%d,%d" % (width, height))
        opts.add_argument("--user-data-dir=" + self.profile)
        for a in extra_args:  # a test's own: host resolver rules, a pinned certificate
            opts.add_argument(a)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        opts.binary_location = chromium
        self.driver = webdriver.Chrome(service=Service(driver), options=opts)

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


def wait_until(driver, script, timeout, what):
    """Polls a JavaScript expression until it is truthy; returns its value."""
    from selenium.webdriver.support.ui import WebDriverWait
    from selenium.common.exceptions import TimeoutException
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.02).until(
            lambda d: d.execute_script("return " + script))
    except TimeoutException:
        raise RuntimeError("the page did not get %s within %gs" % (what, timeout))


def wait_loaded(driver, timeout):
    """Waits until the page has its machine, is live, and shows every region."""
    wait_until(driver, "window.fruweb && fruweb.reloads > 0 && fruweb.connected && "
               "document.querySelectorAll('.region').length === 35", timeout, "the machine and a live stream")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("url")
    ap.add_argument("out")
    ap.add_argument("--select", help="unit id to click first, so its details show")
    ap.add_argument("--timeout", type=float, default=20)
    a = ap.parse_args()
    try:
        b = Browser()
    except Exception as e:  # selenium reports a failed start in many ways
        print("fruweb screenshot: cannot start Chromium: %s" % e, file=sys.stderr)
        return 1
    try:
        b.driver.get(a.url)
        wait_loaded(b.driver, a.timeout)
        if a.select:
            # Found and clicked in one script: the page redraws a region when its unit
            # changes, so an element looked up first may be gone by the click.
            selector = json.dumps('.unit[data-id="%s"]' % a.select)
            wait_until(b.driver, "(function () { const e = document.querySelector(%s); "
                       "if (e) e.click(); return e !== null; })()" % selector, a.timeout,
                       "the unit " + a.select)
            wait_until(b.driver, "document.querySelector('#details .dhead') !== null", a.timeout,
                       "the details of " + a.select)
        b.driver.save_screenshot(a.out)
    except Exception as e:
        print("fruweb screenshot: %s" % e, file=sys.stderr)
        return 1
    finally:
        b.quit()
    print(a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
