import json
import os
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

import numpy as np

import engine_support as support
import whisper_runner as runner
from whisper_runner import Segment


class StandInModules:
    """Writes stand-in packages into a temporary folder put first on sys.path;
    each records what it was called with in `sys.modules[name].calls`."""

    def __init__(self, **sources: str) -> None:
        self.sources = sources

    def __enter__(self):
        self.folder = tempfile.TemporaryDirectory()
        for name, source in self.sources.items():
            Path(self.folder.name, f"{name}.py").write_text(textwrap.dedent(source))
        sys.path.insert(0, self.folder.name)
        for name in self.sources:
            sys.modules.pop(name, None)
        return self

    def __exit__(self, *exc):
        sys.path.remove(self.folder.name)
        for name in self.sources:
            sys.modules.pop(name, None)
        self.folder.cleanup()


FASTER_WHISPER = """
    from types import SimpleNamespace
    calls = []
    segments = []

    class WhisperModel:
        def __init__(self, model, **options):
            calls.append(("init", model, options))

        def transcribe(self, audio, **options):
            calls.append(("transcribe", audio, options))
            return iter([SimpleNamespace(**s) for s in segments]), SimpleNamespace(language="fr")
"""

MLX_WHISPER = """
    calls = []
    result = {"text": "", "segments": []}

    def transcribe(audio, **options):
        calls.append((audio, options))
        return result
"""

HUGGINGFACE_HUB = """
    import os
    calls = []
    root = None
    fail = None

    def snapshot_download(**options):
        calls.append(options)
        if fail:
            raise OSError(fail)
        return root
"""


def segment(text, logprob=-0.1, ratio=1.2, no_speech=0.01):
    return {"text": text, "avg_logprob": logprob, "compression_ratio": ratio, "no_speech_prob": no_speech}


class CollapseRepetitionsTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("bonjour docteur", "bonjour docteur"),
            ("j'ai mal j'ai mal j'ai mal j'ai mal au ventre", "j'ai mal au ventre"),
            ("Merci. Merci. Merci. Merci.", "Merci."),
            ("non non", "non non"),
            ("très très bien", "très très bien"),
            ("la la la la la la la la la la", "la"),
            ("depuis trois jours, depuis trois jours, depuis trois jours, et de la fièvre",
             "depuis trois jours, et de la fièvre"),
            ("", ""),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(runner.collapse_repetitions(text), expected)


class AssembleTest(unittest.TestCase):
    def test_loops_and_silence_inventions_are_dropped(self):
        transcript = runner.assemble([
            Segment(" Douleur thoracique", -0.2, 1.3, 0.02),
            Segment(" depuis hier depuis hier depuis hier depuis hier", -0.3, 3.1, 0.01),
            Segment(" Sous-titrage Société Radio-Canada", -0.4, 1.1, 0.3),
            Segment(" euh", -2.0, 1.0, 0.9),
            Segment(" à l'effort.", -0.2, 1.2, 0.05),
        ])
        self.assertEqual(transcript.text, "Douleur thoracique à l'effort.")
        self.assertGreater(transcript.confidence, 0.7)
        self.assertLessEqual(transcript.confidence, 1.0)

    def test_nothing_heard(self):
        self.assertEqual(runner.assemble([]), runner.Transcript("", 0.0))
        self.assertEqual(runner.assemble([Segment("  ", -0.1, 1.0, 0.0)]), runner.Transcript("", 0.0))

    def test_prompt_tail_cuts_at_a_word(self):
        text = "mot " * 100
        tail = runner.prompt_tail(text.strip())
        self.assertLessEqual(len(tail), runner.PROMPT_CHARS)
        self.assertTrue(tail.startswith("mot"))
        self.assertEqual(runner.prompt_tail("court"), "court")


class FasterWhisperTest(unittest.TestCase):
    def test_french_and_guarded_against_loops(self):
        with StandInModules(faster_whisper=FASTER_WHISPER):
            import faster_whisper

            faster_whisper.segments = [segment(" Bonjour,"), segment(" j'ai de la fièvre.")]
            recognizer = runner.FasterWhisperRecognizer("/models/fr")
            audio = support.voice(2.0).astype(np.float64)
            transcript = recognizer.transcribe(audio, "Le patient dit")
            (_, model, init_options), (_, given_audio, options) = faster_whisper.calls
        self.assertEqual(model, "/models/fr")
        self.assertEqual(init_options, {"device": "auto", "compute_type": "auto"})
        self.assertEqual(given_audio.dtype, np.float32)
        self.assertEqual(given_audio.size, 32000)
        self.assertEqual(options["language"], "fr")
        self.assertEqual(options["task"], "transcribe")
        self.assertFalse(options["condition_on_previous_text"])
        self.assertEqual(options["compression_ratio_threshold"], 2.4)
        self.assertEqual(options["temperature"], [0.0, 0.2, 0.4, 0.6, 0.8, 1.0])
        self.assertTrue(options["vad_filter"])
        self.assertEqual(options["initial_prompt"], "Le patient dit")
        self.assertEqual(transcript.text, "Bonjour, j'ai de la fièvre.")
        self.assertAlmostEqual(transcript.confidence, np.exp(-0.1) * 0.99, places=5)

    def test_timed_segments_keep_their_start_and_the_guards(self):
        with StandInModules(faster_whisper=FASTER_WHISPER):
            import faster_whisper

            faster_whisper.segments = [dict(segment(" Bonjour."), start=0.4),
                                       dict(segment(" non non non non", ratio=2.6), start=3.0),
                                       dict(segment(" Au revoir."), start=12.5)]
            timed = runner.FasterWhisperRecognizer("m").transcribe_timed(support.voice(14.0), "")
            options = faster_whisper.calls[-1][2]
        self.assertFalse(options["without_timestamps"])
        self.assertEqual([(t.start, t.transcript.text) for t in timed], [(0.4, "Bonjour."), (12.5, "Au revoir.")])

    def test_empty_prompt_is_no_prompt(self):
        with StandInModules(faster_whisper=FASTER_WHISPER):
            import faster_whisper

            runner.FasterWhisperRecognizer("m").transcribe(support.silence(1), "")
            self.assertIsNone(faster_whisper.calls[-1][2]["initial_prompt"])

    def test_missing_library(self):
        with StandInModules(faster_whisper="raise ImportError('no ctranslate2')\n"):
            with self.assertRaises(runner.RecognizerUnavailable) as caught:
                runner.FasterWhisperRecognizer("m")
        self.assertIn("faster-whisper", str(caught.exception))


