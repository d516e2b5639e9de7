"""The --config payload (JSON or loose key:value text), the key search and the default "source"."""
import json

import pytest

from cli import helm_desk as hd

NOT_OBJECT_HINT = "Pass a JSON object instead of an array, string, or number."
LONG_HINT = ('Pass a valid JSON object, for example --config \'{"durudodu_account":"123"}\' or use a '
             'PowerShell-friendly object like --config "{durudodu_account:123}".')


@pytest.mark.parametrize("raw,expected", [
    (None, None), ("", None), ("   ", None),
    ("{}", {}), ("{ }", {}),
    ('{"a": {"b": [1, null]}, "é": "ü"}', {"a": {"b": [1, None]}, "é": "ü"}),
    ("{durudodu_account:123}", {"durudodu_account": "123"}),
    ("a=1,b=2", {"a": "1", "b": "2"}),
    ("{a: 'x,y', b: 2}", {"a": "x,y", "b": "2"}),
    ("{path: a:b}", {"path": "a:b"}),
    ("a=b:c", {"a=b": "c"}),
    ("{flag: TRUE, v: None, q: 'null'}", {"flag": True, "v": None, "q": None}),
    ("{a:{b:1,c:2}}", {"a": "{b:1", "c": "2}"}),
    ("{a:it's, b:2}", {"a": "it's, b:2"}),
    ("{a: 1, a: 2, b: 3}", {"a": "2", "b": "3"}),
    ('{"k": "v", x: 1}', {"k": "v", "x": "1"}),
    ("{ 'x y' : \"Mixed Case\" }", {"x y": "Mixed Case"}),
])
def test_parse_config_payload(raw, expected):
    result = hd._parse_config_payload(raw)
    assert result == expected
    if isinstance(expected, dict):
        assert list(result) == list(expected)  # insertion order is the wire order


@pytest.mark.parametrize("raw", ["[1,2]", '"text"', "42", "true", "null"])
def test_json_values_that_are_not_objects(raw):
    with pytest.raises(hd.CliInvocationError) as info:
        hd._parse_config_payload(raw)
    err = info.value
    assert (err.category, err.summary, err.hint, err.detail) == (
        "config", "Invalid --config JSON.", NOT_OBJECT_HINT, None)


@pytest.mark.parametrize("raw", ["{,}", "{a:1, b}", "{=1}", "just words"])
def test_text_that_is_neither_json_nor_loose(raw):
    with pytest.raises(hd.CliInvocationError) as info:
        hd._parse_config_payload(raw)
    err = info.value
    assert (err.category, err.summary, err.hint) == ("config", "Invalid --config JSON.", LONG_HINT)
    assert isinstance(err.__cause__, json.JSONDecodeError)
    assert err.detail == str(err.__cause__)
    assert str(err) == "Invalid --config JSON."


def test_deeply_nested_json_is_an_error_not_a_crash():
    with pytest.raises(RecursionError):
        hd._parse_config_payload("[" * 100_000 + "]" * 100_000)


@pytest.mark.parametrize("text,expected", [
    ("a,b", ["a", "b"]),
    (" a , , b ,", ["a", "b"]),
    ("a:'x,y',b", ["a:'x,y'", "b"]),
    ('a:"it\'s,ok",b', ['a:"it\'s,ok"', "b"]),
    ("a:'open,b", ["a:'open,b"]),
    ("", []),
])
def test_split_top_level_pairs(text, expected):
    assert hd._split_top_level_pairs(text) == expected


@pytest.mark.parametrize("value,expected", [
    ("'x'", "x"), ('"x"', "x"), ("''", ""), ("'x\"", "'x\""), ("'", "'"), ("''x''", "'x'"), ("x", "x"),
])
def test_strip_wrapping_quotes(value, expected):
    assert hd._strip_wrapping_quotes(value) == expected


@pytest.mark.parametrize("helper", [hd._split_top_level_pairs, hd._strip_wrapping_quotes])
@pytest.mark.parametrize("value", [5, None, b"'x'"])
def test_text_helpers_refuse_other_values(helper, value):
    with pytest.raises(TypeError):
        helper(value)


def test_parse_loose_config_payload_edges():
    assert hd._parse_loose_config_payload("  ") is None
    assert hd._parse_loose_config_payload("{}") == {}
    assert hd._parse_loose_config_payload("no separators") is None
    assert hd._parse_loose_config_payload("a:1, b") is None


@pytest.mark.parametrize("payload,expected", [
    ({"a": {"defaultToken": "x"}, "defaultToken": "y"}, "x"),
    ({"defaultToken": None, "b": {"defaultToken": "t"}}, None),
    ([{"z": 1}, {"q": [{"defaultToken": 5}]}], 5),
    ({1: {"defaultToken": "n"}}, "n"),
    ("defaultToken", None),
    (None, None),
    ({"x": {"y": None}, "defaultToken": "late"}, "late"),
])
def test_find_config_value(payload, expected):
    assert hd._find_config_value(payload, "defaultToken") == expected


def test_find_config_value_matches_key_text_form():
    assert hd._find_config_value({1: "one"}, "1") == "one"


@pytest.mark.parametrize("payload,env,expected", [
    (None, None, {"source": "orvelo-cli"}),
    ({"client": "bot"}, None, {"client": "bot"}),
    ({"source": "", "k": 1}, None, {"source": "orvelo-cli", "k": 1}),
    ({"source": False, "k": 1}, None, {"source": "orvelo-cli", "k": 1}),
    ({"thread_source": "  "}, None, {"thread_source": "  ", "source": "orvelo-cli"}),
    ({"platform_name": 0}, None, {"platform_name": 0, "source": "orvelo-cli"}),
    ({"channel": "feishu"}, None, {"channel": "feishu", "source": "openclaw"}),
    ({"channel": "feishu"}, "  relay ", {"channel": "feishu", "source": "relay"}),
    ({}, "  ", {"source": "orvelo-cli"}),
])
def test_inject_default_thread_source(monkeypatch, payload, env, expected):
    if env is not None:
        monkeypatch.setenv("HELM_DESK_SOURCE", env)
    result = hd._inject_default_thread_source(payload)
    assert result == expected
    assert list(result) == list(expected)
    if payload is not None:
        assert result is payload  # changed in place


def test_inject_default_thread_source_leaves_non_mappings():
    items = ["a"]
    assert hd._inject_default_thread_source(items) is items
    assert hd._inject_default_thread_source("text") == "text"
