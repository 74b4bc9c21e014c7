// The pieces of the AudioRecorder class, each defined in its own file and added to
// the class in member order by the module body.
#pragma once

#include <pybind11/pybind11.h>

#include "audio_recorder.h"

// Interpreter functions that only CPython 3.12 exports. Referenced weakly, so that
// another version can still load the file and get the module's own refusal (its
// initialisation checks the version before anything can call them) instead of an
// unresolved-symbol error.
#if defined(__GNUC__) && !defined(_WIN32) && PY_VERSION_HEX < 0x030D0000
#pragma weak _Py_IsFinalizing
#pragma weak _PyThreadState_UncheckedGet
#pragma weak PyObject_Vectorcall
#pragma weak _PyErr_WriteUnraisableMsg
#endif

namespace kelvane::bindings {

using RecorderClass = pybind11::class_<kelvane::AudioRecorder>;

void define_start(RecorderClass& recorder_class);
void define_start_with_callback(RecorderClass& recorder_class);
void define_stop(RecorderClass& recorder_class);

// Lets the engine's waits for the capture thread give up the interpreter lock.
void install_blocking_wait();

// Whether the calling thread holds the interpreter lock: it has a current thread state.
// PyGILState_Check cannot tell once a sub-interpreter has existed (it answers true on
// every thread from then on).
// CPython 3.13 made public what 3.12 has only under private names, and dropped those.
#if PY_VERSION_HEX >= 0x030D0000
inline bool thread_holds_interpreter_lock() { return PyThreadState_GetUnchecked() != nullptr; }
inline bool interpreter_is_finalizing() { return !Py_IsInitialized() || Py_IsFinalizing(); }
// Reports the raised exception as PyErr_WriteUnraisable(object) does, with "Exception
// ignored <message>: <object>" as its message. (The hook's `object` is then None.)
inline void write_unraisable(const char* message, PyObject* object) {
    PyErr_FormatUnraisable("Exception ignored %s: %R", message, object);
}
#else
inline bool thread_holds_interpreter_lock() { return _PyThreadState_UncheckedGet() != nullptr; }
inline bool interpreter_is_finalizing() { return !Py_IsInitialized() || _Py_IsFinalizing(); }
inline void write_unraisable(const char* message, PyObject* object) { _PyErr_WriteUnraisableMsg(message, object); }
#endif

// Ends every running recording when the interpreter begins to shut down, while
// callbacks can still complete: a capture thread that took the interpreter lock later
// would be ended in the middle of a delivery.
void stop_recordings_at_exit();

}  // namespace kelvane::bindings
