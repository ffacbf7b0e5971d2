import { useCallback, useEffect, useRef, useState } from 'react';

import { invoke, listen } from '../ipc';
import { messageOf } from '../storage';
import { isRecordingShortcut, isTypingTarget } from './shortcut';

export const TICK_MS = 1000;

/** The core's refusal when a session it knows of is still running (e.g. after a reload). */
export const ALREADY_RUNNING = 'Une consultation est déjà en cours';

interface StartResponse {
  consultation_id: string;
}

/** `recording_status`: null when the core records nothing. */
export interface RecordingStatus {
  consultation_id: string;
  paused: boolean;
  started_at: string;
}

/**
 * Milliseconds of a stored RFC 3339 time; the core keeps up to nine decimals,
 * more than every engine's `Date.parse` accepts. Null when unreadable.
 */
export function parseStartedAt(text: string): number | null {
  const ms = Date.parse(text.replace(/(\.\d{3})\d+/, '$1'));
  return Number.isNaN(ms) ? null : ms;
}

/** Timer text: minutes on at least two digits, then two-digit seconds. */
export function formatElapsed(totalSeconds: number): string {
  const minutes = Math.floor(totalSeconds / 60);
  const seconds = totalSeconds % 60;
  return `${String(minutes).padStart(2, '0')}:${String(seconds).padStart(2, '0')}`;
}

/** Arguments of `start_recording`: empty texts are left out, never trimmed. */
export function startArguments(patientRef: string, motif: string, consentGiven: boolean): Record<string, unknown> {
  const args: Record<string, unknown> = { consentGiven };
  if (patientRef !== '') args.patientRef = patientRef;
  if (motif !== '') args.motif = motif;
  return args;
}

/** Seconds since `startedAt`, paused time included. */
function useElapsed(startedAt: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (startedAt === null) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), TICK_MS);
    return () => window.clearInterval(timer);
  }, [startedAt]);
  if (startedAt === null) return 0;
  return Math.max(0, Math.floor((now - startedAt) / 1000));
}

/** The live transcript: chunks are appended, the final text replaces them. */
function useTranscript(listening: boolean) {
  const [transcript, setTranscript] = useState('');
  useEffect(() => {
    if (!listening) return;
    const stopChunks = listen<string>('transcript:chunk', (chunk) => {
      if (typeof chunk !== 'string') return;
      setTranscript((text) => (text === '' ? chunk : `${text} ${chunk}`));
    });
    const stopFinal = listen<string>('transcript:final', (text) => {
      if (typeof text === 'string') setTranscript(text);
    });
    return () => {
      stopChunks();
      stopFinal();
    };
  }, [listening]);
  return [transcript, setTranscript] as const;
}

/** The core's banner texts while the microphone is lost (`audio/recorder.hpp`). */
export const MICROPHONE_LOST =
  "Micro perdu : rien n'est enregistré pour l'instant. Rebranchez le micro ou choisissez-en un autre : l'enregistrement reprendra.";
export const MICROPHONE_OTHER_RATE =
  "Le micro branché ne peut pas enregistrer dans le même format que le début de la consultation : rien n'est enregistré pour l'instant. Choisissez un autre micro : l'enregistrement reprendra.";

/** `recording:microphone`: the recording's microphone was lost, or is back. */
export interface MicrophoneChange {
  consultation_id: string;
  state: 'lost' | 'back';
  /** Seconds from the recording's start. */
  from_seconds: number;
  to_seconds?: number;
}

/** What the doctor reads once the microphone is back. */
export function microphoneBackText(change: MicrophoneChange): string {
  return `Micro retrouvé : l'enregistrement a repris. Rien n'a été enregistré de ${formatElapsed(
    change.from_seconds,
  )} à ${formatElapsed(change.to_seconds ?? change.from_seconds)}.`;
}

