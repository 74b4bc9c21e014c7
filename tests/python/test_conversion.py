"""The conversion of captured blocks to what the consumer asked for, without a sound
server: a device's channels averaged or copied and resampled, block after block; the
two sides of a call each converted as on its own, then side by side or added."""

import numpy as np
import pytest

from kelvane.conversion import CallConverter, Converter

# Blocks of uneven lengths, as a session hands them out.
BLOCK_FRAMES = [1, 479, 4801, 333, 12000, 17]


def converted(converter, samples: np.ndarray) -> np.ndarray:
    """`samples` through `converter` in BLOCK_FRAMES pieces, and what it holds at the end."""
    blocks, at = [], 0
    for frames in BLOCK_FRAMES:
        blocks.append(converter.convert(samples[at:at + frames]))
        at += frames
    assert at == len(samples)
    blocks.append(converter.flush())
    assert all(block.dtype == np.float32 and block.flags["C_CONTIGUOUS"] for block in blocks)
    return np.concatenate(blocks)


def tone(rate: int, levels: list[float], hz: float = 1000.0) -> np.ndarray:
    """sum(BLOCK_FRAMES) frames of a tone, at `levels[c]` in channel c."""
    t = np.arange(sum(BLOCK_FRAMES)) / rate
    return (np.sin(2 * np.pi * hz * t)[:, None] * np.array(levels)).astype(np.float32)


@pytest.mark.parametrize(
    "device_rate, levels, rate, channels, level",
    [
        (48000, [0.6, 0.2], 16000, 1, 0.4),  # averaged, resampled
        (44100, [0.5], 16000, 2, 0.5),  # one channel resampled, then copied
        (48000, [0.5], 48000, 2, 0.5),  # copied
        (44100, [0.3, 0.3], 48000, 2, 0.3),  # resampled
    ],
    ids=["stereo_to_16k_mono", "mono_to_16k_stereo", "mono_to_stereo", "44k1_to_48k"],
)
def test_a_tone_keeps_its_frequency_and_level(device_rate, levels, rate, channels, level):
    samples = tone(device_rate, levels)
    out = converted(Converter(device_rate, len(levels), rate, channels), samples)
    assert out.shape[1] == channels
    assert abs(len(out) - len(samples) * rate / device_rate) <= 1
    for column in out.T:
        np.testing.assert_array_equal(column, out[:, 0])
    middle = out[len(out) // 4: 3 * len(out) // 4, 0].astype(np.float64)
    spectrum = np.abs(np.fft.rfft(middle * np.hanning(len(middle))))
    assert np.argmax(spectrum) * rate / len(middle) == pytest.approx(1000.0, abs=rate / len(middle))
    assert np.abs(middle).max() == pytest.approx(level, abs=0.01)


@pytest.mark.parametrize(
    "system_channels, microphone_channels, rate, channels, mix, tracks",
    [
        (2, 2, 16000, 1, False, (1, 1)),
        (2, 1, 44100, None, False, (2, 1)),
        (2, 1, 16000, 2, False, (2, 2)),
        (2, 2, 48000, None, False, (2, 2)),
        (2, 2, 16000, 1, True, (1,)),
        (2, 1, 48000, None, True, (2,)),
    ],
    ids=["16k_mono_each", "44k1_own_channels", "mono_microphone_copied", "unconverted", "mixed_16k_mono",
         "mixed_unresampled"],
)
def test_a_call_converts_each_side_as_on_its_own(system_channels, microphone_channels, rate, channels, mix, tracks):
    rng = np.random.default_rng(7)
    frames = sum(BLOCK_FRAMES)
    system = rng.uniform(-0.5, 0.5, (frames, system_channels)).astype(np.float32)
    microphone = rng.uniform(-0.5, 0.5, (frames, microphone_channels)).astype(np.float32)
    call = CallConverter(48000, system_channels, microphone_channels, rate, channels, mix)
    out = converted(call, np.concatenate((system, microphone), axis=1))

    system_alone = converted(Converter(48000, system_channels, rate, tracks[0]), system)
    microphone_alone = converted(Converter(48000, microphone_channels, rate, tracks[-1]), microphone)
    expected = system_alone + microphone_alone if mix else np.concatenate((system_alone, microphone_alone), axis=1)
    assert (call.channels, call.system_channels) == (sum(tracks), tracks[0])
    assert out.shape == expected.shape
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-6)
