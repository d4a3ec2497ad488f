"""The layout of every page and of the main dialogs and sheets, as the real web view draws them in the
default window: no button, field or select of ours with the web view's own font, border or
background, no two controls over each other, no notice over text, and on the meeting and Ask pages a
focus ring at every Tab stop, reached with the Tab key (layout_check.py). The page tests cannot see
this: jsdom applies no style sheet. Each view's screenshot goes to the artifacts folder
as layout-<view>.png."""

import datetime
import os
import subprocess
import time
import unittest

import recording_support as rs
from harness import Session, remove_home, store_settings, temp_home, until
from layout_check import layout_faults, tab_stops_without_ring
from loopback import iso, line, setup_model_servers
from page_case import PageCase

# Fonts loaded, the sheets' entrance (0.26 s) over, and two frames drawn. A window that other test
# windows cover on the same display may get no frames for a while: a second later it is taken as
# drawn.
SETTLED = ("const done = arguments[arguments.length - 1];"
           "const drawn = () => new Promise((r) => { requestAnimationFrame(() => requestAnimationFrame(r)); setTimeout(r, 1000); });"
           "Promise.race([document.fonts.ready, new Promise((r) => setTimeout(r, 5000))])"
           ".then(() => new Promise((r) => setTimeout(r, 400))).then(drawn).then(() => done(true));")


class LayoutCase(PageCase):
    def setUp(self):
        self.faults = {}

    def check(self, view, tabs=False):
        """Notes what the check finds in the view as drawn now, with its screenshot; with `tabs`,
        also every Tab stop that shows no focus ring."""
        self.session.execute_async(SETTLED)
        self.session.screenshot(os.path.join(rs.ARTIFACTS, f"layout-{view}.png"))
        found = layout_faults(self.session)
        if tabs:
            found += tab_stops_without_ring(self.session)
        if found:
            self.faults[view] = found

    def assert_no_faults(self):
        report = "\n".join(f"{view}:\n  " + "\n  ".join(found) for view, found in self.faults.items())
        self.assertEqual(self.faults, {}, "\n" + report)

    def click_text(self, label, tag="button"):
        self.session.click_xpath(f"//{tag}[normalize-space()='{label}']")

    def wait_selector(self, selector, timeout=30):
        self.session.wait_for("return !!document.querySelector(arguments[0])", timeout=timeout, args=(selector,))

    def escape(self):
        self.session.execute("document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', code: 'Escape', bubbles: true}))")
        self.session.wait_for("return !document.querySelector('[role=dialog], [role=alertdialog]')")


