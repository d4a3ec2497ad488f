"""The steps every page test takes on the real binary's window: a command's answer unwrapped, an
address opened the way the page's own links open it, text waited for, a field filled the way React
reads typing. A test class sets `session` (a harness session) before using them."""

import unittest


class PageCase(unittest.TestCase):
    session = None

    @staticmethod
    def ok(answer):
        """The value of an ("ok", value) answer; any other answer fails the test with it."""
        if answer[0] != "ok":
            raise AssertionError(answer)
        return answer[1]

    def go(self, address):
        """Moves the page to `address` the way its own links do (no reload)."""
        self.session.execute("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'))", address)

    def wait_text(self, text, timeout=30):
        self.session.wait_for("return document.body.innerText.includes(arguments[0])", timeout=timeout, args=(text,))

    def fill(self, selector, value):
        """Sets a field's text the way React reads typing (its own setter, then an input event)."""
        self.session.execute("const f = document.querySelector(arguments[0]);"
                             "const proto = f instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
                             "Object.getOwnPropertyDescriptor(proto, 'value').set.call(f, arguments[1]);"
                             "f.dispatchEvent(new Event('input', {bubbles: true}));", selector, value)