class MlxWhisperTest(unittest.TestCase):
    def test_french_and_guarded_against_loops(self):
        with StandInModules(mlx_whisper=MLX_WHISPER):
            import mlx_whisper

            mlx_whisper.result = {"text": "x", "segments": [segment(" Oui."), segment(" non non non non", ratio=2.6)]}
            recognizer = runner.MlxWhisperRecognizer("/models/mlx")
            # The model is loaded (by a first call on silence) before any chunk comes.
            self.assertEqual(len(mlx_whisper.calls), 1)
            self.assertFalse(mlx_whisper.calls[0][0].any())
            transcript = recognizer.transcribe(support.voice(1.0), "")
            audio, options = mlx_whisper.calls[1]
        self.assertEqual(audio.dtype, np.float32)
        self.assertEqual(options["path_or_hf_repo"], "/models/mlx")
        self.assertEqual(options["language"], "fr")
        self.assertFalse(options["condition_on_previous_text"])
        self.assertEqual(options["compression_ratio_threshold"], 2.4)
        self.assertIsNone(options["initial_prompt"])
        self.assertEqual(transcript.text, "Oui.")


class ModelChoiceTest(unittest.TestCase):
    def test_backend_by_platform(self):
        cases = [("Darwin", "arm64", True), ("Darwin", "x86_64", False), ("Linux", "x86_64", False),
                 ("Linux", "aarch64", False)]
        for system, machine, expected in cases:
            with self.subTest(system=system, machine=machine):
                self.assertEqual(runner.uses_mlx(system, machine), expected)

    def test_folder_from_the_environment(self):
        with tempfile.TemporaryDirectory() as folder:
            self.assertEqual(runner.model_dir("ctranslate2", {runner.MODEL_DIR_ENV: folder}), folder)
        with self.assertRaises(runner.RecognizerUnavailable) as caught:
            runner.model_dir("ctranslate2", {runner.MODEL_DIR_ENV: "/nonexistent/model"})
        self.assertIn("/nonexistent/model", str(caught.exception))

    def test_folder_recorded_by_the_installer(self):
        with tempfile.TemporaryDirectory() as folder:
            record = os.path.join(folder, "engine.json")
            model = os.path.join(folder, "model")
            os.mkdir(model)
            with open(record, "w", encoding="utf-8") as file:
                json.dump({"model_dir": model, "variant": "standard"}, file)
            self.assertEqual(runner.model_dir("ctranslate2", {}, record), model)
            # The environment still wins (a developer's own model).
            self.assertEqual(runner.model_dir("ctranslate2", {runner.MODEL_DIR_ENV: folder}, record), folder)
            with open(record, "w", encoding="utf-8") as file:
                file.write("{broken")
            with self.assertRaises(runner.RecognizerUnavailable) as caught:
                runner.model_dir("ctranslate2", {}, record)
            self.assertIn("réinstallez le moteur", str(caught.exception))

    def test_default_model_downloads_only_the_backend_folder(self):
        with tempfile.TemporaryDirectory() as root, StandInModules(huggingface_hub=HUGGINGFACE_HUB):
            import huggingface_hub

            os.mkdir(os.path.join(root, "ctranslate2"))
            huggingface_hub.root = root
            self.assertEqual(runner.model_dir("ctranslate2", {}), os.path.join(root, "ctranslate2"))
            self.assertEqual(huggingface_hub.calls, [{"repo_id": runner.DEFAULT_MODEL_REPO,
                                                      "allow_patterns": ["ctranslate2/*"]}])
            with self.assertRaises(runner.RecognizerUnavailable) as caught:
                runner.model_dir("mlx", {})
            self.assertIn("mlx absent", str(caught.exception))

    def test_failed_download_is_a_french_message(self):
        with StandInModules(huggingface_hub=HUGGINGFACE_HUB):
            import huggingface_hub

            huggingface_hub.fail = "Temporary failure in name resolution"
            with self.assertRaises(runner.RecognizerUnavailable) as caught:
                runner.model_dir("ctranslate2", {})
        self.assertIn("téléchargement du modèle", str(caught.exception))

    def test_load_picks_the_backend(self):
        with tempfile.TemporaryDirectory() as folder, StandInModules(faster_whisper=FASTER_WHISPER, mlx_whisper=MLX_WHISPER):
            env = {runner.MODEL_DIR_ENV: folder}
            self.assertIsInstance(runner.load_recognizer(env, mlx=False), runner.FasterWhisperRecognizer)
            self.assertIsInstance(runner.load_recognizer(env, mlx=True), runner.MlxWhisperRecognizer)


if __name__ == "__main__":
    unittest.main()
