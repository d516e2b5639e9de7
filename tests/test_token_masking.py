"""A token a service echoes is masked however the service spelled it: escaped by a JSON, HTML or URL
encoder (the host's own and hand-written ones), in another case, or wrapped over two lines."""
import html
import html.entities
import json
import re
import urllib.parse

import pytest

import cli
from cli import oauth
from cli.wire_link import AgentWsV3Client, WireLinkConfig
from kit.raw_http import RawHttpServer, http_reply
from kit.scripted_agent import close, metadata, wait_query

BASE64 = "q+Zr/9xW=mT4+/Ae8Kd=="                      # standard base64: "+", "/" and "="
JWT = "eyJhbGciOi.J9-eyJzdWIi_OiIx.Mj-M0_NTY3"        # URL-safe base64 parts joined by "."
WIDE = "tok/en+abc def\u00e9\U0001f511"                # a blank, a letter and a character beyond the BMP
PUNCT = "p4ss&w0rd\"<x>'~!*()$,;:@"                    # what HTML and URL writers escape
TOKENS = {"base64": BASE64, "jwt": JWT, "wide": WIDE, "punct": PUNCT}

NAMED = {value: name for name, value in html.entities.html5.items() if name.endswith(";") and len(value) == 1}


def escape_all(token, escape, keep=str.isalnum):
    return "".join(ch if keep(ch) else escape(ch) for ch in token)


def json_u(ch, upper):
    units = ch.encode("utf-16-be")
    digits = [units[i:i + 2].hex() for i in range(0, len(units), 2)]
    return "".join("\\u" + (d.upper() if upper else d) for d in digits)


def js_escape(token):
    """JavaScript's escape(): "%XX" below U+0100, "%uXXXX" above (UTF-16 units), "@*_+-./" kept."""
    def one(ch):
        if ch.isascii() and (ch.isalnum() or ch in "@*_+-./"):
            return ch
        if ord(ch) < 0x100:
            return f"%{ord(ch):02X}"
        units = ch.encode("utf-16-be")
        return "".join(f"%u{units[i:i + 2].hex().upper()}" for i in range(0, len(units), 2))
    return "".join(one(ch) for ch in token)


def percent_mixed(token):
    """Every byte percent-escaped, the escapes alternating upper and lower case hex."""
    return "".join(f"%{b:02X}" if i % 2 else f"%{b:02x}" for i, b in enumerate(token.encode()))


# Each a writer a service may put between the token and the text it shows.
ENCODERS = {
    "as-is": lambda t: t,
    "json-ascii": lambda t: json.dumps(t)[1:-1],
    "json-escaped-slash": lambda t: json.dumps(t, ensure_ascii=False)[1:-1].replace("/", "\\/"),
    "json-u-upper": lambda t: escape_all(t, lambda ch: json_u(ch, True)),
    "json-u-lower": lambda t: escape_all(t, lambda ch: json_u(ch, False)),
    "json-u-every-character": lambda t: escape_all(t, lambda ch: json_u(ch, True), keep=lambda ch: False),
    "json-u-braces": lambda t: escape_all(t, lambda ch: f"\\u{{{ord(ch):x}}}"),
    # A JavaScript literal reads any number of leading zeros in the braces.
    "json-u-braces-leading-zeros": lambda t: escape_all(t, lambda ch: f"\\u{{{ord(ch):010x}}}"),
    "python-ascii": lambda t: ascii(t)[1:-1],
    "python-bytes-x": lambda t: "".join(f"\\x{b:02x}" if not (chr(b).isascii() and chr(b).isalnum()) else chr(b)
                                    for b in t.encode()),
    "regex-escape": re.escape,
    "html-escape": lambda t: html.escape(t),
    "html-decimal": lambda t: escape_all(t, lambda ch: f"&#{ord(ch)};"),
    "html-hex": lambda t: escape_all(t, lambda ch: f"&#x{ord(ch):x};"),
    "html-hex-upper-x": lambda t: escape_all(t, lambda ch: f"&#X{ord(ch):X};"),
    "html-decimal-leading-zeros": lambda t: escape_all(t, lambda ch: f"&#000{ord(ch)};"),
    "html-hex-leading-zeros": lambda t: escape_all(t, lambda ch: f"&#X0000{ord(ch):X};"),
    "html-hex-no-semicolon": lambda t: escape_all(t, lambda ch: f"&#x{ord(ch):x}", keep=lambda ch: False),
    "html-named": lambda t: escape_all(t, lambda ch: "&" + NAMED[ch] if ch in NAMED else ch),
    "percent-quote": lambda t: urllib.parse.quote(t),
    "percent-quote-no-safe": lambda t: urllib.parse.quote(t, safe=""),
    "percent-quote-plus": lambda t: urllib.parse.quote_plus(t),
    "percent-lower": lambda t: urllib.parse.quote(t, safe="").lower(),
    "percent-mixed-every-byte": percent_mixed,
    "js-escape": js_escape,
    "percent-twice": lambda t: urllib.parse.quote(urllib.parse.quote(t, safe=""), safe=""),
    "upper": str.upper,
    "swapcase": str.swapcase,
    "json-u-of-html": lambda t: escape_all(html.escape(t), lambda ch: json_u(ch, True)),
    "html-of-json-u": lambda t: html.escape(escape_all(t, lambda ch: json_u(ch, False))),
    "json-of-percent": lambda t: escape_all(urllib.parse.quote(t, safe=""), lambda ch: json_u(ch, True)),
}


