"""French speech recognition with a Whisper model.

Linux and Intel Macs run the model through faster-whisper (CTranslate2);
Apple silicon runs it through mlx-whisper. Both sit behind `Recognizer`, so
the command loop never depends on either library.
"""

from __future__ import annotations

import json
import math
import os
import platform
import re
import sys
from dataclasses import dataclass
from typing import Callable, Iterable, Protocol

import numpy as np

from vad import MODEL_SAMPLE_RATE

# Whisper large-v3 fine-tuned on French, distilled to a 16-layer decoder: the
# repository holds a CTranslate2 conversion and an MLX one side by side.
DEFAULT_MODEL_REPO = "bofenghuang/whisper-large-v3-french-distil-dec16"
# A folder holding an already converted model, used instead of the download
# (offline machines, another model).
MODEL_DIR_ENV = "VARNEL_WHISPER_MODEL"
# Written by the application's installer beside this file: the folder of the
# model it downloaded and checked (key "model_dir").
ENGINE_RECORD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "engine.json")

LANGUAGE = "fr"
# Decoding falls back to sampling when the greedy text looks like a loop
# (too compressible) or is too unlikely.
TEMPERATURES = (0.0, 0.2, 0.4, 0.6, 0.8, 1.0)
COMPRESSION_RATIO_THRESHOLD = 2.4
LOG_PROB_THRESHOLD = -1.0
NO_SPEECH_THRESHOLD = 0.6
BEAM_SIZE = 5
# Only this much of the text already heard is given as context: enough to
# carry names and spelling across 3-second chunks, too little to restart a loop.
PROMPT_CHARS = 160

# Texts that Whisper is known to invent on noise in French (subtitle credits
# of its training data). A segment made only of one of them is dropped.
KNOWN_HALLUCINATIONS = frozenset(
    {
        "sous-titrage société radio-canada",
        "sous-titrage st' 501",
        "sous-titres réalisés par la communauté d'amara.org",
        "sous-titres réalisés para la communauté d'amara.org",
        "merci d'avoir regardé cette vidéo",
        "merci d'avoir regardé cette vidéo !",
        "sous-titrage fr : sous-titres",
        "abonnez-vous",
    }
)


class RecognizerUnavailable(RuntimeError):
    """The model or its library cannot be loaded. The message is French."""


@dataclass(frozen=True)
class Transcript:
    text: str
    # 0 to 1: how sure the model is of the text (0 when there is none).
    confidence: float


@dataclass(frozen=True)
class TimedTranscript:
    # Seconds from the start of the audio given to the model.
    start: float
    transcript: Transcript


class Recognizer(Protocol):
    sample_rate: int

    def transcribe(self, audio: np.ndarray, prompt: str) -> Transcript:
        """`audio`: mono float32 at `sample_rate`. `prompt`: text heard just
        before, possibly empty."""
        ...

    # Recognizers may also offer `transcribe_timed(audio, prompt)`, the text
    # of each segment with its start time (list[TimedTranscript]), used when
    # the engine recognises a long stretch for several chunks at once.


@dataclass(frozen=True)
class Segment:
    text: str
    avg_logprob: float
    compression_ratio: float
    no_speech_prob: float


_WORD = re.compile(r"\S+")


def _normalise_word(word: str) -> str:
    return word.strip(".,;:!?…«»\"'()").lower()


def collapse_repetitions(text: str, max_ngram: int = 8, min_repeats: int = 3) -> str:
    """Cuts a phrase repeated `min_repeats` times or more in a row down to one
    occurrence ("je pense je pense je pense" → "je pense"): the mark of a
    decoding loop, never of real speech in a 3-second chunk."""
    words = _WORD.findall(text)
    if len(words) < min_repeats:
        return text.strip()
    keys = [_normalise_word(word) for word in words]
    kept_words: list[str] = []
    kept_keys: list[str] = []
    index = 0
    while index < len(words):
        collapsed = False
        for size in range(1, max_ngram + 1):
            if index + size * min_repeats > len(words):
                break
            gram = keys[index : index + size]
            if not any(gram):
                continue
            repeats = 1
            while keys[index + repeats * size : index + (repeats + 1) * size] == gram:
                repeats += 1
            if repeats >= min_repeats:
                kept_words.extend(words[index : index + size])
                kept_keys.extend(gram)
                index += repeats * size
                collapsed = True
                break
        if not collapsed:
            kept_words.append(words[index])
            kept_keys.append(keys[index])
            index += 1
    return " ".join(kept_words)


