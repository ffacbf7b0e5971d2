"""Shared helpers of the engine tests: where the engine lives, synthetic
audio, a recognizer stand-in."""

from __future__ import annotations

import base64
import io
import json
import os
import sys
import threading
from pathlib import Path

import numpy as np

sys.dont_write_bytecode = True
ENGINE_DIR = Path(__file__).resolve().parents[2] / "resources" / "sidecar-src"
if str(ENGINE_DIR) not in sys.path:
    sys.path.insert(0, str(ENGINE_DIR))

from whisper_runner import Transcript  # noqa: E402

RATE = 16000


def silence(seconds: float, rate: int = RATE) -> np.ndarray:
    return np.zeros(int(seconds * rate), dtype=np.float32)


def noise(seconds: float, dbfs: float, rate: int = RATE, seed: int = 1) -> np.ndarray:
    """White noise at a given RMS level (a fan, a quiet room)."""
    generator = np.random.default_rng(seed)
    amplitude = 10 ** (dbfs / 20)
    return (generator.standard_normal(int(seconds * rate)) * amplitude).astype(np.float32)


def voice(seconds: float, rate: int = RATE, level: float = 0.2) -> np.ndarray:
    """A vowel-like sound: a 150 Hz fundamental with harmonics, slowly modulated."""
    t = np.arange(int(seconds * rate)) / rate
    wave = sum(np.sin(2 * np.pi * 150 * k * t) / k for k in range(1, 6))
    envelope = 0.6 + 0.4 * np.sin(2 * np.pi * 4 * t)
    return (level * wave * envelope / 2).astype(np.float32)


def b64(samples: np.ndarray) -> str:
    return base64.b64encode(np.asarray(samples, dtype="<f4").tobytes()).decode("ascii")


def chunk_line(samples: np.ndarray, seq: int, session: str = "s1", rate: int = RATE, run: int = 0) -> bytes:
    return json.dumps(
        {"cmd": "transcribe_chunk", "session_id": session, "pcm_b64": b64(samples),
         "source_sample_rate": rate, "chunk_seq": seq, "run": run},
        separators=(",", ":"),
    ).encode()


def finalize_line(session: str = "s1", run: int = 0) -> bytes:
    return json.dumps({"cmd": "finalize", "session_id": session, "run": run}).encode()


class FakeRecognizer:
    """Answers with the length of what it was given, so a test can tell
    which audio reached the model."""

    sample_rate = RATE

    def __init__(self) -> None:
        self.calls: list[tuple[int, str]] = []
        self.fail_with: Exception | None = None

    def transcribe(self, audio: np.ndarray, prompt: str) -> Transcript:
        assert audio.dtype == np.float32
        self.calls.append((audio.size, prompt))
        if self.fail_with is not None:
            raise self.fail_with
        return Transcript(f"mots{len(self.calls)} {audio.size / RATE:.2f}s", 0.5 + 0.1 * len(self.calls))


class Output(io.RawIOBase):
    """A writable binary stream that tests can read back as events."""

    def __init__(self) -> None:
        self.data = bytearray()
        self.lock = threading.Lock()

    def writable(self) -> bool:
        return True

    def write(self, data) -> int:  # type: ignore[override]
        with self.lock:
            self.data.extend(data)
        return len(data)

    def events(self) -> list[dict]:
        with self.lock:
            text = self.data.decode("utf-8")
        return [json.loads(line) for line in text.splitlines() if line]


def engine_env() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ENGINE_DIR)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    # Never reach for the network: the default model would be downloaded.
    env["VARNEL_WHISPER_MODEL"] = "/nonexistent/model"
    return env
