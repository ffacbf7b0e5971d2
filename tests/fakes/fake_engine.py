#!/usr/bin/env python3
"""A scripted speech engine for tests: speaks the engine's JSON-lines protocol
over stdin/stdout, decodes the PCM it receives and answers with figures
computed from it, so tests can check what reached it sample for sample.

Like the real engine, every answer names its session and run, a new run of a
session starts it afresh, a run that got an error is abandoned (its later
chunks are refused), `close` forgets a run, and no more than four sessions
are open at once (a fifth is refused by name).

Behaviour is chosen through the environment:
  FAKE_ENGINE_DIR        if set: appends each chunk's raw bytes to
                         <dir>/<session_id>.pcm and every command (without
                         its PCM) to <dir>/commands.jsonl
  FAKE_ENGINE_MODE       "echo" (default), "hold", "replay", "hang", "silent"
  FAKE_ENGINE_WRITES     replay mode: JSON array of Base64 strings; each ping
                         sends the next one's bytes to stdout in a single write
  FAKE_ENGINE_DELAY_MS   delay before each chunk's answer
  FAKE_ENGINE_FINAL_DELAY_MS  delay before the final answer
  FAKE_ENGINE_ERROR_ON   comma-separated chunk numbers answered with an error
  FAKE_ENGINE_ERROR_ABOVE  chunks whose mean absolute level is above this
                         are answered with an error
  FAKE_ENGINE_ERROR_TIMES  how often each of those chunks (by session and
                         number) is refused before it is heard; default 1
  FAKE_ENGINE_SILENCE    mean absolute level under which a chunk counts as
                         silence (echo mode) and a sample counts as quiet
                         (hold mode); default 0.0005
  FAKE_ENGINE_TEXT       echo mode: if set, the text of every chunk that is
                         not silence, instead of the figures
  FAKE_ENGINE_PAUSE      hold mode: quiet samples in a row that make a pause;
                         default 400

Echo mode: a chunk's text is "n=<samples> sum=<sum of samples, 6 decimals>"
and every chunk is final at once. Hold mode, like a real recognizer: a word
is a stretch of loud samples between pauses, named "w<samples>/<sum, 4
decimals>"; the audio after the last pause is held until a later chunk ends
its word (or `finalize`), and `committed` says up to which sample the text
is final. The final text joins the run's texts with single spaces. The
engine ends when its stdin closes.
"""

import base64
import json
import os
import struct
import sys
import time

MAX_SESSIONS = 4


def write_out(data: bytes) -> None:
    os.write(1, data)


def emit(event: dict) -> None:
    write_out((json.dumps(event, separators=(",", ":")) + "\n").encode("utf-8"))


def log_command(directory, command):
    if not directory:
        return
    shown = {k: v for k, v in command.items() if k != "pcm_b64"}
    if "pcm_b64" in command:
        shown["pcm_len"] = len(command["pcm_b64"])
    with open(os.path.join(directory, "commands.jsonl"), "a", encoding="utf-8") as log:
        log.write(json.dumps(shown) + "\n")


def words_of(samples, quiet, pause):
    """The words in `samples`: stretches of loud samples split at runs of at
    least `pause` quiet ones."""
    words = []
    start = None
    last_loud = None
    for index, value in enumerate(samples):
        if abs(value) >= quiet:
            if start is None or index - last_loud > pause:
                if start is not None:
                    words.append(samples[start:last_loud + 1])
                start = index
            last_loud = index
    if start is not None:
        words.append(samples[start:last_loud + 1])
    return [f"w{len(word)}/{sum(word):.4f}" for word in words]


def held_from(samples, quiet, pause):
    """Where the audio to hold starts: after the last pause when speech runs
    on to the end, else nothing is held."""
    trailing_quiet = 0
    for value in reversed(samples):
        if abs(value) >= quiet:
            break
        trailing_quiet += 1
    if trailing_quiet >= pause or trailing_quiet == len(samples):
        return len(samples)
    # Speech runs to the end: find the last pause before it.
    run = 0
    for index in range(len(samples) - trailing_quiet - 1, -1, -1):
        if abs(samples[index]) < quiet:
            run += 1
            if run >= pause:
                end = index + run
                return end
        else:
            run = 0
    return 0


class Run:
    def __init__(self, run):
        self.run = run
        self.texts = []
        self.held = []
        self.received = 0


