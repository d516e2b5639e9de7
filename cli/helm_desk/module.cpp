#include "cli/common/module_entry.hpp"
#include "cli/helm_desk/bindings.hpp"

CLI_MODULE(helm_desk, m) {
    cli::helm_desk::front_import_siblings(m);
    cli::helm_desk::front_define_constants(m);
    cli::helm_desk::bind_front(m);
    cli::helm_desk::bind_ui(m);
    cli::helm_desk::bind_driver(m);
    cli::helm_desk::front_run_if_main(m);
}
