"""The meeting and speakers pages on the real binary, over meetings saved through the page's own save
command with a spoken recording: a line plays from its time, a correction is kept and shown as
edited, the title and tag change, Copy reaches the desktop clipboard, PDF lands in Downloads,
the desktop's message dialog guards the deletion, and a voice named on the speakers page is named
in every meeting."""

import datetime
import os
import sqlite3
import subprocess
import time
import unittest

import recording_support as rs
from harness import until
from loopback import LoopbackServer, iso, line, send_chat
from x11 import Desktop
from page_case import PageCase


REPORT = ("# Budget review\n\n## Summary\n\nThe team agreed the budget.\n\n## Key Decisions\n\n- Keep the budget as it is\n\n"
          "## Action Items\n\n- Ann sends the sheet\n- Ben books the room\n")


class FakeServices(LoopbackServer):
    """On 127.0.0.1: an OpenAI-compatible model that answers every chat with REPORT, and a
    destination whose answer is `hook_status`."""

    def __init__(self):
        self.hook_status = 200
        self.hooks = []
        super().__init__(self.answer)

    def answer(self, handler, body):
        if handler.path.startswith("/hook"):
            self.hooks.append(handler.path)
            handler.send_response(self.hook_status)
            handler.send_header("Content-Length", "2")
            handler.end_headers()
            handler.wfile.write(b"{}")
            return
        send_chat(handler, REPORT)


