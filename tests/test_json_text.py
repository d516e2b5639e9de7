"""The program's JSON text decoding (cli/common/json: every received frame, reply and saved file)
is json.loads: same value, same error type and text. It restates json.loads's steps around the C
scanner, so each of those steps has cases here. Reached through the user-service reply parser
(`_safe_parse_json`), which hands its text to that decoder unchanged and wraps only a decoding error."""
import json

import pytest

import cli.oauth as oauth


class Text(str):
    pass


DEEP = 100_000  # far past the recursion limit, wherever the decoder is called from

CASES = [
    # byte-order mark: refused in text, skipped in bytes
    pytest.param('\ufeff{"a": 1}', id="bom"),
    pytest.param(' \ufeff{"a": 1}', id="bom-after-blank"),
    pytest.param('{"a": "\ufeff"}', id="bom-inside-string"),
    # white space: JSON's four kinds around and inside a value, no other
    pytest.param(' \t\n\r{ \t\n\r"a" \t\n\r: \t\n\r1 \t\n\r} \t\n\r', id="json-blanks"),
    pytest.param('\x0c{"a": 1}', id="form-feed-before"),
    pytest.param('{"a": 1}\x0b', id="vertical-tab-after"),
    pytest.param('\u00a0{"a": 1}', id="no-break-space-before"),
    pytest.param('{"a": 1}\u2028', id="line-separator-after"),
    pytest.param('{\u3000"a": 1}', id="ideographic-space-inside"),
    # trailing data
    pytest.param('{"a": 1} {"b": 2}', id="two-values"),
    pytest.param('{"a": 1}x', id="letter-after"),
    pytest.param('{"a": 1}\n\n  x', id="data-lines-below"),
    pytest.param('{"a": 1}\x00', id="nul-after"),
    pytest.param('{"a": 1', id="unclosed"),
    # empty input
    pytest.param('', id="empty"),
    pytest.param('   ', id="blanks-only"),
    pytest.param('\n\n', id="line-breaks-only"),
    # not a number
    pytest.param('{"a": NaN, "b": Infinity, "c": -Infinity}', id="nan-infinities"),
    pytest.param('{"a": nan}', id="nan-lower-case"),
    pytest.param('{"a": 1e400, "b": -0.0, "c": 1.0, "d": 1}', id="float-forms"),
    pytest.param('NaN', id="nan-alone"),
    # lone surrogates, escaped and raw
    pytest.param('{"a": "\\ud800", "b": "\\udc00\\ud800"}', id="escaped-lone-surrogates"),
    pytest.param('{"a": "\\ud83d\\ude00"}', id="escaped-pair"),
    pytest.param('{"a": "\ud800", "\udfff": 1}', id="raw-lone-surrogates"),
    pytest.param('{"a": "\\ud80"}', id="short-escape"),
    pytest.param('{"a": "\x01"}', id="control-character"),
    # nesting
    pytest.param('{"a": ' + "[" * 100 + "]" * 100 + '}', id="nested-100"),
    pytest.param("[" * DEEP + "]" * DEEP, id="deep-array"),
    pytest.param('{"a": ' * DEEP + "1" + "}" * DEEP, id="deep-object"),
    # numbers and keys
    pytest.param('{"a": ' + "1" * 5000 + '}', id="int-over-digit-limit"),
    pytest.param('{"a": 1, "a": 2, "b": 3}', id="repeated-key"),
    pytest.param('[1, 2]', id="array"),
    pytest.param(' 7 ', id="number"),
    pytest.param(Text('{"a": 1}'), id="str-subclass"),
    # bytes: json.loads detects the encoding
    pytest.param(b'{"a": "\xc3\xa9"}', id="utf-8-bytes"),
    pytest.param(b'\xef\xbb\xbf{"a": 1}', id="utf-8-bom-bytes"),
    pytest.param('{"a": "é"}'.encode("utf-16"), id="utf-16-bytes"),
    pytest.param('{"a": 1}'.encode("utf-32-be"), id="utf-32-bytes"),
    pytest.param(b'{"a": "\xff"}', id="invalid-utf-8-bytes"),
    pytest.param(bytearray(b'{"a": 1}'), id="bytearray"),
    pytest.param(b"", id="empty-bytes"),
    pytest.param(7, id="not-text"),
]


@pytest.mark.parametrize("raw", CASES)
def test_text_decoding_matches_json_loads(raw):
    try:
        expected = json.loads(raw)
    except Exception as error:
        with pytest.raises(Exception) as info:
            oauth._safe_parse_json(raw)
        got = info.value
        if isinstance(error, json.JSONDecodeError):
            assert type(got) is RuntimeError and str(got) == f"Invalid JSON response: {error}"
            got = got.__cause__
            assert type(got) is json.JSONDecodeError
            assert (got.msg, got.doc, got.pos, got.lineno, got.colno) == (
                error.msg, error.doc, error.pos, error.lineno, error.colno)
        elif isinstance(error, RecursionError) or type(error) is ValueError:
            # the reader's limits (nesting, the digits of a number), in the program's own words
            assert type(got) is RuntimeError and str(got).startswith("Invalid JSON response: the reply's JSON ")
            assert (type(got.__cause__), str(got.__cause__)) == (type(error), str(error))
        else:
            assert (type(got), str(got)) == (type(error), str(error))
        return
    if not isinstance(expected, dict):
        with pytest.raises(RuntimeError, match="^Unexpected response JSON type$"):
            oauth._safe_parse_json(raw)
        return
    # repr tells key order, int from float from bool, nan and surrogates apart
    assert repr(oauth._safe_parse_json(raw)) == repr(expected)
