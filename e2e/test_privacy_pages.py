"""The Privacy tab and its two sub-pages on the real binary, over meetings saved through the save
command whose lines, titles and a folder name hold a person's name (one meeting held): retention
with its question, holds, Free up, Remove a person by voice pill and by typed name (each erasure mode
on a copy of its own), the Processing record following a setting changed on another tab, the audit
trail following the chosen meeting, usage data against a fake ingestion server on 127.0.0.1, and
deleting everything last."""

import datetime
import json
import os
import re
import sqlite3
import threading
import time
import unittest

import recording_support as rs
from harness import until
from loopback import LoopbackServer, iso, line
from page_case import PageCase

SWITCH = ("const l = [...document.querySelectorAll('label')].find(l => l.textContent === arguments[0]);"
          "const s = l && document.getElementById(l.htmlFor);")

# What lies over the centre of the element the XPath finds, described; null when nothing does.
UNCOVERED = ("const e = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;"
             "const r = e.getBoundingClientRect(); const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
             "const covered = top && (e === top || e.contains(top)) ? null : (top ? top.outerHTML.slice(0, 200) : 'nothing');")


class FakeIngestion(LoopbackServer):
    """Collects every usage event posted to it."""

    def __init__(self):
        self.events = []
        self.lock = threading.Lock()
        super().__init__(self.answer)

    def answer(self, handler, body):
        with self.lock:
            self.events.append(json.loads(body))
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", "2")
        handler.end_headers()
        handler.wfile.write(b"{}")

    def names(self):
        with self.lock:
            return [e.get("event") for e in self.events]


