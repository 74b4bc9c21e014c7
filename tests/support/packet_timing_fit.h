// How the times a capture client gave its packets' first frames lie against the
// packets' device positions: the least-squares line through them and the scatter
// about it, for the tests against a private sound server.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "capture_thread.h"

namespace kelvane::test {

// The least-squares line through (x, y) and the scatter of y about it.
struct LineFit {
    double slope = 0;
    double rms = 0;      // of the residuals
    double largest = 0;  // residual, in magnitude
};

inline LineFit fit_line(const std::vector<double>& x, const std::vector<double>& y) {
    const auto n = static_cast<double>(x.size());
    double mean_x = 0;
    double mean_y = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        mean_x += x[i] / n;
        mean_y += y[i] / n;
    }
    double covariance = 0;
    double variance = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        covariance += (x[i] - mean_x) * (y[i] - mean_y);
        variance += (x[i] - mean_x) * (x[i] - mean_x);
    }
    LineFit fit;
    fit.slope = covariance / variance;
    double sum_of_squares = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double residual = y[i] - mean_y - fit.slope * (x[i] - mean_x);
        sum_of_squares += residual * residual;
        fit.largest = std::max(fit.largest, std::fabs(residual));
    }
    fit.rms = std::sqrt(sum_of_squares / n);
    return fit;
}

struct PacketTimingFit {
    std::size_t timed = 0;    // packets given a time
    std::size_t untimed = 0;  // packets flagged as having no reliable time
    LineFit given;            // the given times against the positions
    LineFit reading;          // the times of reading against the positions
    double least_wait = 0;    // the least time from a first frame to its packet's reading
};

inline PacketTimingFit fit_packet_times(const std::vector<PacketTiming>& packets) {
    PacketTimingFit fit;
    std::vector<double> positions, given, reading;
    fit.least_wait = 1e9;
    for (const PacketTiming& packet : packets) {
        if (packet.flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) {
            ++fit.untimed;
            continue;
        }
        positions.push_back(static_cast<double>(packet.position));
        given.push_back(packet.captured_at);
        reading.push_back(packet.read_at);
        fit.least_wait = std::min(fit.least_wait, packet.read_at - packet.captured_at);
    }
    fit.timed = positions.size();
    if (fit.timed < 2) return fit;
    // From the first time on: small numbers keep the fit's sums exact.
    const double origin = given.front();
    for (double& time : given) time -= origin;
    for (double& time : reading) time -= origin;
    fit.given = fit_line(positions, given);
    fit.reading = fit_line(positions, reading);
    return fit;
}

}  // namespace kelvane::test
