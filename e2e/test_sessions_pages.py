"""Finding, finishing and questioning saved meetings on the real binary: meetings saved through the
page's own save command, the summary model an OpenAI-compatible fake on 127.0.0.1. The sidebar
groups them by day, a search for a spoken word and an answered question's citation move to the
line's address, and the processing page writes the outcome (and, when the model fails, offers to
write it again)."""

import datetime
import json
import os
import re
import subprocess
import unittest

import recording_support as rs
from harness import until
from loopback import LoopbackServer, iso, line, send_chat
from page_case import PageCase

REPORT = "# Budget review\n\n## Summary\n\nThe team agreed the budget.\n\n## Action Items\n\n- Ann sends the sheet\n"


class FakeModel(LoopbackServer):
    """Answers chat completions: the ask prompt with the first line label it was shown, anything
    else with a short report; `failing` makes every answer a 500."""

    def __init__(self):
        self.failing = False
        self.calls = []
        super().__init__(self.answer)

    def answer(self, handler, body):
        body = json.loads(body or b"{}")
        user = body.get("messages", [{}, {}])[-1].get("content", "")
        asking = "Question:" in user and user.rstrip().endswith("JSON:")
        self.calls.append("ask" if asking else "report")
        if self.failing:
            handler.send_response(500)
            handler.end_headers()
            handler.wfile.write(b'{"error": {"message": "the fake model is down"}}')
            return
        if asking:
            labels = re.findall(r"\bL\d+\b", user)
            send_chat(handler, json.dumps({"found": True, "answer": "The budget is due on Friday.", "cited_line_ids": labels[:1]}))
        else:
            send_chat(handler, REPORT)

    @property
    def endpoint(self):
        return self.base + "/v1"