/** `transcription:progress`: where a consultation's transcript stands. */
export interface TranscriptionProgress {
  consultation_id: string;
  state: 'running' | 'complete' | 'interrupted' | 'stalled' | 'failed' | 'waiting';
  recording: boolean;
  pending_seconds: number;
  /** Failed: where and why it stopped ("La transcription s'est arrêtée à 03:40 : …"). */
  message?: string;
}

/** The live text is this far behind the recording; under it the delay is not worth saying. */
export const LAG_SHOWN_FROM_SECONDS = 10;

/** "Transcription en retard de 40 s", or null while the text keeps up. */
export function lagText(seconds: number): string | null {
  if (seconds < LAG_SHOWN_FROM_SECONDS) return null;
  if (seconds < 120) return `Transcription en retard de ${seconds} s`;
  return `Transcription en retard de ${Math.round(seconds / 60)} min`;
}

/** Seconds of recorded audio whose text has not come back yet. */
function useTranscriptionLag(consultationId: string | null): number {
  const [lag, setLag] = useState(0);
  useEffect(() => {
    setLag(0);
    if (consultationId === null) return;
    return listen<TranscriptionProgress>('transcription:progress', (progress) => {
      if (progress?.consultation_id !== consultationId) return;
      setLag(Number(progress.pending_seconds) || 0);
    });
  }, [consultationId]);
  return lag;
}

interface Options {
  /**
   * Called once a stop has been asked, whatever its outcome, with the stopped
   * consultation and the stop's failure text (null when it went well).
   */
  onStopped: (consultationId: string | null, failure: string | null) => void;
}

export type Recording = ReturnType<typeof useRecording>;

