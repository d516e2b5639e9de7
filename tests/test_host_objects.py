"""Host objects that the modules' C++ holds: a cycle through an instance of a bound class is
collected like any other, and what a module keeps is let go when the module goes."""
import asyncio
import gc
import importlib
import io
import os
import pathlib
import subprocess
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


def _drop_the_capsules(name, spare=None):
    """What the host does as it tears its modules down at exit: every module made from the probe's
    library (other tests may hold one), but `spare`, drops its capsule. Returns the module imported."""
    for module in gc.get_objects():
        if isinstance(module, types.ModuleType) and module.__name__ == name and module is not spare:
            vars(module).pop("__cli_kept__", None)
    return sys.modules.get(name)


def _collect_a_replaced_module(name):
    """The module imported again after `del sys.modules[...]`, and the first one collected."""
    first = sys.modules.pop(name)
    fresh = importlib.import_module(name)
    first = weakref.ref(first)
    gc.collect()
    assert first() is None
    return fresh


class HeldNamespace:
    """A module's namespace (`vars(m)`) held past its module, read as the module was."""

    def __init__(self, namespace):
        self.namespace = namespace

    def __getattr__(self, name):
        return self.namespace[name]


def _free_a_module_whose_namespace_is_held(name):
    """Anyone may hold a module's namespace: the module object is freed and its dict, with the
    capsule in it, lives on. (A class the module made refers back to it, so the namespace holds
    none.) The other modules made from the library have let go first."""
    _drop_the_capsules(name, spare=sys.modules[name])
    namespace = vars(sys.modules[name])
    for key in [key for key, value in namespace.items() if isinstance(value, type)]:
        del namespace[key]
    freed = weakref.ref(sys.modules.pop(name))
    gc.collect()
    assert freed() is None
    return HeldNamespace(namespace)


# nanobind warns as the second import registers the probe's class again.
@pytest.mark.filterwarnings("ignore:nanobind. type .* was already registered:RuntimeWarning")
@pytest.mark.parametrize("let_go, released", [(_drop_the_capsules, True), (_collect_a_replaced_module, False),
                                              (_free_a_module_whose_namespace_is_held, True)])
def test_the_keeper_holds_its_values_until_its_last_module_lets_it_go(let_go, released):
    name = load_bridge_probe().__name__
    # A module of our own, so that no other reference keeps it alive.
    del sys.modules[name]
    value = Holder()
    kept = weakref.ref(value)
    importlib.import_module(name).keep(value)
    del value
    gc.collect()
    assert kept() is not None
    live = let_go(name)
    assert (kept() is None) is released
    # What is left works; values let go are made again when asked for.
    assert asyncio.run(live.return_tuple()) == (1, 2)


# A module freed while its namespace is held, then a function of that namespace called; under the
# host's debugging allocator, freed memory read is caught.
_CALL_THROUGH_A_HELD_NAMESPACE = """
import gc, importlib, sys, weakref
name, function = sys.argv[1:]
module = importlib.import_module(name)
namespace = vars(module)
for key in [key for key, value in namespace.items() if isinstance(value, type)]:
    del namespace[key]  # a class may refer back to its module
package, _, leaf = name.rpartition(".")
if package:
    delattr(sys.modules[package], leaf)
freed = weakref.ref(sys.modules.pop(name))
del module
gc.collect()
assert freed() is None
try:
    namespace[function]()
except RuntimeError as exc:
    print("RuntimeError:", exc)
"""


@pytest.mark.filterwarnings("ignore:nanobind. type .* was already registered:RuntimeWarning")
@pytest.mark.parametrize("module, function", [("orvelo_bridge_probe", "read_seam"),
                                              ("cli.oauth", "load_saved_tokens")])
def test_a_call_through_the_namespace_of_a_freed_module_is_a_clear_error(module, function):
    # The function reads a name from its own module at call time: that module is gone. (Loading the
    # probe here builds it when needed; it may be imported again.)
    probe_folder = pathlib.Path(load_bridge_probe().__file__).parent
    env = {**os.environ, "PYTHONMALLOC": "debug",
           "PYTHONPATH": os.pathsep.join([str(probe_folder), os.environ.get("PYTHONPATH", "")])}
    done = subprocess.run([sys.executable, "-c", _CALL_THROUGH_A_HELD_NAMESPACE, module, function], env=env,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, ""), done
    assert done.stdout == "RuntimeError: module seams read while the module is not loaded\n", done
