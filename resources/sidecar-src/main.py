"""Speech-recognition engine of Varnel Médical.

Reads one JSON command per line on standard input and writes one JSON event
per line on standard output:

  {"cmd":"ping"}                                   → {"type":"pong"}
  {"cmd":"transcribe_chunk","session_id":…,"pcm_b64":…,
   "source_sample_rate":…,"chunk_seq":…,"run":…}   → {"type":"partial",…}
  {"cmd":"finalize","session_id":…,"run":…}        → {"type":"final",…}
  {"cmd":"close","session_id":…,"run":…}           → (nothing)

Every answer names the session and the run it answers. A `run` is one
attempt at a session: a new run number starts the session afresh, and what
the earlier run held is forgotten. A partial's `committed` is the count of
source-rate samples of its run, from the run's first sample, whose text is
final: audio after it (speech held back until its pause) is not transcribed
yet, so a client that must start again sends from there.

A line it cannot use is answered with {"type":"error","message":…}, with the
session, run and chunk it concerns when those can be read; the session's run
is then abandoned (every later chunk of that run is refused at once) and
the loop goes on. It exits when standard input closes (the application is
gone). Diagnostics go to standard error and never contain what was said.
"""

from __future__ import annotations

import bisect
import json
import os
import queue
import sys
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import BinaryIO, Callable

import numpy as np

import vad
from whisper_runner import (
    Recognizer,
    RecognizerUnavailable,
    TimedTranscript,
    Transcript,
    combine,
    load_recognizer,
    prompt_tail,
)

# Audio held back at the end of a chunk when a word may run on into the
# next one; past this the whole buffer is recognised anyway.
MAX_HELD_SECONDS = 6.0
# Sessions open at once. The application's scheduler opens at most two (the
# live recording and one finished consultation); past this a new session is
# refused with an error naming it, never made room for by dropping another.
MAX_SESSIONS = 4
# Falling behind: when this many `transcribe_chunk` lines already wait behind
# the one at hand, the engine recognises several chunks in one call. Whisper
# pads every call to a 30-second window, so one call per 3-second chunk spends
# most of its time on padding; one call per long stretch does not.
BACKLOG_CHUNKS = 2
# Longest stretch of audio given to the model in one call (its window is 30 s).
MAX_STRETCH_SECONDS = 25.0
# After a failed model load, the next chunk tries again once this much time
# has passed (a download that failed for lack of network).
RELOAD_AFTER_SECONDS = 30.0


def log(message: str) -> None:
    print(f"[sidecar] {message}", file=sys.stderr, flush=True)


class CommandError(ValueError):
    """A command line that cannot be used. Its message is shown to the doctor."""


class SessionsFull(CommandError):
    """A new session while MAX_SESSIONS are open."""


def _reject_duplicates(pairs: list[tuple[str, object]]) -> dict[str, object]:
    result: dict[str, object] = {}
    for key, value in pairs:
        if key in result:
            raise CommandError(f"commande invalide : clé « {key} » en double")
        result[key] = value
    return result


def parse_command(raw: bytes) -> dict[str, object]:
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise CommandError("commande invalide : texte non UTF-8") from error
    try:
        command = json.loads(text, object_pairs_hook=_reject_duplicates)
    except json.JSONDecodeError as error:
        raise CommandError("commande invalide : JSON illisible") from error
    if not isinstance(command, dict):
        raise CommandError("commande invalide : un objet JSON est attendu")
    return command


def _string_field(command: dict[str, object], key: str) -> str:
    value = command.get(key)
    if not isinstance(value, str):
        raise CommandError(f"commande invalide : champ « {key} » manquant ou qui n'est pas du texte")
    return value


def _unsigned_field(command: dict[str, object], key: str, limit: int) -> int:
    value = command.get(key)
    # bool is an int in Python; true is no sample rate.
    if isinstance(value, bool) or not isinstance(value, int) or value < 0 or value > limit:
        raise CommandError(f"commande invalide : champ « {key} » manquant ou qui n'est pas un entier positif")
    return value


