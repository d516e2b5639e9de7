"""What a service said reaches a failure line as a bounded quote, and a debug line whole, the token
masked in either, in time and memory bounded by the quote, or by the piece a debug line is masked in,
never by the size of the reply. A token the quote's or a piece's end cuts shows none of its characters."""
import collections
import html
import json
import urllib.parse

import pytest

import cli
from cli import oauth
from cli.wire_link import AgentWsV3Client, WireLinkConfig
from kit.measured_run import measured_run
from kit.raw_http import RawHttpServer, http_reply
from kit.scripted_agent import complete, metadata, replies, send

TOKEN = "q+Zr/9xW=mT4+/Ae8Kd=="
MASKED = TOKEN[:8] + "\u2026"
ANSWER = {"type": "agent_message", "message": "Spend peaked on Tuesday."}
CAP = 4 << 20  # the largest reply the program reads
QUOTED = 4096  # the characters of a reply a failure line quotes
PIECE = 65536  # the characters of a debug line masked at a time
# Peak memory a 4 MiB reply may add to a run that read a small one: a few times the reply, far below
# what a copy per step of the masking's normalised text costs (24 bytes a character).
EXTRA_PEAK_MIB = 48


def left_out(count: int) -> str:
    return f" \u2026 ({count} more characters not shown)"


def padded(head: str, tail: str, size: int = CAP - 64) -> str:
    """`head`, blanks, then `tail`: `size` characters in all."""
    return head + " " * (size - len(head) - len(tail)) + tail


# -- end to end: a 4 MiB reply on a request that carries the token ------------------------------

def upload_run(orvelo, agent, file_service, tmp_path, *extra):
    attachment = tmp_path / "report.csv"
    attachment.write_text("a,b\n")
    command = [*orvelo.command, "--url", agent.url, "--token", TOKEN, "--user-id", "u-1", "--query", "q",
               "--timeout", "60", "--attachment", str(attachment), "--file-api-url", file_service.base_url, *extra]
    return measured_run(command, timeout=60)


