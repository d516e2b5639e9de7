// Module-level names read at call time.
//
// The rule, the same in every module:
// - A module's own operations, types and constants are reached by direct C++ calls and handles.
// - Its seams are the few module-level names it reads from its own module object at call time, so
//   that a caller or a test may replace them (`monkeypatch.setattr(module, "_name", ...)`) and the
//   module's own code then uses the replacement. Each module lists its seams, one line each on why,
//   in its public header; nothing else of the module is read back from its dict.
// - A sibling module is reached through the host's import by dotted name, and its names are read
//   from its module object at call time, like `cli.oauth.get_valid_token(...)` in Python.
//
// Both kinds are a ModuleName, made from literals; the sibling module comes from the kept cache of
// cli/common/py.hpp, the own module is the keeper's (cli/common/kept.hpp), bound by the module's entry:
//   inline const cli::ModuleName kRunCli{"run_cli"};                      // a seam of this module
//   inline const cli::ModuleName kGetValidToken{"cli.oauth", "get_valid_token"};  // a sibling's
//   kRunCli(args);
//
// Every call needs the GIL.
#pragma once

#include <optional>
#include <utility>

#include <nanobind/nanobind.h>

#include "cli/common/py.hpp"

namespace cli {

namespace nb = nanobind;

class ModuleName {
public:
    // A name of this extension's own module (a seam).
    explicit constexpr ModuleName(py::Literal name) : name_(name) {}
    // A name of the sibling module `module` (a dotted name such as "cli.oauth").
    constexpr ModuleName(py::Literal module, py::Literal name) : module_(module), name_(name) {}
    ModuleName(const ModuleName&) = delete;
    ModuleName& operator=(const ModuleName&) = delete;

    // The name's current value; AttributeError ("module 'cli.x' has no attribute 'name'") when the
    // module has no such name.
    nb::object get() const;
    // Rebinds the name in its module (module state that the module itself sets).
    void set(nb::handle value) const;
    // Calls the name's current value.
    template <typename... Args>
    nb::object operator()(Args&&... args) const {
        return get()(std::forward<Args>(args)...);
    }

    const char* name() const { return name_.c_str(); }

private:
    nb::handle module() const;

    std::optional<py::Literal> module_;  // none: this extension's own module
    py::Literal name_;
};

}  // namespace cli
