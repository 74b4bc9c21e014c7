// The pieces of the AudioRecorder class, each defined in its own file and added to
// the class in member order by the module body.
#pragma once

#include <pybind11/pybind11.h>

#include "audio_recorder.h"

namespace kelvane::bindings {

using RecorderClass = pybind11::class_<kelvane::AudioRecorder>;

void define_start(RecorderClass& recorder_class);
void define_start_with_callback(RecorderClass& recorder_class);
void define_stop(RecorderClass& recorder_class);

// Lets the engine's waits for the capture thread give up the interpreter lock.
void install_blocking_wait();

}  // namespace kelvane::bindings
