"""The C++ tokens the tree's source checks read: comments and preprocessor lines dropped, a string
literal as one ("str", "") token, a character literal as a number.

Imported by the scripts beside it (check-unity-batches, check-one-file).
"""

import bisect
import re

TOKEN = re.compile(r"""
    (?P<raw>R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)")
  | (?P<str>"(?:\\.|[^"\\\n])*")
  | (?P<chr>'(?:\\.|[^'\\\n])+')
  | (?P<line>//[^\n]*)
  | (?P<block>/\*.*?\*/)
  | (?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<id>[A-Za-z_]\w*)
  | (?P<num>\d[\w.']*)
  | (?P<op>::|->|[{}()\[\];,=<>:~&*+\-!|^%/?.])
  """, re.S | re.M | re.X)


def tokens(text):
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("line", "block", "pp"):
            continue
        if kind in ("raw", "str"):
            yield ("str", "")
        elif kind == "chr":
            yield ("num", "")
        else:
            yield (kind if kind in ("id", "num") else "op", m.group(0))


def located(text):
    """Each token's text with the line it starts on; a string literal reads '""', a character one 0."""
    newlines = [m.start() for m in re.finditer("\n", text)]
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("line", "block", "pp"):
            continue
        word = '""' if kind in ("raw", "str") else "0" if kind == "chr" else m.group(0)
        yield word, bisect.bisect_left(newlines, m.start()) + 1
