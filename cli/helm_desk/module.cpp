#include "cli/helm_desk/bindings.hpp"

NB_MODULE(helm_desk, m) {
    cli::helm_desk::bind_front(m);
    cli::helm_desk::bind_ui(m);
    cli::helm_desk::bind_driver(m);
}
