import io
import json
import subprocess
import sys
import threading
import time
import unittest

import numpy as np

import engine_support as support
import main
from engine_support import FakeRecognizer, Output, chunk_line, finalize_line, silence, voice
from whisper_runner import RecognizerUnavailable


def run_engine(lines, recognizer_factory, batch_when_behind=False):
    """All `lines` are queued at once; without `batch_when_behind` each is
    handled on its own, as when the engine keeps up with its feeder."""
    out = Output()
    code = main.run(io.BytesIO(b"".join(line + b"\n" for line in lines)), out, recognizer_factory,
                    batch_when_behind)
    return code, out.events()


class LoopTest(unittest.TestCase):
    def setUp(self):
        self.recognizer = FakeRecognizer()

    def run_lines(self, *lines):
        code, events = run_engine(lines, lambda: self.recognizer)
        self.assertEqual(code, 0)
        return events

    def test_ping(self):
        self.assertEqual(self.run_lines(b'{"cmd":"ping"}', b'  {"cmd" : "ping", "extra": 1}  \r'),
                         [{"type": "pong"}, {"type": "pong"}])

    def test_one_partial_per_chunk_and_the_whole_text_at_the_end(self):
        speech = np.concatenate([voice(1.2), silence(0.6), voice(0.8), silence(0.4)])
        events = self.run_lines(
            chunk_line(silence(3), 0),
            chunk_line(speech, 1),
            chunk_line(silence(3), 2),
            finalize_line(),
        )
        self.assertEqual([e["type"] for e in events], ["partial", "partial", "partial", "final"])
        self.assertEqual([e.get("chunk_seq") for e in events[:3]], [0, 1, 2])
        self.assertTrue(all(e["session_id"] == "s1" for e in events))
        self.assertEqual(events[0]["text"], "")
        self.assertEqual(events[1]["text"], "mots1 3.00s")
        self.assertEqual(events[2]["text"], "")
        self.assertEqual(events[3]["text"], "mots1 3.00s")
        self.assertAlmostEqual(events[3]["confidence"], 0.6)
        # Silence never reached the model.
        self.assertEqual(len(self.recognizer.calls), 1)

    def test_chunks_at_the_device_rate_reach_the_model_at_16_khz(self):
        events = self.run_lines(chunk_line(np.concatenate([voice(2.5, rate=48000), silence(0.5, rate=48000)]), 0, rate=48000))
        self.assertEqual(self.recognizer.calls[0][0], 48000)
        self.assertEqual(events[0]["text"], "mots1 3.00s")

    def test_a_word_running_over_the_chunk_end_is_recognised_whole(self):
        # Chunk 0 ends in mid-word after a pause; chunk 1 finishes the word.
        first = np.concatenate([voice(1.5), silence(0.5), voice(1.0)])
        second = np.concatenate([voice(0.5), silence(2.5)])
        events = self.run_lines(chunk_line(first, 0), chunk_line(second, 1), finalize_line())
        sizes = [size for size, _ in self.recognizer.calls]
        self.assertEqual(len(sizes), 2)
        # Up to the middle of the pause, then the held words with the next chunk.
        self.assertAlmostEqual(sizes[0] / 16000, 1.75, delta=0.05)
        self.assertAlmostEqual((sizes[0] + sizes[1]) / 16000, 6.0, delta=0.01)
        self.assertEqual(events[-1]["text"], f"{events[0]['text']} {events[1]['text']}")
        # The second recognition is given what was heard before as context.
        self.assertEqual(self.recognizer.calls[1][1], events[0]["text"])

    def test_speech_held_at_the_stop_is_recognised_by_finalize(self):
        events = self.run_lines(chunk_line(np.concatenate([silence(0.5), voice(2.5)]), 0), finalize_line())
        self.assertEqual(events[0]["text"], "")
        self.assertEqual(events[1], {"type": "final", "session_id": "s1", "run": 0, "text": "mots1 3.00s",
                                     "confidence": 0.6})

    def test_long_speech_without_pause_is_not_held_for_ever(self):
        events = self.run_lines(chunk_line(voice(3), 0), chunk_line(voice(3), 1), chunk_line(voice(3), 2))
        self.assertEqual([e["text"] for e in events], ["", "mots1 6.00s", ""])

    def test_finalize_of_a_session_never_heard(self):
        self.assertEqual(self.run_lines(finalize_line("vide")),
                         [{"type": "final", "session_id": "vide", "run": 0, "text": "", "confidence": 0.0}])

    def test_sessions_do_not_mix(self):
        speech = np.concatenate([voice(2.0), silence(1.0)])
        events = self.run_lines(chunk_line(speech, 0, "a"), chunk_line(speech, 0, "b"), finalize_line("b"),
                                finalize_line("a"), finalize_line("a"))
        finals = [(e["session_id"], e["text"]) for e in events if e["type"] == "final"]
        self.assertEqual(finals, [("b", "mots2 3.00s"), ("a", "mots1 3.00s"), ("a", "")])

    def test_committed_stops_before_the_speech_held_back(self):
        # Chunk 0 ends in mid-word after a pause: only the audio before the pause is final.
        first = np.concatenate([voice(1.5), silence(0.5), voice(1.0)])
        second = np.concatenate([voice(0.5), silence(2.5)])
        events = self.run_lines(chunk_line(first, 0), chunk_line(second, 1), chunk_line(silence(3), 2))
        held = self.recognizer.calls[0][0]
        self.assertEqual(events[0]["committed"], held)
        self.assertLess(events[0]["committed"], first.size)
        self.assertEqual(events[1]["committed"], first.size + second.size)
        self.assertEqual(events[2]["committed"], first.size + second.size + 3 * 16000)
        # A device rate counts in its own samples.
        _, at_48k = run_engine([chunk_line(np.concatenate([voice(2, rate=48000), silence(1, rate=48000)]), 0,
                                           rate=48000)], lambda: FakeRecognizer())
        self.assertEqual(at_48k[0]["committed"], 3 * 48000)

    def test_a_new_run_starts_the_session_afresh(self):
        speech = np.concatenate([voice(2.0), silence(0.3), voice(0.7)])
        events = self.run_lines(chunk_line(speech, 0), chunk_line(np.concatenate([voice(0.5), silence(2.5)]), 0, run=7),
                                finalize_line(run=7), finalize_line(run=0))
        self.assertEqual([(e["type"], e["run"]) for e in events], [("partial", 0), ("partial", 7), ("final", 7),
                                                                   ("final", 0)])
        # Nothing of run 0 (its text, its held words) reaches run 7.
        self.assertEqual(events[2]["text"], events[1]["text"])
        self.assertEqual(events[3]["text"], "")

    def test_a_closed_run_is_forgotten_without_an_answer(self):
        speech = np.concatenate([voice(2.0), silence(1.0)])
        events = self.run_lines(chunk_line(speech, 0), b'{"cmd":"close","session_id":"s1","run":0}',
                                finalize_line())
        self.assertEqual([e["type"] for e in events], ["partial", "final"])
        self.assertEqual(events[1]["text"], "")

    def test_a_full_engine_refuses_a_new_session_by_name_and_drops_none(self):
        speech = np.concatenate([voice(2.0), silence(1.0)])
        names = [f"s{n}" for n in range(main.MAX_SESSIONS + 1)]
        events = self.run_lines(*(chunk_line(speech, 0, name) for name in names),
                                *(finalize_line(name) for name in names[:-1]))
        refused = events[main.MAX_SESSIONS]
        self.assertEqual((refused["type"], refused["session_id"]), ("error", names[-1]))
        self.assertIn("moteur occupé", refused["message"])
        finals = [e for e in events if e["type"] == "final"]
        self.assertEqual([e["session_id"] for e in finals], names[:-1])
        self.assertTrue(all(e["text"] for e in finals))

    def test_bad_lines_are_answered_and_the_loop_goes_on(self):
        good = json.loads(chunk_line(silence(0.1), 5))

        def chunk(**changes):
            return json.dumps({**good, **changes}).encode()

        cases = [
            (b"not json", "JSON illisible"),
            (b"[1, 2]", "un objet JSON est attendu"),
            (b'{"cmd":"ping","cmd":"ping"}', "en double"),
            (b'{"cmd":"dance"}', "commande inconnue : dance"),
            (b'{"session_id":"s1"}', "« cmd » manquant"),
            (b"\xff\xfe{}", "non UTF-8"),
            (b'{"cmd":"finalize"}', "« session_id »"),
            (chunk(pcm_b64=None), "« pcm_b64 »"),
            (chunk(pcm_b64="%%%%"), "bloc 5 : audio illisible"),
            (chunk(pcm_b64="AAAAAAA="), "bloc 5 : audio illisible"),
            (chunk(source_sample_rate=0), "fréquence d'échantillonnage invalide"),
            (chunk(source_sample_rate=True), "« source_sample_rate »"),
            (chunk(source_sample_rate=16000.0), "« source_sample_rate »"),
            (chunk(chunk_seq=-1), "« chunk_seq »"),
            (chunk(chunk_seq="1"), "« chunk_seq »"),
        ]
        events = self.run_lines(*(line for line, _ in cases), b'{"cmd":"ping"}')
        self.assertEqual(len(events), len(cases) + 1)
        for (line, expected), event in zip(cases, events):
            with self.subTest(line=line[:60]):
                self.assertEqual(event["type"], "error")
                self.assertIn(expected, event["message"])
        self.assertEqual(events[-1], {"type": "pong"})

    def test_a_failing_recognition_is_an_error_naming_its_chunk_and_ends_the_run(self):
        self.recognizer.fail_with = RuntimeError("out of memory")
        speech = np.concatenate([voice(2.0), silence(1.0)])
        events = self.run_lines(chunk_line(speech, 0), chunk_line(silence(3), 1), chunk_line(speech, 0, run=1),
                                finalize_line(run=1))
        self.assertEqual(events[0], {"type": "error", "message": "erreur interne du moteur de reconnaissance",
                                     "session_id": "s1", "run": 0, "chunk_seq": 0})
        # The rest of that run is refused at once; it is never answered as if it were heard.
        self.assertEqual((events[1]["type"], events[1]["chunk_seq"], events[1]["run"]), ("error", 1, 0))
        self.assertIn("une erreur précédente", events[1]["message"])
        # A new run starts clean (the recognizer still fails here, so it is refused too).
        self.assertEqual((events[2]["type"], events[2]["run"]), ("error", 1))
        self.assertEqual(events[3], {"type": "final", "session_id": "s1", "run": 1, "text": "", "confidence": 0.0})

    def test_model_that_cannot_load(self):
        def factory():
            raise RecognizerUnavailable("téléchargement du modèle de reconnaissance impossible")

        speech = np.concatenate([voice(2.0), silence(1.0)])
        _, events = run_engine([chunk_line(silence(3), 0), chunk_line(speech, 1), chunk_line(np.concatenate([silence(1), voice(2)]), 2),
                                finalize_line()], factory)
        self.assertEqual(events[0]["text"], "")
        self.assertEqual(events[1]["type"], "error")
        self.assertIn("modèle de reconnaissance indisponible : téléchargement", events[1]["message"])
        self.assertEqual(events[1]["chunk_seq"], 1)
        self.assertEqual(events[2]["type"], "error")
        self.assertEqual(events[2]["chunk_seq"], 2)
        # A finalize of a run that heard no speech still ends with its final.
        self.assertEqual(events[3], {"type": "final", "session_id": "s1", "run": 0, "text": "", "confidence": 0.0})

    def test_speech_held_at_a_finalize_the_model_cannot_hear_is_an_error_not_a_final(self):
        def factory():
            raise RecognizerUnavailable("téléchargement du modèle de reconnaissance impossible")

        _, events = run_engine([chunk_line(np.concatenate([silence(1), voice(2)]), 0), finalize_line()], factory)
        # One run of speech, held whole for its pause.
        self.assertEqual(events[0]["committed"], 0)
        self.assertEqual(events[1]["type"], "error")
        self.assertEqual(events[1]["session_id"], "s1")
        self.assertEqual(len(events), 2)


