"""Audio files written from a stream's blocks: each format recorded from a played tone,
by the command line and by a Stream; the converted WAV files that every reader reads
and the one that becomes RF64 past 4 GiB (the writer fed synthetic frames); and the
refusals that come before anything is recorded or a file is created."""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import time
import wave

import numpy as np
import pytest
import soundfile

import kelvane
from helpers import find_interpreter, format_tag, read_wav, run_command_line, strongest_frequency, to_pcm16, tone
from kelvane import Stream
from kelvane.audio_file import AudioFileWriter, file_format
from sound_server import DEFAULT_SINK, SINKS

ON_WINDOWS = sys.platform == "win32"
PLAYS_IN_THE_BACKGROUND = pytest.mark.skipif(
    ON_WINDOWS, reason="plays a tone in the background, which the Windows tests' sound server bridge does not")

DEFAULT = SINKS[DEFAULT_SINK]
TONE_HZ = 1000.0
TONE_LEVEL = 0.5


def playing_tone(server, seconds=8.0):
    """Plays a 1 kHz tone into the default sink; returns the running player."""
    return server.play(tone(DEFAULT, seconds, TONE_HZ, [TONE_LEVEL] * DEFAULT.channels), wait=False)


def stop_playing(player):
    player.kill()
    player.communicate()


