// How the streams of one application become one recording, packet by packet.
//
// One stream leads: the earliest joined of those that delivered data lately. A packet
// holds everything the lead has queued, its samples copied unchanged, so a lone
// stream comes out bit for bit. Every other stream adds, sample by sample, as much of
// its own queue as fits in that packet, from its start; what does not fit waits for
// the next packet. So each stream is heard whole and in order, and the others keep
// the offset to the lead that they had when they joined (what their data's arrival
// gave them, within a fragment of the server's).
//
// When no stream leads (nothing plays, or what plays has stalled), the clock paces
// the recording: it grows by silence, plus whatever the other streams still queue, to
// as many frames as have passed since the start at the format's rate. A recording
// that data has carried ahead of the clock waits for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "pulse_application_streams.h"

namespace kelvane::platform::pulse {

// How long a stream leads after it last delivered data.
constexpr std::chrono::milliseconds lead_lapses_after{200};

struct MixLimits {
    std::size_t channels;
    std::size_t fewest_frames;  // a shorter packet is not made yet
    std::size_t most_frames;
    std::size_t most_queued_frames;  // a stream that does not lead keeps at most this
};

// Mixes the next packet into `packet` (interleaved 32-bit float, resized to fit) and
// returns its frames, 0 when no packet is due. `clock_due_frames` is how far the clock
// is ahead of what has been mixed. `silent` tells whether no stream added anything.
std::size_t mix_application_packet(std::vector<ApplicationStreams::Input>& inputs, std::size_t clock_due_frames,
                                   const MixLimits& limits, ApplicationStreams::Clock::time_point now,
                                   std::vector<float>* packet, bool* silent);

}  // namespace kelvane::platform::pulse