class PrivacyPages(PageCase):
    @classmethod
    def setUpClass(cls):
        cls.home = rs.prepared_home("privacy-pages")
        cls.ingestion = FakeIngestion()
        cls.session = rs.start_session(cls.home, "privacy-pages.log",
                                       extra_env={"BRISEL_ANALYTICS_ENDPOINT": cls.ingestion.base + "/capture",
                                                  "BRISEL_ANALYTICS_KEY": "phc_test_key"})
        rs.wait_for_hook(cls.session, "ready", timeout=60)
        now = datetime.datetime.now().astimezone().replace(microsecond=0)
        cls.now = now
        # Two old recordings for the retention question; one meeting on hold throughout.
        cls.old = [cls.save(f"Quarterly numbers {i}", now - datetime.timedelta(days=30 + i), [line(0, "The numbers are in.", 0.0)], audio=True)
                   for i in range(2)]
        cls.held = cls.save("Held review", now - datetime.timedelta(days=2),
                            [line(0, "Maren Holt and Tove Lund agreed.", 0.0)])
        cls.ok(cls.session.invoke("api_set_hold", {"meetingId": cls.held, "held": True}))

    @classmethod
    def tearDownClass(cls):
        rs.end_brisel(cls.session)
        cls.ingestion.close()
        rs.remove_home(cls.home)

    @classmethod
    def save(cls, title, started, lines, audio=False, folder_name=None):
        folder = None
        if audio or folder_name:
            folder = os.path.join(rs.recordings_folder(cls.home), folder_name or title)
            os.makedirs(folder, exist_ok=True)
            if audio:
                with open(os.path.join(folder, "audio.wav"), "wb") as f:
                    f.write(b"\0" * 2_000_000)
        saved = cls.ok(cls.session.invoke("api_save_transcript", {
            "meetingTitle": title, "transcripts": lines, "folderPath": folder, "platform": None, "startedAt": iso(started),
            "endedAt": iso(started + datetime.timedelta(seconds=30)), "summaryLanguage": None}))
        return saved["meeting_id"]

    @classmethod
    def person_fixture(cls, name, tag):
        """A copy of the person's meetings: one titled with the name, one in a folder named after
        them; their own lines belong to a speaker of that name."""
        start = cls.now - datetime.timedelta(hours=3)
        titled = cls.save(f"Planning with {name}", start, [line(0, f"I am {name} and I will send the draft.", 0.0),
                                                          line(1, "Thanks, see you then.", 4.0)])
        foldered = cls.save(f"Interview {tag}", start + datetime.timedelta(hours=1), [line(0, "My answer is yes.", 0.0),
                                                                                    line(1, f"Good, {name}.", 4.0)],
                            folder_name=f"{name} interview")
        speaker = f"speaker-{tag}"
        stamp = iso(cls.now)
        with sqlite3.connect(os.path.join(rs.data_folder(cls.home), "meeting_minutes.sqlite"), timeout=30) as db:
            db.execute("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (?, ?, ?, ?)", (speaker, name, stamp, stamp))
            db.execute("UPDATE transcripts SET speaker_id = ? WHERE meeting_id = ? AND transcript LIKE 'I am %'", (speaker, titled))
            db.execute("UPDATE transcripts SET speaker_id = ? WHERE meeting_id = ? AND transcript = 'My answer is yes.'", (speaker, foldered))
        return [titled, foldered]

    # ---- driving the pages ----------------------------------------------------------------------

    def open_privacy(self):
        """Opens the Privacy tab afresh, so it reads every view again."""
        self.go("/")
        self.go("/settings/privacy")
        self.session.wait_for("return document.querySelector('.settings-breadcrumb')?.textContent === 'PRIVACY'")
        self.wait_text("On hold · never auto-deleted")

    def open_sub(self, row, crumb):
        self.open_privacy()
        self.press(f"//button[.//span[text()='{row}']]")
        self.session.wait_for("return document.querySelector('.settings-breadcrumb')?.textContent === arguments[0]", args=(crumb,))

    def press(self, xpath):
        self.session.wait_for("return !!document.evaluate(arguments[0], document, null, 9, null).singleNodeValue", args=(xpath,))
        self.session.execute("document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.scrollIntoView({block: 'center'})", xpath)
        # A click lands where the element is drawn: wait until nothing (a closing sheet, say) lies over it.
        try:
            self.session.wait_for(UNCOVERED + "return covered === null;", args=(xpath,))
        except Exception:
            raise AssertionError(f"{xpath} is covered by {self.session.execute(UNCOVERED + 'return covered;', xpath)}") from None
        self.session.click_xpath(xpath)

    def press_button(self, label, within=""):
        self.press(f"{within}//button[normalize-space()='{label}' and not(@disabled)]")

    def in_dialog(self):
        return "//*[@role='dialog' or @role='alertdialog']"

    def wait_text(self, text, timeout=30):
        self.session.wait_for("return document.body.textContent.includes(arguments[0])", timeout=timeout, args=(text,))

    def body(self):
        return self.session.execute("return document.body.textContent")

    def calls(self, command):
        return self.session.execute("return (window.__e2eWatch?.calls ?? []).filter(c => c.cmd === arguments[0]).length", command)

    def retention(self):
        return self.ok(self.session.invoke("api_get_retention"))

    def choose_period(self, label):
        self.press(f"//*[@aria-label='Keep audio for']//button[text()='{label}']")

    # ---- the tab --------------------------------------------------------------------------------

    def test_a_retention_asks_before_deleting_and_applies_a_harmless_change_at_once(self):
        s = self.session
        self.open_privacy()
        before = self.calls("api_set_retention")
        self.choose_period("7 days")
        s.wait_for("return document.querySelector('[role=alertdialog]')?.innerText.includes('Delete 2 recordings now?')")
        self.press_button("Keep", self.in_dialog())
        s.wait_for("return !document.querySelector('[role=alertdialog]')")
        self.assertEqual(self.calls("api_set_retention"), before)
        self.assertEqual(self.retention()["settings"]["audio"], "keep")

        self.choose_period("90 days")
        until(lambda: self.retention()["settings"]["audio"] == "90d", 60, "audio kept 90 days")
        self.assertEqual(self.retention()["settings"]["audio"], "90d")
        self.assertFalse(s.execute("return !!document.querySelector('[role=alertdialog]')"))
        self.choose_period("Keep")
        until(lambda: self.retention()["settings"]["audio"] == "keep", 60, "audio kept")

    def test_b_hold_and_lift(self):
        s = self.session
        self.open_privacy()
        self.press_button("Choose")
        s.wait_for("return !!document.querySelector('[role=alertdialog]')")
        self.press(f"{self.in_dialog()}//button[.//span[text()='Quarterly numbers 0']]")
        held = lambda: any(h["id"] == self.old[0] and h["heldAt"] for h in self.retention()["holds"])
        until(held, 60, "the hold")
        row = "//div[contains(@class,'settings-row')][.//p[text()='Quarterly numbers 0']]"
        s.wait_for("return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.textContent.includes('Held since')", args=(row,))
        self.press(f"{row}//button[text()='Lift hold']")
        until(lambda: not held(), 60, "the hold lifted")

    def test_c_free_up_clears_the_audio(self):
        s = self.session
        self.open_privacy()
        self.press_button("Free up")
        s.wait_for("return document.querySelector('[role=alertdialog]')?.innerText.includes('Delete every recording?')")
        self.press_button("Delete", self.in_dialog())
        s.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Audio cleared' && b.disabled)")
        self.assertEqual(self.ok(s.invoke("api_get_storage"))["audioBytes"], 0)

    # ---- Remove a person ------------------------------------------------------------------------

    def erase(self, name, mode_label, expected_title):
        """Confirms the action on the page and follows the run to its Done row."""
        s = self.session
        s.wait_for("return [...document.querySelectorAll('[role=status]')].some(e => e.textContent.startsWith(arguments[0] + ' · 3 meetings'))",
                   args=(name,), timeout=30)
        self.press(f"//*[@role='radiogroup' and @aria-label='How far to go']//*[@aria-label='{mode_label}']")
        # The meter is short-lived: what it showed is noted as it changes, and so are the run's events.
        s.execute("window.__heard = []; window.__BRISEL_INTERNALS__.listen('erasure-progress', e => window.__heard.push(e.payload));"
                  "window.__meter = []; new MutationObserver(() => {"
                  "const m = [...document.querySelectorAll('.settings-row')].find(r => r.querySelector('.settings-row-title')?.textContent === 'Working');"
                  "const v = m?.querySelector('.settings-row-value')?.textContent; if (v && window.__meter.at(-1) !== v) window.__meter.push(v);"
                  "}).observe(document.body, {subtree: true, childList: true, characterData: true});")
        self.press("//button[contains(@class,'settings-action') and not(@disabled)]")
        s.wait_for("return !!document.querySelector('[role=alertdialog]')")
        heading = s.execute("return document.querySelector('[role=alertdialog] h2')?.textContent")
        self.assertEqual(heading, expected_title)
        self.press(f"{self.in_dialog()}//button[contains(@class,'is-destructive')]")
        self.wait_text("Receipt saved", timeout=60)
        meter = s.execute("return window.__meter")
        # It starts at nothing done of the two meetings acted on; a loaded page may draw the run's
        # events together with its end, so what follows is only checked to be among them.
        heard = [f"{e['done']} of {e['total']}" for e in s.execute("return window.__heard")]
        self.assertEqual(meter[0], "0 of 2", meter)
        self.assertIn("2 of 2", heard)
        self.assertTrue(set(meter[1:]) <= set(heard), (meter, heard))
        # Nothing is found any more outside the held meeting.
        found = self.ok(s.invoke("api_erasure_search", {"query": name}))
        self.assertEqual([m["meetingId"] for m in found["matches"]], [self.held])

    def test_d_remove_a_person_by_voice_pill_replaces_the_name(self):
        name = "Maren Holt"
        self.person_fixture(name, "maren")
        s = self.session
        self.open_sub("Someone asked to be removed", "PRIVACY › REMOVE A PERSON")
        receipts = len(self.ok(s.invoke("api_list_erasure_receipts")))
        self.press(f"//*[@aria-label='Who asked']//button[starts-with(text(), '{name} · ')]")
        self.erase(name, "Replace the name", "Replace the name?")
        self.wait_text("Name replaced with a neutral speaker in 2 meetings")
        self.assertEqual(len(self.ok(s.invoke("api_list_erasure_receipts"))), receipts + 1)
        s.wait_for("return document.evaluate(\"//section[.//p[text()='Receipts']]//p[text()='Name replaced']\", document, null, 9, null).singleNodeValue !== null")

    def test_e_remove_a_person_by_typed_name_removes_their_lines(self):
        name = "Tove Lund"
        self.person_fixture(name, "tove")
        s = self.session
        self.open_sub("Someone asked to be removed", "PRIVACY › REMOVE A PERSON")
        # The last pill ("Someone else", or "A name" when no voice is offered) opens the field.
        self.press("//*[@aria-label='Who asked']/button[last()]")
        s.wait_for("return !!document.querySelector('input[aria-label=\"Their name\"]')")
        s.type_text("input[aria-label='Their name']", name)
        self.erase(name, "Remove their lines", "Remove 2 lines?")
        self.wait_text("2 lines removed from 2 meetings")
        s.wait_for("return document.evaluate(\"//section[.//p[text()='Receipts']]//p[text()='Lines removed']\", document, null, 9, null).singleNodeValue !== null")

    # ---- Processing record ----------------------------------------------------------------------

    def test_f_processing_record_follows_settings_and_the_chosen_meeting(self):
        s = self.session
        self.open_sub("Processing record", "PRIVACY › PROCESSING RECORD")
        self.wait_text("Recordings are kept. Transcripts are kept.")
        # A change on the Privacy tab shows on the next visit.
        self.open_privacy()
        self.choose_period("90 days")
        until(lambda: self.retention()["settings"]["audio"] == "90d", 60, "audio kept 90 days")
        self.press("//button[.//span[text()='Processing record']]")
        self.wait_text("Recordings deleted after 90 days.")
        self.ok(s.invoke("api_set_retention", {"audio": "keep"}))

        # The trail follows the meeting chosen in the picker.
        self.press("//button[.//span[text()='Meeting']]")
        s.wait_for("return !!document.querySelector('[role=dialog]')")
        self.press(f"{self.in_dialog()}//button[.//span[text()='Held review']]")
        self.wait_text("Audit trail · Held review")
        self.wait_text("Erasure request skipped · on legal hold")
        self.press("//button[.//span[text()='Meeting']]")
        self.press(f"{self.in_dialog()}//button[.//span[text()='Interview tove']]")
        self.wait_text("Lines removed · 1 line")
        self.assertNotIn("Erasure request skipped", self.body())

    # ---- voices and usage data ------------------------------------------------------------------

    def test_g_forgetting_voice_prints_gives_its_toast(self):
        self.open_privacy()
        self.press_button("Forget")
        self.press_button("Forget", self.in_dialog())
        self.session.wait_for("return [...document.querySelectorAll('[data-sonner-toast]')].some(t => /^(There were no voice prints\\.|Forgot \\d+ voice prints?\\.)/.test(t.innerText))")

    def test_h_usage_data_stops_only_after_the_confirmation(self):
        s = self.session
        self.open_privacy()
        self.press("//label[text()='Share usage data']")
        until(lambda: "analytics_enabled" in self.ingestion.names(), 60, lambda: f"analytics_enabled among {self.ingestion.names()}")
        s.wait_for(SWITCH + "return !!s && !s.disabled && s.getAttribute('aria-checked') === 'true'", args=("Share usage data",))

        self.press("//label[text()='Share usage data']")
        self.press_button("Keep Analytics Enabled", self.in_dialog())
        s.wait_for("return !document.querySelector('[role=dialog]')")
        self.assertTrue(s.execute(SWITCH + "return s.getAttribute('aria-checked') === 'true'", "Share usage data"))
        self.assertNotIn("analytics_disabled", self.ingestion.names())

        self.press("//label[text()='Share usage data']")
        self.press_button("Confirm: Disable Analytics", self.in_dialog())
        until(lambda: "analytics_disabled" in self.ingestion.names(), 60, lambda: f"analytics_disabled among {self.ingestion.names()}")
        s.wait_for(SWITCH + "return !!s && s.getAttribute('aria-checked') === 'false'", args=("Share usage data",))
        sent = len(self.ingestion.names())
        # Moving about the pages afterwards sends nothing more.
        self.open_privacy()
        self.go("/")
        time.sleep(2)
        self.assertEqual(len(self.ingestion.names()), sent, self.ingestion.names()[sent:])

    # ---- last: delete everything ----------------------------------------------------------------

    def test_z_delete_everything_keeps_the_held_meeting(self):
        s = self.session
        self.open_privacy()
        self.press("//button[contains(@class,'settings-wide-button')]")
        self.press_button("Continue", self.in_dialog())
        s.wait_for("return document.activeElement?.getAttribute('aria-label') === 'Type delete everything to confirm'")
        confirm = f"{self.in_dialog()}//button[normalize-space()='Delete everything']"
        self.fill("[role=dialog] input", "delete everything!")
        s.wait_for("return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.disabled === true", args=(confirm,))
        self.fill("[role=dialog] input", "  Delete Everything ")
        s.wait_for("return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.disabled === false", args=(confirm,))
        s.execute("window.__heard = []; window.__BRISEL_INTERNALS__.listen('wipe-progress', e => window.__heard.push(e.payload));"
                  "window.__wipe = []; new MutationObserver(() => {"
                  "const t = document.querySelector('[role=dialog]')?.innerText; if (t && window.__wipe.at(-1) !== t) window.__wipe.push(t);"
                  "}).observe(document.body, {subtree: true, childList: true, characterData: true});")
        self.press(confirm)
        s.wait_for("return document.querySelector('[role=dialog]')?.innerText.includes('Deleted.')", timeout=120)
        seen = s.execute("return window.__wipe")
        working = [t for t in seen if "Deleting. Keep Brisel open until it is done." in t]
        # The bar starts before any event; what it counts afterwards is among what the run reported.
        self.assertTrue(working and "Starting" in working[0], seen)
        heard = {f"{e['done']} of {e['total']}" for e in s.execute("return window.__heard")}
        self.assertTrue(heard, "no wipe-progress event")
        for t in working[1:]:
            counted = re.search(r"\b(\d+ of \d+)\b", t)
            self.assertTrue(counted is None or counted.group(1) in heard, (t, heard))
        result = s.execute("return document.querySelector('[role=dialog] .settings-sheet-text').textContent")
        self.assertRegex(result, r"^\d+ meetings deleted with their recordings\.")
        self.assertIn("1 meeting on legal hold was kept.", result)

        self.press_button("Done", self.in_dialog())
        # The page reloads into the empty state: only the held meeting is left, listed on hold.
        s.wait_for("return document.readyState === 'complete' && !document.querySelector('[role=dialog]')", timeout=60)
        self.wait_text("Held review", timeout=60)
        self.wait_text("1 meeting,")
        timeline = self.ok(s.invoke("api_get_timeline"))
        self.assertEqual([t["id"] for t in timeline], [self.held])


if __name__ == "__main__":
    unittest.main()
