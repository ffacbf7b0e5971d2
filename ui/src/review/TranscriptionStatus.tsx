import { useCallback, useEffect, useRef, useState } from 'react';

import { invoke, listen } from '../ipc';
import { messageOf } from '../storage';
import type { TranscriptionProgress } from '../recording/useRecording';
import { Working } from './Working';

/** `transcription_status`: the progress, and whether the audio is still kept. */
export interface TranscriptionStatusReply extends TranscriptionProgress {
  audio_kept: boolean;
}

/** How often an unfinished transcription's state is asked again. */
export const STATUS_POLL_MS = 2000;

/** "1 min 20 s", "40 s". */
export function formatDuration(seconds: number): string {
  const total = Math.max(0, Math.round(seconds));
  if (total < 60) return `${total} s`;
  const minutes = Math.floor(total / 60);
  const rest = total % 60;
  return rest === 0 ? `${minutes} min` : `${minutes} min ${rest} s`;
}

/**
 * Seconds of computing left, from how fast the pending audio went down
 * between two observations; null until that is known.
 */
export function estimateSecondsLeft(
  first: { at: number; pending: number },
  now: { at: number; pending: number },
): number | null {
  const elapsed = (now.at - first.at) / 1000;
  const done = first.pending - now.pending;
  if (elapsed < 2 || done <= 0) return null;
  return now.pending / (done / elapsed);
}

/**
 * Where the consultation's transcript stands, kept up to date from
 * "transcription:progress". `complete` turns true once the whole transcript
 * is stored (then the report may be asked for).
 */
export function useTranscription(consultationId: string) {
  const [status, setStatus] = useState<TranscriptionStatusReply | null>(null);
  const [secondsLeft, setSecondsLeft] = useState<number | null>(null);
  // The state could not be asked: the core decides what may be done.
  const [unknown, setUnknown] = useState(false);
  const first = useRef<{ at: number; pending: number } | null>(null);

  const observe = useCallback((progress: TranscriptionProgress) => {
    const now = { at: Date.now(), pending: progress.pending_seconds };
    if (first.current === null || progress.state !== 'running') first.current = now;
    setSecondsLeft(progress.state === 'running' ? estimateSecondsLeft(first.current, now) : null);
    setStatus((previous) => ({ audio_kept: previous?.audio_kept ?? true, ...progress }));
  }, []);

  const refresh = useCallback(async () => {
    try {
      const reply = await invoke<TranscriptionStatusReply>('transcription_status', { consultationId });
      setStatus(reply);
      setUnknown(false);
      return reply;
    } catch (failure) {
      console.error('transcription_status failed:', failure);
      setUnknown(true);
      return null;
    }
  }, [consultationId]);

  useEffect(() => {
    first.current = null;
    setStatus(null);
    setUnknown(false);
    setSecondsLeft(null);
    const stop = listen<TranscriptionProgress>('transcription:progress', (progress) => {
      if (progress?.consultation_id === consultationId) observe(progress);
    });
    void refresh();
    return stop;
  }, [consultationId, observe, refresh]);

  // Events say at once how it goes; asking again now and then mends one
  // lost or overtaken by an older answer.
  const settled = status === null || status.state === 'complete';
  useEffect(() => {
    if (settled) return;
    const timer = window.setInterval(() => void refresh(), STATUS_POLL_MS);
    return () => window.clearInterval(timer);
  }, [settled, refresh]);

  return { status, secondsLeft, refresh, complete: status?.state === 'complete', unknown: status === null && unknown };
}

interface Props {
  consultationId: string;
  status: TranscriptionStatusReply | null;
  secondsLeft: number | null;
  /** Called once a new transcription from the audio has been started. */
  onRetranscribing: () => void;
}

/**
 * The transcript's state above the report: still being written (with the
 * time left), interrupted, and the way to transcribe again from the audio.
 */
