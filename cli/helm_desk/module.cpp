#include "cli/common/module_entry.hpp"
#include "cli/helm_desk/bindings.hpp"
#include "cli/helm_desk/front/process_end.hpp"

CLI_MODULE(helm_desk, m) {
    // Loading the program takes a noticeable time (its packages load with it): a Ctrl+C meanwhile
    // ends it as an interrupted program (front/process_end.hpp).
    cli::helm_desk::with_interrupts_unreported([&] {
        cli::helm_desk::front_import_siblings(m);
        cli::helm_desk::front_define_constants(m);
        cli::helm_desk::bind_front(m);
        cli::helm_desk::bind_ui(m);
        cli::helm_desk::bind_driver(m);
        cli::helm_desk::front_run_if_main(m);
    });
}
