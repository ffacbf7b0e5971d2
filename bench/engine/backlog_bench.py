#!/usr/bin/env python3
"""Seconds of compute per second of speech, chunk by chunk (an engine that
keeps up) and with a backlog (the feeder far ahead: the engine recognises
long stretches per call).

With a real model, run it with the engine's own interpreter:
  VARNEL_WHISPER_MODEL=<model folder> <data dir>/sidecar/.venv/bin/python \\
      bench/engine/backlog_bench.py build/debug/resources/selftest/selftest-fr.wav
Without faster-whisper it uses a stand-in whose cost per call follows
Whisper's fixed 30-second window (COST_PER_CALL seconds, whatever the audio
length), to show how many calls each path makes; those figures are a model,
not a measurement of speech recognition.
"""

import io
import json
import os
import sys
import threading
import time
import wave
from pathlib import Path

sys.dont_write_bytecode = True
ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "resources" / "sidecar-src"))
sys.path.insert(0, str(ROOT / "tests" / "engine"))

import numpy as np  # noqa: E402

import main  # noqa: E402
import whisper_runner  # noqa: E402
from engine_support import chunk_line, finalize_line  # noqa: E402

SECONDS = float(os.environ.get("BENCH_SECONDS", "60"))
COST_PER_CALL = float(os.environ.get("COST_PER_CALL", "0.5"))


class WindowCost:
    """Stand-in: every call costs the same, as a padded 30-s window does."""

    sample_rate = 16000

    def __init__(self) -> None:
        self.calls = 0

    def transcribe(self, audio, prompt):
        return self.transcribe_timed(audio, prompt)[0].transcript

    def transcribe_timed(self, audio, prompt):
        self.calls += 1
        time.sleep(COST_PER_CALL)
        return [whisper_runner.TimedTranscript(0.0, whisper_runner.Transcript("mot", 0.9))]


def load(path: str) -> tuple[np.ndarray, int]:
    with wave.open(path, "rb") as file:
        rate = file.getframerate()
        frames = np.frombuffer(file.readframes(file.getnframes()), dtype="<i2").astype(np.float32) / 32768
    # Repeated with a short pause until the wanted length.
    pause = np.zeros(int(0.4 * rate), dtype=np.float32)
    unit = np.concatenate([frames, pause])
    repeats = int(np.ceil(SECONDS * rate / unit.size))
    return np.tile(unit, repeats)[: int(SECONDS * rate)], rate


class Pipe(io.RawIOBase):
    """stdin for the engine, written by the bench while it runs."""

    def __init__(self) -> None:
        self.lines: list[bytes] = []
        self.cond = threading.Condition()
        self.closed_for_writing = False

    def readable(self):
        return True

    def push(self, line: bytes) -> None:
        with self.cond:
            self.lines.append(line + b"\n")
            self.cond.notify_all()

    def end(self) -> None:
        with self.cond:
            self.closed_for_writing = True
            self.cond.notify_all()

    def __iter__(self):
        while True:
            with self.cond:
                self.cond.wait_for(lambda: self.lines or self.closed_for_writing)
                if not self.lines:
                    return
                line = self.lines.pop(0)
            yield line


class Events(io.RawIOBase):
    def __init__(self) -> None:
        self.count = 0
        self.cond = threading.Condition()

    def writable(self):
        return True

    def write(self, data):
        with self.cond:
            self.count += data.count(b"\n")
            self.cond.notify_all()
        return len(data)

    def wait(self, count: int) -> None:
        with self.cond:
            self.cond.wait_for(lambda: self.count >= count)


def run(audio: np.ndarray, rate: int, factory, backlog: bool) -> float:
    chunk = 3 * rate
    pieces = [audio[i:i + chunk] for i in range(0, audio.size, chunk)]
    stdin, out = Pipe(), Events()
    # The model loads before the clock starts.
    recognizer = factory()
    engine = threading.Thread(target=main.run, args=(stdin, out, lambda: recognizer))
    engine.start()
    stdin.push(b'{"cmd":"ping"}')
    out.wait(1)
    started = time.monotonic()
    for seq, piece in enumerate(pieces):
        stdin.push(chunk_line(piece, seq, "bench", rate))
        if not backlog:
            out.wait(2 + seq)
    stdin.push(finalize_line("bench"))
    out.wait(2 + len(pieces))
    elapsed = time.monotonic() - started
    stdin.end()
    engine.join()
    return elapsed / (audio.size / rate)


def main_bench() -> None:
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    audio, rate = load(sys.argv[1])
    try:
        import faster_whisper  # noqa: F401

        real = bool(os.environ.get(whisper_runner.MODEL_DIR_ENV))
    except ImportError:
        real = False
    if real:
        factory = whisper_runner.load_recognizer
        label = f"faster-whisper, {os.environ[whisper_runner.MODEL_DIR_ENV]}"
    else:
        factory = WindowCost
        label = f"stand-in, {COST_PER_CALL} s per call"
    print(json.dumps({"recognizer": label, "speech_seconds": round(audio.size / rate, 1)}))
    for backlog in (False, True):
        figure = run(audio, rate, factory, backlog)
        path = "backlog (long stretches)" if backlog else "chunk by chunk"
        print(f"{path}: {figure:.2f} s of compute per second of speech")


if __name__ == "__main__":
    main_bench()
