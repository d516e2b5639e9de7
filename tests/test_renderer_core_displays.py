"""Banner, invocation errors, session notices, session-block stripping and the help list."""
import pytest

from kit.render_capture import make_renderer

BANNER = dict(endpoint="wss://agent.example/v3", user_id="u-7", thread_id="", language=None)


def _banner_rows(out):
    return [line.strip("│ ").rstrip(" │") for line in out.lines()[1:-1]]


def test_banner_shows_logo_and_session_rows_in_order():
    r, out = make_renderer()
    r.render_banner(**BANNER)
    lines = out.lines()
    assert "Orvelo" in lines[0] and lines[0].startswith("╭")
    rows = _banner_rows(out)
    assert rows[:2] == ["ORVELO", "Orvelo Console"]
    assert [row.split()[0] for row in rows[2:]] == ["language", "thread", "user", "endpoint", "commands"]
    assert rows[2:] == [
        "language -",
        "thread   (awaiting metadata)",
        "user     u-7",
        "endpoint wss://agent.example/v3",
        "commands /help  /new  /resume <thread_id>  /thread",
    ]
    assert len(lines[0]) < 80  # only as wide as its content


def test_banner_with_hidden_details_shows_neither_user_nor_endpoint():
    r, out = make_renderer()
    r.render_banner(endpoint="wss://secret-host", user_id="u-secret", thread_id="t-1",
                    language="zh", hide_session_details=True)
    rows = _banner_rows(out)[2:]
    assert rows == ["language zh", "thread   (hidden)",
                    "commands /help  /new  /resume <thread_id>  /thread"]
    assert "secret" not in out.text()


def test_banner_missing_user_and_markup_like_values():
    r, out = make_renderer()
    r.render_banner(endpoint="wss://h/[/x]", user_id=None, thread_id="[b]t", language=":memo:")
    rows = _banner_rows(out)[2:]
    assert rows[:4] == ["language :memo:", "thread   [b]t", "user     -", "endpoint wss://h/[/x]"]


def test_banner_refuses_non_text_values():
    r, out = make_renderer()
    for bad in (dict(BANNER, user_id=5), dict(BANNER, thread_id=None), dict(BANNER, endpoint=1)):
        with pytest.raises(TypeError):
            r.render_banner(**bad)
    assert out.text() == ""


@pytest.mark.parametrize("call", [
    lambda r: r.render_banner(**BANNER),
    lambda r: r.render_session_notice("reusing thread t1"),
    lambda r: r.render_session_notice("thread_id=t | reuse with --thread-id t", warning=True),
])
def test_plain_output_has_no_banner_or_notice(call):
    r, out = make_renderer(plain=True)
    call(r)
    assert out.text() == ""


@pytest.mark.parametrize("detail, debug, plain_lines, rich_lines", [
    ("boom", False, ["Missing [x].", "Hint: Pass --url [/x] \\"], ["Missing [x].", "Pass --url [/x] \\"]),
    ("boom", True, ["Missing [x].", "Hint: Pass --url [/x] \\", "Detail: boom"],
     ["Missing [x].", "Pass --url [/x] \\", "detail: boom"]),
    ("", True, ["Missing [x].", "Hint: Pass --url [/x] \\"], ["Missing [x].", "Pass --url [/x] \\"]),
    (None, True, ["Missing [x].", "Hint: Pass --url [/x] \\"], ["Missing [x].", "Pass --url [/x] \\"]),
])
def test_invocation_error_lines(detail, debug, plain_lines, rich_lines):
    for plain, expected in ((True, plain_lines), (False, rich_lines)):
        r, out = make_renderer(plain=plain)
        r.render_invocation_error(summary="Missing [x].", hint="Pass --url [/x] \\", detail=detail, debug=debug)
        assert out.lines() == expected


def test_invocation_error_styles_and_empty_hint():
    r, out = make_renderer()
    r.render_invocation_error(summary="Authentication failed.", hint="", detail="d", debug=True)
    text = out.text()
    assert "\x1b[1;31mAuthentication failed." in text  # bold red
    assert out.lines() == ["Authentication failed.", "", "detail: d"]
    assert "\x1b[2mdetail: d" in text


