"""The pages' copies handshake on the real binary and web view when the page does not answer in time:
its web processes stopped (SIGSTOP, as a hung, swapped-out or busy page is) past the back end's bound,
reloaded, or ended (SIGKILL, as a crash or the memory killer ends them; the shell loads them again).
Before a removal an unanswered question refuses it in plain words and nothing is removed; after one
the removal says it is not finished and the page is asked again until it answers. Once the page is
back, nothing it keeps and nothing in the library names the person.

The page holds back its answer for a few seconds of its own (a listener that keeps its thread busy,
or reloads it, when the question comes), so the stop or the end always lands before it could answer;
the stop lasts until the back end's log says the bound has passed."""

import datetime
import glob
import os
import signal
import sqlite3
import unittest

import harness
import recording_support as rs
from harness import until
from loopback import iso, line
from test_erasure_page_copies import READ, WRITE

NAME = "Ingrid Solberg"


def stored_values_naming(home, name):
    """The keys of the page's local storage, as the web engine keeps it on disk, whose value holds `name`."""
    found = []
    folder = os.path.join(home, "data", "brisel", "localstorage")
    for file in (glob.glob(os.path.join(folder, "*.localstorage")) if os.path.isdir(folder) else []):
        try:
            with sqlite3.connect(f"file:{file}?mode=ro", uri=True, timeout=5) as db:
                for key, value in db.execute("SELECT key, value FROM ItemTable"):
                    text = value.decode("utf-16-le", "replace") if isinstance(value, bytes) else str(value)
                    if name in text:
                        found.append(key)
        except sqlite3.Error:
            continue
    return found
BOUND_PASSED = "The pages did not answer about their copies within 20 s"
ASKED = "The pages are asked about their copies ({})"

# When the page is asked `action`: its thread busy for a few seconds (`hold`), or the page reloaded.
GUARD = """const [action, how] = arguments;
window.__BRISEL_INTERNALS__.listen('page-copies-request', (e) => {
  if (e.payload.action !== action) return;
  if (how === 'reload') { location.reload(); return; }
  const until = Date.now() + 4000; while (Date.now() < until) {} });"""


class StalledPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = rs.prepared_home("erasure-stalled-page")
        cls.session = rs.start_session(cls.home, "erasure-stalled-page.log")
        rs.wait_for_hook(cls.session, "ready", timeout=120)

    @classmethod
    def tearDownClass(cls):
        rs.end_brisel(cls.session)
        rs.remove_home(cls.home)

    def setUp(self):
        # Each case starts from the page loaded anew, without the guards of the case before.
        self.session.execute("location.reload(); return 1")
        rs.wait_for_hook(self.session, "ready", timeout=120)
        until(lambda: self.session.execute("return !!window.__BRISEL_INTERNALS__"), timeout=60, what="the page's bridge")

    def web_processes(self):
        def comm(p):
            with open(f"/proc/{p}/comm") as f:
                return f.read()
        return [p for p in harness.descendants(self.session.app_pids()[0]) if "WebKitWebProc" in comm(p)]

    def db(self, sql):
        with sqlite3.connect(os.path.join(rs.data_folder(self.home), "meeting_minutes.sqlite"), timeout=30) as c:
            return c.execute(sql).fetchall()

    def ok(self, answer):
        self.assertEqual(answer[0], "ok", answer)
        return answer[1]

    def search(self):
        return self.ok(self.session.invoke("api_erasure_search", {"query": NAME}))["matches"]

    def page_keeps(self):
        return until(lambda: self.session.execute_async(READ, NAME), timeout=60, what="the page's copies read", ignoring=(harness.WebDriverError,))

    def saved_meetings(self, count):
        """`count` meetings naming her, the first with the page's copy of it and its declined speaker guess."""
        now = datetime.datetime.now().astimezone().replace(microsecond=0)
        first = None
        for k in range(count):
            folder = os.path.join(rs.recordings_folder(self.home), f"{NAME} {k} {now.timestamp():.0f}")
            os.makedirs(folder)
            mid = self.ok(self.session.invoke("api_save_transcript", {
                "meetingTitle": f"Call {k} with {NAME}", "transcripts": [line(i, f"{NAME} item {i}.", 3.0 * i) for i in range(20)],
                "folderPath": folder, "platform": None, "startedAt": iso(now - datetime.timedelta(minutes=k + 2)),
                "endedAt": iso(now - datetime.timedelta(minutes=k + 1)), "summaryLanguage": None}))["meeting_id"]
            if first is None:
                first = (mid, folder)
        self.assertEqual(self.session.execute_async(WRITE, first[0], NAME, first[1], True, 0), "written")
        return first[0]

    def start(self, mode):
        """Asks the removal through the page, as the pages do; its answer lands in window.__done. The
        page's bridge may send the ask a moment after the script returns: `asked(action)` says when
        the back end has put its question to the pages."""
        self.asks_seen = {a: self.session.log_text().count(ASKED.format(a)) for a in ("save", "forget")}
        if mode == "wipe":
            call = "window.__BRISEL_INTERNALS__.invoke('api_delete_everything', {confirmation: 'delete everything'})"
        else:
            call = f"window.__BRISEL_INTERNALS__.invoke('api_erasure_apply', {{query: arguments[0], mode: '{mode}'}})"
        self.session.execute("window.__done = null; " + call + ".then(v => window.__done = ['ok', v], e => window.__done = ['err', String(e)]);", NAME)

    def answer(self):
        return until(lambda: self.session.execute("return window.__done"), timeout=180, what="the removal's answer", ignoring=(harness.WebDriverError,))

    def asked(self, action):
        return self.session.log_text().count(ASKED.format(action)) > self.asks_seen[action]

    def stall_past_the_bound(self, web, after_asked=None):
        # Stopped before the ask has left the page, the page would never have asked for the removal.
        if after_asked:
            until(lambda: self.asked(after_asked), timeout=120, what=f"the back end to ask the pages ({after_asked})", every=0.02)
        for p in web:
            os.kill(p, signal.SIGSTOP)
        try:
            until(lambda: self.session.log_text().count(BOUND_PASSED) > self.bound_seen, timeout=120, what="the back end to give up waiting")
        finally:
            for p in web:
                os.kill(p, signal.SIGCONT)

    def bound_count(self):
        self.bound_seen = self.session.log_text().count(BOUND_PASSED)

    def test_a_a_stalled_page_refuses_the_removal_and_its_copy_is_removed_when_tried_again(self):
        s = self.session
        # What a save that failed at Done leaves: an unsaved copy naming her, two hours old.
        self.assertEqual(s.execute_async(WRITE, None, NAME, None, False, 2 * 3600 * 1000), "written")
        self.assertEqual(self.search(), [])
        s.execute(GUARD, "save", "hold")
        self.bound_count()
        web = self.web_processes()
        self.start("deleteSessions")
        self.stall_past_the_bound(web, after_asked="save")
        self.assertEqual(self.answer(), ["err", "Brisel's window did not answer in time, so nothing was removed. Try again."])
        # Back, the page saves what it kept, as the next start would: nothing was removed.
        until(lambda: len(self.search()) == 1, timeout=60, what="the page's copy saved once it ran again")
        receipt = self.ok(s.invoke("api_erasure_apply", {"query": NAME, "mode": "deleteSessions"}))
        self.assertTrue(receipt["complete"], receipt)
        self.assertEqual(self.search(), [])
        keeps = self.page_keeps()
        self.assertEqual((keeps["meetings"], keeps["lines"], keeps["unsaved"]), (0, 0, 0), keeps)

    def removal_under_way(self, mode, how, count):
        """Starts the removal over `count` meetings and fails the page at its last question, `how`."""
        self.saved_meetings(count)
        self.session.execute(GUARD, "forget", "reload" if how == "reload" else "hold")
        self.bound_count()
        web = self.web_processes()
        self.start(mode)
        # The run has handled every meeting: its last question, to the pages, is next.
        if mode == "wipe":
            until(lambda: self.db("SELECT count(*) FROM meetings")[0][0] == 0, timeout=180, what="the wipe to delete the meetings", every=0.02)
        else:
            until(lambda: (self.db("SELECT sessions_acted FROM erasure_receipts ORDER BY rowid DESC LIMIT 1") or [(0,)])[0][0] == count,
                  timeout=180, what="the run to handle every meeting", every=0.02)
        if how == "stop":
            self.stall_past_the_bound(web)
        elif how == "kill":
            for p in web:
                os.kill(p, signal.SIGKILL)

    def test_b_a_page_stalled_or_reloaded_after_the_run_is_asked_until_it_answers(self):
        s = self.session
        for mode, how in (("deleteSessions", "stop"), ("replace", "reload")):
            with self.subTest(mode=mode, how=how):
                self.setUp()
                self.removal_under_way(mode, how, 30)
                if how == "stop":
                    answer = self.ok(self.answer())
                    self.assertEqual((answer["complete"], answer["pagesLeft"]), (False, 1), answer)
                else:
                    # The answer went to the page that is gone; the page loaded again is asked again
                    # once it is ready, and answers in time or late.
                    until(lambda: self.db("SELECT count(*) FROM erasure_receipts WHERE sessions_acted = 30 AND mode = 'replace'")[0][0],
                          timeout=60, what="the receipt")
                    rs.wait_for_hook(s, "ready", timeout=120)
                until(lambda: (lambda k: (k["meetings"], k["lines"], k["values"]) == (0, 0, 0))(self.page_keeps()),
                      timeout=90, what=lambda: f"the page to drop what names her (it keeps {self.page_keeps()})")
                # Once the page has answered, the request is finished as far as the page goes.
                until(lambda: self.db("SELECT complete, pages_left FROM erasure_receipts ORDER BY rowid DESC LIMIT 1") == [(1, 0)],
                      timeout=60, what=lambda: f"the receipt to say the request is finished: {self.db('SELECT complete, pages_left FROM erasure_receipts')}")
                self.assertEqual(self.search(), [])

    def test_c_a_page_whose_web_processes_end_after_delete_everything_is_asked_again_when_it_is_loaded(self):
        forgets = ("The pages answered about their copies (forget)", "The pages answered a question about their copies late")
        answered = lambda: sum(self.session.log_text().count(f) for f in forgets)  # noqa: E731
        before = answered()
        self.removal_under_way("wipe", "kill", 10)
        # The shell loads the page again; asked again when it is ready, it answers (in time or late).
        until(lambda: answered() > before, timeout=120, what="the page loaded again to drop its copies")
        # The web engine writes the page's storage to disk a moment after the page changed it: the
        # program is ended once what it dropped is gone from the file, as a user's quit would be.
        until(lambda: not stored_values_naming(self.home, NAME), timeout=60,
              what=lambda: f"the page's stored values to lose her name ({stored_values_naming(self.home, NAME)})")
        # The driver's session went with the page: the page is read at the next start.
        try:
            rs.end_brisel(self.session)
        except harness.WebDriverError:
            pass
        type(self).session = s = rs.start_session(self.home, "erasure-stalled-page-2.log")
        rs.wait_for_hook(s, "ready", timeout=120)
        keeps = self.page_keeps()
        self.assertEqual((keeps["meetings"], keeps["lines"], keeps["values"]), (0, 0, 0), keeps)
        self.assertEqual(self.search(), [])

    def test_d_a_forget_cut_off_by_the_programs_end_is_asked_again_at_the_next_start(self):
        """The page stalls past the bound after the run and the program ends before it answers
        (quit, or killed): the next start asks the page again, without the name, and its answer
        finishes the request. What the data folder kept for it names nobody."""
        asked = os.path.join(rs.data_folder(self.home), "page_copies_asked.json")
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(sig=sig.name):
                self.setUp()
                s = self.session
                self.saved_meetings(30)
                self.session.execute(GUARD, "forget", "hold")
                self.bound_count()
                web = self.web_processes()
                receipts = self.db("SELECT count(*) FROM erasure_receipts")[0][0]
                self.start("deleteSessions")
                until(lambda: self.db(f"SELECT sessions_acted FROM erasure_receipts LIMIT -1 OFFSET {receipts}") == [(30,)],
                      timeout=180, what="the run to handle every meeting", every=0.02)
                for p in web:
                    os.kill(p, signal.SIGSTOP)
                try:
                    until(lambda: s.log_text().count(BOUND_PASSED) > self.bound_seen, timeout=120, what="the back end to give up waiting")
                    self.assertEqual(self.db("SELECT complete, pages_left FROM erasure_receipts ORDER BY rowid DESC LIMIT 1"), [(0, 1)])
                    with open(asked, encoding="utf-8") as f:
                        kept = f.read()
                    self.assertNotIn(NAME, kept)
                    s.signal_app(sig)
                    self.assertTrue(s.wait_app_gone(60))
                finally:
                    for p in web:
                        try:
                            os.kill(p, signal.SIGCONT)
                        except ProcessLookupError:
                            pass
                try:
                    s.close()
                except harness.WebDriverError:
                    pass
                type(self).session = s = rs.start_session(self.home, f"erasure-stalled-page-{sig.name}.log")
                rs.wait_for_hook(s, "ready", timeout=120)
                until(lambda: (lambda k: (k["meetings"], k["lines"], k["values"]) == (0, 0, 0))(self.page_keeps()),
                      timeout=90, what=lambda: f"the page to drop what names her (it keeps {self.page_keeps()})")
                until(lambda: self.db("SELECT complete, pages_left FROM erasure_receipts ORDER BY rowid DESC LIMIT 1") == [(1, 0)],
                      timeout=60, what="the receipt to say the request is finished")
                self.assertFalse(os.path.exists(asked))


if __name__ == "__main__":
    unittest.main()
