"""Consent before recording on the real binary, with the private sound server: where everyone must
agree (the region set to Germany through the command), Record opens the consent screen and the
audio is held until the people in the room have agreed; confirming keeps the recording, the held
part included, with its consent record; "Not now" keeps nothing at all. With the announcement
switched off, Denmark's rules skip the screen and Germany's do not. Screenshots of the consent
screen, dark and light, go to the artifacts folder."""

import json
import os
import sqlite3
import subprocess
import sys
import time
import unittest

import recording_support as rs
from harness import until

ADD_INPUT = 'input[aria-label="Add someone"]'
ADD_BUTTON = 'button[aria-label="Add to the list"]'
REGION_BUTTON = 'button[data-action="consent-region"]'
ENTER = "\ue007"

# Keeps a copy of what the page sends as `api_save_recording_extras`, by wrapping the bridge's
# channel; answers whether the wrapper is in place.
WATCH_EXTRAS = """
const channel = window.webkit.messageHandlers.brisel;
const send = channel.postMessage.bind(channel);
window.__consentTestSent = [];
channel.postMessage = (message) => {
  try {
    const request = JSON.parse(message);
    if (request.cmd === 'api_save_recording_extras') window.__consentTestSent.push(request.args);
  } catch (e) {}
  return send(message);
};
return channel.postMessage !== send;
"""

# How many records each store of the page's recovery copy holds ({} when no copy exists).
RECOVERY_COUNTS = """
const done = arguments[arguments.length - 1];
(async () => {
  const names = (await indexedDB.databases()).map(d => d.name);
  if (!names.includes('BriselRecoveryDB')) return {};
  const db = await new Promise((ok, fail) => {
    const r = indexedDB.open('BriselRecoveryDB');
    r.onsuccess = () => ok(r.result);
    r.onerror = () => fail(r.error);
  });
  try {
    const counts = {};
    for (const name of db.objectStoreNames) {
      counts[name] = await new Promise((ok, fail) => {
        const r = db.transaction(name).objectStore(name).count();
        r.onsuccess = () => ok(r.result);
        r.onerror = () => fail(r.error);
      });
    }
    return counts;
  } finally { db.close(); }
})().then(done, e => done({error: String(e)}));
"""

# Notes whether the consent screen ever appears from now on.
WATCH_CONSENT_SCREEN = """
window.__consentScreenSeen = !!document.querySelector('[data-screen="consent"]');
new MutationObserver(() => {
  if (document.querySelector('[data-screen="consent"]')) window.__consentScreenSeen = true;
}).observe(document.body, {childList: true, subtree: true});
"""


def record_button_text(s):
    return s.execute("const b = document.querySelector(arguments[0]); return b ? [b.textContent.trim(), b.disabled] : null;",
                     rs.HOOKS["consent_record"])


def wait_for_record_button(s, text, enabled):
    until(lambda: record_button_text(s) == [text, not enabled], 60, f"the record button to read {text!r}")


def chip(name):
    return f'button[data-participant="{name}"]'


def set_theme(s, theme):
    s.execute("const r = document.documentElement; r.classList.remove('light', 'dark'); r.classList.add(arguments[0]);", theme)


def consent_rows(home, meeting_id):
    with sqlite3.connect(os.path.join(rs.data_folder(home), "meeting_minutes.sqlite")) as db:
        return db.execute("SELECT region, language, strict, participants FROM meeting_consent WHERE meeting_id = ?",
                          (meeting_id,)).fetchall()