@pytest.mark.parametrize("plain", [True, False])
def test_debug_detail_masks_user_token(plain):
    r, out = make_renderer(plain=plain)
    detail = "server rejected WebSocket connection: wss://h/v3?userToken=abcdefgh12345678&thread_id=t9"
    r.render_invocation_error(summary="s", hint="h", detail=detail, debug=True)
    shown = out.plain()
    assert "abcdefgh12345678" not in shown
    assert "userToken=abcdefgh…&thread_id=t9" in shown


def test_session_notice_colours():
    for warning, code in ((True, "\x1b[33m"), (False, "\x1b[36m")):
        r, out = make_renderer()
        r.render_session_notice("requested thread [a] started a new session", warning=warning)
        assert out.lines() == ["Session: requested thread [a] started a new session"]
        assert out.text().startswith(code + "Session:")


def test_session_notice_refuses_non_text():
    r, _ = make_renderer()
    with pytest.raises(TypeError):
        r.render_session_notice(None)


HEADER = "Session 1\nOrvelo Relay CLI\nendpoint: wss://h\nuser_id: u\nthread_id: t"


@pytest.mark.parametrize("text, expected", [
    ("", ""),
    (HEADER, ""),
    ("  hello  ", "hello"),
    ("intro\nORVELO relay cli v2\nendpoint: e\nuser_id: u\nthread_id: t\na\nb\nc\nkept",
     "kept"),  # the block takes up to three lines before the title line, and three after
    ("x\nOrvelo Relay CLI\nendpoint: e\nother\nuser_id: u\nthread_id: t",
     "x\nOrvelo Relay CLI\nendpoint: e\nother\nuser_id: u\nthread_id: t"),
    ("\n\none\n\n\n\ntwo\n\n", "one\n\ntwo"),
    ("answer\n\n" + HEADER + "\n\n\n\nmore", "more"),
    ("a\nb\nc\nd\n" + HEADER + "\n\n\n\nmore", "a\nb\n\nmore"),
    # the title matches in any case the host's matching allows, dotless and dotted i included
    ("ORVELO RELAY CLİ\nendpoint: e\nuser_id: u\nthread_id: t", ""),
    ("keep\nx\ny\nz\norvelo relay clı\nendpoint: e\nuser_id: u\nthread_id: t", "keep"),
])
def test_strip_session_block(text, expected):
    r, _ = make_renderer()
    assert r._strip_session_block(text) == expected


def test_strip_session_block_refuses_non_text():
    r, _ = make_renderer()
    with pytest.raises(TypeError):
        r._strip_session_block(None)


HELP_ROWS = [
    ("/help", "Show this help"), ("/thread", "Show current thread id"),
    ("/new", "Reconnect with a fresh session"),
    ("/resume <thread_id>", "Reconnect and resume a specific thread"),
    ("/attach <path>", "Queue local file for next query upload"),
    ("/attachments", "List queued local attachments"), ("/detach <index|all>", "Remove queued attachments"),
    ("/clear", "Clear terminal output"), ("/interrupt", "Send interrupt message"),
    ("/upgrade", "Upgrade CLI from configured wheel server"),
    ("/thinking", "List cached thinking blocks"),
    ("/thinking <message_id|prefix>", "Show one thinking block"), ("/exit or /quit", "Terminate and exit"),
]


@pytest.mark.parametrize("options", [dict(plain=True), dict(no_color=True), dict(encoding="cp1252")])
def test_help_plain_list(options):
    r, out = make_renderer(**options)
    r.render_help()
    expected = ["Commands"] + [f"  {cmd:<28} {desc}" for cmd, desc in HELP_ROWS]
    assert out.text().splitlines() == expected
    assert expected[1] == "  /help" + " " * 23 + " Show this help"
    assert expected[12] == "  /thinking <message_id|prefix> Show one thinking block"


def test_help_table():
    r, out = make_renderer(width=100)
    r.render_help()
    lines = out.lines()
    assert lines[0].strip() == "Commands"
    assert [cell.strip() for cell in lines[2].split("┃")[1:3]] == ["Command", "Description"]
    body = [line for line in lines if line.startswith("│")]
    assert [tuple(cell.strip() for cell in line.split("│")[1:3]) for line in body] == HELP_ROWS
    assert "\x1b[1;35m" in out.text()  # bold magenta header
