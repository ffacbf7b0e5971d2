import base64
import struct
import unittest

import numpy as np

import engine_support as support
import vad


def dominant_frequency(samples: np.ndarray, rate: int) -> float:
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(samples.size)))
    return float(np.fft.rfftfreq(samples.size, 1 / rate)[int(np.argmax(spectrum))])


def tone(frequency: float, seconds: float, rate: int, level: float = 0.5) -> np.ndarray:
    t = np.arange(int(seconds * rate)) / rate
    return (level * np.sin(2 * np.pi * frequency * t)).astype(np.float32)


class DecodeTest(unittest.TestCase):
    def test_little_endian_floats_in_order(self):
        raw = struct.pack("<4f", 0.0, 0.5, -0.25, 1.0)
        decoded = vad.decode_pcm_b64(base64.b64encode(raw).decode())
        self.assertEqual(decoded.dtype, np.float32)
        self.assertEqual(decoded.tolist(), [0.0, 0.5, -0.25, 1.0])

    def test_empty_chunk_is_no_samples(self):
        self.assertEqual(vad.decode_pcm_b64("").size, 0)

    def test_refused_inputs(self):
        cases = {
            "not base64": "@@@@",
            "url-safe alphabet": base64.urlsafe_b64encode(b"\xfb\xff\xbf\x3f").decode(),
            "missing padding": base64.b64encode(struct.pack("<f", 0.5) * 2)[:-1].decode(),
            "bytes not a whole sample": base64.b64encode(b"\x00\x00\x00\x00\x00\x00").decode(),
        }
        for name, text in cases.items():
            with self.subTest(name), self.assertRaises(vad.AudioError) as caught:
                vad.decode_pcm_b64(text)
            self.assertIn("audio illisible", str(caught.exception))

    def test_non_finite_samples_become_silence_and_peaks_are_clipped(self):
        raw = struct.pack("<5f", float("nan"), float("inf"), float("-inf"), 3.0, -0.5)
        self.assertEqual(vad.decode_pcm_b64(base64.b64encode(raw).decode()).tolist(),
                         [0.0, 0.0, 0.0, 1.0, -0.5])


class ResampleTest(unittest.TestCase):
    def test_lengths_and_pitch_kept(self):
        for rate in (8000, 16000, 22050, 44100, 48000, 96000):
            with self.subTest(rate=rate):
                out = vad.resample(tone(440, 3.0, rate), rate)
                self.assertEqual(out.dtype, np.float32)
                self.assertAlmostEqual(out.size, 48000, delta=1)
                self.assertAlmostEqual(dominant_frequency(out, 16000), 440, delta=2)
                # The tone keeps its level (no gain, no loss in the speech band).
                middle = out[4000:-4000]
                self.assertAlmostEqual(float(np.sqrt(np.mean(middle ** 2))), 0.5 / np.sqrt(2), delta=0.02)

    def test_frequencies_above_the_new_limit_do_not_fold_into_speech(self):
        # 12 kHz at 48 kHz would come back as a 4 kHz whistle without filtering.
        out = vad.resample(tone(12000, 1.0, 48000), 48000)
        self.assertLess(float(np.max(np.abs(out[200:-200]))), 0.02)

    def test_refused_rates(self):
        for rate in (0, -16000, vad.MAX_SOURCE_SAMPLE_RATE + 1):
            with self.subTest(rate=rate), self.assertRaises(vad.AudioError):
                vad.resample(np.zeros(10, dtype=np.float32), rate)


class VoiceActivityTest(unittest.TestCase):
    def test_silence_and_room_noise_are_not_speech(self):
        cases = {
            "digital silence": support.silence(3),
            "quiet room": support.noise(3, -60),
            "fan": support.noise(3, -38),
        }
        for name, audio in cases.items():
            with self.subTest(name):
                detector = vad.VoiceActivityDetector()
                self.assertFalse(detector.has_speech(detector.speech_frames(audio)))

    def test_voice_over_noise_is_speech(self):
        for floor in (-70, -45, -38):
            with self.subTest(floor=floor):
                detector = vad.VoiceActivityDetector()
                detector.speech_frames(support.noise(3, floor))
                audio = support.noise(3, floor, seed=2) + np.concatenate([support.silence(1), support.voice(1), support.silence(1)])
                frames = detector.speech_frames(audio)
                self.assertTrue(detector.has_speech(frames))
                speech_seconds = np.count_nonzero(frames) * detector.FRAME_SECONDS
                self.assertAlmostEqual(speech_seconds, 1.0, delta=0.15)

    def test_a_click_is_not_speech(self):
        detector = vad.VoiceActivityDetector()
        audio = np.concatenate([support.silence(1.5), support.voice(0.06), support.silence(1.44)])
        self.assertFalse(detector.has_speech(detector.speech_frames(audio)))

    def test_starting_in_mid_sentence_does_not_hide_speech(self):
        detector = vad.VoiceActivityDetector()
        frames = detector.speech_frames(support.voice(3))
        self.assertGreater(np.count_nonzero(frames), 0.75 * frames.size)

    def test_last_pause_is_a_cut_between_words(self):
        detector = vad.VoiceActivityDetector()
        audio = np.concatenate([support.voice(1.0), support.silence(0.5), support.voice(0.8), support.silence(0.1), support.voice(0.6)])
        cut = detector.last_pause(detector.speech_frames(audio))
        # The 0.1 s gap is too short; the cut falls inside the 0.5 s pause.
        self.assertIsNotNone(cut)
        self.assertGreater(cut, 1.0 * 16000)
        self.assertLess(cut, 1.5 * 16000)

    def test_no_pause_in_one_run_of_speech(self):
        detector = vad.VoiceActivityDetector()
        self.assertIsNone(detector.last_pause(detector.speech_frames(np.concatenate([support.silence(0.5), support.voice(2.5)]))))


if __name__ == "__main__":
    unittest.main()