def main() -> int:
    mode = os.environ.get("FAKE_ENGINE_MODE", "echo")
    directory = os.environ.get("FAKE_ENGINE_DIR")
    writes = json.loads(os.environ.get("FAKE_ENGINE_WRITES", "[]"))
    delay = int(os.environ.get("FAKE_ENGINE_DELAY_MS", "0")) / 1000
    final_delay = int(os.environ.get("FAKE_ENGINE_FINAL_DELAY_MS", "0")) / 1000
    error_on = {int(n) for n in os.environ.get("FAKE_ENGINE_ERROR_ON", "").split(",") if n}
    error_above = os.environ.get("FAKE_ENGINE_ERROR_ABOVE")
    error_above = float(error_above) if error_above else None
    error_times = int(os.environ.get("FAKE_ENGINE_ERROR_TIMES", "1"))
    silence = float(os.environ.get("FAKE_ENGINE_SILENCE", "0.0005"))
    fixed_text = os.environ.get("FAKE_ENGINE_TEXT")
    pause = int(os.environ.get("FAKE_ENGINE_PAUSE", "400"))

    if mode == "hang":
        # Never reads: the application's writes must time out, not block.
        while True:
            time.sleep(3600)

    sessions = {}
    abandoned = {}
    refusals = {}

    def refuse(message, session=None, run=None, seq=None):
        event = {"type": "error", "message": message}
        if session is not None:
            event.update({"session_id": session, "run": run})
            if seq is not None:
                event["chunk_seq"] = seq
            current = sessions.get(session)
            if current is not None and current.run == run:
                del sessions[session]
            abandoned[session] = run
        emit(event)

    for raw in sys.stdin.buffer:
        line = raw.decode("utf-8").strip()
        if not line:
            continue
        try:
            command = json.loads(line)
        except ValueError as error:
            emit({"type": "error", "message": f"bad json: {error}"})
            continue
        log_command(directory, command)
        kind = command.get("cmd")
        if mode == "silent":
            continue
        if kind == "ping":
            if mode == "replay":
                if writes:
                    write_out(base64.b64decode(writes.pop(0)))
            else:
                emit({"type": "pong"})
        elif kind == "transcribe_chunk":
            session = command["session_id"]
            run_number = command.get("run", 0)
            seq = command["chunk_seq"]
            pcm = base64.b64decode(command["pcm_b64"], validate=True)
            if directory:
                with open(os.path.join(directory, session + ".pcm"), "ab") as out:
                    out.write(pcm)
            count = len(pcm) // 4
            samples = list(struct.unpack(f"<{count}f", pcm[: count * 4]))
            if delay:
                time.sleep(delay)
            state = sessions.get(session)
            if state is None or state.run != run_number:
                if abandoned.get(session) == run_number:
                    refuse(f"chunk {seq} ignoré après une erreur", session, run_number, seq)
                    continue
                abandoned.pop(session, None)
                if state is None and len(sessions) >= MAX_SESSIONS:
                    refuse("moteur occupé", session, run_number, seq)
                    continue
                state = Run(run_number)
                sessions[session] = state
            level = sum(abs(s) for s in samples) / max(count, 1)
            triggered = seq in error_on or (error_above is not None and level > error_above)
            key = (session, seq)
            if triggered and refusals.get(key, 0) < error_times:
                refusals[key] = refusals.get(key, 0) + 1
                refuse(f"chunk {seq} refusé", session, run_number, seq)
                continue
            state.received += count
            if mode == "hold":
                audio = state.held + samples
                cut = held_from(audio, silence, pause)
                text = " ".join(words_of(audio[:cut], silence, pause))
                state.held = audio[cut:]
            elif level < silence:
                text = ""
            elif fixed_text is not None:
                text = fixed_text
            else:
                text = f"n={count} sum={sum(samples):.6f}"
            if text:
                state.texts.append(text)
            emit({"type": "partial", "session_id": session, "run": run_number, "text": text,
                  "confidence": 0.5, "chunk_seq": seq, "committed": state.received - len(state.held)})
        elif kind == "finalize":
            session = command["session_id"]
            run_number = command.get("run", 0)
            if final_delay:
                time.sleep(final_delay)
            state = sessions.get(session)
            if state is None or state.run != run_number:
                state = Run(run_number)
            else:
                del sessions[session]
            abandoned.pop(session, None)
            if state.held:
                tail = " ".join(words_of(state.held, silence, pause))
                if tail:
                    state.texts.append(tail)
            emit({"type": "final", "session_id": session, "run": run_number,
                  "text": " ".join(state.texts), "confidence": 0.9})
        elif kind == "close":
            session = command["session_id"]
            state = sessions.get(session)
            if state is not None and state.run == command.get("run", 0):
                del sessions[session]
        else:
            emit({"type": "error", "message": "unknown command"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
