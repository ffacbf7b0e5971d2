"""An engine that fell behind: several chunks waiting on its input are
recognised in longer stretches, and each still gets exactly one partial, in
order."""

import json
import subprocess
import sys
import unittest
from collections import deque

import numpy as np

import engine_support as support
import main
import vad
from engine_support import Output, chunk_line, finalize_line, silence, voice
from whisper_runner import RecognizerUnavailable, TimedTranscript, Transcript

RATE = support.RATE


class BurstRecognizer:
    """Hears each burst of sound as one segment named by its position in the
    whole recording ("w4.5" for a burst that starts 4.5 s in), and records
    the length and start of every call."""

    sample_rate = RATE

    def __init__(self) -> None:
        self.calls: list[float] = []
        self.heard_until = 0.0
        self.fail_with: Exception | None = None

    def transcribe(self, audio, prompt):
        return Transcript(" ".join(t.transcript.text for t in self.transcribe_timed(audio, prompt)), 0.8)

    def transcribe_timed(self, audio, prompt):
        if self.fail_with is not None:
            raise self.fail_with
        self.calls.append(audio.size / RATE)
        frame = int(0.05 * RATE)
        loud = [float(np.sqrt(np.mean(audio[i:i + frame] ** 2))) > 0.01 for i in range(0, audio.size, frame)]
        segments = []
        for index, on in enumerate(loud):
            if on and (index == 0 or not loud[index - 1]):
                start = index * frame / RATE
                segments.append(TimedTranscript(start, Transcript(f"w{self.heard_until + start:.1f}", 0.8)))
        self.heard_until += audio.size / RATE
        return segments


