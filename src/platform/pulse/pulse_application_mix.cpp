/*
 * Builds one packet from the input queues. The packet's length is settled first, from the lead's
 * queue or from the clock, then the lead's samples or silence fill it, and the other inputs are
 * added on top. Samples leave their queues as they are used, so a call that returns frames cannot
 * be repeated for the same audio.
 */
#include "pulse_application_mix.h"

#include <algorithm>

namespace kelvane::platform::pulse {

namespace {

bool leads(const ApplicationStreams::Input& input, ApplicationStreams::Clock::time_point now) {
    return input.recording && input.last_data_at && now - *input.last_data_at < lead_lapses_after;
}

}  // namespace

std::size_t mix_application_packet(std::vector<ApplicationStreams::Input>& inputs, std::size_t clock_due_frames,
                                   const MixLimits& limits, ApplicationStreams::Clock::time_point now,
                                   std::vector<float>* packet, bool* silent) {
    const std::size_t channels = limits.channels;
    auto lead = std::find_if(inputs.begin(), inputs.end(),
                             [now](const ApplicationStreams::Input& input) { return leads(input, now); });
    // A lead decides alone: with 300 frames queued and 480 as the fewest, no packet is made,
    // however many frames the clock has due.
    std::size_t frames = lead != inputs.end() ? lead->queued.size() / channels : clock_due_frames;
    *silent = true;
    if (frames < limits.fewest_frames) return 0;
    frames = std::min(frames, limits.most_frames);
    const std::size_t samples = frames * channels;

    // The packet grows before any queue is touched, so running out of memory here loses no
    // samples.
    packet->resize(samples);
    if (lead != inputs.end()) {
        std::copy_n(lead->queued.begin(), samples, packet->begin());
        lead->queued.erase(lead->queued.begin(), lead->queued.begin() + static_cast<std::ptrdiff_t>(samples));
        *silent = false;
    } else {
        std::fill(packet->begin(), packet->end(), 0.0f);
    }
    for (auto input = inputs.begin(); input != inputs.end(); ++input) {
        if (input == lead) continue;
        auto& queued = input->queued;
        // Only whole frames are taken, which keeps the channels aligned: 7 queued stereo samples
        // give at most 6.
        const std::size_t taken = std::min(samples, queued.size() / channels * channels);
        auto source = queued.begin();
        for (std::size_t i = 0; i < taken; ++i, ++source) (*packet)[i] += *source;
        queued.erase(queued.begin(), source);
        if (taken) *silent = false;
        // A stream that outpaces the lead for long (another sink's clock) drops its
        // oldest samples rather than lag without bound.
        const std::size_t most_queued = limits.most_queued_frames * channels;
        // In stereo at 48000 Hz, a limit of 96000 frames keeps the newest 192000 samples.
        if (queued.size() > most_queued) {
            queued.erase(queued.begin(), queued.end() - static_cast<std::ptrdiff_t>(most_queued));
        }
    }
    return frames;
}

}  // namespace kelvane::platform::pulse