ECHO = f"bad token {TOKEN} ({urllib.parse.quote(TOKEN, safe='')}) "
ECHOED = padded(ECHO, f" still {TOKEN}")
QUOTE = f"bad token {MASKED} ({MASKED}) " + " " * (QUOTED - len(ECHO)) + left_out(len(ECHOED) - QUOTED)
LARGE = {
    # A failure line quotes the reply's start, the token masked, and counts the rest: an error reply,
    # and a success reply the upload cannot read.
    "error": (400, ECHOED, [], f"failed to upload attachments: Upload failed (400): {QUOTE}"),
    "not-json": (200, ECHOED, [], f"failed to upload attachments: Upload returned non-JSON response: {QUOTE}"),
    # A success reply under --debug: the debug line shows it whole, the token masked all through it.
    "success-debug": (200, json.dumps({"relative_path": "up/report.csv", "pad": padded(ECHO, ECHO * 3)}),
                      ["--debug"], None),
    # The token's start, then megabytes that read as nothing (escaped line breaks), then its rest: no
    # piece can end before that start, and none grows to the whole reply to read it.
    "success-debug-token-over-breaks": (
        200, json.dumps({"relative_path": "up/report.csv", "pad": TOKEN[:5] + "\n" * (CAP // 2 - 64) + TOKEN[5:]}),
        ["--debug"], None),
}


@pytest.mark.parametrize("status, body, extra, failure", LARGE.values(), ids=LARGE.keys())
def test_a_large_reply_costs_no_more_than_a_few_times_its_size(orvelo, file_service, start_agent, tmp_path,
                                                               status, body, extra, failure):
    file_service.reply_raw("small", status=status, content_type="application/json")
    file_service.reply_raw(body, status=status, content_type="application/json")
    agent = start_agent([[metadata(), replies(send(ANSWER), complete())]] * 2)
    small = upload_run(orvelo, agent, file_service, tmp_path, *extra)
    large = upload_run(orvelo, agent, file_service, tmp_path, *extra)
    # "small" is no upload's reply: that run fails its upload, and serves as the peak's baseline.
    assert small.returncode == 1 and large.returncode == (1 if failure else 0) and not large.timed_out, large
    assert large.peak_mib < small.peak_mib + EXTRA_PEAK_MIB, (small.peak_mib, large)
    if failure:
        assert failure in large.lines, large
    else:
        (line,) = [line for line in large.lines if line.startswith("[DEBUG][FILE_API][RESPONSE] ")]
        assert line.replace("\\n", "") == "[DEBUG][FILE_API][RESPONSE] " + body.replace("\\n", "").replace(
            TOKEN, MASKED).replace(urllib.parse.quote(TOKEN, safe=""), MASKED), large
    assert TOKEN[8:] not in large.stdout + large.stderr


# -- a token the quote's end or a piece's end cuts ------------------------------------------------

SPELLINGS = {
    "as-is": TOKEN,
    "upper": TOKEN.upper(),
    "json-u": "".join("\\u%04X" % ord(ch) for ch in TOKEN),
    "percent": urllib.parse.quote(TOKEN, safe=""),
    "percent-twice": urllib.parse.quote(urllib.parse.quote(TOKEN, safe=""), safe=""),
    "html-hex": "".join("&#x%x;" % ord(ch) for ch in TOKEN),
    "html-of-percent": html.escape(urllib.parse.quote(TOKEN, safe="")).replace("%", "&percnt;"),
    "zero-width-spaces": "\u200b".join(TOKEN),
    "wrapped": TOKEN[:11] + "\n    " + TOKEN[11:],
    # Longer than what is read past the end: only what comes before the end tells.
    "zero-width-space-runs": ("\u200b" * 200).join(TOKEN),
    "escapes-stuffed": "".join("%" + "\u2060" * 100 + "%02X" % ord(ch) for ch in TOKEN),
}
# Where the end falls: after this many characters of the spelling (negative: from its end).
CUTS = [1, 2, 3, 10, -2, -1]
# An escape the end cuts where more than what is read past the end lies between its parts, after most
# of the token: the escape stays undecoded, and what the token's start is followed by before the end
# is no sign that it stops there. Each spelling with where its end falls.
AFTER_MOST = TOKEN[:12]
UNFINISHED = {
    "percent-apart": (AFTER_MOST + "%" + "\u2060" * 2000 + "%02X" % ord(TOKEN[12]) + TOKEN[13:], 12 + 1 + 100),
    "json-U-apart": (AFTER_MOST + "\\U000000" + "\u2060" * 2000 + "%02X" % ord(TOKEN[12]) + TOKEN[13:],
                     12 + 8 + 100),
    # Leading zeros, as many as a browser reads.
    "html-hex-zeros": (AFTER_MOST + "&#x" + "0" * 3000 + "%x;" % ord(TOKEN[12]) + TOKEN[13:], 12 + 3 + 100),
    "html-decimal-zeros": (AFTER_MOST + "&#" + "0" * 3000 + "%d" % ord(TOKEN[12]) + TOKEN[13:], 12 + 2 + 100),
    "u-braces-zeros": (AFTER_MOST + "\\u{" + "0" * 3000 + "%x}" % ord(TOKEN[12]) + TOKEN[13:], 12 + 3 + 100),
}
CUT_SPELLINGS = [pytest.param(spelling, cut, id=f"{name}-{cut}") for name, spelling in SPELLINGS.items()
                 for cut in CUTS] + [pytest.param(*case, id=name) for name, case in UNFINISHED.items()]


def shown_in_failure(text: str) -> str:
    """The failure line's quote of an error reply `text` to a request that carries the token."""
    with RawHttpServer(http_reply(text.encode(), status="400 Bad")) as server:
        url = server.url("/x")
        with pytest.raises(cli.ServiceRequestError) as info:
            oauth._get_json(url, extra_headers={"x-user-token": TOKEN})
    return str(info.value).removeprefix(f"HTTP 400 calling {url}: ")


def shown_in_debug(capsys, text: str) -> str:
    AgentWsV3Client(WireLinkConfig("ws://agent.test/v3", "u1", TOKEN, debug=True))._debug_print_raw("RECV", text)
    return capsys.readouterr().out.removeprefix("[DEBUG][RECV] ").removesuffix("\n")


@pytest.mark.parametrize("spelling, cut", CUT_SPELLINGS)
def test_a_token_the_quote_s_end_cuts_shows_none_of_its_characters(spelling, cut):
    before = "." * (QUOTED - (cut if cut > 0 else len(spelling) + cut))
    text = before + spelling + "." * 5000
    assert shown_in_failure(text) == before + left_out(len(text) - len(before))


@pytest.mark.parametrize("spelling, cut", CUT_SPELLINGS)
def test_a_token_a_piece_s_end_cuts_is_masked_whole(capsys, spelling, cut):
    before = "." * (PIECE - (cut if cut > 0 else len(spelling) + cut))
    assert shown_in_debug(capsys, before + spelling + "." * 50) == before + MASKED + "." * 50


def test_a_token_spelled_over_more_than_a_piece_is_masked_whole(capsys):
    spelling = ("\u200b" * 5000).join(TOKEN)
    assert len(spelling) > PIECE
    assert shown_in_debug(capsys, "." * 1000 + spelling + ".") == "." * 1000 + MASKED + "."


@pytest.mark.parametrize("where", ["quote", "piece"])
def test_a_token_whole_before_the_end_is_masked_there(capsys, where):
    end = QUOTED if where == "quote" else PIECE
    before = "." * (end - len(TOKEN) - 3)
    text = before + TOKEN + "." * (3 + 5000)
    if where == "quote":
        assert shown_in_failure(text) == before + MASKED + "..." + left_out(5000)
    else:
        assert shown_in_debug(capsys, text) == before + MASKED + "." * 5003


# What reads as nothing between a token's start and its rest, longer than a piece grows to: the start is
# carried to the next piece (after what read as nothing), the token masked whole, no other character lost.
NOTHING = {
    "line-breaks": "\n",
    "blanks-then-a-break": None,  # blanks that only a break far past the end drops
    "escaped-breaks": "\\n",
    "percent-breaks": "%0A",
    "escaped-zero-width-spaces": "\\u200b",
    "breaks-and-indents": "\n  ",
}


@pytest.mark.parametrize("cut", [1, 5, 20])
@pytest.mark.parametrize("unit", NOTHING.values(), ids=NOTHING.keys())
def test_a_token_spread_over_more_than_the_longest_piece_is_masked_whole(capsys, unit, cut):
    gap = " " * (PIECE * 6) + "\n" if unit is None else unit * (PIECE * 6 // len(unit))
    shown = shown_in_debug(capsys, "." * 100 + TOKEN[:cut] + gap + TOKEN[cut:] + ".")
    assert shown.replace(unit or " ", "").replace("\n", "").replace(" ", "") == "." * 100 + MASKED + "."
    # Not a token: every character is shown, the start perhaps after what read as nothing.
    text = "." * 100 + TOKEN[:cut] + gap + "not it."
    assert collections.Counter(shown_in_debug(capsys, text)) == collections.Counter(text)


@pytest.mark.parametrize("where", ["quote", "piece"])
def test_blanks_before_the_end_that_a_break_further_on_drops_count_for_nothing(capsys, where):
    before = "." * ((QUOTED if where == "quote" else PIECE) - 200)
    text = before + TOKEN[:5] + " " * 3000 + "\n" + TOKEN[5:] + "."
    if where == "quote":
        assert shown_in_failure(text) == before + left_out(len(text) - len(before))
    else:
        assert shown_in_debug(capsys, text).replace(" ", "").replace("\n", "") == before + MASKED + "."
