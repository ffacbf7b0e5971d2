#!/usr/bin/env python3
"""CPU time the engine spends on one 3-second chunk before the model: JSON
parsing, Base64 decoding, resampling to 16 kHz and voice-activity detection.
Run with Debian's python3 (python3-numpy): bench/engine/prep_bench.py"""

import json
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "resources" / "sidecar-src"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "engine"))

import numpy as np  # noqa: E402

import main  # noqa: E402
import vad  # noqa: E402
from engine_support import b64, noise, voice  # noqa: E402

ROUNDS = 40


def chunk(rate: int) -> bytes:
    audio = noise(3, -50, rate=rate) + np.concatenate([voice(2.0, rate=rate), np.zeros(rate, dtype=np.float32)])
    return json.dumps({"cmd": "transcribe_chunk", "session_id": "b", "pcm_b64": b64(audio),
                       "source_sample_rate": rate, "chunk_seq": 0}).encode()


def measure(rate: int) -> float:
    line = chunk(rate)
    detector = vad.VoiceActivityDetector()
    started = time.process_time()
    for _ in range(ROUNDS):
        command = main.parse_command(line)
        samples = vad.resample(vad.decode_pcm_b64(command["pcm_b64"]), rate)
        frames = detector.speech_frames(samples)
        detector.has_speech(frames)
        detector.last_pause(frames)
    return (time.process_time() - started) / ROUNDS * 1000


if __name__ == "__main__":
    for rate in (16000, 44100, 48000):
        print(f"chunk preparation, 3 s at {rate} Hz: {measure(rate):.1f} ms CPU")