class MeetingPages(PageCase):
    @classmethod
    def setUpClass(cls):
        cls.home = rs.prepared_home("meeting-pages")
        cls.downloads = os.path.join(cls.home, "downloads")
        os.makedirs(cls.downloads)
        with open(os.path.join(cls.home, "config", "user-dirs.dirs"), "a") as f:
            f.write(f'XDG_DOWNLOAD_DIR="{cls.downloads}"\n')
        cls.services = FakeServices()
        cls.session = rs.start_session(cls.home, "meeting-pages.log")
        rs.wait_for_hook(cls.session, "ready", timeout=60)
        s = cls.session
        cls.ok(s.invoke("api_save_custom_openai_config", {"endpoint": cls.services.base + "/v1", "apiKey": "test-key", "model": "m",
                                                         "maxTokens": None, "temperature": None, "topP": None}))
        cls.ok(s.invoke("api_save_model_config", {"provider": "custom-openai", "model": "m", "whisperModel": "large-v3", "apiKey": None}))
        now = datetime.datetime.now().astimezone().replace(microsecond=0)
        cls.budget = cls.save("Budget review", now - datetime.timedelta(hours=2),
                              [line(0, "Good morning everyone.", 0.0), line(1, "The budget spreadsheet is due on Friday.", 12.0)],
                              audio=True)
        cls.standup = cls.save("Standup", now - datetime.timedelta(hours=1), [line(0, "Nothing blocks me today.", 0.0)])
        cls.seed_voice(cls.budget, "speaker-e2e-a", "Speaker A")

    @classmethod
    def seed_voice(cls, meeting_id, speaker_id, placeholder):
        """Gives the meeting's lines a separated, unnamed voice, as speaker separation leaves them
        (the saved meetings have no speech model's voices of their own)."""
        stamp = iso(datetime.datetime.now())
        with sqlite3.connect(os.path.join(rs.data_folder(cls.home), "meeting_minutes.sqlite"), timeout=30) as db:
            db.execute("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (?, ?, ?, ?)",
                       (speaker_id, placeholder, stamp, stamp))
            db.execute("UPDATE transcripts SET speaker_id = ? WHERE meeting_id = ?", (speaker_id, meeting_id))

    @classmethod
    def tearDownClass(cls):
        rs.end_brisel(cls.session)
        cls.services.close()
        rs.remove_home(cls.home)

    @classmethod
    def save(cls, title, started, lines, audio=False):
        folder = None
        if audio:
            folder = os.path.join(rs.recordings_folder(cls.home), title)
            os.makedirs(folder, exist_ok=True)
            wav = rs.speech_wav("Good morning everyone. The budget spreadsheet is due on Friday.")
            try:
                subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-stream_loop", "-1", "-i", wav, "-t", "30", "-ac", "1", "-ar", "48000",
                                "-c:a", "aac", os.path.join(folder, "audio.mp4")], check=True, timeout=120)
            finally:
                os.remove(wav)
        saved = cls.ok(cls.session.invoke("api_save_transcript", {
            "meetingTitle": title, "transcripts": lines, "folderPath": folder, "platform": None, "startedAt": iso(started),
            "endedAt": iso(started + datetime.timedelta(seconds=30)), "summaryLanguage": None}))
        return saved["meeting_id"]

    def view(self, meeting_id):
        return self.ok(self.session.invoke("api_get_session", {"meetingId": meeting_id}))

    def test_a_a_line_plays_from_its_time(self):
        s = self.session
        budget_line = next(l for l in self.view(self.budget)["lines"] if l["text"].startswith("The budget"))
        self.go(f"/meeting-details?id={self.budget}&tab=transcript")
        s.wait_for("return document.querySelectorAll('[data-line-id]').length === 2")
        s.click(f"[data-line-id='{budget_line['id']}'] .line-text")
        # The player starts at the line's 12 s and its position moves on from there.
        s.wait_for("const t = document.querySelector('[data-testid=player-position]')?.textContent;"
                   "return t === '00:13' || t === '00:14' || t === '00:15';", timeout=60)

        # Ten presses on the lines in turn, playing or not: each one's clock moves on within a
        # second. The page notes when the position first reads one whole second past the line: at
        # most 1 s to start plus the 1 s played.
        lines = sorted(self.view(self.budget)["lines"], key=lambda l: l["t"])
        s.execute("""
const el = document.querySelector('[data-testid=player-position]');
window.__e2ePlay = {target: null, pressedAt: 0, movedAt: null};
new MutationObserver(() => {
  const w = window.__e2ePlay;
  if (w.target !== null && w.movedAt === null && el.textContent === w.target) w.movedAt = performance.now();
}).observe(el, {childList: true, characterData: true, subtree: true});""")
        took = []
        for press in range(10):
            pressed = lines[press % 2]
            second = int(pressed["t"]) + 1
            s.execute("window.__e2ePlay = {target: arguments[0], pressedAt: performance.now(), movedAt: null};",
                      f"{second // 60:02d}:{second % 60:02d}")
            s.click(f"[data-line-id='{pressed['id']}'] .line-text")
            s.wait_for("return window.__e2ePlay.movedAt !== null", timeout=30)
            took.append(s.execute("const w = window.__e2ePlay; return (w.movedAt - w.pressedAt) / 1000;"))
            if press == 4:
                s.click("button[aria-label='Pause']")
        self.assertLessEqual(max(took), 2.0, f"seconds from each press to one second played: {took}")
        s.click("button[aria-label='Pause']")

    def test_b_a_correction_of_text_and_speaker_is_kept_and_shown_as_edited(self):
        s = self.session
        budget_line = next(l for l in self.view(self.budget)["lines"] if l["text"].startswith("The budget"))
        self.go(f"/meeting-details?id={self.budget}&tab=transcript")
        s.wait_for(f"return !!document.querySelector(\"[data-line-id='{budget_line['id']}'] button\")")
        s.click(f"[data-line-id='{budget_line['id']}'] button")
        s.wait_for("return !!document.querySelector('.correction textarea')")
        self.fill(".correction textarea", "The budget sheet is due on Monday.")
        s.click_button("Save")
        s.wait_for(f"return document.querySelector(\"[data-line-id='{budget_line['id']}'] .line-meta\")?.textContent.includes('edited')",
                   timeout=30)
        corrected = next(l for l in self.view(self.budget)["lines"] if l["id"] == budget_line["id"])
        self.assertEqual(corrected["text"], "The budget sheet is due on Monday.")
        self.assertTrue(corrected["edited"])

    def test_c_rename_and_tag(self):
        s = self.session
        self.go(f"/meeting-details?id={self.standup}")
        s.wait_for("return !!document.querySelector('button.meeting-title')")
        s.click("button.meeting-title")
        self.fill("input[aria-label='Meeting title']", "Monday standup")
        s.type_text("input[aria-label='Meeting title']", "\ue007")
        s.wait_for("return document.querySelector('button.meeting-title')?.textContent === 'Monday standup'")
        s.click("button[aria-label='More']")
        s.click_button("Tag this meeting")
        s.type_text("input[aria-label='New tag']", "Hiring\ue007")
        # The dialog closes on success; opened again, it tells what the tag sends.
        s.wait_for("return !document.querySelector(\"input[aria-label='New tag']\")")
        s.click("button[aria-label='More']")
        s.click_xpath("//button[@role='menuitem'][starts-with(normalize-space(), 'Change the tag')]")
        self.wait_text("Nothing is sent for Hiring unless you click Send.")
        s.type_text("input[aria-label='New tag']", "\ue00c")
        s.wait_for("return !document.querySelector(\"input[aria-label='New tag']\")")
        view = self.view(self.standup)
        self.assertEqual((view["title"], view["tag"]), ("Monday standup", "Hiring"))

    def test_d_copy_reaches_the_clipboard_and_pdf_lands_in_downloads(self):
        s = self.session
        self.go(f"/meeting-details?id={self.standup}&send=1")
        s.wait_for("return [...document.querySelectorAll('.send-row')].some(r => r.firstChild.textContent === 'Copy')")
        s.click_xpath("//button[contains(@class,'send-row')][span[text()='Copy']]")
        self.wait_text("Copied")
        clipboard = lambda: subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10).stdout
        clip = until(lambda: (lambda c: c if c.startswith("Monday standup") else None)(clipboard()), 20,
                     lambda: f"the meeting copied to the clipboard (it holds {clipboard()[:80]!r})", every=0.2)
        self.assertTrue(clip.startswith("Monday standup\n"), clip)

        s.click_button("Send")
        s.wait_for("return [...document.querySelectorAll('.send-row')].some(r => r.firstChild.textContent === 'PDF')")
        s.click_xpath("//button[contains(@class,'send-row')][span[text()='PDF']]")
        self.wait_text("Saved to Downloads", timeout=120)
        self.assertTrue(any(name.endswith(".pdf") for name in os.listdir(self.downloads)), os.listdir(self.downloads))

    def test_e_the_addresses_open_what_they_name(self):
        s = self.session
        self.go(f"/meeting-details?id={self.budget}&tab=summary")
        s.wait_for("return document.querySelector('[role=tab][aria-selected=true]')?.textContent === 'Outcome'")
        first = self.view(self.budget)["lines"][0]["id"]
        self.go(f"/meeting-details?id={self.budget}&tab=transcript&line={first}")
        s.wait_for(f"return document.querySelector(\"[data-line-id='{first}']\")?.getAttribute('aria-current') === 'true'")

    def test_f_a_voice_named_on_the_speakers_page_is_named_everywhere(self):
        s = self.session
        self.go(f"/speakers?id={self.budget}")
        s.wait_for("return document.querySelector('.voices-card') !== null")
        s.click_xpath("//div[contains(@class,'settings-row')]//button[normalize-space()='Name…']")
        s.type_text("input[aria-label='Name']", "Ana\ue007")
        s.wait_for("return [...document.querySelectorAll('.settings-row-title')].some(t => t.textContent === 'Ana')")
        everywhere = self.ok(s.invoke("api_list_voices"))
        self.assertIn("Ana", [v["name"] for v in everywhere])
        self.assertEqual({l["speakerName"] for l in self.view(self.budget)["lines"]}, {"Ana"})

    def write_up(self):
        """Writes the budget meeting's outcome through its page, once."""
        s = self.session
        self.go(f"/meeting-details?id={self.budget}")
        if self.view(self.budget)["outcome"]["summary"]:
            return
        s.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Write it up')")
        s.click_button("Write it up")
        self.wait_text("Keep the budget as it is", timeout=120)

    def test_g_write_it_up_shows_decisions_and_ticks_survive_a_reload(self):
        s = self.session
        self.write_up()
        self.wait_text("Ben books the room")
        s.click("button[role='checkbox'][aria-label='Ben books the room']")
        s.execute("location.reload()")
        s.wait_for("return document.querySelector(\"button[role='checkbox'][aria-label='Ben books the room']\")"
                   "?.getAttribute('aria-checked') === 'true'", timeout=60)

    def test_h_send_to_a_destination(self):
        s = self.session
        # Only a written outcome is sent ("This meeting has no outcome yet" otherwise).
        self.write_up()
        for status, name, text in ((200, "Team Slack", "Sent to Team Slack"),
                                   (500, "CRM", "CRM did not get it yet. I will keep trying.")):
            self.services.hook_status = status
            self.ok(s.invoke("api_create_destination", {"name": name, "url": f"{self.services.base}/hook/{status}", "secret": "test-secret",
                                                        "sendTranscript": False, "sendConsent": False}))
            self.go(f"/meeting-details?id={self.budget}")
            s.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Send')")
            s.click_button("Send")
            s.wait_for("return [...document.querySelectorAll('.send-row')].some(r => r.firstChild.textContent === arguments[0])",
                       args=(name,))
            s.click_xpath(f"//button[contains(@class,'send-row')][span[text()='{name}']]")
            self.wait_text(text, timeout=60)

    def test_z_delete_asks_and_goes_home(self):
        s = self.session
        self.go(f"/meeting-details?id={self.standup}")
        s.wait_for("return !!document.querySelector('button[aria-label=More]')")
        desktop = Desktop()

        def press_delete():
            s.click("button[aria-label='More']")
            s.click_button("Delete this meeting")
            dialog = until(lambda: desktop.find("Delete this meeting"), 20, "the desktop's message dialog shown")
            # Let GTK give the dialog its first focus (Cancel) before the keys come: a Tab that
            # arrives earlier lands on Cancel itself. Keys go to the window under the pointer (no
            # window manager runs); the button after Cancel is Delete.
            time.sleep(1.0)
            x, y = desktop.origin(dialog)
            width, height = desktop.size(dialog)
            desktop.move(x + width // 2, y + height // 2)
            desktop.key("Tab")
            desktop.key("space")
            try:
                s.wait_for("return location.pathname + location.search !== '/'"
                           " && location.pathname === '/meeting-details' && location.search.includes(arguments[0])",
                           timeout=30, args=(self.budget,))
                return True
            except Exception:
                # On a loaded machine a key can still reach the dialog before its focus: the dialog
                # then answered Cancel (the meeting stays) and is asked again.
                if desktop.find("Delete this meeting") is not None:
                    raise
                return False

        self.assertTrue(press_delete() or press_delete(), "Delete in the message dialog deletes the meeting")
        meetings = [m["id"] for m in self.ok(s.invoke("api_get_meetings"))]
        self.assertNotIn(self.standup, meetings)


if __name__ == "__main__":
    unittest.main(verbosity=2)
