// The tests' way into an Rf64WavWriter: a lower size limit for RIFF, so that the
// switch to RF64 is seen in a small file, and a jump of the file's end, so that a file
// of 4 GiB is made without writing 4 GiB.
#pragma once

#include <cstdint>
#include <ios>

#include "rf64_wav_writer.h"

namespace kelvane {

struct Rf64WavWriterSeam {
    static void set_riff_size_limit(Rf64WavWriter& writer, std::uint64_t limit) { writer.riff_size_limit_ = limit; }

    // Counts `bytes` (whole frames) as appended and moves the file's end past them: the
    // next write leaves a hole, which reads as zeros (silence) and which a sparse file
    // system does not store.
    static void skip_ahead(Rf64WavWriter& writer, std::uint64_t bytes) {
        writer.write_staged();
        writer.file_.seekp(static_cast<std::streamoff>(bytes), std::ios::cur);
        writer.data_bytes_ += bytes;
        writer.data_bytes_in_header_ = writer.data_bytes_;
    }
};

}  // namespace kelvane
