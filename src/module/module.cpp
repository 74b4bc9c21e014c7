// The module _kelvane_native and its class AudioRecorder.
#include <pybind11/pybind11.h>

#include "bindings.h"

namespace py = pybind11;

namespace {

// A constant answer: the system is not asked.
bool check_screen_recording_permission() { return true; }

constexpr const char* permission_doc = "Check if the current macOS runtime supports system capture";

}  // namespace

PYBIND11_MODULE(_kelvane_native, m) {
    m.doc() = "Native audio recording module using WASAPI (Windows Audio Session API)";

    // Installed before the class is registered, so no recorder can be created through this module
    // while the engine's waits would still hold the interpreter lock.
    kelvane::bindings::install_blocking_wait();
    kelvane::bindings::stop_recordings_at_exit();

    kelvane::bindings::RecorderClass recorder_class(m, "AudioRecorder");
    // pybind11 passes a Python str as UTF-8. With only a path given, the recorder gets 48000 Hz
    // and two channels.
    recorder_class.def(py::init<const std::string&, int, int>(), py::arg("output_path"), py::arg("sample_rate") = 48000,
                       py::arg("channels") = 2, "Create an audio recorder instance");
    kelvane::bindings::define_start(recorder_class);
    kelvane::bindings::define_start_with_callback(recorder_class);
    kelvane::bindings::define_stop(recorder_class);
    recorder_class.def("is_recording", &kelvane::AudioRecorder::is_recording, "Check if currently recording");
    recorder_class.def_static("check_screen_recording_permission", &check_screen_recording_permission,
                              permission_doc);

    // The same function as the static method, so callers can ask without going through the class.
    m.def("check_screen_recording_permission", &check_screen_recording_permission, permission_doc);
}
