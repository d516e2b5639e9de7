// The entry of every extension module: `CLI_MODULE(name, m) { ... }` in place of NB_MODULE.
//
// Before the body runs, the module gets this extension's keeper of host objects (kept.hpp) and
// becomes the module whose seams it reads (seams.hpp).
//
// A load that fails with an ImportError (a sibling module, a package or a name that cannot be
// imported) fails with that very error, so `import cli.helm_desk` says which module is missing,
// in its text and its `name`. NB_MODULE would put a generic ImportError in front of it ("Encountered
// an error while initializing the extension.", `name` None) and leave the missing module to the
// chained cause. So does a load that is interrupted or asked to exit (KeyboardInterrupt, SystemExit:
// no ordinary error, errors.hpp), however deep in the imports it happened: a Ctrl+C while a module
// loads is the user's, not a fault of the module; an error the host made of an interrupt
// (interrupt_behind) fails the load with that interrupt. Any other error is chained the way
// NB_MODULE does.
//
// The entry is NB_MODULE's own with that change, so it follows the nanobind release it was
// written against; any other release falls back to NB_MODULE (the import-error tests then fail,
// which is the cue to look here again).
#pragma once

#include <nanobind/nanobind.h>

namespace cli {

// Runs a module's body on the module being loaded: 0 when it completes, else -1 with the error
// set (an ImportError or an error that is no ordinary one as raised, an interrupt as itself; anything
// else chained under an ImportError).
int run_module_body(PyObject* module, void (*body)(nanobind::module_)) noexcept;

// Binds this extension's keeper to `m`, which also makes it the module whose seams it reads; the
// first step of every entry.
void begin_module(nanobind::handle m);

}  // namespace cli

#if NB_VERSION_MAJOR == 3 && NB_VERSION_MINOR == 1
#define CLI_MODULE(name, variable)                                                                    \
    static void cli_module_body_##name(nanobind::module_);                                            \
    static int cli_module_exec_##name(PyObject* m) {                                                  \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                      \
        if (!nanobind::detail::internals) return -1;                                                  \
        return ::cli::run_module_body(m, cli_module_body_##name);                                     \
    }                                                                                                 \
    static PyObject* cli_module_def_##name = nullptr;                                                 \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                              \
    extern "C" PyObject* PyInit_##name(void) {                                                        \
        nanobind::detail::init_singletons();                                                          \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                                \
        if (!cli_module_def_##name)                                                                   \
            cli_module_def_##name =                                                                   \
                NB_CALL(module_new)(#name, nullptr, (void*)cli_module_exec_##name, NB_ABI_MINOR_TAG); \
        return cli_module_def_##name;                                                                 \
    }                                                                                                 \
    void cli_module_body_##name(nanobind::module_ variable)
#else
#define CLI_MODULE(name, variable)                         \
    static void cli_module_body_##name(nanobind::module_); \
    NB_MODULE(name, cli_module_##name) {                   \
        ::cli::begin_module(cli_module_##name);            \
        cli_module_body_##name(cli_module_##name);         \
    }                                                      \
    void cli_module_body_##name(nanobind::module_ variable)
#endif
