/*
 * Builds each record class with dataclasses.make_dataclass, typing every field as Any. It then
 * sets the class's module name and docstring and binds it in the calling module.
 */
#include "cli/common/records.hpp"

#include "cli/common/py.hpp"

namespace cli {

nb::object make_record(nb::module_& m, const char* name, const char* doc, std::initializer_list<RecordField> fields,
                       bool frozen) {
    nb::handle dataclasses = py::import("dataclasses");
    nb::object any = py::import("typing").attr("Any");
    nb::list specs;
    for (const RecordField& f : fields) {
        // A field with no default, no factory and no kw_only flag is passed as a bare (name, Any)
        // pair; any of the three needs a dataclasses.field() as the third item.
        if (!f.default_value.is_valid() && !f.default_factory.is_valid() && !f.kw_only) {
            specs.append(nb::make_tuple(f.name, any));
            continue;
        }
        nb::dict kw;
        if (f.default_value.is_valid()) kw["default"] = f.default_value;
        if (f.default_factory.is_valid()) kw["default_factory"] = f.default_factory;
        if (f.kw_only) kw["kw_only"] = true;
        specs.append(nb::make_tuple(f.name, any, dataclasses.attr("field")(**kw)));
    }
    // make_dataclass takes no `module` keyword before Python 3.12: set __module__ afterwards.
    nb::object cls = dataclasses.attr("make_dataclass")(name, specs, nb::arg("frozen") = frozen);
    // The class takes the name of the module that binds it, so its repr and pickling refer there.
    cls.attr("__module__") = m.attr("__name__");
    cls.attr("__doc__") = nb::str(doc);
    m.attr(name) = cls;
    return cls;
}

}  // namespace cli
