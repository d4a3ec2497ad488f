"""The settings view on the real binary: its pages read their values on every visit, Done and
Escape leave it, "Open at login" drives the autostart entry, the General and Notifications switches
reach the back end's files changing only their own field, the Language page resets the default
transcription language and keeps the vocabulary, and refused writes go back with their toasts."""

import json
import os
import unittest

import recording_support as rs
from harness import until
from page_case import PageCase

# What a read of a stored file or of a command's answer raises while the change is still on its way.
UNSETTLED = (OSError, KeyError, ValueError)

IDENTIFIER = "brisel.recorder.app"

SWITCH = ("const l = [...document.querySelectorAll('label')].find(l => l.textContent === arguments[0]);"
          "const s = l && document.getElementById(l.htmlFor);")


class SettingsPages(PageCase):
    @classmethod
    def setUpClass(cls):
        cls.home = rs.prepared_home("settings-pages")
        cls.session = rs.start_session(cls.home, "settings-pages.log")
        rs.wait_for_hook(cls.session, "ready", timeout=60)
        cls.autostart = os.path.join(cls.home, "config", "autostart", f"{IDENTIFIER}.desktop")

    @classmethod
    def tearDownClass(cls):
        rs.end_brisel(cls.session)
        rs.remove_home(cls.home)

    def open_settings(self, tab_label=None):
        """Opens the view afresh (so each page reads its values) and, when given, a tab."""
        s = self.session
        self.go("/")
        self.go("/settings")
        s.wait_for("return document.querySelector('.settings-breadcrumb')?.textContent === 'GENERAL'")
        if tab_label:
            self.tab(tab_label)

    def tab(self, label):
        self.session.click_xpath(f"//button[contains(@class,'settings-nav-row')][span[text()='{label}']]")
        self.session.wait_for("return document.querySelector('.settings-breadcrumb')?.textContent === arguments[0]", args=(label.upper(),))

    def switch(self, title, enabled=True):
        """Waits for the switch (enabled, when asked) and answers whether it is on."""
        self.session.wait_for(SWITCH + "return !!s && (!arguments[1] || !s.disabled);", args=(title, enabled))
        return self.session.execute(SWITCH + "return s.getAttribute('aria-checked') === 'true';", title)

    def press(self, xpath):
        """Clicks what `xpath` finds after bringing it to the middle of the content column."""
        self.session.execute("document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.scrollIntoView({block: 'center'})", xpath)
        self.session.click_xpath(xpath)

    def flip(self, title):
        self.switch(title)
        self.press(f"//label[text()='{title}']")

    def wait_switch(self, title, on):
        self.session.wait_for(SWITCH + "return !!s && s.getAttribute('aria-checked') === (arguments[1] ? 'true' : 'false');", args=(title, on))

    def preferences(self):
        return self.ok(self.session.invoke("get_app_preferences"))

    def stored_preferences(self):
        with open(os.path.join(rs.data_folder(self.home), "app_preferences.json")) as f:
            return json.load(f)["preferences"]

    def notifications_file(self):
        with open(os.path.join(self.home, "config", "brisel", "notifications.json")) as f:
            return json.load(f)

    def test_a_done_and_escape_leave_the_view(self):
        s = self.session
        self.open_settings()
        s.click_button("Done")
        s.wait_for("return location.pathname === '/'")
        self.open_settings()
        s.execute("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
        s.wait_for("return location.pathname === '/'")

    def test_b_moving_between_tabs_reads_the_values_again(self):
        self.open_settings()
        self.assertTrue(self.switch("Tray icon"))
        self.ok(self.session.invoke("set_menu_bar_icon", {"enabled": False}))
        self.tab("Meetings")
        self.tab("General")
        self.wait_switch("Tray icon", False)
        self.ok(self.session.invoke("set_menu_bar_icon", {"enabled": True}))

    def test_c_open_at_login_creates_and_removes_the_autostart_entry(self):
        self.open_settings()
        self.assertFalse(self.switch("Open at login"))
        self.flip("Open at login")
        until(lambda: os.path.exists(self.autostart), 30, "the autostart entry written", ignoring=UNSETTLED)
        with open(self.autostart) as f:
            self.assertIn("Exec=", f.read())
        until(lambda: self.stored_preferences()["launch_at_startup"] is True, 30, "launch_at_startup stored on", ignoring=UNSETTLED)
        self.flip("Open at login")
        until(lambda: not os.path.exists(self.autostart), 30, "the autostart entry removed", ignoring=UNSETTLED)
        until(lambda: self.stored_preferences()["launch_at_startup"] is False, 30, "launch_at_startup stored off", ignoring=UNSETTLED)

        # The entry is the truth: present while the record says off, opening the tab writes it on.
        os.makedirs(os.path.dirname(self.autostart), exist_ok=True)
        with open(self.autostart, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Brisel\nExec=brisel\n")
        self.open_settings()
        self.wait_switch("Open at login", True)
        until(lambda: self.preferences()["launch_at_startup"] is True, 30, "the tab's read turning launch_at_startup on", ignoring=UNSETTLED)
        self.flip("Open at login")
        until(lambda: not os.path.exists(self.autostart), 30, "the autostart entry removed", ignoring=UNSETTLED)

    def test_d_taskbar_and_tray_reach_the_back_end_and_keep_each_other(self):
        s = self.session
        self.open_settings()
        self.flip("Tray icon")
        until(lambda: self.ok(s.invoke("get_menu_bar_icon")) is False, 30, "the tray icon switched off in the back end", ignoring=UNSETTLED)
        # With the tray icon off the taskbar entry cannot go: the back end refuses and the switch goes back.
        self.flip("Show in the taskbar")
        self.wait_text("Could not change the taskbar setting")
        self.wait_switch("Show in the taskbar", True)
        self.flip("Tray icon")
        until(lambda: self.ok(s.invoke("get_menu_bar_icon")) is True, 30, "the tray icon switched on in the back end", ignoring=UNSETTLED)

        # The taskbar entry off, then Open at login on: the second write keeps the first.
        self.flip("Show in the taskbar")
        until(lambda: self.stored_preferences()["show_in_dock"] is False, 30, "show_in_dock stored off", ignoring=UNSETTLED)
        self.flip("Open at login")
        until(lambda: self.stored_preferences()["launch_at_startup"] is True, 30, "launch_at_startup stored on beside show_in_dock off", ignoring=UNSETTLED)
        self.assertFalse(self.stored_preferences()["show_in_dock"])
        self.flip("Open at login")
        self.flip("Show in the taskbar")
        until(lambda: self.stored_preferences()["show_in_dock"] is True and not os.path.exists(self.autostart), 30, "show_in_dock stored on and the autostart entry removed", ignoring=UNSETTLED)

    def test_e_a_notification_switch_changes_only_its_field(self):
        s = self.session
        self.open_settings("Notifications")
        self.switch("Import finished")
        before = self.notifications_file()
        # Set after the tab read the record.
        changed = dict(before, consent_given=True)
        self.ok(s.invoke("set_notification_settings", {"settings": changed}))
        was = before["notification_preferences"]["show_import_finished"]
        self.flip("Import finished")
        until(lambda: self.notifications_file()["notification_preferences"]["show_import_finished"] is (not was), 30, "show_import_finished stored flipped", ignoring=UNSETTLED)
        after = self.notifications_file()
        self.assertTrue(after["consent_given"])
        expected = dict(changed["notification_preferences"], show_import_finished=not was)
        self.assertEqual(after["notification_preferences"], expected)

    def test_f_ten_minutes_with_reminders_off_turns_detection_on(self):
        s = self.session
        current = self.ok(s.invoke("get_notification_settings"))
        current["notification_preferences"]["show_meeting_reminders"] = False
        self.ok(s.invoke("set_notification_settings", {"settings": current}))
        self.ok(s.invoke("set_auto_detect_meetings", {"enabled": False}))
        self.open_settings("Notifications")
        s.wait_for("return document.querySelector('[aria-label=\"Meeting reminders\"] [aria-checked=true]')?.textContent === 'Off'"
                   " && !document.querySelector('[aria-label=\"Meeting reminders\"] button').disabled")
        s.click_xpath("//div[@aria-label='Meeting reminders']/button[text()='10 min']")
        # The two writes go out together; each lands in its own file.
        until(lambda: self.preferences()["auto_detect_meetings"] is True, 30, "meeting detection stored on", ignoring=UNSETTLED)
        reminders = lambda: self.notifications_file()["notification_preferences"]
        until(lambda: (reminders()["show_meeting_reminders"], reminders()["meeting_reminder_minutes"]) == (True, [10]), 30, "reminders stored on at 10 minutes", ignoring=UNSETTLED)

    def test_g_language_page(self):
        s = self.session
        self.ok(s.invoke("set_transcript_default_language", {"language": "da"}))
        self.open_settings()
        s.click_xpath("//button[contains(@class,'settings-value-row')][span/span[text()='Language']]")
        s.wait_for("return document.querySelector('.settings-breadcrumb')?.textContent === 'GENERAL › LANGUAGE'")
        until(lambda: self.ok(s.invoke("get_transcript_language_preferences"))["default_language"] == "auto", 30, "the default language stored as auto", ignoring=UNSETTLED)

        # The spoken language reaches the back end, which logs each one it is given.
        s.click_xpath("//div[@aria-label='Spoken in']/button[@aria-label='Dansk']")
        until(lambda: "Setting language preference to: da" in s.log_text(), 30, "the spoken language da logged by the back end", ignoring=UNSETTLED)

        # A word added, renamed and removed.
        terms = lambda: [t["term"] for t in self.ok(s.invoke("list_dictionary_terms"))]
        self.press("//button[contains(@class,'kit-chip') and text()='Add']")
        s.type_text("[role=dialog] input", "  Bergman   &   Co \ue007")
        until(lambda: "Bergman & Co" in terms(), 30, "the dictionary holding the added word", ignoring=UNSETTLED)
        self.press("//button[contains(@class,'kit-chip') and text()='Bergman & Co']")
        s.execute("document.querySelector('[role=dialog] input').select()")
        s.type_text("[role=dialog] input", "Bergmann & Co\ue007")
        until(lambda: "Bergmann & Co" in terms() and "Bergman & Co" not in terms(), 30, "the dictionary holding the renamed word alone", ignoring=UNSETTLED)
        self.press("//button[contains(@class,'kit-chip') and text()='Bergmann & Co']")
        s.click_button("Remove")
        until(lambda: "Bergmann & Co" not in terms(), 30, "the renamed word removed from the dictionary", ignoring=UNSETTLED)

    def test_h_a_refused_learning_switch_goes_back_without_a_toast(self):
        s = self.session
        self.open_settings()
        s.click_xpath("//button[contains(@class,'settings-value-row')][span/span[text()='Language']]")
        s.wait_for("return document.querySelector('.settings-breadcrumb')?.textContent === 'GENERAL › LANGUAGE'")
        learning = self.switch("Learn the words I correct")
        # A folder where the preferences file is: the write cannot land.
        prefs = os.path.join(rs.data_folder(self.home), "app_preferences.json")
        os.replace(prefs, prefs + ".kept")
        os.makedirs(prefs)
        try:
            toasts = s.execute("return document.querySelectorAll('[data-sonner-toast]').length")
            self.flip("Learn the words I correct")
            s.wait_for("return window.__e2eWatch.lines.some(l => l.includes('Failed to store the learning preference'))")
            self.wait_switch("Learn the words I correct", learning)
            self.assertEqual(s.execute("return document.querySelectorAll('[data-sonner-toast]').length"), toasts)
        finally:
            os.rmdir(prefs)
            os.replace(prefs + ".kept", prefs)


    def test_i_refused_writes_go_back_with_their_toasts(self):
        # A file where the autostart folder should be: the entry cannot be made.
        folder = os.path.dirname(self.autostart)
        if os.path.isdir(folder):
            os.rmdir(folder)
        with open(folder, "w") as f:
            f.write("not a folder")
        try:
            self.open_settings()
            self.assertFalse(self.switch("Open at login"))
            self.flip("Open at login")
            self.wait_text("Could not change opening at login")
            self.wait_switch("Open at login", False)
        finally:
            os.remove(folder)

        # A folder where the notification settings file is: neither read nor written.
        path = os.path.join(self.home, "config", "brisel", "notifications.json")
        os.replace(path, path + ".kept")
        self.open_settings("Notifications")
        was = self.switch("Import finished")
        os.makedirs(path)
        try:
            self.flip("Import finished")
            self.wait_text("Could not change the notification")
            self.wait_switch("Import finished", was)
        finally:
            os.rmdir(path)
            os.replace(path + ".kept", path)


if __name__ == "__main__":
    unittest.main(verbosity=2)
