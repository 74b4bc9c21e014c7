// The CaptureSession class of _kelvane_sources: the engine's capture session, read
// with the interpreter lock given up while it waits.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane::bindings {

void define_capture_session(pybind11::module_& module);

}  // namespace kelvane::bindings
