// start() and stop(): file recording driven from Python.
#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "bindings.h"
#include "python_sample_callback.h"

namespace py = pybind11;

namespace kelvane::bindings {

void define_start(RecorderClass& recorder_class) {
    // The start talks to the sound server and pauses after starting the streams:
    // other Python threads, and callables of other recorders, run meanwhile.
    recorder_class.def(
        "start",
        [](AudioRecorder& recorder) {
            {
                py::gil_scoped_release release;
                recorder.start();
            }
            follow_raised_exceptions(recorder, nullptr);
        },
        "Start recording system audio to file");
}

void define_stop(RecorderClass& recorder_class) {
    recorder_class.def(
        "stop",
        [](AudioRecorder& recorder) {
            std::string path;
            std::exception_ptr failure;
            {
                py::gil_scoped_release release;
                try {
                    path = recorder.stop();
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            // A stop that failed to write the file has still ended the recording.
            report_raised_exceptions_after_stop(recorder);
            if (failure) std::rethrow_exception(failure);
            // The path comes back as os.fsdecode gives it: bytes that are not UTF-8
            // (a bytes path) as surrogate escapes, so that os.fsencode restores them.
            PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
            if (!decoded) throw py::error_already_set();
            return py::reinterpret_steal<py::str>(decoded);
        },
        "Stop recording and return the output file path");
}

}  // namespace kelvane::bindings