def split(token, at, brk):
    return token[:at] + brk + token[at:]


# A line break inside the token: plain, as a wrapping writer indents it, and as JSON writes it.
BREAKS = {"lf": "\n", "crlf": "\r\n", "indented": "\n    ", "trailing-blank": " \n", "json-newline": "\\n",
          "json-crlf": "\\r\\n", "continuation": "\\\n", "nel": "\x85", "line-separator": "\u2028",
          "json-line-separator": "\\u2028"}
SPLITS = {f"{name}-{brk_name}-at-{at}": (token, split(token, at, brk))
          for name, token in (("base64", BASE64), ("jwt", JWT))
          for brk_name, brk in BREAKS.items()
          for at in (1, 7, 8, 9, len(token) - 1)}


def masked(token):
    return token[:8] + "\u2026"


def make_client(token):
    return AgentWsV3Client(WireLinkConfig("ws://agent.test/v3", "u1", token, debug=True))


@pytest.mark.parametrize("name", TOKENS)
@pytest.mark.parametrize("encoder", ENCODERS.values(), ids=ENCODERS.keys())
def test_a_token_is_masked_in_every_encoder_s_spelling(capsys, name, encoder):
    token = TOKENS[name]
    echo = encoder(token)
    make_client(token)._debug_print_raw("RECV", f'{{"error": "bad token {echo}", "seen": "{echo}."}}')
    shown = capsys.readouterr().out
    assert shown == f'[DEBUG][RECV] {{"error": "bad token {masked(token)}", "seen": "{masked(token)}."}}\n'


@pytest.mark.parametrize("token, echo", SPLITS.values(), ids=SPLITS.keys())
def test_a_token_wrapped_over_two_lines_is_masked_whole(capsys, token, echo):
    make_client(token)._debug_print_raw("RECV", f"token:\n{echo}\nend")
    # The break inside the token goes with it; no part of the token past its first 8 characters shows.
    assert capsys.readouterr().out == f"[DEBUG][RECV] token:\n{masked(token)}\nend\n"


# What a terminal draws as nothing: a token with it inside reads whole.
INVISIBLE = {"zero-width-space": "\u200b", "soft-hyphen": "\u00ad", "word-joiner": "\u2060", "bom": "\ufeff",
             "nul": "\x00", "sgr": "\x1b[0m", "osc-title": "\x1b]0;t\x07", "rlo": "\u202e",
             "json-zero-width-space": "\\u200B", "html-soft-hyphen": "&shy;"}