def _is_known_hallucination(text: str) -> bool:
    normalised = " ".join(text.strip().lower().split())
    return normalised in KNOWN_HALLUCINATIONS or normalised.rstrip(" .!") in KNOWN_HALLUCINATIONS


def assemble(segments: Iterable[Segment]) -> Transcript:
    """Text and confidence of one chunk from the model's segments, with the
    loops and the silence inventions taken out."""
    texts: list[str] = []
    weighted = 0.0
    weight = 0.0
    for segment in segments:
        text = segment.text.strip()
        if not text:
            continue
        if segment.compression_ratio > COMPRESSION_RATIO_THRESHOLD:
            # Still a loop after every fallback temperature.
            continue
        if segment.no_speech_prob > NO_SPEECH_THRESHOLD and segment.avg_logprob < LOG_PROB_THRESHOLD:
            continue
        if _is_known_hallucination(text):
            continue
        text = collapse_repetitions(text)
        if not text:
            continue
        texts.append(text)
        probability = math.exp(min(0.0, segment.avg_logprob)) * (1.0 - min(1.0, max(0.0, segment.no_speech_prob)))
        weighted += probability * len(text)
        weight += len(text)
    joined = collapse_repetitions(" ".join(texts))
    if not joined:
        return Transcript("", 0.0)
    return Transcript(joined, float(min(1.0, max(0.0, weighted / weight))))


def assemble_timed(segments: Iterable[tuple[float, Segment]]) -> list[TimedTranscript]:
    """Each segment on its own, with the same guards as `assemble`; segments
    left empty are dropped."""
    timed: list[TimedTranscript] = []
    for start, segment in segments:
        transcript = assemble([segment])
        if transcript.text:
            timed.append(TimedTranscript(max(0.0, float(start)), transcript))
    return timed


def combine(transcripts: Iterable[Transcript]) -> Transcript:
    """One text from several, confidence weighted by length."""
    texts: list[str] = []
    weighted = 0.0
    weight = 0.0
    for transcript in transcripts:
        if not transcript.text:
            continue
        texts.append(transcript.text)
        weighted += transcript.confidence * len(transcript.text)
        weight += len(transcript.text)
    joined = collapse_repetitions(" ".join(texts))
    if not joined:
        return Transcript("", 0.0)
    return Transcript(joined, float(weighted / weight))


def prompt_tail(text: str) -> str:
    """The end of `text` to give as context, cut at a word boundary."""
    if len(text) <= PROMPT_CHARS:
        return text
    tail = text[-PROMPT_CHARS:]
    space = tail.find(" ")
    return tail[space + 1 :] if space >= 0 else tail


class FasterWhisperRecognizer:
    sample_rate = MODEL_SAMPLE_RATE

    def __init__(self, model_dir: str) -> None:
        try:
            from faster_whisper import WhisperModel
        except ImportError as error:
            raise RecognizerUnavailable("la bibliothèque faster-whisper n'est pas installée") from error
        # CPU or GPU, and the fastest number format that device supports.
        self.model = WhisperModel(model_dir, device="auto", compute_type="auto")

    def transcribe(self, audio: np.ndarray, prompt: str) -> Transcript:
        return assemble(segment for _start, segment in self._segments(audio, prompt, timestamps=False))

    def transcribe_timed(self, audio: np.ndarray, prompt: str) -> list[TimedTranscript]:
        return assemble_timed(self._segments(audio, prompt, timestamps=True))

    def _segments(self, audio: np.ndarray, prompt: str, timestamps: bool) -> Iterable[tuple[float, Segment]]:
        segments, _info = self.model.transcribe(
            np.asarray(audio, dtype=np.float32),
            language=LANGUAGE,
            task="transcribe",
            beam_size=BEAM_SIZE,
            temperature=list(TEMPERATURES),
            compression_ratio_threshold=COMPRESSION_RATIO_THRESHOLD,
            log_prob_threshold=LOG_PROB_THRESHOLD,
            no_speech_threshold=NO_SPEECH_THRESHOLD,
            # Each chunk stands alone: a loop in one window cannot feed the next.
            condition_on_previous_text=False,
            initial_prompt=prompt or None,
            # Start times are only needed to share a long stretch's text out
            # between the chunks it covers (faster-whisper gives them in the
            # input's time, voice-activity filtering undone).
            without_timestamps=not timestamps,
            # Silero voice-activity detection, shipped inside faster-whisper.
            vad_filter=True,
        )
        return (
            (float(getattr(s, "start", 0.0) or 0.0), Segment(s.text, s.avg_logprob, s.compression_ratio, s.no_speech_prob))
            for s in segments
        )


