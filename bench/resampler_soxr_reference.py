"""soxr at a fixed ratio: the quality reference for resampler_bench's figures.

soxr (python-soxr) cannot change its ratio while it runs, so it stands here only as the
reference for what a fixed ratio allows: the same 1 kHz tone (2 s, mono, float32) at
speed 1+300 ppm on 48 kHz and at 44100 -> 48000 Hz, its SNR against the tone evaluated
at the output frames' positions (soxr removes its own delay, so output frame n stands
for input position n * input_rate / output_rate: "exact"; and the best fit under a
constant delay and gain, as resampler_bench prints for every contender: "fitted"), and
the CPU time per output frame of one call over 10 s of noise, mono at 48 and 16 kHz
(the median of 7).

Usage: resampler_soxr_reference.py   (needs numpy and soxr: pip install soxr)
"""

from __future__ import annotations

import time

import numpy as np
import soxr

TONE_HZ = 1000.0


def tone_phase(frames: int, step: float, input_rate: float) -> np.ndarray:
    return 2.0 * np.pi * TONE_HZ * np.arange(frames) * step / input_rate


def snr_db(output: np.ndarray, step: float, input_rate: float) -> tuple[float, float]:
    """(fitted, exact) SNR over the output less a quarter second at each end."""
    cut = int(0.25 * input_rate / step)
    phase = tone_phase(len(output), step, input_rate)[cut:-cut]
    y = output[cut:-cut].astype(np.float64)
    basis = np.stack([np.sin(phase), np.cos(phase)], axis=1)
    coefficients, *_ = np.linalg.lstsq(basis, y, rcond=None)
    fit = basis @ coefficients
    ideal = 0.5 * np.sin(phase)
    fitted = 10.0 * np.log10(np.sum(fit**2) / np.sum((y - fit) ** 2))
    exact = 10.0 * np.log10(np.sum(ideal**2) / np.sum((y - ideal) ** 2))
    return float(fitted), float(exact)


def ns_per_output_frame(rate: float, speed: float, quality: str) -> float:
    noise = np.random.default_rng(29).uniform(-0.5, 0.5, int(10 * rate)).astype(np.float32)
    times = []
    for _ in range(7):
        start = time.perf_counter_ns()
        output = soxr.resample(noise, rate, rate * speed, quality)
        times.append((time.perf_counter_ns() - start) / len(output))
    return float(np.median(times))


def main() -> None:
    ratios = [("48k, speed 1+300 ppm", 48000.0, 48000.0 * (1 + 300e-6)), ("44100 -> 48000", 44100.0, 48000.0)]
    print(f"soxr {soxr.__version__}, fixed ratio: 1 kHz tone, SNR (dB) against the ideal, mono")
    print(f"{'':10}" + "".join(f" {label:>28}" for label, _, _ in ratios))
    for quality in ("VHQ", "HQ"):
        cells = []
        for _, input_rate, output_rate in ratios:
            samples = np.arange(int(2 * input_rate))
            x = (0.5 * np.sin(2.0 * np.pi * TONE_HZ * samples / input_rate)).astype(np.float32)
            fitted, exact = snr_db(soxr.resample(x, input_rate, output_rate, quality), input_rate / output_rate, input_rate)
            cells.append(f"{fitted:7.1f} fitted {exact:7.1f} exact")
        print(f"soxr {quality:5}" + "".join(f" {cell:>28}" for cell in cells))
    print("\nCPU ns per output frame, one call over 10 s, speed 1+300 ppm, median of 7")
    for quality in ("VHQ", "HQ"):
        figures = ", ".join(f"mono {int(rate) // 1000}k {ns_per_output_frame(rate, 1 + 300e-6, quality):.1f}"
                            for rate in (48000.0, 16000.0))
        print(f"soxr {quality:5} {figures}")


if __name__ == "__main__":
    main()