class ModelHolderTest(unittest.TestCase):
    def test_a_failed_load_is_tried_again_later(self):
        now = [0.0]
        attempts = []

        def factory():
            attempts.append(now[0])
            if len(attempts) == 1:
                raise RecognizerUnavailable("pas de réseau")
            return FakeRecognizer()

        holder = main.ModelHolder(factory, clock=lambda: now[0])
        holder.start()
        stop = threading.Event()
        with self.assertRaises(RecognizerUnavailable):
            holder.get(stop)
        now[0] = main.RELOAD_AFTER_SECONDS - 1
        with self.assertRaises(RecognizerUnavailable):
            holder.get(stop)
        self.assertEqual(len(attempts), 1)
        now[0] = main.RELOAD_AFTER_SECONDS + 1
        self.assertIsInstance(holder.get(stop), FakeRecognizer)
        self.assertEqual(len(attempts), 2)


ENGINE = [sys.executable, str(support.ENGINE_DIR / "main.py")]


class ProcessTest(unittest.TestCase):
    """The real entry point over real pipes."""

    def start(self, command):
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=support.engine_env())
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.addCleanup(process.stderr.close)
        self.addCleanup(process.stdout.close)
        return process

    def ask(self, process, line):
        process.stdin.write(line + b"\n")
        process.stdin.flush()
        return json.loads(process.stdout.readline())

    def test_answers_then_exits_when_its_input_closes(self):
        process = self.start(ENGINE)
        self.assertEqual(self.ask(process, b'{"cmd":"ping"}'), {"type": "pong"})
        self.assertEqual(self.ask(process, chunk_line(silence(3), 0))["text"], "")
        # Without the model's packages, speech gets an error, never invented text.
        error = self.ask(process, chunk_line(np.concatenate([voice(2), silence(1)]), 1))
        self.assertEqual(error["type"], "error")
        self.assertIn("modèle de reconnaissance indisponible", error["message"])
        process.stdin.close()
        self.assertEqual(process.wait(timeout=30), 0)
        self.assertEqual(process.stdout.read(), b"")

    def test_exits_when_input_closes_while_a_chunk_waits_for_the_model(self):
        # A model that never finishes loading, and a library that prints on stdout.
        code = ("import sys, time, main\n"
                "def slow():\n    print('loading...'); sys.stdout.flush(); time.sleep(3600)\n"
                "sys.exit(main.main(slow))")
        process = self.start([sys.executable, "-c", code])
        self.assertEqual(self.ask(process, b'{"cmd":"ping"}'), {"type": "pong"})
        process.stdin.write(chunk_line(np.concatenate([voice(2), silence(1)]), 0) + b"\n")
        process.stdin.close()
        self.assertEqual(process.wait(timeout=30), 0)
        # Whatever the library printed went to stderr, not into the protocol.
        for line in process.stdout.read().splitlines():
            json.loads(line)
        self.assertIn(b"loading...", process.stderr.read())


if __name__ == "__main__":
    unittest.main()
