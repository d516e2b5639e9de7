"""The kit's word matching: a word a test looks for in what the program shows is never found inside
a port, a path or a longer word, so a random port or folder name cannot fail a test."""
import pytest

from kit.raw_http import HOST_WORDS
from kit.words import words_in


@pytest.mark.parametrize("text, words, found", [
    ("Network error calling http://127.0.0.1:43001/x: the connection broke off", HOST_WORDS, []),
    ("Network error calling http://127.0.0.1:14300/x", HOST_WORDS, []),
    ("Network error calling http://127.0.0.1:4300", HOST_WORDS, []),
    ("cannot read /tmp/codec/recursion/a.txt", HOST_WORDS, []),
    ("Exceeds the limit (4300 digits) for integer string conversion", HOST_WORDS, ["4300"]),
    ("IncompleteRead(0 bytes read)", HOST_WORDS, ["IncompleteRead", "bytes read"]),
    ("got more than 100 headers\nX", HOST_WORDS, ["headers\n", "100 headers"]),
    ("'utf-8' codec can't decode", HOST_WORDS, ["codec"]),
    ("max_tokens reached; tokenizer busy", ("token",), []),
    ("bad user_token", ("token",), ["token"]),
    ("用户未登录或已失效", ("未登录", "已失效"), ["未登录", "已失效"]),
])
def test_words_are_found_as_words_only(text, words, found):
    assert words_in(text, words) == found


def test_case_is_ignored_when_asked():
    assert words_in("UNAUTHORIZED", ("unauthorized",), ignore_case=True) == ["unauthorized"]
