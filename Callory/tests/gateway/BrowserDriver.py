#!/usr/bin/python3
"""Headless Chromium for the browser tests, driven line by line.

One Chromium runs for the whole test suite. Each line on standard input is
a JSON command; each is answered by exactly one line on standard output,
"ok <JSON value>" or "fail <reason>". Commands:

  {"op": "open", "tab": name, "url": url}   load url in the tab (made when new)
  {"op": "run", "tab": name, "js": body}     run an async script body; its
                                             value is what it passes to done()
  {"op": "wait", "tab": name, "js": expr, "timeout": seconds}
                                             wait until expr is truthy; its value
  {"op": "url", "tab": name}                 the tab's current address
  {"op": "size", "width": px, "height": px}  lays the tabs out at that viewport
                                             size, as a screen of that size would
  {"op": "cookies", "tab": name}             the tab site's cookies, HttpOnly ones
                                             too: {name: value}
  {"op": "quit"}

Prints "driver-ready" once Chromium is up. Nothing a page holds (tokens,
cookies) is printed unless a command's script returns it.
"""

import json
import os
import sys

from selenium import webdriver
from selenium.common.exceptions import TimeoutException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait


def main():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    options.add_argument("--headless=new")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_argument("--disable-gpu")
    options.add_argument("--disable-dev-shm-usage")
    options.add_argument("--no-first-run")
    options.add_argument("--disable-extensions")
    options.add_argument("--user-data-dir=" + sys.argv[1])
    # The test's own self-signed certificate.
    options.accept_insecure_certs = True
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(20)
    driver.set_page_load_timeout(20)
    tabs = {"main": driver.current_window_handle}
    print("driver-ready", flush=True)

    def switch(name):
        if name not in tabs:
            driver.switch_to.new_window("tab")
            tabs[name] = driver.current_window_handle
        else:
            driver.switch_to.window(tabs[name])

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
            op = command["op"]
            if op == "quit":
                print("ok null", flush=True)
                break
            switch(command.get("tab", "main"))
            if op == "open":
                driver.get(command["url"])
                value = None
            elif op == "run":
                value = driver.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "(async () => {" + command["js"] + "})().then(done, e => done({error: String(e)}));"
                )
            elif op == "wait":
                # While the tab navigates, a script may find no page to run
                # in: that counts as not yet.
                try:
                    value = WebDriverWait(driver, float(command.get("timeout", 10)), poll_frequency=0.05,
                                          ignored_exceptions=(WebDriverException,)).until(
                        lambda d: d.execute_script("return (" + command["js"] + ");"))
                except TimeoutException:
                    raise TimeoutError("condition not met at %s: %s" % (driver.current_url.split("?")[0],
                                                                         command["js"][:200]))
            elif op == "url":
                value = driver.current_url
            elif op == "size":
                driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                       {"width": int(command["width"]), "height": int(command["height"]),
                                        "deviceScaleFactor": 1, "mobile": False})
                value = None
            elif op == "cookies":
                value = {c["name"]: c["value"] for c in driver.get_cookies()}
            else:
                raise ValueError("unknown op " + op)
            print("ok " + json.dumps(value), flush=True)
        except Exception as error:
            print("fail %s: %s" % (type(error).__name__, str(error).splitlines()[0] if str(error) else ""), flush=True)
    driver.quit()


if __name__ == "__main__":
    sys.exit(main())
