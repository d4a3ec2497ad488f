"""The recording's microphone unplugged while a meeting records, on the real binary in the private
sound server: a 440 Hz tone plays into the microphone (the user's voice) and a 1 kHz tone on the
output (the other side of the call). The microphone is unloaded after a few seconds of recording,
and the saved audio is measured band by band. The monitor of the output is never taken as the
microphone, so the other side is in the file once, at its own level, throughout:

- the only microphone, back under its name after 4 s: the voice is in the file again within 1 s
  of its return, and the page said that the voice was not recorded and then that it is back;
- the only microphone, not back: its side stays silent to the end, the file as long as the meeting;
- a second microphone present: the recording goes on with it and stays with it when the first one
  comes back.

One program records the three meetings in turn; the sound server is left as it was found."""

import json
import os
import subprocess
import tempfile
import time
import unittest

import numpy as np

import recording_support as rs
from harness import until

RATE = 48000
UNPLUG_AT = 6.0   # active seconds
AWAY = 4.0        # seconds until the microphone is back (when it comes back)
TOTAL = 20.0      # active seconds at Done
GONE_TEXT = "is gone: your voice is not being recorded"
BACK_TEXT = "is back: your voice is being recorded again"


def pactl(*args):
    return subprocess.run(["pactl", *args], capture_output=True, text=True, check=True).stdout


def module_of(source_name):
    for line in pactl("list", "short", "modules").splitlines():
        if "module-remap-source" in line and f"source_name={source_name} " in line + " ":
            return line.split()[0]
    return None


def load_microphone(name, description):
    pactl("load-module", "module-remap-source", f"source_name={name}", f"master={os.environ['BRISEL_PULSE_MIC_SINK']}.monitor",
          "rate=48000", "channels=1", f"source_properties=\"device.description='{description}'\"")


def tone_file(folder, frequency):
    path = os.path.join(folder, f"tone{frequency}.wav")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"sine=frequency={frequency}:sample_rate={RATE}:duration=600",
                    "-ac", "1", path], check=True)
    return path


def decoded(path):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-ac", "1", "-ar", str(RATE), "-"], capture_output=True,
                         check=True).stdout
    return np.frombuffer(out, dtype="<f4").astype(np.float64)


def band_rms(samples, frequency):
    """The RMS of the band around `frequency` over each second-range asked for."""
    spectrum = np.fft.rfft(samples)
    spectrum[np.abs(np.fft.rfftfreq(len(samples), 1 / RATE) - frequency) > 40] = 0
    band = np.fft.irfft(spectrum, len(samples))
    return lambda a, b: float(np.sqrt(np.mean(band[int(a * RATE):int(b * RATE)] ** 2)))


def page_says(s, text):
    return s.execute("return document.body.innerText.includes(arguments[0])", text)