export function useRecording({ onStopped }: Options) {
  const [recording, setRecording] = useState(false);
  const [paused, setPaused] = useState(false);
  const [consultationId, setConsultationId] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [patientRef, setPatientRef] = useState('');
  const [motif, setMotif] = useState('');
  const [consent, setConsent] = useState(false);
  // A command in flight: a second press must not start or stop twice.
  const [busy, setBusy] = useState(false);
  // The core refused a start because a session runs that this screen could not look up.
  const [orphan, setOrphan] = useState(false);
  const busyRef = useRef(false);

  const [transcript, setTranscript] = useTranscript(recording);
  const lagSeconds = useTranscriptionLag(recording ? consultationId : null);
  const elapsed = useElapsed(recording ? startedAt : null);

  // Capture or recognition failures during the recording.
  useEffect(() => {
    if (!recording) return;
    return listen<string>('recording:error', (message) => setError(String(message)));
  }, [recording]);

  // The microphone lost and back: once back, its banner gives way to a calm note.
  const [notice, setNotice] = useState<string | null>(null);
  useEffect(() => {
    setNotice(null);
    if (!recording || consultationId === null) return;
    return listen<MicrophoneChange>('recording:microphone', (change) => {
      if (change?.consultation_id !== consultationId) return;
      if (change.state === 'lost') {
        setNotice(null);
        return;
      }
      if (change.state !== 'back') return;
      setError((current) => (current === MICROPHONE_LOST || current === MICROPHONE_OTHER_RATE ? null : current));
      setNotice(microphoneBackText(change));
    });
  }, [recording, consultationId]);

  const onStoppedRef = useRef(onStopped);
  onStoppedRef.current = onStopped;

  // Where the focus was when the doctor asked for a command: the controls are
  // disabled while it runs, which drops the focus on the page's body.
  const focusBefore = useRef<Element | null | undefined>(undefined);

  const run = useCallback(async (work: () => Promise<void>, asked = true) => {
    if (busyRef.current) return;
    busyRef.current = true;
    if (asked) focusBefore.current = document.activeElement;
    setBusy(true);
    try {
      await work();
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, []);

  /**
   * Once a command the doctor asked for is over: the element that had the
   * focus before it (undefined when there is none to give back). Read once.
   */
  const takeFocusBefore = useCallback(() => {
    const element = focusBefore.current;
    focusBefore.current = undefined;
    return element;
  }, []);

  // Shows the recording the core runs (the page was reloaded meanwhile) as this screen's own.
  const adopt = useCallback(
    (status: RecordingStatus) => {
      setConsultationId(status.consultation_id);
      setPaused(status.paused === true);
      setTranscript('');
      setStartedAt(parseStartedAt(status.started_at) ?? Date.now());
      setOrphan(false);
      setRecording(true);
    },
    [setTranscript],
  );

  /** The running recording, null when none; throws when the core cannot tell. */
  const runningRecording = useCallback(async (): Promise<RecordingStatus | null> => {
    const status = await invoke<RecordingStatus | null>('recording_status');
    return status !== null && typeof status === 'object' && typeof status.consultation_id === 'string'
      ? status
      : null;
  }, []);

  useEffect(() => {
    void run(async () => {
      try {
        const status = await runningRecording();
        if (status !== null) adopt(status);
      } catch (failure) {
        // The idle form stays; a refused start still offers to stop the running one.
        console.error('recording_status failed:', failure);
      }
    }, false);
  }, [run, runningRecording, adopt]);

  const start = useCallback(
    () =>
      run(async () => {
        setError(null);
        setOrphan(false);
        try {
          const result = await invoke<StartResponse>('start_recording', startArguments(patientRef, motif, consent));
          setConsultationId(result.consultation_id);
          setPaused(false);
          setTranscript('');
          setStartedAt(Date.now());
          setRecording(true);
        } catch (failure) {
          const message = messageOf(failure);
          if (message !== ALREADY_RUNNING) {
            setError(message);
            return;
          }
          // Another start won the race: show that recording rather than a dead end.
          try {
            const status = await runningRecording();
            if (status !== null) {
              adopt(status);
              return;
            }
            setError(message);
          } catch (lookup) {
            console.error('recording_status failed:', lookup);
            setError(message);
            setOrphan(true);
          }
        }
      }),
    [run, patientRef, motif, consent, setTranscript, runningRecording, adopt],
  );

  const stop = useCallback(
    () =>
      run(async () => {
        const id = consultationId;
        let failure: string | null = null;
        setError(null);
        try {
          await invoke<string>('stop_recording');
        } catch (caught) {
          // The review still opens (the core has ended the session either
          // way) and shows this text, since this screen is left at once.
          console.error('stop_recording failed:', caught);
          failure = messageOf(caught);
          setError(failure);
        }
        setRecording(false);
        setPaused(false);
        onStoppedRef.current(id, failure);
      }),
    [run, consultationId],
  );

  // Ends the session the core still runs when it could not say which one it is,
  // and opens its review: otherwise every later start would be refused.
  const stopOrphan = useCallback(
    () =>
      run(async () => {
        setError(null);
        setOrphan(false);
        try {
          const id = await invoke<string>('stop_recording');
          onStoppedRef.current(typeof id === 'string' ? id : null, null);
        } catch (failure) {
          setError(messageOf(failure));
        }
      }),
    [run],
  );

  const toggle = useCallback(() => (recording ? stop() : start()), [recording, start, stop]);

  const togglePause = useCallback(
    () =>
      run(async () => {
        const wanted = !paused;
        try {
          await invoke<null>(wanted ? 'pause_recording' : 'resume_recording');
          setPaused(wanted);
        } catch (failure) {
          setError(messageOf(failure));
        }
      }),
    [run, paused],
  );

  // ⌘/Ctrl + Shift + R, anywhere but in a place where the doctor types.
  const canToggle = recording || consent;
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!isRecordingShortcut(event) || event.repeat) return;
      if (isTypingTarget(event.target) || !canToggle) return;
      event.preventDefault();
      void toggle();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [canToggle, toggle]);

  return {
    recording,
    paused,
    busy,
    error,
    clearError: () => {
      setError(null);
      setOrphan(false);
    },
    notice,
    clearNotice: () => setNotice(null),
    orphan,
    stopOrphan,
    elapsed,
    transcript,
    lagSeconds,
    patientRef,
    setPatientRef,
    motif,
    setMotif,
    consent,
    setConsent,
    toggle,
    togglePause,
    takeFocusBefore,
  };
}
