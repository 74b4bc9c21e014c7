// A scriptable fake of the platform's audio operations, installed as the class
// factory while a FakeAudio object lives. It serves one default render endpoint with
// a mix format chosen by the test, a queue of capture packets, failure injection per
// operation and call number, a log of every call, and live reference counts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_platform.h"

namespace kelvane::fake {

// The operations that can fail or be hooked.
enum class Op {
    CoCreateInstance,
    GetDefaultAudioEndpoint,
    Activate,
    GetMixFormat,
    Initialize,
    GetBufferSize,
    GetService,
    Start,
    Stop,
    GetNextPacketSize,
    CaptureGetBuffer,
    CaptureReleaseBuffer,
    RenderGetBuffer,
    RenderReleaseBuffer,
};

const char* op_name(Op op);

struct Packet {
    std::vector<std::uint8_t> bytes;  // the packet's data
    UINT32 frames = 0;
    DWORD flags = 0;
    bool null_data = false;  // GetBuffer hands out a null data pointer
};

struct InitializeCall {
    std::string client;  // "audio_client_1" or "audio_client_2"
    AUDCLNT_SHAREMODE share_mode;
    DWORD stream_flags;
    REFERENCE_TIME buffer_duration;
    REFERENCE_TIME periodicity;
    WAVEFORMATEX format;
    bool session_guid_null;
};

// Mix format blocks (header plus extension) for common device formats.
std::vector<std::uint8_t> format_block(WORD tag, WORD channels, DWORD rate, WORD bits);
std::vector<std::uint8_t> extensible_format_block(WORD channels, DWORD rate, WORD bits, WORD sub_format_tag);

class FakeAudio {
public:
    FakeAudio();  // installs the fake; only one may exist at a time
    ~FakeAudio();

    FakeAudio(const FakeAudio&) = delete;
    FakeAudio& operator=(const FakeAudio&) = delete;

    // ---- Script --------------------------------------------------------------------
    void set_mix_format(std::vector<std::uint8_t> block);  // default: float, 2 channels, 48 kHz
    void set_render_buffer_frames(UINT32 frames);           // default: 48000
    void queue_packet(Packet packet);
    // Call `nth` (counted from 1 per operation) of `op` fails with `result`;
    // nth 0 makes every call fail.
    void fail(Op op, int nth = 0, HRESULT result = E_FAIL);
    // Runs `hook` with the call number at the start of every call of `op`, on the
    // calling thread, before the fake answers it.
    void on_call(Op op, std::function<void(int call)> hook);

    // ---- Observation ------------------------------------------------------------------
    std::vector<std::string> calls() const;  // "object.Method" in call order
    std::vector<std::string> calls_except_polling() const;  // without the capture client's calls
    int call_count(Op op) const;
    // Names of the objects, in the order in which their last reference went.
    std::vector<std::string> destroyed() const;
    // Objects that still hold references, by name.
    std::vector<std::string> alive() const;
    // Release calls made on objects that had no reference left.
    int over_releases() const;
    std::vector<InitializeCall> initialize_calls() const;
    // The bytes of the render buffer when it was handed back, and its frame count.
    std::vector<std::uint8_t> released_render_bytes() const;
    UINT32 released_render_frames() const;
    std::size_t packets_left() const;
    // Waits until every queued packet was released (or the timeout passed).
    bool wait_until_drained(int timeout_ms) const;

    // ---- Used by the fake's objects -------------------------------------------------------
    struct Object;
    HRESULT enter(const std::string& object, Op op);
    HRESULT create(REFCLSID clsid, DWORD context, REFIID iid, void** result);
    void note_release(Object& object, ULONG remaining, bool over_release);
    Object* make_object(const std::string& kind);

    mutable std::mutex mutex_;
    mutable std::condition_variable drained_;
    std::vector<std::uint8_t> mix_format_;
    UINT32 render_buffer_frames_ = 48000;
    std::deque<Packet> packets_;
    std::unique_ptr<Packet> packet_out_;  // handed out by GetBuffer, awaiting ReleaseBuffer
    std::vector<std::uint8_t> render_buffer_;
    std::vector<std::uint8_t> released_render_bytes_;
    UINT32 released_render_frames_ = 0;
    std::map<Op, std::map<int, HRESULT>> failures_;  // call number (0: all) -> result
    std::map<Op, std::function<void(int)>> hooks_;
    std::map<Op, int> call_counts_;
    std::vector<std::string> calls_;
    std::vector<std::string> destroyed_;
    std::map<std::string, int> live_references_;
    std::map<std::string, int> kinds_made_;
    std::vector<InitializeCall> initialize_calls_;
    int over_releases_ = 0;
    std::vector<std::unique_ptr<Object>> objects_;  // kept until the fake goes
    kelvane::platform::ClassFactory previous_factory_;
};

}  // namespace kelvane::fake
