#!/usr/bin/env python3
"""A notification service on the session bus for the banner tests.

Owns org.freedesktop.Notifications, writes one JSON line per Notify and CloseNotification call to
LOG, and answers each banner as the file MODE says at the time of the call:
  record   - presses the "record" action, then closes the banner
  not-now  - presses the "not-now" action, then closes the banner
  close    - closes the banner without an action (a dismissal)
  hold     - leaves the banner open until CloseNotification
  press:K  - presses the action K (say "default", a click on the notification), then closes it
  silent   - gives Notify no answer at all (a hung service) until MODE says "answer", when every
             call held so far is answered at once
With CAPS set to "plain" it offers no buttons (no "actions" capability).
Usage: fake_notification_daemon.py LOG MODE CAPS
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Daemon(dbus.service.Object):
    def __init__(self, bus, log, mode, caps):
        super().__init__(bus, PATH)
        self.log, self.mode, self.caps, self.next_id = log, mode, caps, 1
        self.held = []

    def record(self, entry):
        with open(self.log, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"] if self.caps == "plain" else ["body", "actions"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "brisel-tests", "1", "1.2")

    def current_mode(self):
        with open(self.mode, encoding="utf-8") as f:
            return f.read().strip()

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u", async_callbacks=("reply", "error"))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, reply, error):
        nid = self.next_id
        self.next_id += 1
        self.record({"call": "Notify", "id": nid, "app": str(app), "summary": str(summary), "body": str(body),
                     "actions": [str(a) for a in actions], "timeout": int(timeout)})
        mode = self.current_mode()
        if mode == "silent":
            self.held.append((reply, nid))
            if len(self.held) == 1:
                GLib.timeout_add(50, self.answer_held)
            return
        if mode in ("record", "not-now"):
            GLib.idle_add(self.answer, nid, mode)
        elif mode.startswith("press:"):
            GLib.idle_add(self.answer, nid, mode[len("press:"):])
        elif mode == "close":
            GLib.idle_add(self.close, nid, 2)
        reply(nid)

    def answer_held(self):
        if self.current_mode() != "answer":
            return True
        for reply, nid in self.held:
            self.record({"call": "answered", "id": nid})
            reply(nid)
        self.held = []
        return False

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.record({"call": "CloseNotification", "id": int(nid)})
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    def answer(self, nid, key):
        self.ActionInvoked(nid, key)
        self.NotificationClosed(nid, 2)
        return False

    def close(self, nid, reason):
        self.NotificationClosed(nid, reason)
        return False


def main():
    log, mode, caps = sys.argv[1], sys.argv[2], sys.argv[3]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    daemon = Daemon(bus, log, mode, caps)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    daemon.record({"call": "ready"})
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
