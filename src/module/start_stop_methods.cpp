// start() and stop(): file recording driven from Python.
#include <pybind11/pybind11.h>

#include <string>

#include "bindings.h"

namespace py = pybind11;

namespace kelvane::bindings {

void define_start(RecorderClass& recorder_class) {
    // The start talks to the sound server and pauses after starting the streams:
    // other Python threads, and callables of other recorders, run meanwhile.
    recorder_class.def(
        "start", [](AudioRecorder& recorder) { recorder.start(); }, py::call_guard<py::gil_scoped_release>(),
        "Start recording system audio to file");
}

void define_stop(RecorderClass& recorder_class) {
    recorder_class.def(
        "stop",
        [](AudioRecorder& recorder) {
            std::string path;
            {
                py::gil_scoped_release release;
                path = recorder.stop();
            }
            // The path comes back as os.fsdecode gives it: bytes that are not UTF-8
            // (a bytes path) as surrogate escapes, so that os.fsencode restores them.
            PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
            if (!decoded) throw py::error_already_set();
            return py::reinterpret_steal<py::str>(decoded);
        },
        "Stop recording and return the output file path");
}

}  // namespace kelvane::bindings