def burst_chunks(layout):
    """3-second chunks from a layout of (speech start, length) in seconds."""
    total = int(np.ceil(max(start + length for start, length in layout) / 3.0)) * 3
    audio = silence(total)
    for start, length in layout:
        audio[int(start * RATE):int(start * RATE) + int(length * RATE)] = voice(length)
    return [audio[i * 3 * RATE:(i + 1) * 3 * RATE] for i in range(total // 3)]


class BacklogTest(unittest.TestCase):
    def setUp(self):
        self.recognizer = BurstRecognizer()
        self.out = Output()
        holder = main.ModelHolder(lambda: self.recognizer)
        holder.start()
        self.engine = main.Engine(holder, main.EventWriter(self.out))

    def handle(self, *lines):
        pending = deque(lines)
        while pending:
            self.engine.handle_next(pending)
        return self.out.events()

    def partials(self, events):
        return [(e["chunk_seq"], e["text"]) for e in events if e["type"] == "partial"]

    def test_queued_chunks_share_one_call_and_each_gets_its_own_text(self):
        chunks = burst_chunks([(0.5, 1.0), (3.6, 1.0), (4.9, 0.6), (9.8, 0.8)])
        events = self.handle(*(chunk_line(c, seq) for seq, c in enumerate(chunks)))
        self.assertEqual(self.partials(events), [(0, "w0.5"), (1, "w3.6 w4.9"), (2, ""), (3, "w9.8")])
        self.assertEqual(self.recognizer.calls, [12.0])
        self.assertTrue(all(e["session_id"] == "s1" for e in events))

    def test_a_long_backlog_goes_by_stretches_of_at_most_25_seconds(self):
        # Speech in every chunk, a pause between them.
        chunks = burst_chunks([(seq * 3 + 0.5, 2.0) for seq in range(14)])[:14]
        events = self.handle(*(chunk_line(c, seq) for seq, c in enumerate(chunks)), finalize_line())
        partials = self.partials(events)
        self.assertEqual([seq for seq, _ in partials], list(range(14)))
        self.assertEqual([text for _, text in partials], [f"w{seq * 3 + 0.5:.1f}" for seq in range(14)])
        self.assertLessEqual(max(self.recognizer.calls), main.MAX_STRETCH_SECONDS)
        self.assertLessEqual(len(self.recognizer.calls), 3)
        self.assertEqual(events[-1]["type"], "final")
        self.assertEqual(events[-1]["text"], " ".join(text for _, text in partials))

    def test_a_batch_stops_at_another_command_or_session(self):
        a = burst_chunks([(0.5, 1.0), (3.5, 1.0), (6.5, 1.0)])
        events = self.handle(chunk_line(a[0], 0), chunk_line(a[1], 1), finalize_line(), chunk_line(a[2], 0, "s2"),
                             chunk_line(a[2], 1, "s2"), chunk_line(a[0], 7, "s3"))
        self.assertEqual([(e["type"], e["session_id"], e.get("chunk_seq")) for e in events],
                         [("partial", "s1", 0), ("partial", "s1", 1), ("final", "s1", None), ("partial", "s2", 0),
                          ("partial", "s2", 1), ("partial", "s3", 7)])
        self.assertEqual(events[2]["text"], "w0.5 w3.5")

    def test_a_bad_line_in_the_backlog_is_answered_in_its_place(self):
        chunks = burst_chunks([(0.5, 1.0), (3.5, 1.0), (9.5, 1.0)])
        bad = json.dumps({"cmd": "transcribe_chunk", "session_id": "s1", "pcm_b64": "%%%%",
                          "source_sample_rate": RATE, "chunk_seq": 2}).encode()
        events = self.handle(chunk_line(chunks[0], 0), chunk_line(chunks[1], 1), bad, chunk_line(chunks[3], 3))
        # The bad chunk ends its run: the chunk after it is refused, not heard without it.
        self.assertEqual([(e["type"], e.get("chunk_seq")) for e in events],
                         [("partial", 0), ("partial", 1), ("error", 2), ("error", 3)])
        self.assertIn("bloc 2 : audio illisible", events[2]["message"])

    def test_a_failed_recognition_is_an_error_and_never_an_empty_answer(self):
        self.recognizer.fail_with = RecognizerUnavailable("modèle de reconnaissance indisponible : test")
        chunks = burst_chunks([(0.5, 1.0), (3.5, 1.0), (6.5, 1.0)])
        events = self.handle(*(chunk_line(c, seq) for seq, c in enumerate(chunks)))
        self.assertEqual(events, [{"type": "error", "message": "modèle de reconnaissance indisponible : test",
                                   "session_id": "s1", "run": 0, "chunk_seq": 0}])

    def test_only_the_last_answer_of_a_batch_moves_the_commit_point(self):
        chunks = burst_chunks([(0.5, 1.0), (3.5, 1.0), (8.2, 1.4)])[:3]
        events = self.handle(*(chunk_line(c, seq) for seq, c in enumerate(chunks)))
        committed = [e["committed"] for e in events]
        self.assertEqual(committed[:2], [0, 0])
        # Up to the pause before the word that runs past the batch.
        self.assertGreater(committed[2] / RATE, 4.5)
        self.assertLess(committed[2] / RATE, 8.2)

    def test_words_running_past_the_batch_wait_for_the_next_chunk(self):
        # The last chunk ends in mid-word after a pause.
        chunks = burst_chunks([(0.5, 1.0), (3.5, 1.0), (8.2, 1.4)])[:3]
        tail = np.concatenate([voice(0.5), silence(2.5)])
        self.handle(*(chunk_line(c, seq) for seq, c in enumerate(chunks)))
        self.assertEqual(len(self.recognizer.calls), 1)
        # The next chunk comes alone: the engine has caught up.
        events = self.handle(chunk_line(tail, 3), finalize_line())
        self.assertEqual(self.partials(events), [(0, "w0.5"), (1, "w3.5"), (2, ""), (3, "w8.2")])
        self.assertEqual(events[-1]["text"], "w0.5 w3.5 w8.2")

    def test_stretches_are_cut_in_pauses(self):
        detector = vad.VoiceActivityDetector()
        frame_seconds = detector.FRAME_SECONDS

        def frames_with_pauses(seconds, pauses):
            frames = np.ones(int(seconds / frame_seconds), dtype=bool)
            for start in pauses:
                frames[int(start / frame_seconds):int((start + 0.5) / frame_seconds)] = False
            return frames

        cases = [
            ("short", 20.0, [5.0], [(0.0, 20.0)]),
            ("cut at the last pause that fits", 40.0, [8.0, 20.0, 30.0], [(0.0, 20.25), (20.25, 40.0)]),
            ("no pause: cut at the limit", 60.0, [], [(0.0, 25.0), (25.0, 50.0), (50.0, 60.0)]),
        ]
        for name, seconds, pauses, expected in cases:
            with self.subTest(name):
                frames = frames_with_pauses(seconds, pauses)
                ranges = main.Engine.stretches(detector, frames, int(seconds * RATE))
                got = [(round(begin / RATE, 2), round(end / RATE, 2)) for begin, end in ranges]
                for (got_begin, got_end), (want_begin, want_end) in zip(got, expected):
                    self.assertAlmostEqual(got_begin, want_begin, delta=0.05)
                    self.assertAlmostEqual(got_end, want_end, delta=0.05)
                self.assertEqual(len(got), len(expected))
                self.assertTrue(all(end - begin <= main.MAX_STRETCH_SECONDS * RATE for begin, end in ranges))


SLOW_ENGINE = """
import sys, time
import numpy as np
import main
from whisper_runner import TimedTranscript, Transcript

class Slow:
    sample_rate = 16000
    def transcribe(self, audio, prompt):
        return self.transcribe_timed(audio, prompt)[0].transcript
    def transcribe_timed(self, audio, prompt):
        # Like Whisper on a CPU: the cost of a call hardly depends on its length.
        time.sleep(0.4)
        print(f"call {audio.size / 16000:.1f}", file=sys.stderr, flush=True)
        return [TimedTranscript(0.0, Transcript(f"{audio.size / 16000:.1f}s", 0.9))]

sys.exit(main.main(lambda: Slow()))
"""


class ProcessBacklogTest(unittest.TestCase):
    def test_a_feeder_far_ahead_gets_every_partial_in_order(self):
        process = subprocess.Popen([sys.executable, "-c", SLOW_ENGINE], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=support.engine_env())
        self.addCleanup(lambda: process.poll() is None and process.kill())
        speech = np.concatenate([voice(2.0), silence(1.0)])
        process.stdin.write(b"".join(chunk_line(speech, seq) + b"\n" for seq in range(10)))
        process.stdin.write(finalize_line() + b"\n")
        process.stdin.close()
        events = [json.loads(line) for line in process.stdout.read().splitlines()]
        self.assertEqual(process.wait(timeout=60), 0)
        calls = process.stderr.read().decode().count("call ")
        process.stdout.close()
        process.stderr.close()
        self.assertEqual([e.get("chunk_seq") for e in events], list(range(10)) + [None])
        self.assertEqual(events[-1]["type"], "final")
        # Whatever was waiting when the engine looked went in one call.
        self.assertLess(calls, 10)


if __name__ == "__main__":
    unittest.main()
