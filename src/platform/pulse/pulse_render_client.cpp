#include "pulse_render_client.h"

#include <algorithm>
#include <new>

namespace kelvane::platform::pulse {

PulseRenderClient::PulseRenderClient(std::shared_ptr<PulseStream> stream, UINT32 buffer_frames)
    : stream_(std::move(stream)), buffer_frames_(buffer_frames) {}

HRESULT PulseRenderClient::GetBuffer(UINT32 frames_requested, BYTE** data) {
    if (!data) return E_POINTER;
    *data = nullptr;
    MainloopLock lock(stream_->connection());
    if (lent_) return AUDCLNT_E_OUT_OF_ORDER;
    if (frames_requested > buffer_frames_) return AUDCLNT_E_BUFFER_TOO_LARGE;
    try {
        staging_.resize(static_cast<std::size_t>(frames_requested) * stream_->frame_bytes());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    lent_ = true;
    frames_lent_ = frames_requested;
    *data = staging_.data();
    return S_OK;
}

HRESULT PulseRenderClient::ReleaseBuffer(UINT32 frames_written, DWORD flags) {
    MainloopLock lock(stream_->connection());
    if (!lent_) return AUDCLNT_E_OUT_OF_ORDER;
    if (frames_written > frames_lent_) return AUDCLNT_E_INVALID_SIZE;
    lent_ = false;
    if (frames_written == 0) return S_OK;
    std::size_t bytes = static_cast<std::size_t>(frames_written) * stream_->frame_bytes();
    const auto end = staging_.begin() + static_cast<std::ptrdiff_t>(bytes);
    // Every sample format the server is asked for (float32, s16, s32) is silent at zero.
    bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
    if (silent) {
        std::fill(staging_.begin(), end, BYTE{0});
    } else {
        silent = std::all_of(staging_.begin(), end, [](BYTE b) { return b == 0; });
    }
    // No free callback: libpulse copies the bytes, so the staging buffer can be reused.
    // Fails once the stream or its connection has.
    if (pa_stream_write(stream_->handle(lock), staging_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    if (!silent && FAILED(stream_->note_sound(lock))) return AUDCLNT_E_DEVICE_INVALIDATED;
    stream_->connection().dispatch_pending(lock);  // sends it now rather than at the next iteration
    return S_OK;
}

}  // namespace kelvane::platform::pulse