export function TranscriptionStatus({ consultationId, status, secondsLeft, onRetranscribing }: Props) {
  const [confirming, setConfirming] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const card = useRef<HTMLElement>(null);
  const openButton = useRef<HTMLButtonElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  // The confirmation was closed: the focus goes back to what opened it.
  const closed = useRef(false);

  // The opened confirmation takes the focus on its harmless choice, and keeps
  // it while its buttons wait for the core (disabled, they drop it).
  useEffect(() => {
    if (!confirming || starting) return;
    const active = document.activeElement;
    if (active === null || active === document.body || !card.current?.contains(active)) cancelButton.current?.focus();
  }, [confirming, starting]);

  useEffect(() => {
    if (confirming || !closed.current) return;
    closed.current = false;
    // Once a new transcription runs the button is gone: the card keeps the focus.
    (openButton.current ?? card.current)?.focus();
  }, [confirming]);

  if (status === null) return null;

  const close = () => {
    closed.current = true;
    setConfirming(false);
  };

  const retranscribe = async () => {
    setStarting(true);
    setFailure(null);
    try {
      await invoke('retranscribe', { consultationId });
      close();
      onRetranscribing();
    } catch (error) {
      setFailure(messageOf(error));
    } finally {
      setStarting(false);
    }
  };

  const running = status.state === 'running';
  const stopped = status.state === 'interrupted' || status.state === 'stalled' || status.state === 'waiting';
  return (
    <section
      ref={card}
      className="card transcription-status"
      aria-label="État de la transcription"
      data-testid="transcription-status"
      tabIndex={-1}
    >
      {running && (
        <div className="transcription-running" role="status">
          <Working label="Transcription en cours…" />
          <p className="transcription-detail">
            {secondsLeft !== null
              ? `Encore environ ${formatDuration(secondsLeft)} de calcul`
              : `Encore ${formatDuration(status.pending_seconds)} d'audio à transcrire`}
            {' '}— le compte-rendu sera demandé dès que la transcription sera complète.
          </p>
        </div>
      )}
      {stopped && (
        <p className="transcription-detail transcription-stopped" role="status">
          La transcription n'est pas terminée ({formatDuration(status.pending_seconds)} d'audio restant) : elle reprendra
          au prochain démarrage du moteur de transcription
          {status.audio_kept ? ", ou tout de suite avec « Retranscrire depuis l'audio »." : '.'}
        </p>
      )}
      {status.state === 'failed' && (
        <p className="transcription-detail transcription-stopped" role="alert">
          {status.message ?? "La transcription s'est arrêtée."}
          {status.audio_kept
            ? " L'audio est conservé : « Retranscrire depuis l'audio » la reprend en entier."
            : ''}
        </p>
      )}
      {status.state === 'complete' && <p className="transcription-detail">Transcription complète.</p>}
      {!running && status.audio_kept && !confirming && (
        <button ref={openButton} type="button" className="button transcription-again" onClick={() => setConfirming(true)}>
          Retranscrire depuis l'audio
        </button>
      )}
      {confirming && (
        <div
          className="transcription-confirm"
          role="alertdialog"
          aria-labelledby="retranscribe-question"
          onKeyDown={(event) => {
            if (event.key === 'Escape' && !starting) {
              event.preventDefault();
              close();
            }
          }}
        >
          <p id="retranscribe-question">
            La transcription actuelle sera remplacée par une nouvelle transcription de l'audio enregistré. Le
            compte-rendu n'est pas modifié.
          </p>
          <div className="transcription-confirm-actions">
            <button type="button" className="button button-primary" disabled={starting} onClick={() => void retranscribe()}>
              Remplacer la transcription
            </button>
            <button ref={cancelButton} type="button" className="button" disabled={starting} onClick={close}>
              Annuler
            </button>
          </div>
        </div>
      )}
      {failure !== null && (
        <p className="transcription-failure" role="alert">
          {failure}
        </p>
      )}
    </section>
  );
}
