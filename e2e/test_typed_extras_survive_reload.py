"""What the user adds during a recording reaches the saved meeting whatever the pages go through while
it records, on the real binary with the private sound server: a note typed on the recording screen,
a marker, and the consent record confirmed at the start. Mid-recording the pages are moved or
reloaded the ways a user's desktop does it: the written-up notification of another meeting, shown
by a real notification daemon (dunst), clicked on screen for Open and picked from its menu for
Send; the tray's Settings; and a plain reload. The recording goes on; the user goes back to it
through the sidebar's recording row, sees the note, presses Done, and the saved meeting holds all
three. One program records the four meetings in turn."""

import os
import sqlite3
import stat
import time
import unittest

from gi.repository import GLib

import recording_support as rs
from harness import until
from tray_menu import TrayMenu
from x11 import Desktop

OTHER = "m-written-up"

DUNSTRC = """[global]
    origin = top-right
    offset = 20x60
    width = 360
    mouse_left_click = do_action, close_current
    mouse_middle_click = context, close_current
    dmenu = {dmenu}
"""
# What the user picks from the notification's menu: its Send action.
PICK_SEND = """#!/bin/sh
grep -m1 'Send'
"""


def db(home):
    return sqlite3.connect(os.path.join(rs.data_folder(home), "meeting_minutes.sqlite"))


def add_written_up_meeting(home):
    with db(home) as c:
        c.execute("INSERT INTO meetings (id, title, created_at, updated_at, started_at, ended_at) VALUES (?, 'Meeting A',"
                  " datetime('now','-1 hour'), datetime('now','-1 hour'), datetime('now','-1 hour'), datetime('now','-1 hour'))", (OTHER,))
        c.execute("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration)"
                  " VALUES ('t-a', ?, 'Meeting A line.', datetime('now'), 0, 3, 3)", (OTHER,))


def saved_extras(home, meeting_id):
    with db(home) as c:
        notes = [r[0] for r in c.execute("SELECT text FROM meeting_typed_notes WHERE meeting_id = ?", (meeting_id,))]
        markers = [r[0] for r in c.execute("SELECT t FROM meeting_markers WHERE meeting_id = ?", (meeting_id,))]
        consent = c.execute("SELECT region FROM meeting_consent WHERE meeting_id = ?", (meeting_id,)).fetchall()
    return notes, markers, consent


def dunst_popup(desktop):
    """The notification daemon's window on screen, or None."""
    for w in desktop._windows():
        try:
            cls = w.get_wm_class()
            if cls and "Dunst" in cls and desktop.is_mapped(w) and desktop.size(w)[1] > 10:
                return w
        except Exception:
            continue
    return None


class TypedExtrasSurviveReload(unittest.TestCase):
    def setUp(self):
        rs.require_sound_server(self)
        self.home = rs.prepared_home("typed-extras")
        add_written_up_meeting(self.home)
        # The daemon the bus starts on demand reads its settings from the session's config folder.
        folder = os.path.join(self.home, "config", "dunst")
        os.makedirs(folder)
        dmenu = os.path.join(folder, "pick-send")
        with open(dmenu, "w") as f:
            f.write(PICK_SEND)
        os.chmod(dmenu, stat.S_IRWXU)
        with open(os.path.join(folder, "dunstrc"), "w") as f:
            f.write(DUNSTRC.format(dmenu=dmenu))
        self.session = rs.start_session(self.home, "typed-extras.log")
        self.desktop = Desktop()

    def tearDown(self):
        rs.end_brisel(self.session)
        rs.remove_home(self.home)

    def notify_written_up(self):
        """Meeting A's written-up notification, through the program's own notification path."""
        s = self.session
        self.assertEqual(s.invoke("set_notification_consent", {"consent": True})[0], "ok")
        s.invoke("request_notification_permission")
        reply = s.invoke("show_notification", {"notification": {
            "id": None, "title": "Meeting A is written up", "body": "Open it, or send it on.", "notification_type": "OutcomeReady",
            "priority": "Normal", "timeout": "Never", "icon": None, "sound": False, "actions": [],
            "action_type_id": "outcome-ready-send:email", "extra": {"meetingId": OTHER}}})
        self.assertEqual(reply[0], "ok", reply)
        return until(lambda: dunst_popup(self.desktop), 30, "the notification on screen")

    def click_popup(self, button):
        popup = self.notify_written_up()
        x, y = self.desktop.origin(popup)
        w, h = self.desktop.size(popup)
        self.desktop.click(x + w // 2, y + h // 2, button)

    def move_away(self, how):
        s = self.session
        if how == "reload":
            s.execute("window.location.reload(); return true")
        elif how == "tray settings":
            tray = until(lambda: TrayMenu(s.bus.address), 30, "the tray menu", ignoring=GLib.Error)
            until(lambda: "Settings" in tray.labels(), 30, "the tray's Settings", ignoring=GLib.Error)
            tray.click("Settings")
            until(lambda: s.execute("return location.pathname") == "/settings", 30, "the settings page")
        else:
            self.click_popup(1 if how == "notification open" else 2)
            until(lambda: s.execute("return location.pathname + location.search").startswith(f"/meeting-details?id={OTHER}"), 30,
                  "meeting A's page")
            if how == "notification send":
                self.assertIn("send=1", s.execute("return location.search"))

    def test_a_note_a_marker_and_the_consent_record_survive_any_move_of_the_pages(self):
        s = self.session
        rs.wait_for_hook(s, "ready", timeout=90)
        for how in ("reload", "tray settings", "notification open", "notification send"):
            with self.subTest(how):
                note = f"Budget note before the {how}"
                rs.go_home(s)
                s.click(rs.wait_for_hook(s, "record", enabled=True, timeout=90))
                rs.confirm_consent(s)
                rs.wait_for_hook(s, "recording_screen", timeout=120)
                s.click("button[aria-label='Your notes']")
                s.type_text("input[aria-label=Note]", note + "\ue007")
                until(lambda: s.execute("return document.body.innerText.includes(arguments[0])", note), 10, "the note on the sheet")
                self.assertEqual(s.invoke("recording_add_marker", {"t": 2.5})[0], "ok")
                # Settled into the journal before the move.
                time.sleep(1)

                self.move_away(how)
                time.sleep(2)
                self.assertEqual(s.invoke("is_recording"), ["ok", True], "the recording goes on")
                s.wait_for("return !!document.querySelector('a.recording-row')", timeout=60)
                s.execute("document.querySelector('a.recording-row').click(); return true")
                rs.wait_for_hook(s, "done", timeout=60)
                s.click("button[aria-label='Your notes']")
                until(lambda: s.execute("return document.body.innerText.includes(arguments[0])", note), 20,
                      "the note back on the sheet")
                s.click_button("Hide notes")
                until(lambda: not s.execute("return !!document.querySelector('[data-sonner-toast]')"), 30, "the notices to close")
                s.click(rs.selector(s, "done"))
                until(lambda: s.invoke("skip_transcription_drain")[0] == "ok", 30, "the drain skipped")
                meeting_id = until(lambda: rs.saved_meeting_id(s), 180, "the saved meeting's page")
                self.assertNotEqual(meeting_id, OTHER)
                notes, markers, consent = until(lambda: (lambda e: e if e[0] else None)(saved_extras(self.home, meeting_id)), 30,
                                                "the saved extras")
                self.assertEqual(notes, [note])
                self.assertEqual(markers, [2.5])
                self.assertEqual(len(consent), 1, "the consent record confirmed at the start")


if __name__ == "__main__":
    unittest.main()