class PagesAndDialogs(LayoutCase):
    @classmethod
    def setUpClass(cls):
        cls.home = rs.prepared_home("layout")
        cls.session = rs.start_session(cls.home, "layout.log")
        rs.wait_for_hook(cls.session, "ready", timeout=60)
        cls.recording = os.path.join(cls.home, "Weekly sync.wav")
        subprocess.run(["espeak-ng", "-w", cls.recording, "Good morning everyone. The numbers are in."], check=True)

    @classmethod
    def tearDownClass(cls):
        rs.end_brisel(cls.session)
        rs.remove_home(cls.home)

    def save(self, title, started, lines, folder=None):
        saved = self.ok(self.session.invoke("api_save_transcript", {
            "meetingTitle": title, "transcripts": lines, "folderPath": folder, "platform": None, "startedAt": iso(started),
            "endedAt": iso(started + datetime.timedelta(seconds=30)), "summaryLanguage": None}))
        return saved["meeting_id"]

    def settings_tab(self, label):
        self.session.click_xpath(f"//button[contains(@class,'settings-nav-row')][span[text()='{label}']]")
        self.session.wait_for("return document.querySelector('.settings-breadcrumb')?.textContent === arguments[0]", args=(label.upper(),))

    def test_every_page_and_dialog(self):
        s = self.session
        # Before any meeting: the empty home page, and the import dialog with nothing chosen.
        self.check("home")
        self.go(f"/import?path={self.home}/nothing-here.wav")
        self.wait_selector(".sheet [role=alert]")
        self.check("import-nothing-chosen")
        self.escape()
        self.go(f"/import?path={self.recording}")
        self.wait_selector(".sheet form")
        s.click_xpath("//summary[normalize-space()='Advanced options']")
        self.check("import-file-chosen")
        self.escape()

        now = datetime.datetime.now().astimezone().replace(microsecond=0)
        folder = os.path.join(rs.recordings_folder(self.home), "Budget review")
        os.makedirs(folder)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", self.recording, "-ac", "1", "-ar", "48000", "-c:a", "aac",
                        os.path.join(folder, "audio.mp4")], check=True, timeout=120)
        budget = self.save("Budget review", now - datetime.timedelta(hours=2),
                           [line(0, "Good morning everyone.", 0.0), line(1, "The budget spreadsheet is due on Friday.", 12.0)], folder)
        standup = self.save("Standup", now - datetime.timedelta(hours=1), [line(0, "Nothing blocks me today.", 0.0)])
        self.ok(s.invoke("api_set_meeting_tag", {"meetingId": standup, "tag": "Hiring"}))
        self.ok(s.invoke("api_add_session_note", {"meetingId": budget, "text": "Ask Ann about the sheet"}))
        # A fresh load lists the meetings in the sidebar.
        s.execute("location.reload()")
        rs.wait_for_hook(s, "ready", timeout=60)

        self.go(f"/import?path={self.recording}")
        self.wait_selector(".sheet form .tag-chips")
        self.check("import-file-chosen-with-tags")
        self.escape()

        meeting = f"/meeting-details?id={budget}"
        self.go(meeting)
        self.wait_text("Budget review")
        self.wait_selector(".ask-bar input")
        self.check("meeting-outcome", tabs=True)
        s.click("button[aria-label='More']")
        self.wait_selector(".more-menu")
        self.check("meeting-more-menu")
        self.click_text("Tag this meeting")
        self.wait_selector(".sheet")
        self.check("tag-dialog")
        self.escape()
        s.click("button[aria-label='More']")
        self.click_text("Transcribe and write up again")
        self.wait_selector(".sheet")
        self.check("transcribe-again-dialog")
        self.escape()
        self.click_text("Send")
        self.wait_selector(".send-menu")
        self.check("send-menu")
        self.click_text("Send")
        s.wait_for("return !document.querySelector('.send-menu')")
        self.go(meeting + "&tab=transcript")
        self.wait_selector("[data-line-id]")
        self.check("meeting-transcript")
        s.click("[data-line-id] button")
        self.wait_selector(".correction textarea")
        self.check("correct-a-line-dialog")
        self.escape()
        self.go(meeting + "&tab=notes")
        self.wait_text("Ask Ann about the sheet")
        self.check("meeting-notes")

        self.go("/ask")
        self.wait_selector(".ask-page .ask-bar input")
        self.check("ask", tabs=True)
        self.go(f"/processing?id={budget}")
        time.sleep(1)
        self.check("processing")
        self.go("/speakers")
        self.wait_selector(".speakers-page")
        self.check("speakers")
        self.go("/nowhere")
        self.wait_text("This page could not be found.")
        self.check("not-found")

        # The sidebar's search.
        self.go(meeting)
        self.wait_text("Budget review")
        s.click("button[aria-label='Search']")
        self.wait_selector("#sidebar-search")
        self.fill("#sidebar-search", "budget")
        time.sleep(0.5)
        self.check("search")
        s.click_xpath("//button[normalize-space()='Cancel']")

        # Every settings tab and sub-page.
        self.go("/settings")
        s.wait_for("return document.querySelector('.settings-breadcrumb')?.textContent === 'GENERAL'")
        self.check("settings-general")
        for label in ("Meetings", "Notifications", "Send to", "Privacy", "Computer"):
            self.settings_tab(label)
            time.sleep(0.5)
            self.check("settings-" + label.lower().replace(" ", "-"))
        for address, breadcrumb in (("/settings/language", "GENERAL › LANGUAGE"),):
            self.go("/")
            self.go(address)
            s.wait_for("return document.querySelector('.settings-breadcrumb')?.textContent === arguments[0]", args=(breadcrumb,))
            self.check("settings-language")
        self.settings_tab("Privacy")
        s.click_xpath("//button[span/span[normalize-space()='Processing record']]")
        s.wait_for("return document.querySelector('.settings-breadcrumb')?.textContent === 'PRIVACY › PROCESSING RECORD'")
        self.check("settings-processing-record")
        self.settings_tab("Privacy")
        s.click_xpath("//button[span/span[normalize-space()='Someone asked to be removed']]")
        s.wait_for("return document.querySelector('.settings-breadcrumb')?.textContent === 'PRIVACY › REMOVE A PERSON'")
        self.check("settings-remove-a-person")
        self.settings_tab("Send to")
        # The list arrives after the tab shows and moves the button down: click once it is there.
        s.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent.trim() === 'Connect with Kavrin')")
        self.click_text("Add a webhook")
        self.wait_selector("[role=dialog]")
        self.check("destination-form")
        self.escape()
        self.assert_no_faults()


