"""What the pages keep in the web view's own storage about a meeting, against every way of removing
it, on the real binary: the recovery copy of a recording's lines (IndexedDB "BriselRecoveryDB", kept
after a good save, and unsaved for the next start after a failed one) and the values kept per meeting
(localStorage "brisel.speaker-guess-declined.<id>"). The copies are written through the page in the
page's own schema, as a recording and the "who spoke" card leave them. After each removal the page
reads nothing naming the person; an unsaved copy is saved before the erasure, so the erasure acts on it
and the next start brings nothing back; after delete-everything the recovery database is made anew,
empty. Last,
what WebKit's own files still hold of the name after the program ended is written down."""

import datetime
import json
import os
import unittest

import recording_support as rs
from harness import until
from loopback import iso, line

NAME = "Ingrid Solberg"

# A copy as the recording writes it: the record with its folder, then its lines; `saved` as a good
# save (or a failed one) leaves it, `age_ms` how long ago it was last written.
WRITE = """const done = arguments[arguments.length - 1]; const [mid, name, folder, saved, age] = arguments;
const r = indexedDB.open('BriselRecoveryDB', 1);
r.onupgradeneeded = () => { const db = r.result;
  const m = db.createObjectStore('meetings', {keyPath: 'meetingId'}); m.createIndex('lastUpdated', 'lastUpdated'); m.createIndex('savedToSQLite', 'savedToSQLite');
  const t = db.createObjectStore('transcripts', {keyPath: 'id', autoIncrement: true}); t.createIndex('meetingId', 'meetingId'); t.createIndex('storedAt', 'storedAt'); };
r.onerror = () => done('open failed ' + r.error);
r.onsuccess = () => { const db = r.result; const at = Date.now() - age; const id = 'meeting-' + at;
  const tx = db.transaction(['meetings', 'transcripts'], 'readwrite');
  const record = {meetingId: id, title: 'Call with ' + name, startTime: at, lastUpdated: at, transcriptCount: 2, savedToSQLite: saved};
  if (folder) record.folderPath = folder;
  tx.objectStore('meetings').put(record);
  for (const [i, text] of [[0, name + ' opened the budget.'], [1, 'Thanks ' + name + ', agreed.']])
    tx.objectStore('transcripts').add({text, sequence_id: i, audio_start_time: i * 3.0, audio_end_time: i * 3.0 + 2.5,
                                       timestamp: new Date(at).toISOString(), meetingId: id, storedAt: at});
  tx.oncomplete = () => { if (mid) localStorage.setItem('brisel.speaker-guess-declined.' + mid, name); db.close(); done('written'); };
  tx.onerror = () => done('tx failed ' + tx.error); };"""

# What of the name the page can still read: copies, lines, unsaved copies, stored values; and whether
# the recovery database is there at all.
READ = """const done = arguments[arguments.length - 1]; const name = arguments[0];
const values = () => Object.keys(localStorage).filter(k => (localStorage.getItem(k) || '').includes(name) || k.startsWith('brisel.speaker-guess-declined.')).length;
indexedDB.databases().then(list => {
  if (!list.some(d => d.name === 'BriselRecoveryDB')) { done({exists: false, meetings: 0, lines: 0, unsaved: 0, values: values()}); return; }
  const r = indexedDB.open('BriselRecoveryDB');
  r.onerror = () => done({err: String(r.error)});
  r.onsuccess = () => { const db = r.result; const found = {exists: true, meetings: 0, lines: 0, unsaved: 0};
    if (!db.objectStoreNames.contains('meetings')) { db.close(); done({...found, values: values()}); return; }
    const tx = db.transaction(['meetings', 'transcripts']);
    tx.objectStore('meetings').getAll().onsuccess = (e) => { const named = e.target.result.filter(m => JSON.stringify(m).includes(name));
      found.meetings = named.length; found.unsaved = named.filter(m => !m.savedToSQLite).length; };
    tx.objectStore('transcripts').getAll().onsuccess = (e) => { found.lines = e.target.result.filter(l => JSON.stringify(l).includes(name)).length; };
    tx.oncomplete = () => { db.close(); done({...found, values: values()}); }; }; });"""


# How many copies the recovery database holds, whoever they name.
COUNT = """const done = arguments[arguments.length - 1]; const r = indexedDB.open('BriselRecoveryDB');
r.onsuccess = () => { const db = r.result; db.transaction(['meetings']).objectStore('meetings').count().onsuccess = (e) => { db.close(); done(e.target.result); }; };
r.onerror = () => done(-1);"""


