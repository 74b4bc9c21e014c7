// IAudioRenderClient over a playback stream: GetBuffer lends a staging buffer that
// ReleaseBuffer sends to the server.
#pragma once

#include <memory>
#include <vector>

#include "com_object.h"
#include "pulse_stream.h"

namespace kelvane::platform::pulse {

class PulseRenderClient final : public ComObject<IAudioRenderClient> {
public:
    PulseRenderClient(std::shared_ptr<PulseStream> stream, UINT32 buffer_frames);

    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames_requested, BYTE** data) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames_written, DWORD flags) override;

private:
    const std::shared_ptr<PulseStream> stream_;
    const UINT32 buffer_frames_;
    // Guarded by the main loop's lock.
    bool lent_ = false;          // between GetBuffer and ReleaseBuffer
    UINT32 frames_lent_ = 0;
    std::vector<BYTE> staging_;
};

}  // namespace kelvane::platform::pulse
