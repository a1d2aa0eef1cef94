"""The account page in a real browser: headless Chromium driven through chromium-driver."""
import base64
import os
import shutil
import tempfile
import time

import caldav
import pytest
import requests

from conftest import BINARY
from test_caldav import put

CONFIG = """
server:
  bind_address: 127.0.0.1:@PORT@
  email_domain: example.org
database:
  url: "@DB@"
users:
  - {name: alice, password: alice-pw}
  - {name: bob, password: bob-pw}
  - {name: carol, password: carol-pw}
calendars:
  - id: work
    owner: alice
    color: "#E66100"
    access:
      - {ics: all}
  - id: team
    owner: bob
    color: "#3584E4"
    access:
      - {user: alice, mode: read-write}
  - id: notes
    owner: carol
    color: "not a colour"
    access:
      - {user: alice, mode: read}
  - {id: private, owner: bob}
address_books:
  - {id: contacts, owner: alice}
  - id: clients
    owner: bob
    access:
      - {user: alice, mode: read}
aggregates:
  - id: everything
    owner: alice
    color: "#26A269"
    sources: [work, team]
    access:
      - {ics: future-only}
"""

INVITATION = "\r\n".join([
    "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN",
    "BEGIN:VEVENT", "UID:kickoff-2030", "DTSTAMP:20260101T000000Z",
    "DTSTART:20300114T090000Z", "DTEND:20300114T100000Z", "SUMMARY:Project kick-off",
    "ORGANIZER:mailto:bob@example.org",
    "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org",
    "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:Alice@Example.org",
    "END:VEVENT", "END:VCALENDAR", ""])


@pytest.fixture
def browser():
    """Headless Chromium with alice's Basic credentials on every request it sends."""
    profile = tempfile.mkdtemp(prefix="velmorin-chromium-")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1000,800", f"--user-data-dir={profile}"):
            options.add_argument(arg)
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or
                                                  "/usr/bin/chromedriver"), options=options)
    except Exception as e:  # a missing module, browser or driver
        shutil.rmtree(profile, ignore_errors=True)
        message = f"headless Chromium cannot be started (chromium, chromium-driver, " \
                  f"python3-selenium): {e}"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    # The page is behind HTTP Basic: the header goes with every request, links and forms too.
    token = base64.b64encode(b"alice:alice-pw").decode()
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                           {"headers": {"Authorization": f"Basic {token}"}})
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def settled(driver, condition):
    """Waits for a navigation that a click started to show its page."""
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    from selenium.webdriver.support.ui import WebDriverWait

    WebDriverWait(driver, 10, ignored_exceptions=(NoSuchElementException,
                                                  StaleElementReferenceException)).until(
        lambda d: d.execute_script("return document.readyState") == "complete" and condition(d))


def text(driver, css):
    return driver.find_element("css selector", css).text


def items(driver, css, url_class):
    """name -> (access text, URL, feed URL or None) of the listed collections."""
    out = {}
    for li in driver.find_elements("css selector", css):
        feeds = li.find_elements("css selector", ".feed-url")
        out[li.find_element("css selector", ".name").text] = (
            li.find_element("css selector", ".access").text,
            li.find_element("css selector", url_class).text,
            feeds[0].get_attribute("href") if feeds else None)
    return out