def files_naming(home):
    """The home's files holding the name (UTF-8 or UTF-16), with how often, after the program ended."""
    pats = [NAME.encode(), NAME.encode("utf-16-le")]
    hits = []
    for d, _, fs in os.walk(home):
        for f in fs:
            p = os.path.join(d, f)
            if os.path.islink(p):
                continue
            try:
                with open(p, "rb") as f:
                    b = f.read()
            except OSError:
                continue
            n = sum(b.count(x) for x in pats)
            if n:
                hits.append((os.path.relpath(p, home), n))
    return hits


class PageCopies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = rs.prepared_home("erasure-page-copies")
        cls.session = rs.start_session(cls.home, "erasure-page-copies.log")
        rs.wait_for_hook(cls.session, "ready", timeout=120)
        cls.kept = {}

    @classmethod
    def tearDownClass(cls):
        rs.end_brisel(cls.session)
        print("WebKit's files holding the name after exit:", json.dumps(files_naming(cls.home)))
        rs.remove_home(cls.home)

    def ok(self, answer):
        self.assertEqual(answer[0], "ok", answer)
        return answer[1]

    def saved_meeting(self, title):
        folder = os.path.join(rs.recordings_folder(self.home), title)
        os.makedirs(folder, exist_ok=True)
        now = datetime.datetime.now().astimezone().replace(microsecond=0)
        answer = self.ok(self.session.invoke("api_save_transcript", {
            "meetingTitle": title, "transcripts": [line(0, f"{NAME} opened the budget.", 0.0), line(1, f"Thanks {NAME}, agreed.", 3.0)],
            "folderPath": folder, "platform": None, "startedAt": iso(now), "endedAt": iso(now + datetime.timedelta(seconds=60)),
            "summaryLanguage": None}))
        return answer["meeting_id"], folder

    def read(self):
        return self.session.execute_async(READ, NAME)

    def test_a_each_removal_leaves_the_page_nothing_naming_her(self):
        s = self.session
        for how in ("replace", "removeLines", "deleteSessions", "delete"):
            with self.subTest(how=how):
                mid, folder = self.saved_meeting(f"Call with {NAME} {how}")
                self.assertEqual(s.execute_async(WRITE, mid, NAME, folder, True, 0), "written")
                before = self.read()
                self.assertGreater(before["meetings"], 0, before)
                if how == "delete":
                    self.ok(s.invoke("api_delete_meeting", {"meetingId": mid}))
                else:
                    receipt = self.ok(s.invoke("api_erasure_apply", {"query": NAME, "mode": how}))
                    self.assertTrue(receipt["complete"], receipt)
                after = self.read()
                self.assertEqual((after["meetings"], after["lines"], after["values"]), (0, 0, 0), after)

    def test_b_an_unsaved_copy_is_saved_first_and_the_erasure_takes_it(self):
        s = self.session
        # What a save that failed at Done leaves: an unsaved copy, two hours old, with no meeting.
        self.assertEqual(s.execute_async(WRITE, None, NAME, None, False, 2 * 3600 * 1000), "written")
        self.assertEqual(s.invoke("api_erasure_search", {"query": NAME})[1]["matches"], [])
        receipt = self.ok(s.invoke("api_erasure_apply", {"query": NAME, "mode": "deleteSessions"}))
        self.assertTrue(receipt["complete"], receipt)
        self.assertEqual(receipt["sessionsActed"], 1, "the copy became a meeting, and the erasure deleted it")
        after = self.read()
        self.assertEqual((after["meetings"], after["unsaved"]), (0, 0), after)
        # The next start has nothing to bring back.
        rs.end_brisel(s)
        type(self).session = s = rs.start_session(self.home, "erasure-page-copies-2.log")
        rs.wait_for_hook(s, "ready", timeout=120)
        self.assertEqual(until(lambda: self.read().get("unsaved") == 0, timeout=30, what="the page's copies read"), True)
        self.assertEqual(s.invoke("api_erasure_search", {"query": NAME})[1]["matches"], [])

    def test_c_delete_everything_removes_the_recovery_database(self):
        s = self.session
        mid, folder = self.saved_meeting(f"Call with {NAME} wipe")
        self.assertEqual(s.execute_async(WRITE, mid, NAME, folder, True, 0), "written")
        self.assertEqual(s.execute_async(WRITE, None, "Bo Ek", None, True, 0), "written")
        self.ok(s.invoke("api_delete_everything", {"confirmation": "delete everything"}))
        after = self.read()
        # Made anew, empty: nothing of what it held is in the web view's files any more.
        self.assertEqual((after["meetings"], after["lines"], after["values"]), (0, 0, 0), after)
        self.assertEqual(s.execute_async(COUNT), 0)


if __name__ == "__main__":
    unittest.main()