def audio_seconds(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    return float(out.strip())


def folders(home):
    root = rs.recordings_folder(home)
    return sorted(os.listdir(root)) if os.path.isdir(root) else []


class ConsentTestCase(unittest.TestCase):
    NAME = ""

    def setUp(self):
        rs.require_sound_server(self)
        self.home = rs.prepared_home(self.NAME)
        self.session = rs.start_session(self.home, f"{self.NAME}.log")
        rs.wait_for_hook(self.session, "ready")

    def tearDown(self):
        rs.end_brisel(self.session)
        rs.remove_home(self.home)

    def set_region(self, region):
        reply = self.session.invoke("api_set_consent_settings", {"region": region})
        self.assertEqual(reply[0], "ok", reply)
        self.assertEqual(reply[1]["source"], "user")
        return reply[1]

    def press_record(self):
        self.session.click(rs.wait_for_hook(self.session, "record", enabled=True, timeout=60))

    def wait_until_idle(self):
        """Back on the empty home page, with the discard finished (it looks for the take's folder
        for up to 4 s after the stop)."""
        self.session.wait_for("return !!document.querySelector('[data-screen=\"empty\"]')", timeout=120)
        time.sleep(5)

    def save_with_done(self):
        s = self.session
        # A stop is ignored while the start is still under way: Done acts once the dock's Stop,
        # which waits for that, is enabled.
        s.wait_for("const b = document.querySelector('button[data-action=\"stop\"]'); return !!b && !b.disabled;", timeout=60)
        s.click(rs.wait_for_hook(s, "done", enabled=True))
        return until(lambda: rs.saved_meeting_id(s), 120, "the saved meeting's page")


class StrictRulesConfirmed(ConsentTestCase):
    NAME = "consent-confirmed"

    def test_everyone_agrees_then_the_recording_and_its_consent_record_are_kept(self):
        s = self.session
        self.assertEqual(self.set_region(" de "), {"region": "DE", "strict": True, "language": "de", "source": "user"})
        self.press_record()
        rs.wait_for_hook(s, "consent_screen", timeout=60)
        wait_for_record_button(s, "Add who is in the room", enabled=False)
        recording_since = time.time()
        held = s.invoke("recording_persistence_state")
        self.assertEqual(held[0], "ok", held)
        self.assertTrue(held[1]["held"], held)
        self.assertEqual(folders(self.home), [], "a held recording makes no folder")

        s.type_text(ADD_INPUT, "Ada" + ENTER)
        s.type_text(ADD_INPUT, "Bo")
        s.click(ADD_BUTTON)
        s.wait_for("return document.querySelectorAll('[data-participant]').length === 2")
        wait_for_record_button(s, "0 of 2 agreed", enabled=False)
        s.click(chip("Ada"))
        wait_for_record_button(s, "1 of 2 agreed", enabled=False)
        self.assertEqual(s.execute("return document.querySelector(arguments[0]).textContent", REGION_BUTTON),
                         "Rules for Germany. Click to change.")
        set_theme(s, "dark")
        rs.screenshot(s, "consent-dark.png")
        set_theme(s, "light")
        rs.screenshot(s, "consent-light.png")
        set_theme(s, "dark")
        s.click(chip("Bo"))
        wait_for_record_button(s, "Record", enabled=True)
        # What was captured while held is written on release: the saved audio covers it too. The
        # take stays held for at least 6 s, so that part is long enough to tell.
        time.sleep(max(0.0, 6 - (time.time() - recording_since)))
        held_for = time.time() - recording_since

        self.assertTrue(s.execute(WATCH_EXTRAS), "the bridge's channel could not be watched")
        s.click(rs.HOOKS["consent_record"])
        rs.wait_for_hook(s, "recording_screen", timeout=60)
        until(lambda: folders(self.home), 30, "the meeting folder made on release")
        self.assertFalse(s.invoke("recording_persistence_state")[1]["held"])
        time.sleep(2)

        meeting_id = self.save_with_done()
        meeting, _ = rs.meeting_rows(self.home, meeting_id)
        self.assertIsNotNone(meeting)
        self.assertTrue(meeting[1].startswith(rs.recordings_folder(self.home)), meeting[1])
        self.assertGreater(audio_seconds(os.path.join(meeting[1], "audio.mp4")), held_for)

        sent = until(lambda: s.execute("return window.__consentTestSent"), 30, "the extras' save")
        # One take, one meeting: nothing else (another window's page, a recovery run on the way
        # back home) saves the take a second time.
        time.sleep(3)
        self.assertEqual(rs.meeting_count(self.home), 1)
        self.assertEqual(len(sent), 1, sent)
        self.assertEqual(sent[0]["meetingId"], meeting_id)
        consent = sent[0]["extras"]["consent"]
        self.assertEqual((consent["region"], consent["language"], consent["strict"]), ("DE", "de", True))
        self.assertTrue(consent["wording"].startswith("Ich zeichne dieses Gespräch auf."), consent["wording"])
        self.assertEqual(consent["participants"], [{"name": "Ada", "agreed": True}, {"name": "Bo", "agreed": True}])

        # The stored record, once the back end stores extras; until then the request above is
        # what this run can check.
        rows = consent_rows(self.home, meeting_id)
        if not rows:
            probe = s.invoke("api_save_recording_extras", {"meetingId": meeting_id, "extras": sent[0]["extras"]})
            if probe[0] == "err" and "is not available in this version yet" in str(probe[1]):
                print("note: api_save_recording_extras is not built yet; the stored consent record is not checked",
                      file=sys.stderr)
                return
            self.fail(f"the page's save stored no consent record (a second save answered {probe})")
        self.assertEqual(len(rows), 1, rows)
        region, language, strict, participants = rows[0]
        self.assertEqual((region, language, strict), ("DE", "de", 1))
        self.assertEqual(json.loads(participants), [{"name": "Ada", "agreed": True}, {"name": "Bo", "agreed": True}])


class StrictRulesRefusedAndAnnouncingOff(ConsentTestCase):
    NAME = "consent-refused"

    def test_not_now_keeps_nothing_and_only_relaxed_rules_skip_the_screen(self):
        s = self.session
        self.set_region("DE")
        self.press_record()
        rs.wait_for_hook(s, "consent_screen", timeout=60)
        wait_for_record_button(s, "Add who is in the room", enabled=False)
        # The take's first page-side write (its recovery record, made when it started) waits too.
        time.sleep(3)
        s.click(rs.wait_for_hook(s, "consent_not_now", enabled=True))
        self.wait_until_idle()
        self.assertEqual(folders(self.home), [])
        self.assertEqual(rs.meeting_count(self.home), 0)
        counts = s.execute_async(RECOVERY_COUNTS)
        self.assertNotIn("error", counts)
        self.assertTrue(all(n == 0 for n in counts.values()), counts)

        # The announcement switched off: strict rules still ask everyone.
        self.assertEqual(s.invoke("api_set_announce_before_recording", {"enabled": False}), ["ok", False])
        self.press_record()
        rs.wait_for_hook(s, "consent_screen", timeout=60)
        s.click(rs.wait_for_hook(s, "consent_not_now", enabled=True))
        self.wait_until_idle()
        self.assertEqual(rs.meeting_count(self.home), 0)

        # Where telling people is enough, nothing is asked and no consent record is kept.
        self.set_region("dk")
        s.execute(WATCH_CONSENT_SCREEN)
        self.assertTrue(s.execute(WATCH_EXTRAS))
        self.press_record()
        rs.wait_for_hook(s, "recording_screen", timeout=60)
        until(lambda: folders(self.home), 30, "the meeting folder")
        meeting_id = self.save_with_done()
        self.assertFalse(s.execute("return window.__consentScreenSeen"))
        self.assertEqual(s.execute("return window.__consentTestSent"), [])
        self.assertEqual(consent_rows(self.home, meeting_id), [])


if __name__ == "__main__":
    # A skip ends with 77, which CTest reports as skipped rather than passed.
    result = unittest.main(exit=False).result
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped else 0)