def assert_holds_the_tone(samples, rate):
    """The second half of the recording (well inside the tone) is the tone, on every
    channel, at its level."""
    half = samples[len(samples) // 2:]
    for channel in range(samples.shape[1]):
        frequency = strongest_frequency(half[:, channel], rate)
        assert abs(frequency - TONE_HZ) <= 2.0, f"channel {channel}: the strongest frequency is {frequency} Hz"
        # A high percentile, not the maximum: a lossy codec rings a little where a server
        # left out a run of frames.
        level = np.percentile(np.abs(half[:, channel]), 99.5)
        assert level == pytest.approx(TONE_LEVEL, abs=0.05), f"channel {channel}: the tone's level is {level}"


# Each suffix with a conversion of its own, and the format soundfile must find (16-bit
# mono is plain WAVE_FORMAT_PCM, not WAVE_FORMAT_EXTENSIBLE, which soundfile calls WAVEX).
COMMAND_LINE_FILES = [
    ("out.wav", ["--samplerate", "16000", "--channels", "1"], 16000, 1, "WAV"),
    ("out.flac", [], 48000, 2, "FLAC"),
    ("out.ogg", ["--samplerate", "22050"], 22050, 2, "OGG"),
    ("out.opus", ["--channels", "1"], 48000, 1, "OGG"),
    ("out.mp3", ["--samplerate", "44100"], 44100, 2, "MP3"),
]


@PLAYS_IN_THE_BACKGROUND
@pytest.mark.parametrize("name, options, rate, channels, major", COMMAND_LINE_FILES)
def test_command_line_writes_each_format(sound_server, tmp_path, name, options, rate, channels, major):
    seconds = 1.5
    path = tmp_path / name
    player = playing_tone(sound_server)
    try:
        result = run_command_line(sound_server.env, str(path), "--seconds", str(seconds), *options)
    finally:
        stop_playing(player)
    assert result.returncode == 0, result.stderr
    info = soundfile.info(path)
    assert (info.format, info.samplerate, info.channels) == (major, rate, channels)
    samples, file_rate = soundfile.read(path, dtype="float32", always_2d=True)
    # The command line writes exactly what it was asked for, and each format's file
    # (a lossy one by its end position) gives back exactly that.
    assert len(samples) == round(seconds * rate)
    assert f"frames       {info.frames}" in result.stdout
    assert_holds_the_tone(samples, rate)


def record_a_second_of_tone(server, path, options):
    """A closed Stream that wrote `path` while a tone played, and the second it handed out."""
    player = playing_tone(server)
    try:
        with Stream(path=path, **options) as stream:
            received = stream.read(stream.samplerate)
    finally:
        stop_playing(player)
    return stream, received


@PLAYS_IN_THE_BACKGROUND
@pytest.mark.parametrize("name, options", [("out.flac", {}), ("out.opus", {"samplerate": 16000, "channels": 1}),
                                           ("out.wav", {"format": "wav", "subtype": "FLOAT"})])
def test_stream_writes_what_it_hands_out(sound_server, tmp_path, name, options):
    path = tmp_path / name
    stream, received = record_a_second_of_tone(sound_server, path, options)
    written, rate = soundfile.read(path, dtype="float32", always_2d=True)
    assert (rate, written.shape[1]) == (stream.samplerate, stream.channels)
    # Everything converted reached the file, also what was still queued at close.
    assert len(written) >= len(received)
    if soundfile.info(path).format == "OGG":  # lossy: the tone, not the samples
        assert_holds_the_tone(written[:len(received)], rate)
    else:
        np.testing.assert_allclose(written[:len(received)], received, rtol=0, atol=2 / 32768)


@PLAYS_IN_THE_BACKGROUND
@pytest.mark.parametrize("options", [{"samplerate": 16000, "channels": 1}, {"channels": 2}])
def test_a_converted_16_bit_wav_is_plain_pcm_that_wave_reads(sound_server, tmp_path, options):
    path = tmp_path / "out.wav"
    stream, received = record_a_second_of_tone(sound_server, path, options)
    assert format_tag(path) == 1
    with wave.open(str(path), "rb") as wav:
        assert (wav.getnchannels(), wav.getsampwidth(), wav.getframerate()) == (
            options["channels"], 2, stream.samplerate)
        written = np.frombuffer(wav.readframes(wav.getnframes()), dtype="<i2").reshape(-1, options["channels"])
    assert len(written) >= len(received)
    np.testing.assert_array_equal(written[:len(received)], to_pcm16(received))


@PLAYS_IN_THE_BACKGROUND
@pytest.mark.parametrize("name", ["out.flac", "out.wav"])
def test_closing_on_an_exception_completes_the_file(sound_server, tmp_path, name):
    path = tmp_path / name
    with pytest.raises(ZeroDivisionError):
        with Stream(channels=1, path=path) as stream:
            stream.read(4800)
            1 / 0
    assert stream.closed
    info = soundfile.info(path)
    assert info.channels == 1 and info.frames >= 4800


def test_a_stream_that_is_not_read_still_writes_everything(sound_server, tmp_path):
    path = tmp_path / "out.flac"
    with pytest.warns(RuntimeWarning, match="dropped"):
        with Stream(path=path, max_queue_seconds=0.05) as stream:
            time.sleep(1.5)
    rest = stream.read(sys.maxsize)
    assert stream.frames_dropped > 0
    # Both queues were given the same blocks: what the consumer's dropped is in the file.
    written, _ = soundfile.read(path, dtype="float32", always_2d=True)
    assert len(written) == stream.frames_dropped + len(rest)
    np.testing.assert_allclose(written[-len(rest):], rest, rtol=0, atol=2 / 32768)


# The formats a recording's file is written in: the native recorder's WAV and
# soundfile's lossless and lossy ones.
FILE_NAMES = ["out.wav", "out.flac", "out.ogg", "out.opus"]


@PLAYS_IN_THE_BACKGROUND
@pytest.mark.parametrize("name", FILE_NAMES)
def test_a_stream_left_open_at_exit_leaves_its_file_complete(sound_server, tmp_path, name):
    path = tmp_path / name
    # Reads a second and a half, then the interpreter exits with the stream open.
    script = ("import sys, kelvane; stream = kelvane.Stream(path=sys.argv[1]); stream.start(); "
              "print(len(stream.read(72000)))")
    player = playing_tone(sound_server)
    try:
        result = subprocess.run([sys.executable, "-c", script, str(path)], env=sound_server.env,
                                capture_output=True, text=True, timeout=60)
    finally:
        stop_playing(player)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    read = int(result.stdout)
    # Everything read was captured before the exit, and the file holds all of it.
    written, rate = soundfile.read(path, dtype="float32", always_2d=True)
    print(f"{name}: {len(written)} frames written, {read} read")
    assert len(written) >= read
    assert_holds_the_tone(written, rate)


@PLAYS_IN_THE_BACKGROUND
@pytest.mark.parametrize("name", FILE_NAMES)
@pytest.mark.parametrize("options", [{}, {"samplerate": 16000, "channels": 1}], ids=["device", "16k_mono"])
def test_record_writes_what_it_returns(sound_server, tmp_path, name, options):
    path = tmp_path / name
    player = playing_tone(sound_server)
    try:
        data, rate = kelvane.record(1.0, path=path, **options)
    finally:
        stop_playing(player)
    assert len(data) == rate
    info = soundfile.info(path)
    assert (info.frames, info.samplerate, info.channels) == (len(data), rate, data.shape[1])
    if info.format == "OGG":  # lossy: the tone, not the samples
        assert_holds_the_tone(soundfile.read(path, dtype="float32", always_2d=True)[0], rate)
    elif name == "out.wav" and not options:  # the native recorder's, in its 16 bits
        np.testing.assert_array_equal(read_wav(path).samples, to_pcm16(data).reshape(-1))
    else:  # 16 bits of the same conversion, which the file's thread made on its own
        written, _ = soundfile.read(path, dtype="float32", always_2d=True)
        np.testing.assert_allclose(written, data, rtol=0, atol=2 / 32768)


def command_line(env, *arguments, stdout=subprocess.PIPE):
    """`python -m kelvane record ARGUMENTS`, running, its output (bytes) in pipes."""
    return subprocess.Popen([sys.executable, "-m", "kelvane", "record", *arguments], env=env,
                            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE)


def meter_seconds(line):
    """The recorded seconds a meter line shows ("    2.0 s [###---] ...")."""
    return float(line.split(" s [")[0])


@PLAYS_IN_THE_BACKGROUND
@pytest.mark.parametrize("name", FILE_NAMES)
def test_command_line_stopped_by_ctrl_c_writes_all_it_captured(sound_server, tmp_path, name):
    path = tmp_path / name
    player = playing_tone(sound_server)
    try:
        # Its output is a pipe, not a terminal: a meter line each second.
        recording = command_line(sound_server.env, str(path))
        first = recording.stdout.readline().decode()
        seen = time.monotonic()
        assert " s [" in first, first + recording.stderr.read().decode()
        time.sleep(0.5)  # before the next meter line, on a machine that is not busy
        waited = time.monotonic() - seen
        recording.send_signal(signal.SIGINT)
        _, errors = recording.communicate(timeout=60)
    finally:
        stop_playing(player)
    assert recording.returncode == 0, errors
    info = soundfile.info(path)
    # The first meter line showed what had been recorded when it was printed; the
    # recording went on for at least `waited` more before the Ctrl-C, and all of it is
    # in the file (give or take the line's rounding and a block on its way).
    print(f"{name}: {info.duration:.3f} s written, {meter_seconds(first)} s shown {waited:.3f} s before Ctrl-C")
    assert info.duration >= meter_seconds(first) + waited - 0.2
    assert_holds_the_tone(soundfile.read(path, dtype="float32", always_2d=True)[0], info.samplerate)


# What `-` writes to a pipe: raw samples, 16-bit little-endian unless told otherwise.
@PLAYS_IN_THE_BACKGROUND
@pytest.mark.parametrize("options, sample_type", [([], "<i2"), (["--subtype", "FLOAT"], "<f4"),
                                                  (["--format", "raw", "--subtype", "PCM_32"], "<i4")])
def test_command_line_writes_raw_samples_to_the_standard_output(sound_server, options, sample_type):
    player = playing_tone(sound_server)
    try:
        recording = command_line(sound_server.env, "-", "--samplerate", "16000", "--channels", "1",
                                 "--seconds", "1", *options)
        raw, errors = recording.communicate(timeout=60)
    finally:
        stop_playing(player)
    assert recording.returncode == 0, errors
    # The meter and the summary went to the standard error, the samples alone to the pipe.
    assert b"dBFS" in errors and b"frames       16000" in errors
    samples = np.frombuffer(raw, dtype=sample_type)
    assert len(samples) == 16000
    full_scale = 1.0 if samples.dtype.kind == "f" else 2.0 ** (8 * samples.itemsize - 1)
    assert_holds_the_tone(samples.reshape(-1, 1) / full_scale, 16000)


@PLAYS_IN_THE_BACKGROUND
def test_command_line_ends_cleanly_when_the_reader_closes_the_pipe(sound_server):
    with command_line(sound_server.env, "-", "--channels", "1") as recording:
        # A reader that takes a tenth of a second of 48 kHz 16-bit mono and goes.
        assert len(recording.stdout.read(9600)) == 9600
        recording.stdout.close()
        errors = recording.stderr.read()
        assert recording.wait(timeout=60) == 0, errors
    assert b"Traceback" not in errors and b"Exception" not in errors


def test_command_line_writes_a_raw_file_and_its_summary(sound_server, tmp_path):
    path = tmp_path / "out.raw"
    result = run_command_line(sound_server.env, str(path), "--format", "raw", "--subtype", "PCM_16",
                              "--seconds", "0.5", "--channels", "1")
    assert result.returncode == 0, result.stderr
    assert path.stat().st_size == 24000 * 2
    assert "frames       24000" in result.stdout and "format       RAW/PCM_16" in result.stdout


# ---------------------------------------------------------------------------
# Refusals: before anything is recorded, and with no file left behind


# Bad arguments to the command line; PULSE_SERVER points nowhere, so a recording
# that started would fail with another message.
@pytest.mark.parametrize(
    "name, options, message",
    [
        ("out.xyz", [], "cannot tell the file format from the suffix '.xyz'"),
        ("out", [], "cannot tell the file format from the suffix '(none)'"),
        ("out.ogg", ["--subtype", "PCM_16"], "the OGG format cannot hold PCM_16 samples; it can hold VORBIS, OPUS"),
        ("out.wav", ["--format", "flac", "--subtype", "VORBIS"], "the FLAC format cannot hold VORBIS samples"),
        ("out.wav", ["--format", "webm"], "unknown file format 'webm'"),
        ("out.wav", ["--samplerate", "1000000000"], "samplerate=1000000000 is not supported: ask for 1000 to 768000 Hz"),
        ("-", ["--format", "flac"], "the standard output (-) takes raw samples, not FLAC"),
    ],
)
def test_command_line_refuses_before_recording(tmp_path, monkeypatch, name, options, message):
    monkeypatch.chdir(tmp_path)
    no_server = {**os.environ, "PULSE_SERVER": "unix:/nonexistent/kelvane/native"}
    result = run_command_line(no_server, name, "--seconds", "1", *options)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"path": "out.aac"}, ValueError, "cannot tell the file format from the suffix '.aac' of 'out.aac'"),
        ({"path": "out.mp3", "subtype": "PCM_24"}, ValueError, "the MP3 format cannot hold PCM_24 samples"),
        ({"format": "flac"}, ValueError, "format and subtype are for a file: give a path too"),
        ({"samplerate": 10**9}, ValueError, "samplerate=1000000000 is not supported: ask for 1000 to 768000 Hz"),
        ({"samplerate": 999}, ValueError, "ask for 1000 to 768000 Hz"),
    ],
)
def test_stream_refuses_before_recording(tmp_path, monkeypatch, arguments, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        Stream(**arguments)
    assert list(tmp_path.iterdir()) == []


def test_missing_soundfile_says_how_to_install_it(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "soundfile", None)  # makes `import soundfile` fail
    with pytest.raises(ImportError, match="pip install soundfile"):
        Stream(path=tmp_path / "out.flac")


# What the device records that a format cannot hold is known once recording has
# started: the stream then stops again, before the file is created.
@pytest.mark.parametrize(
    "sink, name, message",
    [
        ("sink_s32_6ch_48k", "out.mp3", "cannot write 6 channel(s) at 48000 Hz as MP3/MPEG_LAYER_III"),
        ("sink_s16_2ch_44k", "out.opus", "cannot write 2 channel(s) at 44100 Hz as OGG/OPUS (libsndfile: Error : "
                                          "Opus only supports sample rates of 8000, 12000, 16000, 24000, and 48000"),
    ],
)
def test_a_format_that_cannot_hold_the_device_format_is_refused_at_start(
        sound_server, default_sink, tmp_path, sink, name, message):
    if ON_WINDOWS:
        pytest.skip("Wine opens the server's default sink once per process")
    default_sink(sink)
    stream = Stream(path=tmp_path / name)
    with pytest.raises(ValueError) as raised:
        stream.start()
    assert message in str(raised.value)
    assert stream.closed
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------
# The WAV file past 4 GiB, written from synthetic frames

RIFF_LIMIT = 2 ** 32


def header_id(path):
    with open(path, "rb") as file:
        return file.read(4)


def test_a_wav_that_stays_small_is_plain_riff_also_while_written(tmp_path):
    path = tmp_path / "small.wav"
    frames = np.linspace(-1, 1, 48000 * 2, dtype=np.float32).reshape(-1, 2)
    writer = AudioFileWriter(path, 48000, 2, file_format(path))
    for start in range(0, len(frames), 4800):
        writer.write(frames[start:start + 4800])
    # The header is refreshed once per second of audio: as a killed process would
    # leave it, the file is a RIFF file with its whole second in it.
    assert header_id(path) == b"RIFF"
    assert soundfile.info(path).frames == 48000
    writer.close()
    assert header_id(path) == b"RIFF"
    written, rate = soundfile.read(path, dtype="float32")
    assert rate == 48000
    np.testing.assert_allclose(written, frames, rtol=0, atol=2 / 32768)


# Each WAV subtype the package writes: its format tag, whether Python 3.11's and
# 3.12's `wave` read it (3.11 reads only WAVE_FORMAT_PCM, 3.12 extensible PCM too, and
# neither float), and the samples soundfile must give back, as integers of the file's
# width or as the floats themselves.
WAV_SUBTYPES = [
    ("PCM_16", 1, 1, True, True),
    ("PCM_16", 2, 1, True, True),
    ("PCM_16", 6, 0xFFFE, False, True),
    ("PCM_24", 2, 0xFFFE, False, True),
    ("PCM_32", 1, 0xFFFE, False, True),
    ("FLOAT", 2, 3, False, False),
    ("FLOAT", 8, 0xFFFE, False, False),
]


def expected_samples(samples, subtype):
    """The file's samples for float `samples`, as soundfile reads them with dtype int32
    (the file's integers in the top bits) or float32."""
    if subtype == "FLOAT":
        return samples
    if subtype == "PCM_16":
        return to_pcm16(samples).astype(np.int32) << 16
    bits = 24 if subtype == "PCM_24" else 32
    scaled = np.rint(samples.astype(np.float64) * 2.0 ** (bits - 1))
    return np.clip(scaled, -2.0 ** (bits - 1), 2.0 ** (bits - 1) - 1).astype(np.int32) << (32 - bits)


def wave_reads(interpreter, path):
    """What `wave` in `interpreter` reads of the file: (channels, sample width, rate,
    sha256 of the frames), or the error it raises."""
    script = ("import hashlib, sys, wave\n"
              "try:\n"
              "    w = wave.open(sys.argv[1], 'rb')\n"
              "except wave.Error as error:\n"
              "    print('refused', error); sys.exit()\n"
              "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), "
              "hashlib.sha256(w.readframes(w.getnframes())).hexdigest())\n")
    result = subprocess.run([interpreter, "-c", script, str(path)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


@pytest.mark.parametrize("subtype, channels, tag, wave_311, wave_312", WAV_SUBTYPES)
def test_each_wav_subtype_has_the_conventional_header_and_reads_back(
        tmp_path, subtype, channels, tag, wave_311, wave_312):
    path = tmp_path / "out.wav"
    rng = np.random.default_rng(10)
    samples = rng.uniform(-1.1, 1.1, (22050 + 7, channels)).astype(np.float32)
    with AudioFileWriter(path, 22050, channels, file_format(path, subtype=subtype)) as writer:
        for start in range(0, len(samples), 1000):
            writer.write(samples[start:start + 1000])
    assert format_tag(path) == tag
    info = soundfile.info(path)
    assert (info.format, info.subtype, info.samplerate, info.channels, info.frames) == (
        "WAV" if tag != 0xFFFE else "WAVEX", subtype, 22050, channels, len(samples))
    read_back, _ = soundfile.read(path, dtype="float32" if subtype == "FLOAT" else "int32", always_2d=True)
    np.testing.assert_array_equal(read_back, expected_samples(samples, subtype))

    width = {"PCM_16": 2, "PCM_24": 3, "PCM_32": 4, "FLOAT": 4}[subtype]
    with open(path, "rb") as file:
        content = file.read()
    data = content[content.index(b"data") + 8:][:len(samples) * channels * width]
    expected = [str(channels), str(width), "22050", hashlib.sha256(data).hexdigest()]
    for minor, reads in ((11, wave_311), (12, wave_312)):
        interpreter = sys.executable if minor == sys.version_info[1] else find_interpreter(minor)
        if interpreter is None:
            continue  # checked where that version is installed
        answer = wave_reads(interpreter, path)
        if reads:
            assert answer == expected, f"Python 3.{minor}"
        else:
            assert answer[0] == "refused", f"Python 3.{minor}"


LARGE_FILE_BYTES = RIFF_LIMIT + 2 * 48000 * 4  # two seconds of 48 kHz 16-bit stereo beyond


@pytest.mark.skipif(ON_WINDOWS, reason="the same writer is held to it on Linux: 4 GiB written once is enough")
def test_a_wav_past_4_gib_becomes_rf64_and_reads_back(tmp_path):
    # Written once, here (it does not depend on a sound server), and removed at once.
    free = shutil.disk_usage(tmp_path).free
    if free < LARGE_FILE_BYTES + 2 ** 30:
        pytest.skip(f"needs {LARGE_FILE_BYTES + 2 ** 30} bytes free in {tmp_path}, has {free}")
    path = tmp_path / "large.wav"
    # Every 16-bit value, from floats whose conversion is known.
    block = (np.arange(2 ** 20 * 2) % 65536 - 32768).astype(np.float32).reshape(-1, 2) / np.float32(32768)
    block_bytes = block.size * 2
    try:
        writer = AudioFileWriter(path, 48000, 2, file_format(path))
        written = 0
        while written + 2 * block_bytes < RIFF_LIMIT:  # the header needs a few bytes of the 4 GiB too
            writer.write(block)
            written += block_bytes
        assert header_id(path) == b"RIFF"
        while written < LARGE_FILE_BYTES:
            writer.write(block)
            written += block_bytes
        # Refreshed past 4 GiB: a process killed now leaves an RF64 file.
        assert header_id(path) == b"RF64"
        writer.close()
        assert header_id(path) == b"RF64"
        frames = written // 4
        with soundfile.SoundFile(path) as result:
            assert (result.format, result.samplerate, result.channels, result.frames) == ("RF64", 48000, 2, frames)
            result.seek(frames - len(block))  # the last block, all of it past 4 GiB
            np.testing.assert_array_equal(result.read(dtype="int16"), to_pcm16(block))
    finally:
        path.unlink(missing_ok=True)