@pytest.mark.parametrize("mark", INVISIBLE.values(), ids=INVISIBLE.keys())
@pytest.mark.parametrize("every", [False, True], ids=["once", "between-every-character"])
def test_a_token_with_invisible_characters_inside_is_masked(capsys, mark, every):
    echo = mark.join(BASE64) if every else split(BASE64, 10, mark)
    make_client(BASE64)._debug_print_raw("RECV", f"bad token {echo}.")
    assert capsys.readouterr().out == f"[DEBUG][RECV] bad token {masked(BASE64)}.\n"


# Each kind of escape the masking decodes: how it spells a character, and where inside that spelling
# an invisible character can sit.
def _u_escape(ch):
    return "\\u%04X" % ord(ch)


def _non_alnum(escape):
    return lambda text: "".join(ch if ch.isascii() and ch.isalnum() else escape(ch) for ch in text)


JSON_U = _non_alnum(_u_escape)
HTML_HEX = _non_alnum(lambda ch: "&#x%X;" % ord(ch))
ESCAPE_KINDS = {  # (spelling of one character, where an invisible character goes in it, the next level)
    "percent": (lambda ch: "%%%02X" % ord(ch), 2, lambda text: urllib.parse.quote(text, safe="")),
    "percent-u": (lambda ch: "%%u%04X" % ord(ch), 2, _non_alnum(lambda ch: "%%u%04X" % ord(ch))),
    "json-u": (_u_escape, 2, JSON_U),
    "u-braces": (lambda ch: "\\u{%X}" % ord(ch), 3, JSON_U),
    "u-eight-digits": (lambda ch: "\\U%08X" % ord(ch), 2, JSON_U),
    "x-byte": (lambda ch: "\\x%02x" % ord(ch), 2, JSON_U),
    "backslash": (lambda ch: "\\" + ch, 1, JSON_U),
    "html-decimal": (lambda ch: "&#%d;" % ord(ch), 2, HTML_HEX),
    "html-hex": (lambda ch: "&#x%X;" % ord(ch), 3, HTML_HEX),
    "html-named": (lambda ch: "&" + NAMED[ch], 2, HTML_HEX),
}
INVISIBLE_CHARACTERS = {"zero-width-space": "\u200b", "soft-hyphen": "\u00ad", "word-joiner": "\u2060",
                        "bom": "\ufeff", "left-to-right-mark": "\u200e", "right-to-left-override": "\u202e"}


@pytest.mark.parametrize("mark", INVISIBLE_CHARACTERS.values(), ids=INVISIBLE_CHARACTERS.keys())
@pytest.mark.parametrize("kind", ESCAPE_KINDS.values(), ids=ESCAPE_KINDS.keys())
def test_an_invisible_character_inside_an_escape_hides_no_token(kind, mark):
    spell, at, next_level = kind
    plus, slash = spell("+"), spell("/")
    # The "+" spelled with the character itself inside its escape, the "/" with the character spelled
    # by the next level's escape inside its escape: "%2\u200bB" and "%252%E2%80%8BF".
    echo = BASE64.replace("+", plus[:at] + mark + plus[at:], 1).replace(
        "/", next_level(slash[:at] + mark + slash[at:]), 1)
    body = f'{{"error": "bad token {echo}"}}'
    # A failure line is masked as it came: no control character or bidirectional mark removed first.
    with RawHttpServer(http_reply(body.encode(), status="400 Bad")) as server:
        url = server.url("/x")
        with pytest.raises(cli.ServiceRequestError) as info:
            oauth._get_json(url, extra_headers={"x-user-token": BASE64})
    assert str(info.value) == f'HTTP 400 calling {url}: {{"error": "bad token {masked(BASE64)}"}}'