class SetupScreens(LayoutCase):
    """The first-run setup in a fresh home: its welcome screens, the install step and its picker,
    and, after a relaunch, the install step while both models download from slow servers on
    127.0.0.1, with their download notices in the default window."""

    @classmethod
    def setUpClass(cls):
        rs.require_sound_server(cls)
        cls.home = temp_home("layout-setup")
        cls.session = Session(rs.BINARY, cls.home, os.path.join(rs.ARTIFACTS, "layout-setup.log"))

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        remove_home(cls.home)

    def screen_is(self, name):
        self.session.wait_for("return document.querySelector('[data-app=\"setup\"] [data-screen]')?.dataset.screen === arguments[0]",
                              timeout=60, args=(name,))

    def test_setup_screens(self):
        self.screen_is("intro")
        self.check("setup-intro")
        self.click_text("Continue")
        self.screen_is("microphone")
        self.check("setup-microphone")
        self.click_text("Allow microphone")
        self.screen_is("callAudio")
        self.check("setup-call-audio")
        self.click_text("Not now")
        self.screen_is("calendar")
        self.check("setup-calendar")
        self.click_text("Continue")
        self.screen_is("notifications")
        self.check("setup-notifications")
        self.click_text("Not now")
        self.wait_selector(".setup-install .install-state")
        self.check("setup-install")
        self.session.click('.install-row[data-part="speech"] button.link')
        self.wait_selector(".sheet")
        self.check("setup-speech-model-picker")
        self.escape()
        # The step is stored a second after it changed; the relaunch resumes there.
        until(lambda: (self.session.invoke("get_onboarding_status")[1] or {}).get("current_step") == 2, 30,
              "the setup's step 2 stored", every=0.2)
        self.session.close()

        # Served slowly enough that both downloads still run while the page is checked.
        speech, language = setup_model_servers()
        speech.pause = language.pause = 0.5
        try:
            store_settings(self.home, {"parakeet.v3_base_url": speech.base_url + "/parakeet-v3", "builtin_ai.model_hub_url": language.base_url})
            self.session = type(self).session = Session(rs.BINARY, self.home, os.path.join(rs.ARTIFACTS, "layout-setup-relaunch.log"))
            self.wait_selector(".setup-install button[data-action=download]:not([disabled])", timeout=60)
            # The language model the server has, whatever this machine's recommendation is.
            self.session.click('.install-row[data-part="language"] button.link')
            self.session.click_xpath("//button[@role='radio'][span[@class='picker-label' and normalize-space()='Gemma 3 1B']]")
            self.session.wait_for("return !document.querySelector('.sheet')")
            self.session.click(".setup-install button[data-action=download]")
            self.session.wait_for("return document.querySelectorAll('.download-toast').length === 2", timeout=60)
            self.check("setup-install-downloading")
        finally:
            self.session.close()
            type(self).session = Session(rs.BINARY, self.home, os.path.join(rs.ARTIFACTS, "layout-setup-end.log"))
            speech.close()
            language.close()
        self.assert_no_faults()


if __name__ == "__main__":
    unittest.main()
