"""The "No microphone available" banner's "Open Sound Settings" on the real binary, on a desktop that
is none of the big ones (no XDG_CURRENT_DESKTOP they set, as under openbox) and with no sound server:
with no sound settings program installed the banner says so and what to install; once pavucontrol
is on the search path, the same button starts it."""

import os
import shutil
import unittest

import recording_support as rs
from harness import until
from page_case import PageCase

SETTINGS_PROGRAMS = ("gnome-control-center", "budgie-control-center", "systemsettings", "cinnamon-settings", "mate-volume-control",
                     "mate-control-center", "pavucontrol-qt", "lxqt-config", "xfce4-settings-manager", "pavucontrol")


class SoundSettings(PageCase):
    @classmethod
    def setUpClass(cls):
        cls.home = rs.prepared_home("sound-settings")
        cls.bin = os.path.join(cls.home, "bin")
        os.makedirs(cls.bin)
        env = {"PATH": cls.bin + os.pathsep + os.environ.get("PATH", ""), "XDG_CURRENT_DESKTOP": "openbox", "PULSE_SERVER": "unix:/nonexistent"}
        cls.session = rs.start_session(cls.home, "sound-settings.log", extra_env=env)
        rs.wait_for_hook(cls.session, "ready", timeout=120)

    @classmethod
    def tearDownClass(cls):
        rs.end_brisel(cls.session)
        rs.remove_home(cls.home)

    def press(self):
        s = self.session
        self.go("/")
        s.wait_for("return !!document.querySelector('[data-banner=no-microphone]')", timeout=60)
        s.click_xpath("//section[@data-banner='no-microphone']//button[normalize-space()='Open Sound Settings']")

    @unittest.skipIf(any(shutil.which(p) for p in SETTINGS_PROGRAMS), "this machine has a sound settings program")
    def test_a_without_sound_settings_the_banner_says_what_to_install(self):
        self.press()
        self.session.wait_for("return /Install pavucontrol/.test(document.querySelector('[data-banner=no-microphone] [role=alert]')?.textContent || '')",
                              timeout=30)
        self.assertEqual(self.session.execute("return document.querySelector('[data-banner=no-microphone] [role=alert]').textContent"),
                         "No sound settings program was found on this computer. Install pavucontrol (PulseAudio Volume Control) to choose a "
                         "microphone and set its level, or open your desktop's own sound settings.")

    def test_b_with_pavucontrol_the_button_opens_it(self):
        started = os.path.join(self.home, "pavucontrol.started")
        program = os.path.join(self.bin, "pavucontrol")
        with open(program, "w") as f:
            f.write(f"#!/bin/sh\necho \"$@\" > '{started}.part' && mv '{started}.part' '{started}'\n")
        os.chmod(program, 0o755)
        self.press()
        until(lambda: os.path.exists(started), 30, "pavucontrol started by the button")
        self.assertEqual(self.session.execute("return document.querySelector('[data-banner=no-microphone] [role=alert]')"), None)


if __name__ == "__main__":
    unittest.main(verbosity=2)