class MicrophoneReplug(unittest.TestCase):
    def setUp(self):
        rs.require_sound_server(self)
        self.mic = os.environ["BRISEL_PULSE_MIC"]
        self.description = os.environ["BRISEL_PULSE_MIC_DESCRIPTION"]
        self.scratch = tempfile.mkdtemp(prefix="brisel-replug-")
        self.players = [
            subprocess.Popen(["paplay", f"--device={os.environ['BRISEL_PULSE_MIC_SINK']}", tone_file(self.scratch, 440)], stderr=subprocess.DEVNULL),
            subprocess.Popen(["paplay", f"--device={os.environ['BRISEL_PULSE_SINK']}", "--volume=32768", tone_file(self.scratch, 1000)],
                             stderr=subprocess.DEVNULL),
        ]
        self.home = rs.prepared_home("microphone-replug")
        self.session = rs.start_session(self.home, "microphone-replug.log")

    def tearDown(self):
        rs.end_brisel(self.session)
        for p in self.players:
            p.kill()
            p.wait()
        # The server as the next test expects it: the fake microphone loaded and the default input.
        if module_of("second_mic"):
            pactl("unload-module", module_of("second_mic"))
        if not module_of(self.mic):
            load_microphone(self.mic, self.description)
        pactl("set-default-source", self.mic)
        rs.remove_home(self.home)
        subprocess.run(["rm", "-rf", self.scratch])

    def active(self):
        return self.session.invoke("get_recording_state")[1].get("active_duration") or 0.0

    def wait_active(self, seconds):
        until(lambda: self.active() >= seconds, 120, f"{seconds} s of recording")

    def record(self, comes_back, second_microphone):
        """One meeting: the microphone unplugged at UNPLUG_AT, back after AWAY when `comes_back`.
        Answers the saved audio's samples, the meeting's stored length, the active time of the
        return and what the page said."""
        s = self.session
        said = {}
        if second_microphone:
            pactl("load-module", "module-remap-source", "source_name=second_mic", f"master={os.environ['BRISEL_PULSE_MIC_SINK']}.monitor",
                  "rate=48000", "channels=1", "source_properties=device.description=Second_Microphone")
            pactl("set-default-source", self.mic)
        rs.go_home(s)
        s.click(rs.wait_for_hook(s, "record", enabled=True, timeout=90))
        rs.confirm_consent(s)
        rs.wait_for_hook(s, "recording_screen", timeout=120)
        self.wait_active(UNPLUG_AT)
        pactl("unload-module", module_of(self.mic))
        unplugged = time.time()
        returned_at = None
        if not second_microphone:
            said["gone"] = until(lambda: page_says(s, GONE_TEXT), 20, "the notice that the voice is not recorded")
            said["screen"] = until(lambda: s.execute("return !!document.querySelector('[data-notice=\"microphone-gone\"]')"), 20,
                                   "the recording screen's line that the microphone is gone")
        if comes_back:
            time.sleep(max(0.0, AWAY - (time.time() - unplugged)))
            load_microphone(self.mic, self.description)
            pactl("set-default-source", self.mic)
            returned_at = self.active()
            if not second_microphone:
                said["back"] = until(lambda: page_says(s, BACK_TEXT), 20, "the notice that the voice is back")
                said["screen_after"] = not until(
                    lambda: not s.execute("return !!document.querySelector('[data-notice=\"microphone-gone\"]')"), 20, "the line to go")
        self.wait_active(TOTAL)
        folder = until(lambda: [os.path.join(rs.recordings_folder(self.home), f) for f in os.listdir(rs.recordings_folder(self.home))
                                if os.path.join(rs.recordings_folder(self.home), f) not in self.saved], 30, "the meeting folder")[0]
        # The notices have gone from above Done.
        until(lambda: not s.execute("return !!document.querySelector('[data-sonner-toast]')"), 30, "the notices to close")
        s.click(rs.selector(s, "done"))
        # Tones are no speech worth waiting for: the transcription's drain is skipped.
        until(lambda: s.invoke("skip_transcription_drain")[0] == "ok", 30, "the drain skipped")
        until(lambda: rs.saved_meeting_id(s), 180, "the saved meeting's page")
        self.saved.add(folder)
        if not comes_back:  # back for the next meeting
            load_microphone(self.mic, self.description)
            pactl("set-default-source", self.mic)
        with open(os.path.join(folder, "metadata.json"), encoding="utf-8") as f:
            duration = json.load(f)["duration_seconds"]
        return decoded(os.path.join(folder, "audio.mp4")), duration, returned_at, said

    def test_the_voice_is_recorded_whenever_a_microphone_is_there(self):
        rs.wait_for_hook(self.session, "ready", timeout=90)
        self.saved = set()
        cases = [
            ("the only microphone, back after 4 s", True, False),
            ("the only microphone, not back", False, False),
            ("a second microphone present", True, True),
        ]
        for label, comes_back, second in cases:
            with self.subTest(label):
                samples, duration, returned_at, said = self.record(comes_back, second)
                length = len(samples) / RATE
                voice, other = band_rms(samples, 440), band_rms(samples, 1000)
                before_voice, before_other = voice(2, UNPLUG_AT - 0.5), other(2, UNPLUG_AT - 0.5)
                self.assertGreater(before_voice, 0.01)
                self.assertGreater(before_other, 0.002)
                # The other side at its own level throughout: once, never through the microphone's path.
                for a, b in [(UNPLUG_AT + 0.5, UNPLUG_AT + AWAY - 0.5), (UNPLUG_AT + AWAY + 1, length - 1)]:
                    self.assertLess(other(a, b), 1.6 * before_other, f"the other side doubled in {a:.1f}-{b:.1f} s")
                    self.assertGreater(other(a, b), 0.6 * before_other, f"the other side lost in {a:.1f}-{b:.1f} s")
                self.assertLess(abs(length - duration), 1.0, "the file is as long as the meeting")
                if second:
                    # The fallback takes the second microphone within the monitor's checks, and keeps it.
                    self.assertGreater(voice(UNPLUG_AT + 5, length - 1), 0.5 * before_voice)
                    continue
                self.assertTrue(said.get("gone"))
                self.assertLess(voice(UNPLUG_AT + 1, UNPLUG_AT + AWAY - 0.5), 0.1 * before_voice, "something else recorded as the voice")
                if comes_back:
                    self.assertTrue(said.get("back"))
                    self.assertFalse(said.get("screen_after"), "the screen still says the microphone is gone")
                    self.assertGreater(voice(returned_at + 1, returned_at + 2), 0.5 * before_voice, "the voice within 1 s of its return")
                    self.assertGreater(voice(returned_at + 1, length - 1), 0.5 * before_voice)
                else:
                    self.assertLess(voice(UNPLUG_AT + 1, length - 0.5), 0.1 * before_voice)


if __name__ == "__main__":
    unittest.main()
