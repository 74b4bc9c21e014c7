/*
 * Builds the engine's CaptureSource from the Python arguments and raises ValueError unless the
 * kind is known and the process id fits it.
 */
#include "capture_source_argument.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane::bindings {

kelvane::CaptureSource source_of(const std::string& kind, const std::string& device_id, std::uint32_t process_id) {
    kelvane::CaptureSource source;
    // Set before the kind is looked at, so an application source carries the device id as well.
    source.device_id = device_id;
    if (kind == "output") {
        source.kind = kelvane::CaptureSource::Kind::output;
    } else if (kind == "input") {
        source.kind = kelvane::CaptureSource::Kind::input;
    } else if (kind == "application") {
        if (process_id == 0) throw py::value_error("An application is recorded by its process id, which is not 0");
        source.kind = kelvane::CaptureSource::Kind::application;
        source.process_id = process_id;
    } else {
        throw py::value_error("kind must be 'output', 'input' or 'application', not '" + kind + "'");
    }
    // The counterpart of the zero check above: 'output' with process id 1234 is refused instead of
    // the id being silently ignored.
    if (source.kind != kelvane::CaptureSource::Kind::application && process_id != 0) {
        throw py::value_error("A process id is only given with kind 'application'");
    }
    return source;
}

}  // namespace kelvane::bindings