class MlxWhisperRecognizer:
    sample_rate = MODEL_SAMPLE_RATE

    def __init__(self, model_dir: str) -> None:
        try:
            import mlx_whisper
        except ImportError as error:
            raise RecognizerUnavailable("la bibliothèque mlx-whisper n'est pas installée") from error
        self.mlx_whisper = mlx_whisper
        self.model_dir = model_dir
        # mlx-whisper loads the model at its first call: make that call now,
        # so the first chunk of a recording does not wait for it.
        self.transcribe(np.zeros(MODEL_SAMPLE_RATE, dtype=np.float32), "")

    def transcribe(self, audio: np.ndarray, prompt: str) -> Transcript:
        return assemble(segment for _start, segment in self._segments(audio, prompt))

    def transcribe_timed(self, audio: np.ndarray, prompt: str) -> list[TimedTranscript]:
        return assemble_timed(self._segments(audio, prompt))

    def _segments(self, audio: np.ndarray, prompt: str) -> list[tuple[float, Segment]]:
        result = self.mlx_whisper.transcribe(
            np.asarray(audio, dtype=np.float32),
            path_or_hf_repo=self.model_dir,
            verbose=None,
            language=LANGUAGE,
            task="transcribe",
            temperature=TEMPERATURES,
            compression_ratio_threshold=COMPRESSION_RATIO_THRESHOLD,
            logprob_threshold=LOG_PROB_THRESHOLD,
            no_speech_threshold=NO_SPEECH_THRESHOLD,
            condition_on_previous_text=False,
            initial_prompt=prompt or None,
            word_timestamps=False,
        )
        return [
            (
                float(s.get("start", 0.0)),
                Segment(
                    str(s.get("text", "")),
                    float(s.get("avg_logprob", 0.0)),
                    float(s.get("compression_ratio", 0.0)),
                    float(s.get("no_speech_prob", 0.0)),
                ),
            )
            for s in result.get("segments", [])
        ]


def uses_mlx(system: str | None = None, machine: str | None = None) -> bool:
    system = platform.system() if system is None else system
    machine = platform.machine() if machine is None else machine
    return system == "Darwin" and machine == "arm64"


def installed_model_dir(record: str = ENGINE_RECORD) -> str | None:
    """The model folder the installer recorded, or None without a record."""
    try:
        with open(record, encoding="utf-8") as file:
            chosen = json.load(file).get("model_dir")
    except FileNotFoundError:
        return None
    except (OSError, ValueError, AttributeError) as error:
        raise RecognizerUnavailable("fichier engine.json illisible : réinstallez le moteur") from error
    if not isinstance(chosen, str) or not chosen:
        raise RecognizerUnavailable("fichier engine.json sans dossier de modèle : réinstallez le moteur")
    return chosen


def model_dir(subfolder: str, environ: dict[str, str] | None = None, record: str = ENGINE_RECORD) -> str:
    """Folder of the converted model: the one named by the environment, else
    the one the installer downloaded, else the default model's `subfolder`,
    downloaded once into the local cache (an engine installed without its
    model)."""
    environ = os.environ if environ is None else environ
    chosen = environ.get(MODEL_DIR_ENV, "") or installed_model_dir(record)
    if chosen:
        if not os.path.isdir(chosen):
            raise RecognizerUnavailable(f"dossier du modèle introuvable : {chosen}")
        return chosen
    try:
        from huggingface_hub import snapshot_download
    except ImportError as error:
        raise RecognizerUnavailable("la bibliothèque huggingface_hub n'est pas installée") from error
    try:
        root = snapshot_download(repo_id=DEFAULT_MODEL_REPO, allow_patterns=[f"{subfolder}/*"])
    except Exception as error:  # noqa: BLE001 - any download failure reads the same to the doctor
        print(f"model download failed: {type(error).__name__}: {error}", file=sys.stderr)
        raise RecognizerUnavailable(
            "téléchargement du modèle de reconnaissance impossible (connexion Internet ?)"
        ) from error
    path = os.path.join(root, subfolder)
    if not os.path.isdir(path):
        raise RecognizerUnavailable(f"modèle de reconnaissance incomplet : {subfolder} absent")
    return path


def load_recognizer(
    environ: dict[str, str] | None = None,
    mlx: bool | None = None,
) -> Recognizer:
    """The recognizer of this machine, model loaded. Slow: downloads the
    model the first time."""
    mlx = uses_mlx() if mlx is None else mlx
    if mlx:
        return MlxWhisperRecognizer(model_dir("mlx", environ))
    return FasterWhisperRecognizer(model_dir("ctranslate2", environ))


RecognizerFactory = Callable[[], Recognizer]