def _run_field(command: dict[str, object]) -> int:
    """The command's run; 0 when it names none."""
    return _unsigned_field(command, "run", 2**64 - 1) if "run" in command else 0


@dataclass
class Chunk:
    session_id: str
    run: int
    chunk_seq: int
    rate: int
    source_samples: int
    samples: np.ndarray


def _chunk_audio(command: dict[str, object]) -> Chunk:
    """A chunk command's session, run, sequence number and model-rate samples."""
    session_id = _string_field(command, "session_id")
    pcm_b64 = _string_field(command, "pcm_b64")
    rate = _unsigned_field(command, "source_sample_rate", 2**32 - 1)
    chunk_seq = _unsigned_field(command, "chunk_seq", 2**64 - 1)
    run = _run_field(command)
    try:
        vad.check_sample_rate(rate)
        decoded = vad.decode_pcm_b64(pcm_b64)
        samples = vad.resample(decoded, rate)
    except vad.AudioError as error:
        raise vad.AudioError(f"bloc {chunk_seq} : {error}") from error
    return Chunk(session_id, run, chunk_seq, rate, int(decoded.size), samples)


def _concerns(command: object) -> dict[str, object]:
    """The session, run and chunk a command names, as far as they can be
    read, for the error that answers it."""
    if not isinstance(command, dict):
        return {}
    about: dict[str, object] = {}
    session_id = command.get("session_id")
    if isinstance(session_id, str):
        about["session_id"] = session_id
        run = command.get("run", 0)
        about["run"] = run if isinstance(run, int) and not isinstance(run, bool) and run >= 0 else 0
        seq = command.get("chunk_seq")
        if isinstance(seq, int) and not isinstance(seq, bool) and seq >= 0:
            about["chunk_seq"] = seq
    return about


def _try_chunk(raw: bytes) -> Chunk | None:
    """The chunk a line carries, or None for anything else (other commands,
    lines the ordinary path must answer with an error)."""
    try:
        command = parse_command(raw)
        if command.get("cmd") != "transcribe_chunk":
            return None
        return _chunk_audio(command)
    except (CommandError, vad.AudioError):
        return None


