"""Host objects that the modules' C++ holds: a cycle through an instance of a bound class is
collected like any other, and what a module keeps is let go when the module goes."""
import asyncio
import gc
import importlib
import io
import sys
import types
import weakref

import pytest
from rich.console import Console

from cli import helm_desk as hd
from cli.renderer import AskPromptRequest, StreamRenderer
from cli.thread_shelf import OrveloThreadShelf
from cli.wire_link import AgentWsV3Client, WireLinkConfig
from kit.bridge_probe import load_bridge_probe


class Holder:
    """A plain object that closes a cycle through a bound instance."""


def renderer_cycle():
    console = Console(file=io.StringIO())
    console.renderer = StreamRenderer(console)
    return console


def client_cycle():
    config = WireLinkConfig(base_url="ws://127.0.0.1:9/x", user_id="u", user_token="t")
    config.client = AgentWsV3Client(config)
    return config


def ask_navigator_cycle():
    holder = Holder()
    holder.navigator = hd.AskPromptNavigator(AskPromptRequest("m", [{"question": "Name?"}]),
                                             default_freeform_answer="later")
    holder.navigator.message_id = holder
    return holder


def picker_navigator_cycle():
    holder = Holder()
    holder.navigator = hd.SessionPickerNavigator([{"thread_id": "t-1"}])
    holder.navigator.entries.append(holder)
    return holder


def thread_shelf_cycle():
    holder = Holder()
    holder.shelf = OrveloThreadShelf("sessions.json")
    holder.shelf.path = holder
    return holder


@pytest.mark.parametrize("make_cycle", [renderer_cycle, client_cycle, ask_navigator_cycle, picker_navigator_cycle,
                                        thread_shelf_cycle])
def test_a_cycle_through_a_bound_instance_is_collected(make_cycle):
    # The instance's fields are references the collector sees: nothing outside the cycle holds it.
    member = weakref.ref(make_cycle())
    gc.collect()
    assert member() is None


class SelfHeldRenderer(StreamRenderer):
    """A renderer in a cycle of its own (the console, which its live regions reach, does not hold it)."""


def test_a_collected_renderer_takes_its_plan_region_off_the_terminal():
    out = io.StringIO()
    console = Console(file=out, force_terminal=True, color_system="truecolor", width=60)
    renderer = SelfHeldRenderer(console, sticky_collection_plan_live=True)
    renderer.render_message({"type": "collection_plan", "plan": {"steps": [{"step_index": 1, "description": "a"}]}})
    plan = renderer._collection_plan_live
    assert plan.is_started
    renderer.itself = renderer
    del renderer
    gc.collect()
    assert not plan.is_started and console._live_stack == []
    written = out.getvalue()
    assert written.rfind("\x1b[?25h") > written.rfind("\x1b[?25l")  # the cursor is shown again


def _drop_the_capsules(probe):
    """What the host does as it tears its modules down at exit: every module made from the probe's
    library (other tests may hold one) drops its capsule."""
    for module in gc.get_objects():
        if isinstance(module, types.ModuleType) and module.__name__ == probe.__name__:
            del module.__cli_kept__
    return probe


def _collect_a_replaced_module(probe):
    """The module imported again after `del sys.modules[...]`, and the first one collected."""
    del sys.modules[probe.__name__]
    fresh = importlib.import_module(probe.__name__)
    assert fresh is not probe
    del probe
    gc.collect()
    return fresh


# nanobind warns as the second import registers the probe's class again.
@pytest.mark.filterwarnings("ignore:nanobind. type .* was already registered:RuntimeWarning")
@pytest.mark.parametrize("let_go, released", [(_drop_the_capsules, True), (_collect_a_replaced_module, False)])
def test_the_keeper_holds_its_values_until_its_last_module_lets_it_go(let_go, released):
    probe = load_bridge_probe()
    # A module of our own, so that no other reference keeps it alive.
    del sys.modules[probe.__name__]
    probe = importlib.import_module(probe.__name__)
    value = Holder()
    kept = weakref.ref(value)
    probe.keep(value)
    del value
    gc.collect()
    assert kept() is not None
    live = let_go(probe)
    del probe
    assert (kept() is None) is released
    # The module that is left works; values let go are made again when asked for.
    assert asyncio.run(live.return_tuple()) == (1, 2)
