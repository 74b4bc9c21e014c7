// The pieces of the AudioRecorder class, each defined in its own file and added to
// the class in member order by the module body.
#pragma once

#include <pybind11/pybind11.h>

#include "audio_recorder.h"

// Interpreter functions that only CPython 3.12 exports. Referenced weakly, so that
// another version can still load the file and get the module's own refusal (its
// initialisation checks the version before anything can call them) instead of an
// unresolved-symbol error.
#if defined(__GNUC__) && !defined(_WIN32)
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
inline bool thread_holds_interpreter_lock() { return _PyThreadState_UncheckedGet() != nullptr; }

// Ends every running recording when the interpreter begins to shut down, while
// callbacks can still complete: a capture thread that took the interpreter lock later
// would be ended in the middle of a delivery.
void stop_recordings_at_exit();

}  // namespace kelvane::bindings
