"""Every name a module shows to Python says in one line what it is: its functions, classes and the
methods and properties of its classes."""
import importlib
import inspect

import pytest

MODULES = ["helm_desk", "wire_link", "renderer", "oauth", "thread_shelf", "upload_gate", "output_drops"]


def _summaries(obj):
    """The docstring's text, without the signature lines nanobind puts in front of a function's; for
    an overloaded one, the text of each overload."""
    lines = [line for line in (obj.__doc__ or "").splitlines() if line.strip()]
    if type(obj).__name__ not in ("nb_func", "nb_method"):
        return [lines]
    if "Overloaded function." in lines:
        overloads = []
        for line in lines[lines.index("Overloaded function.") + 1:]:
            if line[0].isdigit() and ". ``" in line:
                overloads.append([])
            elif overloads:
                overloads[-1].append(line)
        return overloads
    return [lines[1:] if lines and lines[0].startswith(obj.__name__ + "(") else lines]


def _own_names(module):
    """(qualified name, object) of what the module defines: its callables, and the members of the
    classes it binds in C++ (records and exception classes get their members from the host)."""
    for name, value in vars(module).items():
        if name.startswith("__") or not callable(value) or getattr(value, "__module__", None) != module.__name__:
            continue
        yield name, value
        if inspect.isclass(value) and type(value).__name__ == "nb_type":
            for member, attribute in vars(value).items():
                if member.startswith("__"):
                    continue
                if type(attribute).__name__ in ("nb_func", "nb_method") or isinstance(attribute, property):
                    yield f"{name}.{member}", attribute


@pytest.mark.parametrize("module_name", MODULES)
def test_each_public_name_has_a_one_line_docstring(module_name):
    module = importlib.import_module(f"cli.{module_name}")
    undocumented = {name: _summaries(value) for name, value in _own_names(module)
                    if any(len(text) != 1 for text in _summaries(value))}
    assert undocumented == {}
