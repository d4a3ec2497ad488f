"""A meeting removed by another caller while the sidebar shows it, on the real binary: a delete
while the sidebar search shows its line and a search's read holds the database's log, and the
retention pass of a settings change. From the moment its rows are gone the window neither opens
nor lists it: its row is dimmed (no address) until the library read after the removal is searched
again, and then it is gone."""

import datetime
import os
import sqlite3
import unittest

import recording_support as rs
from harness import until
from loopback import iso, line
from page_case import PageCase

# Every state of the rows showing `arguments[0]` (a title) from now on, as the page drew them.
WATCH = """
const title = arguments[0];
window.__seen = [];
const snap = () => {
  const box = document.querySelector('.search-results');
  const rows = [...document.querySelectorAll('.search-result, [data-session]')].filter(a => a.textContent.includes(title));
  window.__seen.push({rows: rows.map(a => ({href: a.getAttribute('href'), disabled: a.getAttribute('aria-disabled')})),
                      stale: box ? box.classList.contains('is-stale') : null});
};
window.__watch?.disconnect();
window.__watch = new MutationObserver(snap);
window.__watch.observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
snap();
"""

# Whether a row showing the title is live (it has an address and opens).
LIVE = ("return [...document.querySelectorAll('.search-result, [data-session]')]"
        ".some(a => a.textContent.includes(arguments[0]) && a.getAttribute('href') && a.getAttribute('aria-disabled') !== 'true')")
SHOWN = "return [...document.querySelectorAll('.search-result, [data-session]')].some(a => a.textContent.includes(arguments[0]))"


class SearchCase(PageCase):
    """One program per class, on a library of its own."""

    @classmethod
    def setUpClass(cls):
        cls.home = rs.prepared_home(cls.__name__)
        cls.session = rs.start_session(cls.home, cls.__name__ + ".log")
        rs.wait_for_hook(cls.session, "ready", timeout=60)

    @classmethod
    def tearDownClass(cls):
        rs.end_brisel(cls.session)
        rs.remove_home(cls.home)

    def save(self, title, text, started):
        saved = self.ok(self.session.invoke("api_save_transcript", {
            "meetingTitle": title, "transcripts": [line(0, text, 0.0)], "folderPath": None, "platform": None,
            "startedAt": iso(started), "endedAt": iso(started + datetime.timedelta(minutes=1)), "summaryLanguage": None}))
        return saved["meeting_id"]

    def search(self, query, rows):
        s = self.session
        if not s.execute("return !!document.getElementById('sidebar-search')"):
            s.click('button[aria-label="Search"]')
            s.wait_for("return !!document.getElementById('sidebar-search')")
        self.fill("#sidebar-search", query)
        s.wait_for("return document.querySelector('.search-results:not(.is-stale)')?.dataset.query === arguments[0]"
                   " && document.querySelectorAll('a[data-result]').length === arguments[1]", timeout=60, args=(query, rows))

    def close_search(self):
        self.session.click_button("Cancel")

    def assert_never_live_again(self, title):
        """Once the title's row was first shut (dimmed or gone), no state showed it live again."""
        seen = self.session.execute("return window.__seen")
        shut = next((i for i, state in enumerate(seen) if not any(r["href"] and r["disabled"] != "true" for r in state["rows"])), None)
        self.assertIsNotNone(shut, seen[-3:])
        for state in seen[shut:]:
            self.assertFalse(any(r["href"] and r["disabled"] != "true" for r in state["rows"]), state)


