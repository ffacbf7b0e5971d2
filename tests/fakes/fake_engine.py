#!/usr/bin/env python3
"""A scripted speech engine for tests: speaks the engine's JSON-lines protocol
over stdin/stdout, decodes the PCM it receives and answers with figures
computed from it, so tests can check what reached it sample for sample.

Behaviour is chosen through the environment:
  FAKE_ENGINE_DIR        if set: appends each chunk's raw bytes to
                         <dir>/<session_id>.pcm and every command (without
                         its PCM) to <dir>/commands.jsonl
  FAKE_ENGINE_MODE       "echo" (default), "replay", "hang", "silent"
  FAKE_ENGINE_WRITES     replay mode: JSON array of Base64 strings; each ping
                         sends the next one's bytes to stdout in a single write
  FAKE_ENGINE_DELAY_MS   echo mode: delay before each chunk's answer
  FAKE_ENGINE_FINAL_DELAY_MS  echo mode: delay before the final answer
  FAKE_ENGINE_ERROR_ON   echo mode: comma-separated chunk numbers answered
                         with an error event instead of a partial
  FAKE_ENGINE_SILENCE    echo mode: mean absolute level under which a chunk
                         counts as silence (empty text); default 0.0005
  FAKE_ENGINE_TEXT       echo mode: if set, the text of every chunk that is
                         not silence, instead of the figures

A chunk's text is "n=<samples> sum=<sum of samples, 6 decimals>"; the final
text joins the non-empty chunk texts of the session with single spaces.
The engine ends when its stdin closes.
"""

import base64
import json
import os
import struct
import sys
import time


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


def main() -> int:
    mode = os.environ.get("FAKE_ENGINE_MODE", "echo")
    directory = os.environ.get("FAKE_ENGINE_DIR")
    writes = json.loads(os.environ.get("FAKE_ENGINE_WRITES", "[]"))
    delay = int(os.environ.get("FAKE_ENGINE_DELAY_MS", "0")) / 1000
    final_delay = int(os.environ.get("FAKE_ENGINE_FINAL_DELAY_MS", "0")) / 1000
    error_on = {int(n) for n in os.environ.get("FAKE_ENGINE_ERROR_ON", "").split(",") if n}
    silence = float(os.environ.get("FAKE_ENGINE_SILENCE", "0.0005"))
    fixed_text = os.environ.get("FAKE_ENGINE_TEXT")

    if mode == "hang":
        # Never reads: the application's writes must time out, not block.
        while True:
            time.sleep(3600)

    texts = {}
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
            pcm = base64.b64decode(command["pcm_b64"], validate=True)
            if directory:
                with open(os.path.join(directory, session + ".pcm"), "ab") as out:
                    out.write(pcm)
            count = len(pcm) // 4
            samples = struct.unpack(f"<{count}f", pcm[: count * 4])
            seq = command["chunk_seq"]
            if delay:
                time.sleep(delay)
            if seq in error_on:
                emit({"type": "error", "message": f"chunk {seq} refusé"})
                continue
            level = sum(abs(s) for s in samples) / max(count, 1)
            if level < silence:
                text = ""
            elif fixed_text is not None:
                text = fixed_text
            else:
                text = f"n={count} sum={sum(samples):.6f}"
            if text:
                texts.setdefault(session, []).append(text)
            emit({"type": "partial", "session_id": session, "text": text,
                  "confidence": 0.5, "chunk_seq": seq})
        elif kind == "finalize":
            session = command["session_id"]
            if final_delay:
                time.sleep(final_delay)
            emit({"type": "final", "session_id": session,
                  "text": " ".join(texts.pop(session, [])), "confidence": 0.9})
        else:
            emit({"type": "error", "message": "unknown command"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
