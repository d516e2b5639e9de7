"""Session notices, resume context, topic titles, the banner decision and the git branch."""
import argparse
import os
import shutil
import subprocess

import pytest

from cli import helm_desk as hd
from cli.wire_link import SessionBindingUpdate


def binding(requested="a1", active="a1", explicit=True, is_new=None, overrode=False):
    return SessionBindingUpdate(requested_thread_id=requested, active_thread_id=active, explicit_thread_id=explicit,
                                is_new=is_new, server_overrode_requested_thread=overrode)


@pytest.mark.parametrize("b, expected", [
    (binding(is_new=False), "reusing thread a1"),
    (binding(is_new=True), "requested thread a1 started a new session"),
    (binding(is_new=None), None),
    (binding(active="b2", is_new=True, overrode=True), "requested thread a1, server resumed b2"),
    (binding(is_new=False, explicit=False), None),
    (binding(requested="", is_new=False), None),
    (binding(requested=None, is_new=True), None),
])
def test_binding_notice(b, expected):
    assert hd._build_session_binding_notice(b) == expected


def config_msg(**config):
    return {"type": "config", "thread_id": "t-top", "config": config}


@pytest.mark.parametrize("msg, requested, expected", [
    # Scenario differs and an empty nested config falls back to the whole outer object.
    (config_msg(scenario="ads", config={}), ("general", None, {}),
     "resumed context differs: scenario=ads (requested general), config differs from the request"),
    # Key order does not matter; list order does.
    (config_msg(config={"b": 1, "a": [1, 2]}), (None, None, {"a": [1, 2], "b": 1}), None),
    (config_msg(config={"a": [2, 1]}), (None, None, {"a": [1, 2]}),
     "resumed context differs: config differs from the request"),
    # user_language before language, outer before nested.
    (config_msg(language="en", user_language="zh", config={"language": "fr", "k": 1}), ("", "en", None),
     "resumed context differs: language=zh (requested en)"),
    (config_msg(config={"user_language": "fr", "k": 1}), (None, "en", None),
     "resumed context differs: language=fr (requested en)"),
    # Nothing requested or nothing resumed: no difference.
    (config_msg(scenario="ads", config={"k": 1}), ("", None, None), None),
    (config_msg(config={"k": 1}), ("general", "en", None), None),
    ({"type": "config", "config": "not an object"}, ("general", "en", {}), None),
])
def test_resume_drift_notice(msg, requested, expected):
    scenario, language, config = requested
    assert hd._build_resume_drift_notice(msg, requested_scenario=scenario, requested_language=language,
                                         requested_config=config) == expected


def test_resume_context_chains_and_types():
    assert hd._extract_resume_context({"config": 3}) == {}
    ctx = hd._extract_resume_context(config_msg(scenario="", config={"x": 1}))
    assert ctx == {"thread_id": "t-top", "scenario": None, "language": None, "config_payload": {"x": 1}}
    assert list(ctx) == ["thread_id", "scenario", "language", "config_payload"]
    with pytest.raises(TypeError):
        hd._extract_resume_context(["config"])
    with pytest.raises(TypeError):
        hd._build_resume_drift_notice({}, requested_scenario=1, requested_language=None, requested_config=None)


# A chain with no true value gives the last value it read: an empty text stays an empty text, a
# missing key gives None.
@pytest.mark.parametrize("msg, expected", [
    (config_msg(config={"scenario": "", "language": 0, "k": 1}), ("t-top", "", 0)),
    (config_msg(scenario=0, user_language="", language="", config={"k": 1}), ("t-top", None, None)),
    (config_msg(scenario=0, user_language=[], language="", config={}), ("t-top", 0, "")),
    (config_msg(scenario="ads", config={"scenario": "x", "user_language": "fr", "language": "de"}),
     ("t-top", "ads", "fr")),
    ({"type": "config", "config": {"thread_id": "", "language": "en"}}, (None, None, "en")),
    ({"type": "config", "thread_id": "", "config": {"thread_id": 0}}, ("", None, None)),
    ({"type": "config", "thread_id": "top", "config": {"thread_id": "inner"}}, ("inner", None, None)),
])
def test_resume_context_chains_give_the_first_true_or_the_last_value_read(msg, expected):
    ctx = hd._extract_resume_context(msg)
    assert (ctx["thread_id"], ctx["scenario"], ctx["language"]) == expected