def save_screenshot(driver):
    """The whole page, for CI to keep beside the binary."""
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 1000, "height": height, "deviceScaleFactor": 1,
                            "mobile": False})
    driver.save_screenshot(os.path.join(os.path.dirname(os.path.abspath(BINARY)),
                                        "account-page.png"))
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def test_account_page_in_a_browser(start_server, browser):
    server = start_server(CONFIG)
    put(server, "/bob/calendars/team/kickoff.ics", INVITATION, auth=("bob", "bob-pw"))

    browser.get(server.url + "/")
    assert browser.title == "Account of alice"
    assert text(browser, "#account-url") == server.url + "/alice/"
    assert text(browser, "#user-name") == "alice"
    assert text(browser, "#well-known-caldav") == server.url + "/.well-known/caldav"
    assert text(browser, "#well-known-carddav") == server.url + "/.well-known/carddav"

    calendars = items(browser, "li.calendar", ".caldav-url")
    assert calendars == {
        "work": ("owner", server.url + "/alice/calendars/work/",
                 server.url + "/public/alice/work.ics"),
        "team": ("shared by bob, read-write", server.url + "/bob/calendars/team/", None),
        "notes": ("shared by carol, read-only", server.url + "/carol/calendars/notes/", None),
        "everything": ("owner", server.url + "/alice/calendars/everything/",
                       server.url + "/public/alice/everything.ics"),
    }
    swatches = {li.find_element("css selector", ".name").text:
                [r.get_attribute("fill") for r in li.find_elements("css selector", "svg rect")]
                for li in browser.find_elements("css selector", "li.calendar")}
    assert swatches == {"work": ["#E66100"], "team": ["#3584E4"], "notes": [],
                        "everything": ["#26A269"]}
    assert items(browser, "li.address-book", ".carddav-url") == {
        "contacts": ("owner", server.url + "/alice/addressbooks/contacts/", None),
        "clients": ("shared by bob, read-only", server.url + "/bob/addressbooks/clients/", None),
    }

    invitations = browser.find_elements("css selector", "li.invitation")
    assert [li.find_element("css selector", ".summary").text for li in invitations] == \
        ["Project kick-off"]
    assert text(browser, "li.invitation .start") == "2030-01-14 09:00 UTC"
    assert text(browser, "li.invitation .organizer") == "bob"
    accept = browser.find_element("css selector", "li.invitation a.accept").get_attribute("href")
    assert accept == (server.url + "/respond?path=%2Fbob%2Fcalendars%2Fteam%2Fkickoff.ics"
                      "&attendee=alice%40example.org&status=ACCEPTED")
    save_screenshot(browser)

    # What the page says works: the feed needs no login, the CalDAV URL serves a client.
    feed = requests.get(calendars["work"][2], timeout=30)
    assert feed.status_code == 200 and feed.text.startswith("BEGIN:VCALENDAR")
    client = caldav.DAVClient(url=text(browser, "#account-url"), username="alice",
                              password="alice-pw")
    team = client.calendar(url=calendars["team"][1])
    assert [e.icalendar_component["SUMMARY"] for e in team.events()] == ["Project kick-off"]

    # The answer: the link's confirmation page, its button, and the organizer's copy.
    browser.find_element("css selector", "li.invitation a.accept").click()
    settled(browser, lambda d: d.current_url == accept)
    browser.find_element("css selector", "button[type=submit]").click()
    settled(browser, lambda d: "Your answer" in d.find_element("tag name", "body").text)
    assert "Your answer (ACCEPTED)" in browser.find_element("tag name", "body").text
    deadline = time.time() + 10
    while time.time() < deadline:
        stored = server.request("GET", "/bob/calendars/team/kickoff.ics", auth=("bob", "bob-pw"),
                                status=200).text
        if "PARTSTAT=ACCEPTED;SCHEDULE-STATUS=1.2:mailto:Alice@Example.org" in stored:
            break
        time.sleep(0.1)
    assert "ATTENDEE;PARTSTAT=ACCEPTED;SCHEDULE-STATUS=1.2:mailto:Alice@Example.org" in stored
    browser.get(server.url + "/alice/")
    assert browser.find_elements("css selector", "li.invitation") == []
    assert text(browser, "#invitations .empty") == "No invitation waits for your answer."


def test_dav_clients_see_no_page(server):
    html = {"Accept": "text/html,*/*;q=0.8"}
    head = server.request("HEAD", "/", headers=html, status=200)
    got = server.request("GET", "/", headers=html, status=200)
    for h in ("Content-Type", "Content-Security-Policy", "X-Content-Type-Options",
              "Referrer-Policy", "Cache-Control", "Content-Length"):
        assert head.headers.get(h) == got.headers.get(h), h
    assert head.content == b""
    assert got.headers["Content-Type"] == "text/html; charset=utf-8"
    assert got.headers["Cache-Control"] == "no-store"
    # The same paths without HTML asked for by name answer as DAV resources, and so does
    # PROPFIND with it.
    body = '<propfind xmlns="DAV:"><prop><current-user-principal/></prop></propfind>'
    for accept in (None, "*/*", "text/xml", "text/html"):
        headers = {"Accept": accept} if accept else {}
        if accept != "text/html":
            plain = server.request("GET", "/alice/", headers=headers)
            assert "text/html" not in plain.headers.get("Content-Type", ""), accept
        found = server.request("PROPFIND", "/", status=207, data=body,
                               headers=dict(headers, Depth="0",
                                            **{"Content-Type": "application/xml"}))
        assert b"<D:href>/alice/</D:href>" in found.content, found.text
    server.request("GET", "/", headers=html, auth=None, status=401)
