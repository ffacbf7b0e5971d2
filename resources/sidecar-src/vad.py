"""Audio preparation for the recognizer: PCM decoding, resampling and
voice-activity detection.

Everything here works on mono float32 samples in [-1, 1]. Nothing keeps or
logs the audio itself.
"""

from __future__ import annotations

import base64
import binascii
import math

import numpy as np

# Rate every recognizer of this engine works at.
MODEL_SAMPLE_RATE = 16000

# Highest capture rate accepted; anything above is a corrupt command.
MAX_SOURCE_SAMPLE_RATE = 384000


class AudioError(ValueError):
    """Input audio that cannot be used. Its message is shown to the doctor."""


def decode_pcm_b64(pcm_b64: str) -> np.ndarray:
    """Standard Base64 of little-endian float32 samples → float32 array.

    Samples that are not finite (NaN, ±inf) become 0 and the rest is clipped
    to [-1, 1], so one bad value cannot derail the recognizer.
    """
    try:
        raw = base64.b64decode(pcm_b64, validate=True)
    except (binascii.Error, ValueError) as error:
        raise AudioError("audio illisible : Base64 invalide") from error
    if len(raw) % 4 != 0:
        raise AudioError(
            f"audio illisible : {len(raw)} octets, pas un nombre entier d'échantillons float32"
        )
    samples = np.frombuffer(raw, dtype="<f4").astype(np.float32)
    if not np.all(np.isfinite(samples)):
        samples = np.nan_to_num(samples, nan=0.0, posinf=0.0, neginf=0.0)
    return np.clip(samples, -1.0, 1.0)


def check_sample_rate(rate: int) -> None:
    if rate <= 0 or rate > MAX_SOURCE_SAMPLE_RATE:
        raise AudioError(f"fréquence d'échantillonnage invalide : {rate} Hz")


def _lowpass_kernel(cutoff: float, taps: int) -> np.ndarray:
    """Hann-windowed sinc, `cutoff` as a fraction of the sampling rate."""
    n = np.arange(taps) - (taps - 1) / 2.0
    kernel = 2.0 * cutoff * np.sinc(2.0 * cutoff * n) * np.hanning(taps)
    return (kernel / kernel.sum()).astype(np.float32)


def resample(samples: np.ndarray, source_rate: int, target_rate: int = MODEL_SAMPLE_RATE) -> np.ndarray:
    """Converts `samples` from `source_rate` to `target_rate`.

    Going down, a low-pass filter below the new Nyquist frequency runs first
    so that high frequencies do not fold into the speech band; then the
    signal is interpolated at the new instants.
    """
    check_sample_rate(source_rate)
    samples = np.asarray(samples, dtype=np.float32)
    if source_rate == target_rate or samples.size == 0:
        return samples.copy()
    if source_rate > target_rate:
        cutoff = 0.45 * target_rate / source_rate
        taps = int(min(255, max(31, 8 / cutoff))) | 1
        samples = np.convolve(samples, _lowpass_kernel(cutoff, taps), mode="same").astype(np.float32)
    count = int(math.floor(samples.size * target_rate / source_rate))
    if count == 0:
        return np.zeros(0, dtype=np.float32)
    positions = np.arange(count, dtype=np.float64) * (source_rate / target_rate)
    return np.interp(positions, np.arange(samples.size), samples).astype(np.float32)


class VoiceActivityDetector:
    """Energy-based speech detector with a noise floor that follows the room.

    Frames are 30 ms. A frame is speech when its level is well above both
    an absolute floor (a silent microphone) and the quietest level heard
    recently (steady background noise: ventilation, a fan).
    """

    FRAME_SECONDS = 0.030
    # Below this a frame is silence whatever the room.
    ABSOLUTE_FLOOR_DBFS = -52.0
    # How far above the room's noise a frame must be.
    MARGIN_DB = 9.0
    # A room is never taken as louder than this: a recording that starts in
    # mid-sentence must not teach the detector that speech is noise.
    MAX_NOISE_FLOOR_DBFS = -42.0
    # Speech shorter than this in a whole stretch is a click, not a word.
    MIN_SPEECH_SECONDS = 0.15
    # A pause at least this long is a safe place to cut between words.
    MIN_PAUSE_SECONDS = 0.24

    def __init__(self, sample_rate: int = MODEL_SAMPLE_RATE) -> None:
        self.sample_rate = sample_rate
        self.frame = max(1, int(round(sample_rate * self.FRAME_SECONDS)))
        self.noise_floor_dbfs: float | None = None

    def frame_levels(self, samples: np.ndarray) -> np.ndarray:
        """Level of each whole or final partial frame, in dBFS."""
        count = int(math.ceil(samples.size / self.frame))
        if count == 0:
            return np.zeros(0)
        padded = np.zeros(count * self.frame, dtype=np.float64)
        padded[: samples.size] = samples
        frames = padded.reshape(count, self.frame)
        rms = np.sqrt(np.mean(frames * frames, axis=1))
        return 20.0 * np.log10(np.maximum(rms, 1e-10))

    def speech_frames(self, samples: np.ndarray) -> np.ndarray:
        """One boolean per frame; also updates the noise floor."""
        levels = self.frame_levels(samples)
        if levels.size == 0:
            return np.zeros(0, dtype=bool)
        quiet = float(np.percentile(levels, 10))
        if self.noise_floor_dbfs is None:
            self.noise_floor_dbfs = quiet
        elif quiet < self.noise_floor_dbfs:
            self.noise_floor_dbfs = quiet
        else:
            # Rises slowly, so one loud chunk does not raise the bar for speech.
            self.noise_floor_dbfs += 0.1 * (quiet - self.noise_floor_dbfs)
        floor = min(self.noise_floor_dbfs, self.MAX_NOISE_FLOOR_DBFS)
        threshold = max(self.ABSOLUTE_FLOOR_DBFS, floor + self.MARGIN_DB)
        return levels > threshold

    def has_speech(self, frames: np.ndarray) -> bool:
        needed = int(math.ceil(self.MIN_SPEECH_SECONDS / self.FRAME_SECONDS))
        return int(np.count_nonzero(frames)) >= needed

    def last_pause(self, frames: np.ndarray) -> int | None:
        """Sample index in the middle of the last pause that follows speech
        and precedes the end of the audio, or None when there is none."""
        needed = int(math.ceil(self.MIN_PAUSE_SECONDS / self.FRAME_SECONDS))
        end = frames.size
        index = end - 1
        # Skip the speech still running at the end: a cut must precede it.
        while index >= 0 and frames[index]:
            index -= 1
        while index >= 0:
            run_end = index + 1
            while index >= 0 and not frames[index]:
                index -= 1
            run_start = index + 1
            if run_end - run_start >= needed and index >= 0:
                return ((run_start + run_end) // 2) * self.frame
            while index >= 0 and frames[index]:
                index -= 1
        return None

    def pause_points(self, frames: np.ndarray) -> list[int]:
        """Sample index in the middle of every pause long enough to cut at,
        in order; pauses before the first and after the last speech count
        too (cutting there loses nothing)."""
        needed = int(math.ceil(self.MIN_PAUSE_SECONDS / self.FRAME_SECONDS))
        points: list[int] = []
        index = 0
        while index < frames.size:
            if frames[index]:
                index += 1
                continue
            start = index
            while index < frames.size and not frames[index]:
                index += 1
            if index - start >= needed:
                points.append(((start + index) // 2) * self.frame)
        return points
