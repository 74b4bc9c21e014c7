// The class WavFileWriter of _kelvane_sources: the WAV writer of any length, fed
// float32 numpy blocks from Python.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane::bindings {

void define_wav_file_writer(pybind11::module_& module);

}  // namespace kelvane::bindings