@dataclass
class Session:
    session_id: str
    run: int = 0
    # Source-rate samples received in this run, and their rate.
    received: int = 0
    rate: int = vad.MODEL_SAMPLE_RATE
    detector: vad.VoiceActivityDetector = field(default_factory=vad.VoiceActivityDetector)
    # Model-rate audio kept from earlier chunks, not recognised yet.
    held: np.ndarray = field(default_factory=lambda: np.zeros(0, dtype=np.float32))
    texts: list[str] = field(default_factory=list)
    confidence_sum: float = 0.0
    confidence_weight: float = 0.0

    def add(self, transcript: Transcript) -> None:
        if not transcript.text:
            return
        self.texts.append(transcript.text)
        self.confidence_sum += transcript.confidence * len(transcript.text)
        self.confidence_weight += len(transcript.text)

    def text(self) -> str:
        return " ".join(self.texts)

    def confidence(self) -> float:
        return self.confidence_sum / self.confidence_weight if self.confidence_weight else 0.0

    def receive(self, chunk: Chunk) -> None:
        self.received += chunk.source_samples
        self.rate = chunk.rate

    def committed(self) -> int:
        """Source-rate samples of this run whose text is final: all received
        but the held audio, rounded so that a restart from here never skips
        a sample of it."""
        held_source = -(-self.held.size * self.rate // vad.MODEL_SAMPLE_RATE)
        return max(0, self.received - held_source)


class ModelHolder:
    """Loads the recognizer on a thread of its own, so that the engine
    answers at once (ping, silence) while a model loads or downloads."""

    def __init__(self, factory: Callable[[], Recognizer], clock: Callable[[], float] = time.monotonic) -> None:
        self.factory = factory
        self.clock = clock
        self.lock = threading.Lock()
        self.ready = threading.Event()
        self.recognizer: Recognizer | None = None
        self.failure: str | None = None
        self.failed_at = 0.0
        self.loading = False

    def start(self) -> None:
        with self.lock:
            if self.loading or self.recognizer is not None:
                return
            self.loading = True
            self.ready.clear()
        threading.Thread(target=self._load, name="model-loader", daemon=True).start()

    def _load(self) -> None:
        started = self.clock()
        try:
            recognizer = self.factory()
        except RecognizerUnavailable as error:
            self._finish(None, str(error))
            return
        except Exception as error:  # noqa: BLE001 - the engine must outlive a broken model
            log(f"model load failed: {type(error).__name__}: {error}")
            self._finish(None, "chargement du modèle de reconnaissance impossible")
            return
        log(f"model ready in {self.clock() - started:.1f} s")
        self._finish(recognizer, None)

    def _finish(self, recognizer: Recognizer | None, failure: str | None) -> None:
        with self.lock:
            self.recognizer = recognizer
            self.failure = failure
            self.failed_at = self.clock()
            self.loading = False
        if failure:
            log(f"model unavailable: {failure}")
        self.ready.set()

    def get(self, stop: threading.Event) -> Recognizer:
        """The loaded recognizer; waits while it loads. Raises
        RecognizerUnavailable when loading failed or `stop` is set."""
        with self.lock:
            retry = (
                self.recognizer is None
                and not self.loading
                and self.failure is not None
                and self.clock() - self.failed_at >= RELOAD_AFTER_SECONDS
            )
        if retry:
            self.start()
        while not self.ready.wait(0.1):
            if stop.is_set():
                raise RecognizerUnavailable("arrêt du moteur")
        with self.lock:
            if self.recognizer is not None:
                return self.recognizer
            raise RecognizerUnavailable(
                f"modèle de reconnaissance indisponible : {self.failure or 'raison inconnue'}"
            )


class EventWriter:
    def __init__(self, stream: BinaryIO) -> None:
        self.stream = stream

    def send(self, event: dict[str, object]) -> None:
        line = json.dumps(event, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
        self.stream.write(line.encode("utf-8", errors="replace") + b"\n")
        self.stream.flush()


class Engine:
    def __init__(
        self,
        model: ModelHolder,
        writer: EventWriter,
        stop: threading.Event | None = None,
        batch_when_behind: bool = True,
    ) -> None:
        self.model = model
        self.writer = writer
        self.stop = stop or threading.Event()
        self.batch_when_behind = batch_when_behind
        self.sessions: dict[str, Session] = {}
        # Runs abandoned after an error, by session: their later chunks are
        # refused without being recognised (the client starts a new run).
        self.abandoned: dict[str, int] = {}

    # One line of standard input, without its line ending.
    def handle_line(self, raw: bytes) -> None:
        if not raw.strip():
            return
        command: object = None
        try:
            command = parse_command(raw)
            kind = command.get("cmd")
            if kind == "ping":
                self.writer.send({"type": "pong"})
            elif kind == "transcribe_chunk":
                self.transcribe_chunk(_chunk_audio(command))
            elif kind == "finalize":
                self.finalize(_string_field(command, "session_id"), _run_field(command))
            elif kind == "close":
                self.close(_string_field(command, "session_id"), _run_field(command))
            elif isinstance(kind, str):
                raise CommandError(f"commande inconnue : {kind[:40]}")
            else:
                raise CommandError("commande invalide : champ « cmd » manquant")
        except (CommandError, vad.AudioError, RecognizerUnavailable) as error:
            log(f"command refused ({len(raw)} bytes): {error}")
            self.refuse(_concerns(command), str(error))
        except Exception as error:  # noqa: BLE001 - one bad chunk must not end the engine
            log(f"command failed: {type(error).__name__}: {error}")
            self.refuse(_concerns(command), "erreur interne du moteur de reconnaissance")

    def refuse(self, about: dict[str, object], message: str) -> None:
        """Answers with an error. A run of a session that got one is over:
        its held audio and text are dropped, so that the client's next run,
        sent from its last commit point, starts clean."""
        session_id = about.get("session_id")
        if isinstance(session_id, str):
            run = int(about.get("run", 0))
            session = self.sessions.get(session_id)
            if session is not None and session.run == run:
                del self.sessions[session_id]
            self.abandoned[session_id] = run
        self.writer.send({"type": "error", "message": message, **about})

    def session(self, session_id: str, run: int) -> Session:
        session = self.sessions.get(session_id)
        if session is not None and session.run != run:
            log(f"session {session_id}: run {session.run} replaced by run {run}")
            session = None
        if session is None:
            if self.abandoned.get(session_id) == run:
                raise CommandError("bloc ignoré : une erreur précédente a interrompu cette transcription")
            self.abandoned.pop(session_id, None)
            others = sum(1 for key in self.sessions if key != session_id)
            if others >= MAX_SESSIONS:
                raise SessionsFull(f"moteur occupé : déjà {MAX_SESSIONS} transcriptions ouvertes")
            session = Session(session_id, run)
            self.sessions[session_id] = session
        return session

    def recognise(self, session: Session, audio: np.ndarray) -> Transcript:
        recognizer = self.model.get(self.stop)
        transcript = recognizer.transcribe(audio, prompt_tail(session.text()))
        session.add(transcript)
        return transcript

    def send_partial(self, session: Session, text: Transcript, chunk_seq: int, committed: int) -> None:
        """The one answer every `transcribe_chunk` gets, in order."""
        self.writer.send(
            {
                "type": "partial",
                "session_id": session.session_id,
                "run": session.run,
                "text": text.text,
                "confidence": text.confidence,
                "chunk_seq": chunk_seq,
                "committed": committed,
            }
        )

    def transcribe_chunk(self, chunk: Chunk) -> None:
        session = self.session(chunk.session_id, chunk.run)
        session.receive(chunk)
        samples = chunk.samples
        audio = np.concatenate([session.held, samples]) if session.held.size else samples
        session.held = np.zeros(0, dtype=np.float32)
        detector = session.detector
        frames = detector.speech_frames(audio)
        text = Transcript("", 0.0)
        if detector.has_speech(frames):
            pause_frames = int(np.ceil(detector.MIN_PAUSE_SECONDS / detector.FRAME_SECONDS))
            still_talking = bool(frames[-pause_frames:].any())
            limit = int(MAX_HELD_SECONDS * vad.MODEL_SAMPLE_RATE)
            cut = detector.last_pause(frames) if still_talking else None
            if still_talking and cut is None and audio.size < limit:
                # One run of speech so far: wait for the pause that ends it.
                session.held = audio
            elif cut is not None and audio.size - cut < limit:
                # Recognise up to the last pause; the words after it go with the next chunk.
                held = audio[cut:]
                if detector.has_speech(frames[: cut // detector.frame]):
                    text = self.recognise(session, audio[:cut])
                session.held = held
            else:
                text = self.recognise(session, audio)
        self.send_partial(session, text, chunk.chunk_seq, session.committed())

    # Several chunks at once, for an engine that fell behind.

    def handle_next(self, pending: "deque[bytes]") -> None:
        """Handles the first line of `pending`; when it is a chunk and more
        chunks of the same session and run already wait behind it, takes
        those too (up to MAX_STRETCH_SECONDS of audio) and answers them all."""
        raw = pending.popleft()
        waiting = sum(1 for line in pending if b'"transcribe_chunk"' in line)
        if self.batch_when_behind and waiting >= BACKLOG_CHUNKS:
            chunks = self._gather(raw, pending)
            if chunks is not None:
                try:
                    self.transcribe_batch(chunks)
                except CommandError as error:
                    log(f"batch of {len(chunks)} chunks refused: {error}")
                    self.refuse(self._about(chunks[0]), str(error))
                return
        self.handle_line(raw)

    @staticmethod
    def _about(chunk: Chunk) -> dict[str, object]:
        return {"session_id": chunk.session_id, "run": chunk.run, "chunk_seq": chunk.chunk_seq}

    def _gather(self, raw: bytes, pending: "deque[bytes]") -> list[Chunk] | None:
        first = _try_chunk(raw)
        if first is None:
            # Not a usable chunk: the ordinary path answers it (with its error).
            return None
        chunks = [first]
        total = first.samples.size
        limit = int(MAX_STRETCH_SECONDS * vad.MODEL_SAMPLE_RATE)
        while pending:
            following = _try_chunk(pending[0])
            if (
                following is None
                or following.session_id != first.session_id
                or following.run != first.run
                or total + following.samples.size > limit
            ):
                break
            pending.popleft()
            chunks.append(following)
            total += following.samples.size
        return chunks

    def recognise_timed(self, audio: np.ndarray, prompt: str) -> list[TimedTranscript]:
        recognizer = self.model.get(self.stop)
        timed = getattr(recognizer, "transcribe_timed", None)
        if timed is None:
            return [TimedTranscript(0.0, recognizer.transcribe(audio, prompt))]
        return list(timed(audio, prompt))

    @staticmethod
    def stretches(detector: vad.VoiceActivityDetector, frames: np.ndarray, end: int) -> list[tuple[int, int]]:
        """[begin, end) sample ranges covering [0, end), each at most
        MAX_STRETCH_SECONDS long, cut in pauses where there are some."""
        longest = int(MAX_STRETCH_SECONDS * vad.MODEL_SAMPLE_RATE)
        points = [point for point in detector.pause_points(frames) if 0 < point < end]
        ranges: list[tuple[int, int]] = []
        begin = 0
        while end - begin > longest:
            inside = [point for point in points if begin < point <= begin + longest]
            cut = inside[-1] if inside else begin + longest
            ranges.append((begin, cut))
            begin = cut
        if end > begin:
            ranges.append((begin, end))
        return ranges

    def transcribe_batch(self, chunks: list[Chunk]) -> None:
        session = self.session(chunks[0].session_id, chunks[0].run)
        committed_before = session.committed()
        audio = np.concatenate([session.held] + [chunk.samples for chunk in chunks])
        # Where each chunk starts in `audio`; audio held from before goes with the first.
        starts: list[int] = []
        offset = session.held.size
        for index, chunk in enumerate(chunks):
            starts.append(0 if index == 0 else offset)
            offset += chunk.samples.size
        detector = session.detector
        frames = detector.speech_frames(audio)
        heard: list[list[Transcript]] = [[] for _ in chunks]
        end = 0
        if detector.has_speech(frames):
            end = audio.size
            pause_frames = int(np.ceil(detector.MIN_PAUSE_SECONDS / detector.FRAME_SECONDS))
            if bool(frames[-pause_frames:].any()):
                # Words running on at the end wait for the next chunk, as one chunk's would.
                limit = int(MAX_HELD_SECONDS * vad.MODEL_SAMPLE_RATE)
                cut = detector.last_pause(frames)
                if cut is not None and audio.size - cut < limit:
                    end = cut
                elif cut is None and audio.size < limit:
                    end = 0
            try:
                for begin, stop in self.stretches(detector, frames, end):
                    first_frame = begin // detector.frame
                    last_frame = -(-stop // detector.frame)
                    if not detector.has_speech(frames[first_frame:last_frame]):
                        continue
                    context = " ".join(
                        [session.text()] + [t.text for chunk in heard for t in chunk if t.text]
                    ).strip()
                    for timed in self.recognise_timed(audio[begin:stop], prompt_tail(context)):
                        # A segment's text belongs to the chunk its start falls in.
                        at = begin + int(round(timed.start * vad.MODEL_SAMPLE_RATE))
                        index = max(0, bisect.bisect_right(starts, at) - 1)
                        heard[index].append(timed.transcript)
            except RecognizerUnavailable as error:
                raise CommandError(str(error)) from error
            except Exception as error:  # noqa: BLE001 - one bad stretch must not end the engine
                log(f"batch recognition failed: {type(error).__name__}: {error}")
                raise CommandError("erreur interne du moteur de reconnaissance") from error
        else:
            end = audio.size
        session.held = audio[end:].copy()
        for chunk in chunks:
            session.receive(chunk)
        for index, (chunk, transcripts) in enumerate(zip(chunks, heard)):
            text = combine(transcripts)
            session.add(text)
            # The batch's text is final only as a whole: its last answer carries the new commit point.
            last = index == len(chunks) - 1
            self.send_partial(session, text, chunk.chunk_seq, session.committed() if last else committed_before)

    def finalize(self, session_id: str, run: int) -> None:
        session = self.sessions.get(session_id)
        if session is not None and session.run == run:
            del self.sessions[session_id]
        else:
            # No audio of this run was received (a recording stopped at once).
            session = Session(session_id, run)
        self.abandoned.pop(session_id, None)
        if session.held.size and session.detector.has_speech(session.detector.speech_frames(session.held)):
            try:
                self.recognise(session, session.held)
            except RecognizerUnavailable as error:
                # No final text: the client keeps what was committed and tries again.
                self.refuse({"session_id": session_id, "run": run}, str(error))
                return
        session.held = np.zeros(0, dtype=np.float32)
        self.writer.send(
            {
                "type": "final",
                "session_id": session_id,
                "run": run,
                "text": session.text(),
                "confidence": session.confidence(),
            }
        )

    def close(self, session_id: str, run: int) -> None:
        """Forgets a run the client gave up (a stop, a retranscription)."""
        session = self.sessions.get(session_id)
        if session is not None and session.run == run:
            del self.sessions[session_id]
        if self.abandoned.get(session_id) == run:
            del self.abandoned[session_id]


def _read_lines(stream: BinaryIO, lines: "queue.Queue[bytes | None]", stop: threading.Event) -> None:
    try:
        for raw in stream:
            lines.put(raw.rstrip(b"\r\n"))
    except (OSError, ValueError) as error:
        log(f"stdin read failed: {error}")
    finally:
        stop.set()
        lines.put(None)


def run(
    stdin: BinaryIO,
    stdout: BinaryIO,
    recognizer_factory: Callable[[], Recognizer] = load_recognizer,
    batch_when_behind: bool = True,
) -> int:
    """The command loop; returns when `stdin` reaches its end."""
    stop = threading.Event()
    model = ModelHolder(recognizer_factory)
    model.start()
    engine = Engine(model, EventWriter(stdout), stop, batch_when_behind)
    # Commands are read on their own thread so that the end of input is seen
    # even while a chunk waits for the model.
    lines: queue.Queue[bytes | None] = queue.Queue()
    threading.Thread(target=_read_lines, args=(stdin, lines, stop), name="stdin", daemon=True).start()
    # Lines read but not handled yet: how far behind the engine is.
    pending: deque[bytes] = deque()
    ended = False
    while True:
        if not pending:
            raw = None if ended else lines.get()
            if raw is None:
                return 0
            pending.append(raw)
        while not ended:
            try:
                raw = lines.get_nowait()
            except queue.Empty:
                break
            if raw is None:
                ended = True
            else:
                pending.append(raw)
        try:
            engine.handle_next(pending)
        except BrokenPipeError:
            log("stdout closed")
            return 0


def main(recognizer_factory: Callable[[], Recognizer] = load_recognizer) -> int:
    # The protocol owns the real standard output. Anything a library prints
    # (download bars, warnings) goes to standard error instead.
    protocol_fd = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    with os.fdopen(protocol_fd, "wb", buffering=0) as protocol_out:
        return run(sys.stdin.buffer, protocol_out, recognizer_factory)


if __name__ == "__main__":
    sys.exit(main())