@pytest.mark.parametrize("text", [
    BASE64[:-1],                    # a part of the token only, as before
    BASE64.replace("W", "V"),       # another token, one letter apart
    "&#x72;" + BASE64[1:],          # an escape that decodes to another character
    "&#0x71;" + BASE64[1:],         # "&#0" (no character) then "x71;": a zero no digit follows says something
], ids=["part", "one-letter-apart", "other-character", "zero-then-x"])
def test_text_that_is_not_the_token_is_left_as_it_is(capsys, text):
    make_client(BASE64)._debug_print_raw("RECV", text)
    assert capsys.readouterr().out == f"[DEBUG][RECV] {text}\n"


# -- end to end: the file service and the agent echo the token, with --debug and without ----------

E2E_ECHOES = ["json-u-upper", "html-hex-upper-x", "html-named", "percent-mixed-every-byte", "upper"]


@pytest.mark.parametrize("debug", [False, True], ids=["plain", "debug"])
def test_an_echoed_token_never_reaches_the_user_whole(orvelo, file_service, start_agent, tmp_path, debug):
    token = BASE64
    echoes = [ENCODERS[name](token) for name in E2E_ECHOES] + [split(token, 9, "\r\n"), split(token, 12, "\n  ")]
    # A control character inside is removed from the line: masking must not leave the token to it.
    raw_echoes = [split(token, 10, "\x1b[0m"), split(token, 11, "\x00")]
    file_service.reply_status(400, "bad token: " + " | ".join(echoes + raw_echoes))
    attachment = tmp_path / "report.csv"
    attachment.write_text("a,b\n")
    # The agent's binding carries the echoes too: its debug line is the only place it shows.
    agent = start_agent([[metadata(seen=" | ".join(echoes))]])
    result = orvelo("--url", agent.url, "--token", token, "--user-id", "u-1", "--query", "q", "--timeout", "20",
                    "--attachment", str(attachment), "--file-api-url", file_service.base_url,
                    *(["--debug"] if debug else []), timeout=30)
    assert result.returncode == 1, result
    all_masked = " | ".join([masked(token)] * len(echoes))
    (failure,) = [line for line in result.lines if "failed to upload attachments:" in line]
    assert failure.endswith(f"Upload failed (400): bad token: {all_masked} | {masked(token)} | {masked(token)}"), result
    received = [line for line in result.lines if line.startswith("[DEBUG][RECV]")]
    assert [all_masked in line for line in received] == ([True] if debug else []), result
    # Past its first 8 characters, no 4 characters of the token show anywhere, in any spelling.
    shown = result.stdout + result.stderr
    assert not [echo for echo in echoes if echo in shown]
    assert not [token[i:i + 4] for i in range(8, len(token) - 3) if token[i:i + 4].lower() in shown.lower()], shown


# A close frame's reason is the service's words: shown as the failure's detail under --debug.
CLOSES = {
    "refused-mid-turn": [[metadata(), wait_query(), close(4401, "")]],
    "lost-mid-turn": [[metadata(), wait_query(), close(1011, "")]],
    "refused-at-connect": [[close(4401, "")]],
}


@pytest.mark.parametrize("script", CLOSES.values(), ids=CLOSES.keys())
def test_a_close_reason_that_echoes_the_token_shows_it_masked(orvelo, user_service_env, start_agent, script):
    token = BASE64
    user_service_env.access_tokens[token] = "u-1"
    echoes = [ENCODERS["json-u-upper"](token), ENCODERS["upper"](token), split(token, 10, "\x1b[0m")]
    reason = "bad " + " ".join(echoes)  # 123 bytes at most
    (step,) = [step for step in script[0] if step[0] == "close"]
    agent = start_agent([[*script[0][:-1], close(step[1], reason)]])
    result = orvelo("--url", agent.url, "--token", token, "--user-id", "u-1", "--query", "q", "--timeout", "20",
                    "--debug", timeout=30)
    assert result.returncode == 1, result
    (detail,) = [line for line in result.lines if line.startswith("Detail: ")]
    assert f"bad {masked(token)} {masked(token)} {masked(token)}" in detail, result
    shown = result.stdout + result.stderr
    assert not [token[i:i + 4] for i in range(8, len(token) - 3) if token[i:i + 4].lower() in shown.lower()], shown
