/*
 * Gives Python a class that appends float32 numpy blocks to a WAV file through an Rf64WavWriter.
 * Blocks are checked and laid out under the interpreter lock, which is then released for the file
 * work, while a mutex admits one thread at a time to the writer. The constructor opens the file,
 * and after close() further writes and header refreshes raise ValueError.
 */
#include "wav_file_writer_class.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rf64_wav_writer.h"

namespace py = pybind11;

namespace kelvane::bindings {

namespace {

// libsndfile's names of the subtypes, as the package's file formats give them.
WavSampleFormat sample_format_named(const std::string& subtype) {
    if (subtype == "PCM_16") return WavSampleFormat::pcm16;
    if (subtype == "PCM_24") return WavSampleFormat::pcm24;
    if (subtype == "PCM_32") return WavSampleFormat::pcm32;
    if (subtype == "FLOAT") return WavSampleFormat::float32;
    throw py::value_error("subtype must be 'PCM_16', 'PCM_24', 'PCM_32' or 'FLOAT', not '" + subtype + "'");
}

// The writer and the lock that keeps two Python threads, which write with the
// interpreter lock released, from writing at once.
class WavFileWriter {
public:
    WavFileWriter(const std::string& path, std::int32_t sample_rate, std::int32_t channels,
                  const std::string& subtype)
        : channels_(channels) {
        // Resolved before the open, so an unknown subtype raises without touching the file at
        // path.
        const WavSampleFormat format = sample_format_named(subtype);
        py::gil_scoped_release release;
        writer_.open(path, sample_rate, channels, format);
    }

    void write(const py::array& block) {
        // Compares identity with numpy's own float32 dtype object: float64 or byte-swapped samples
        // are refused, not converted.
        if (!block.dtype().is(py::dtype::of<float>())) {
            throw py::type_error("a block is float32 samples, not " + std::string(py::str(block.dtype())));
        }
        // The dimension count comes first because shape(1) throws for a one-dimensional array.
        // Mono blocks need shape (480, 1), not (480,).
        if (block.ndim() != 2 || block.shape(1) != channels_) {
            throw py::value_error("a block has the shape (frames, " + std::to_string(channels_) + "), not " +
                                  std::string(py::str(block.attr("shape"))));
        }
        // A copy only when the samples are not in one C-ordered run.
        const auto samples = py::array_t<float, py::array::c_style>::ensure(block);
        const float* data = samples.data();
        const auto frames = static_cast<std::size_t>(samples.shape(0));
        // Declared after samples and before the mutex guard: on leaving, the mutex is unlocked
        // first, then the interpreter lock is retaken, then samples drops its reference. Swapping
        // the two locks could deadlock with frames(), which waits for the mutex while holding the
        // interpreter lock.
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        require_open();
        // Counted in frames, not samples: a (480, 2) block passes 480 for its 960 floats.
        writer_.append(data, frames);
    }

    void refresh_header() {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        require_open();
        writer_.refresh_header();
    }

    void close() {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        writer_.close();
    }

    // Keeps the interpreter lock, so a call during a long write holds up other Python threads
    // until that write ends.
    std::uint64_t frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writer_.frames();
    }

    bool is_rf64() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writer_.is_rf64();
    }

private:
    // Call with mutex_ held, so that close() cannot come between the check and the use.
    void require_open() const {
        if (!writer_.is_open()) throw py::value_error("I/O operation on a closed WAV file");
    }

    // Constant after construction, so write() checks shapes against it without the mutex.
    const std::int32_t channels_;
    std::mutex mutex_;
    Rf64WavWriter writer_;
};

}  // namespace

void define_wav_file_writer(py::module_& module) {
    py::class_<WavFileWriter>(module, "WavFileWriter",
                              "A WAV file written from float32 blocks: plain RIFF/WAVE (WAVE_FORMAT_PCM for 16-bit "
                              "mono and stereo) while it is smaller than 4 GiB, RF64 past it; its header is brought "
                              "up to date once per second of audio")
        .def(py::init<const std::string&, std::int32_t, std::int32_t, const std::string&>(), py::arg("path"),
             py::arg("samplerate"), py::arg("channels"), py::arg("subtype") = "PCM_16",
             "Create or truncate the file; subtype is 'PCM_16', 'PCM_24', 'PCM_32' or 'FLOAT'")
        .def("write", &WavFileWriter::write, py::arg("block"),
             "Append float32 samples of shape (frames, channels), converted to the file's subtype")
        .def("refresh_header", &WavFileWriter::refresh_header,
             "Write out what is held back and a header that describes everything written")
        .def("close", &WavFileWriter::close, "Write the final header and close the file")
        .def_property_readonly("frames", &WavFileWriter::frames, "Frames written")
        .def_property_readonly("is_rf64", &WavFileWriter::is_rf64, "Whether the header now describes an RF64 file");
}

}  // namespace kelvane::bindings