class SearchAfterRemoval(SearchCase):

    def test_a_a_delete_while_a_read_holds_the_log_shuts_the_row_at_once(self):
        s = self.session
        now = datetime.datetime.now().astimezone()
        gone = self.save("Offsite plan", "The zebracorn offsite is in May.", now - datetime.timedelta(hours=2))
        self.save("Quarter review", "Our zebracorn numbers grew.", now - datetime.timedelta(hours=1))
        self.search("zebracorn", 2)
        s.execute(WATCH, "Offsite plan")
        # A search's scan holds a read of the library: the delete's emptying of the log into the
        # file waits for it (up to 10 s) after the rows are gone.
        reader = sqlite3.connect(os.path.join(rs.data_folder(self.home), "meeting_minutes.sqlite"), isolation_level=None)
        try:
            reader.execute("BEGIN")
            reader.execute("SELECT count(*) FROM transcripts").fetchone()
            # Another caller deletes it; the page's own delete is not what the sidebar hears.
            s.execute("window.__deleted = null; window.__BRISEL_INTERNALS__.invoke('api_delete_meeting', {meetingId: arguments[0]})"
                      ".then(v => window.__deleted = ['ok', v], e => window.__deleted = ['err', e]);", gone)
            until(lambda: not s.execute(LIVE, "Offsite plan"), 30, "the deleted meeting's row shut while the read holds the log", every=0.02)
            # A press on it now opens nothing.
            s.execute("[...document.querySelectorAll('.search-result')].find(a => a.textContent.includes('Offsite plan'))?.click()")
            self.assertNotIn(gone, s.execute("return location.search"))
        finally:
            reader.execute("COMMIT")
            reader.close()
        until(lambda: s.execute("return window.__deleted"), 30, "the delete answered")
        self.assertEqual(s.execute("return window.__deleted")[0], "ok")
        s.wait_for("return !!document.querySelector('.search-results:not(.is-stale)') && document.querySelectorAll('a[data-result]').length === 1",
                   timeout=60)
        self.assertFalse(s.execute(SHOWN, "Offsite plan"))
        self.assert_never_live_again("Offsite plan")
        # The log was emptied once the read ended: it did not give up waiting.
        self.assertFalse("could not be emptied" in s.log_text(), "the delete gave up emptying the log while the read held it")
        self.close_search()

    def test_b_a_retention_pass_takes_the_meetings_it_deleted_off_the_list_and_the_search(self):
        s = self.session
        now = datetime.datetime.now().astimezone()
        self.save("Archive kickoff", "The walrusberry archive opened.", now - datetime.timedelta(days=40))
        self.save("Fresh kickoff", "The walrusberry fresh start.", now - datetime.timedelta(minutes=30))
        self.search("walrusberry", 2)
        s.execute(WATCH, "Archive kickoff")
        # The privacy page of this window is not open: another caller changes the settings.
        self.ok(s.invoke("api_set_retention", {"text": "30d"}))
        s.wait_for("return !!document.querySelector('.search-results:not(.is-stale)') && document.querySelectorAll('a[data-result]').length === 1",
                   timeout=60)
        self.assertFalse(s.execute(SHOWN, "Archive kickoff"))
        self.assert_never_live_again("Archive kickoff")
        self.close_search()
        s.wait_for("return !!document.querySelector('[data-session]')", timeout=30)
        self.assertFalse(s.execute(SHOWN, "Archive kickoff"), "the list drops it too")
        self.ok(s.invoke("api_set_retention", {"text": "keep"}))



class LastMeetingRemoved(SearchCase):
    """The window read the library while it was empty and the meeting was saved since: removed, the
    library reads as empty as before, and the answer on screen is still older than it."""

    def test_removing_the_last_meeting_leaves_no_row_of_it(self):
        s = self.session
        gone = self.save("Last standup", "The narwhalpine standup ran long.", datetime.datetime.now().astimezone() - datetime.timedelta(minutes=20))
        self.search("narwhalpine", 1)
        s.execute(WATCH, "Last standup")
        self.ok(s.invoke("api_delete_meeting", {"meetingId": gone}))
        until(lambda: "No meeting matches" in s.execute("return document.body.innerText"), 30, "the empty library's answer")
        self.assertFalse(s.execute(SHOWN, "Last standup"))
        self.assert_never_live_again("Last standup")
        self.close_search()


if __name__ == "__main__":
    unittest.main(verbosity=2)