@pytest.mark.parametrize("value, expected", [
    (None, None), ("", None), ("  \t", None), (7, "7"), (" x ", "x"),
    ({"b": "é", "a": 1}, '{"a": 1, "b": "é"}'), ([2, 1], "[2, 1]"),
])
def test_normalize_compare_value(value, expected):
    assert hd._normalize_compare_value(value) == expected


@pytest.mark.parametrize("msg, expected", [
    ({"message": "   ", "title": "  Weekly spend  "}, "Weekly spend"),
    ({"payload": {"name": "From payload"}}, "From payload"),
    ({"payload": "text, not an object"}, ""),
    ({"topic": 0, "name": 12}, "12"),
    ({}, ""),
])
def test_topic_title(msg, expected):
    assert hd._extract_topic_message_title(msg) == expected


def test_hint_and_session_texts():
    assert hd._build_one_shot_thread_hint("t9") == "thread_id=t9 | reuse with --thread-id t9 or /resume t9"
    assert hd._build_new_session_notice(None) == "started fresh session"
    assert hd._build_new_session_notice("") == "started fresh session"
    assert hd._build_new_session_notice("t9") == "started fresh session t9"
    assert hd._build_resume_request_notice("t9") == "resuming thread t9"
    for build in (hd._build_one_shot_thread_hint, hd._build_resume_request_notice):
        with pytest.raises(TypeError):
            build(None)


@pytest.mark.parametrize("query, non_interactive, expected", [
    (None, False, True), ("   ", False, True), ("hello", False, False), (None, True, False),
])
def test_banner_decision(query, non_interactive, expected):
    args = argparse.Namespace(query=query)
    assert hd._should_render_shell_banner(args, non_interactive=non_interactive) is expected


class BannerRecorder:
    def __init__(self):
        self.calls = []

    def render_banner(self, **kwargs):
        self.calls.append(kwargs)


def test_render_shell_banner_passes_values_through():
    rec = BannerRecorder()
    hd._render_shell_banner(rec, show_banner=False, endpoint="ws://x", user_id="u", thread_id="t",
                            language=None, hide_session_details=False)
    assert rec.calls == []
    hd._render_shell_banner(rec, show_banner=1, endpoint="ws://x", user_id="", thread_id="",
                            language="en", hide_session_details=0)
    assert rec.calls == [dict(endpoint="ws://x", user_id="", thread_id="", language="en",
                              hide_session_details=False)]


@pytest.mark.skipif(shutil.which("git") is None, reason="needs git")
def test_git_branch(tmp_path, monkeypatch):
    repo = tmp_path / "repo"
    repo.mkdir()
    git = ["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@e"]
    subprocess.run([*git, "init", "-q", "-b", "feature/x"], check=True)
    subprocess.run([*git, "commit", "-q", "--allow-empty", "-m", "c"], check=True)
    assert hd._detect_git_branch(str(repo)) == "feature/x"
    assert hd._detect_git_branch(str(tmp_path)) == "-"          # not a work tree
    assert hd._detect_git_branch(str(tmp_path / "gone")) == "-"  # missing folder
    with pytest.raises(TypeError):
        hd._detect_git_branch(None)


@pytest.mark.skipif(os.name == "nt", reason="POSIX executables")
def test_git_branch_comes_from_path_entries_only(tmp_path, monkeypatch):
    # A `git` in the working folder is never run, even with "" or "." on PATH.
    planted = tmp_path / "git"
    marker = tmp_path / "ran"
    planted.write_text(f"#!/bin/sh\ntouch {marker}\necho planted\n")
    planted.chmod(0o755)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("PATH", os.pathsep.join(["", ".", "relative/bin"]))
    assert hd._detect_git_branch(str(tmp_path)) == "-"
    assert not marker.exists()
    # A git that prints nothing, and one that hangs past the 2-second limit, give "-".
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "git"
    fake.write_text("#!/bin/sh\nexit 0\n")
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", str(bin_dir))
    assert hd._detect_git_branch(str(tmp_path)) == "-"
    fake.write_text("#!/bin/sh\nprintf ' main\\n'\n")
    assert hd._detect_git_branch(str(tmp_path)) == "main"
    fake.write_text("#!/bin/sh\nexec sleep 5\n")
    assert hd._detect_git_branch(str(tmp_path)) == "-"