class SessionsPages(PageCase):
    @classmethod
    def setUpClass(cls):
        cls.model = FakeModel()
        cls.home = rs.prepared_home("sessions")
        cls.session = rs.start_session(cls.home, "sessions-pages.log")
        s = cls.session
        rs.wait_for_hook(s, "ready", timeout=60)
        cls.ok(s.invoke("api_save_custom_openai_config", {"endpoint": cls.model.endpoint, "apiKey": "test-key", "model": "m",
                                                         "maxTokens": None, "temperature": None, "topP": None}))
        cls.ok(s.invoke("api_save_model_config", {"provider": "custom-openai", "model": "m", "whisperModel": "large-v3", "apiKey": None}))
        now = datetime.datetime.now().astimezone()
        # A minute past midnight today and noon yesterday: each inside its day whatever the hour.
        today = now.replace(hour=0, minute=0, second=0, microsecond=0) + datetime.timedelta(minutes=1)
        yesterday = today - datetime.timedelta(days=1) + datetime.timedelta(hours=12)
        cls.budget = cls.save("Budget review", [line(0, "Good morning everyone.", 0.0), line(1, "The budget spreadsheet is due on Friday.", 5.0)],
                              today, today + datetime.timedelta(minutes=1))
        cls.standup = cls.save("Standup", [line(0, "Nothing blocks me today.", 0.0)], yesterday, yesterday + datetime.timedelta(minutes=1))
        # The sidebar reads the sessions again when the page becomes visible.
        s.execute("document.dispatchEvent(new Event('visibilitychange'))")

    @classmethod
    def tearDownClass(cls):
        rs.end_brisel(cls.session)
        cls.model.close()
        rs.remove_home(cls.home)

    @classmethod
    def save(cls, title, lines, started, ended):
        saved = cls.ok(cls.session.invoke("api_save_transcript", {"meetingTitle": title, "transcripts": lines, "folderPath": None,
                                                                  "platform": None, "startedAt": iso(started), "endedAt": iso(ended),
                                                                  "summaryLanguage": None}))
        return saved["meeting_id"]

    def wait_address(self, expected, timeout=30):
        self.session.wait_for("return location.pathname + location.search === arguments[0]", timeout=timeout, args=(expected,))

    def line_id(self, meeting_id, text):
        view = self.ok(self.session.invoke("api_get_session", {"meetingId": meeting_id}))
        return next(l["id"] for l in view["lines"] if l["text"] == text)

    def test_a_sidebar_groups_the_sessions_by_day(self):
        s = self.session
        s.wait_for("return [...document.querySelectorAll('[data-session]')].length === 2", timeout=30)
        outline = s.execute("return [...document.querySelectorAll('.session-list > li')].map(li =>"
                            " li.dataset.group ? '[' + li.dataset.group + ']' : li.querySelector('[data-session]')?.dataset.session)")
        self.assertEqual(outline, ["[today]", self.budget, "[yesterday]", self.standup])
        rs.screenshot(s, "sessions-sidebar.png")

    def test_b_search_for_a_spoken_word_opens_its_line(self):
        s = self.session
        s.click('button[aria-label="Search"]')
        s.type_text("#sidebar-search", "spreadsheet")
        s.wait_for("return document.querySelectorAll('a[data-result]').length === 1", timeout=30)
        self.assertIn("1 of 2 meetings", s.execute("return document.querySelector('.search-results').textContent"))
        rs.screenshot(s, "sessions-search.png")
        s.click("a[data-result]")
        line_id = self.line_id(self.budget, "The budget spreadsheet is due on Friday.")
        self.wait_address(f"/meeting-details?id={self.budget}&tab=transcript&line={line_id}")
        s.click_button("Cancel")

    def test_b_a_new_query_never_shows_the_older_answer_as_its_own(self):
        s = self.session
        s.click('button[aria-label="Search"]')
        s.wait_for("return !!document.getElementById('sidebar-search')")
        self.fill("#sidebar-search", "spreadsheet")
        s.wait_for("return document.querySelector('.search-results')?.dataset.query === 'spreadsheet'"
                   " && !!document.querySelector('a[data-result]')", timeout=30)
        before = s.execute("return location.pathname + location.search")
        # Every state of the page from the change of the text until its own answer, the first taken
        # in the same task as the change: each shows the new query's answer, or says what it searches
        # and offers no row of the older one to open. A press on the first row meanwhile opens nothing.
        seen = s.execute_async("""
const done = arguments[arguments.length - 1];
const field = document.getElementById('sidebar-search');
const seen = [];
const snap = () => {
  const answer = document.querySelector('.search-results');
  const busy = document.querySelector('[aria-busy=true][data-searching]');
  seen.push({shown: answer ? answer.dataset.query : null, busy: busy ? busy.dataset.searching : null,
             links: document.querySelectorAll('a[data-result]').length,
             header: (answer ? answer.querySelector('[role=status]') : document.querySelector('.sidebar-empty'))?.textContent || ''});
  if (answer && answer.dataset.query === 'blocks' && !busy) { observer.disconnect(); done(seen); }
};
const observer = new MutationObserver(snap);
observer.observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'blocks');
field.dispatchEvent(new Event('input', {bubbles: true}));
snap();
document.querySelector('.search-result')?.click();
setTimeout(() => { observer.disconnect(); done(seen); }, 20000);
""")
        self.assertEqual(seen[-1]["shown"], "blocks", seen[-3:])
        for state in seen:
            fresh = state["shown"] == "blocks" and state["busy"] is None
            self.assertTrue(fresh or (state["busy"] == "blocks" and state["links"] == 0 and "blocks" in state["header"]), state)
        self.assertEqual(s.execute("return location.pathname + location.search"), before)
        s.click_button("Cancel")

    def test_c_an_answered_question_cites_its_line(self):
        s = self.session
        self.go("/ask")
        s.wait_for("return !!document.querySelector('.ask-page input')")
        s.type_text(".ask-page input", "When is the budget due?\ue007")
        s.wait_for("return document.querySelectorAll('.ask-citation').length >= 1", timeout=60)
        self.assertIn("ask", self.model.calls)
        rs.screenshot(s, "sessions-ask.png")
        s.click(".ask-citation")
        s.wait_for("return location.pathname === '/meeting-details' && new URLSearchParams(location.search).get('tab') === 'transcript'")
        params = s.execute("return Object.fromEntries(new URLSearchParams(location.search))")
        self.assertIn(params["id"], (self.budget, self.standup))
        view = self.ok(s.invoke("api_get_session", {"meetingId": params["id"]}))
        self.assertIn(params["line"], [l["id"] for l in view["lines"]])

    def test_d_processing_writes_the_outcome_and_opens_the_meeting(self):
        s = self.session
        self.go(f"/processing?id={self.standup}")
        self.wait_address(f"/meeting-details?id={self.standup}", timeout=120)
        job = self.ok(s.invoke("api_get_summary", {"meetingId": self.standup}))
        self.assertEqual(job["status"], "completed", job)

    def test_e_a_failing_model_gives_the_panel_and_write_it_again_succeeds(self):
        s = self.session
        self.model.failing = True
        try:
            self.go(f"/processing?id={self.budget}")
            s.wait_for("return document.querySelector('.processing-panel h1')?.textContent === 'The outcome could not be written.'", timeout=120)
            rs.screenshot(s, "sessions-processing-failed.png")
        finally:
            self.model.failing = False
        s.click_button("Write it again")
        self.wait_address(f"/meeting-details?id={self.budget}", timeout=120)

    def test_f_a_partly_transcribed_meeting_transcribes_the_rest_first(self):
        s = self.session
        # Forty seconds of recording of which the transcript covers the first five, with no failure
        # noted: the rest is waiting and the page starts it by itself.
        folder = os.path.join(rs.recordings_folder(self.home), "Partly transcribed")
        os.makedirs(folder, exist_ok=True)
        wav = rs.speech_wav("The budget spreadsheet is due on Friday. Ann sends the sheet.")
        try:
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-stream_loop", "-1", "-i", wav, "-t", "40", "-ac", "1", "-ar", "48000",
                            "-c:a", "aac", os.path.join(folder, "audio.mp4")], check=True, timeout=120)
        finally:
            os.remove(wav)
        started = datetime.datetime.now().astimezone()
        saved = self.ok(s.invoke("api_save_transcript", {"meetingTitle": "Partly transcribed", "transcripts": [line(0, "The budget.", 0.0)],
                                                         "folderPath": folder, "platform": None, "startedAt": iso(started),
                                                         "endedAt": iso(started + datetime.timedelta(seconds=40)), "summaryLanguage": None}))
        meeting_id = saved["meeting_id"]
        info = self.ok(s.invoke("api_get_processing_info", {"meetingId": meeting_id}))
        self.assertTrue(info["partial"] and info["deferred"], info)
        self.go(f"/processing?id={meeting_id}")
        # The page opens the outcome tab only once the rest is in and the write-up has started.
        self.wait_address(f"/meeting-details?id={meeting_id}&tab=outcome", timeout=600)
        view = self.ok(s.invoke("api_get_session", {"meetingId": meeting_id}))
        self.assertGreater(len(view["lines"]), 1, view["lines"])
        until(lambda: (self.ok(s.invoke("api_get_summary", {"meetingId": meeting_id})) or {}).get("status") == "completed", 120,
              "the outcome written after the rest", every=0.2)

    def test_g_a_recording_of_tones_only_says_no_one_spoke(self):
        s = self.session
        # Thirty seconds of tones and no line: the rest is heard through (the voice detector finds
        # no speech), and then the page says that nobody spoke, not that the write-up stopped.
        folder = os.path.join(rs.recordings_folder(self.home), "Tones only")
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=660:duration=30", "-ac", "1", "-ar", "48000",
                        "-c:a", "aac", os.path.join(folder, "audio.mp4")], check=True, timeout=120)
        started = datetime.datetime.now().astimezone()
        saved = self.ok(s.invoke("api_save_transcript", {"meetingTitle": "Tones only", "transcripts": [], "folderPath": folder, "platform": None,
                                                         "startedAt": iso(started), "endedAt": iso(started + datetime.timedelta(seconds=30)),
                                                         "summaryLanguage": None}))
        meeting_id = saved["meeting_id"]
        self.go(f"/processing?id={meeting_id}")
        s.wait_for("return !!document.querySelector('.processing-panel h1')", timeout=600)
        panel = s.execute("return document.querySelector('.processing-panel').innerText")
        self.assertIn("No one was heard speaking.", panel)
        self.assertNotIn("Unfinished".upper(), panel.upper())
        self.assertFalse(self.ok(s.invoke("api_get_processing_info", {"meetingId": meeting_id}))["partial"])
        s.click_button("Open the meeting")
        self.wait_address(f"/meeting-details?id={meeting_id}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
