"""Words looked for in what a program shows, matched as words.

    words_in("Network error calling http://127.0.0.1:43001/x: ...", ("4300", "codec"))  # -> []

A word counts only where it stands by itself: never inside a longer word or number (so never
inside a port number), never right after a ':' (a port, whatever its digits), never next to a '/'
(a part of a path or an address). An edge of the word that is no letter or digit (a blank, a
newline, a dash) needs no boundary. Only ASCII letters and digits bound a word, so words of a
script written without blanks (未登录) are found inside its sentences.
"""
from __future__ import annotations

import re
from typing import Iterable


def _pattern(word: str, ignore_case: bool) -> re.Pattern:
    head = r"(?<![0-9A-Za-z/:])" if word[:1].isalnum() else ""
    tail = r"(?![0-9A-Za-z/])" if word[-1:].isalnum() else ""
    return re.compile(head + re.escape(word) + tail, re.IGNORECASE if ignore_case else 0)


def words_in(text: str, words: Iterable[str], ignore_case: bool = False) -> list[str]:
    """The `words` that `text` holds as words, in the order given."""
    return [word for word in words if _pattern(word, ignore_case).search(text)]
