import './recording.css';

import { useEffect, useRef, type RefObject } from 'react';

import { formatElapsed, lagText, type Recording } from './useRecording';
import { words } from '../words';

function MicrophoneIcon() {
  return (
    <svg className="icon" viewBox="0 0 24 24" aria-hidden="true">
      <rect x="9" y="3" width="6" height="11" rx="3" fill="currentColor" />
      <path
        d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.8"
        strokeLinecap="round"
      />
    </svg>
  );
}

function SquareIcon() {
  return (
    <svg className="icon" viewBox="0 0 24 24" aria-hidden="true">
      <rect x="6" y="6" width="12" height="12" rx="2" fill="currentColor" />
    </svg>
  );
}

function PauseIcon() {
  return (
    <svg className="icon icon-small" viewBox="0 0 24 24" aria-hidden="true">
      <rect x="6" y="5" width="4" height="14" rx="1" fill="currentColor" />
      <rect x="14" y="5" width="4" height="14" rx="1" fill="currentColor" />
    </svg>
  );
}

function PlayIcon() {
  return (
    <svg className="icon icon-small" viewBox="0 0 24 24" aria-hidden="true">
      <path d="M7 4.5v15l12-7.5z" fill="currentColor" />
    </svg>
  );
}

function TranscriptIcon() {
  return (
    <svg className="icon transcript-icon" viewBox="0 0 24 24" aria-hidden="true">
      <path
        d="M4 9v6M8 6v12M12 3v18M16 7v10M20 10v4"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.8"
        strokeLinecap="round"
      />
    </svg>
  );
}

interface Props {
  rec: Recording;
}

/** Card "Nouvelle consultation": the form, and while recording the timer and pause. */
export function RecordingForm({ rec }: Props) {
  const locked = rec.recording;
  return (
    <section
      className={`card recording-card${rec.recording ? ' is-recording' : ''}`}
      data-testid="recording-area"
      aria-labelledby="recording-heading"
    >
      <div className="card-header recording-header">
        <h2 id="recording-heading">Nouvelle consultation</h2>
        {rec.recording && (
          <div className="recording-controls">
            <span
              className={`timer${rec.paused ? ' is-paused' : ''}`}
              data-testid="recording-timer"
              role="timer"
              aria-label={`Durée ${formatElapsed(rec.elapsed)}`}
            >
              <span className="timer-dot" aria-hidden="true" />
              {formatElapsed(rec.elapsed)}
            </span>
            <button
              type="button"
              className="button button-quiet pause-button"
              aria-label={rec.paused ? "Reprendre l'enregistrement" : 'Mettre en pause'}
              disabled={rec.busy}
              onClick={() => void rec.togglePause()}
            >
              {rec.paused ? <PlayIcon /> : <PauseIcon />}
              {rec.paused ? 'Reprendre' : 'Pause'}
            </button>
          </div>
        )}
      </div>

      <div className="recording-fields">
        <div className="field">
          <div className="field-label">
            <label htmlFor="patient-ref">Référence patient</label>
            <span className="field-hint" id="patient-ref-hint">
              optionnel
            </span>
          </div>
          <input
            id="patient-ref"
            type="text"
            autoComplete="off"
            spellCheck={false}
            placeholder="ex : MR-2403"
            aria-describedby="patient-ref-hint"
            value={rec.patientRef}
            disabled={locked}
            onChange={(event) => rec.setPatientRef(event.target.value)}
          />
        </div>
        <div className="field">
          <div className="field-label">
            <label htmlFor="motif">Motif de consultation</label>
            <span className="field-hint" id="motif-hint">
              optionnel
            </span>
          </div>
          <input
            id="motif"
            type="text"
            autoComplete="off"
            placeholder="ex : suivi diabète"
            aria-describedby="motif-hint"
            value={rec.motif}
            disabled={locked}
            onChange={(event) => rec.setMotif(event.target.value)}
          />
        </div>
      </div>

      <label className="consent">
        <input
          type="checkbox"
          checked={rec.consent}
          disabled={locked}
          onChange={(event) => rec.setConsent(event.target.checked)}
        />
        <span>
          <strong>Consentement patient obtenu.</strong> Le patient a été informé que la consultation est transcrite
          localement pour aider à la rédaction du compte-rendu, et a donné son accord.
        </span>
      </label>
    </section>
  );
}

/** Focus is nowhere a keyboard can go on from: the body, or a control just disabled. */
function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || (active as HTMLButtonElement).disabled === true;
}

/**
 * Gives the focus back once a recording command is over: to the control
 * that had it when it is usable again (the pause button), else to the main
 * button (the form's fields and the consent box stay disabled while recording).
 */
function useFocusBack(rec: Recording, mainButton: RefObject<HTMLButtonElement | null>) {
  const { busy, takeFocusBefore } = rec;
  useEffect(() => {
    if (busy) return;
    const before = takeFocusBefore();
    if (before === undefined || !focusLost()) return;
    const usable =
      before instanceof HTMLElement && before !== document.body && before.isConnected && !(before as HTMLButtonElement).disabled;
    (usable ? before : mainButton.current)?.focus();
  }, [busy, takeFocusBefore, mainButton]);
}

/** The main button, its hint line and the error banner. */
export function RecordingActions({ rec }: Props) {
  const disabled = rec.busy || (!rec.recording && !rec.consent);
  const mainButton = useRef<HTMLButtonElement>(null);
  useFocusBack(rec, mainButton);
  return (
    <div className="recording-actions">
      <button
        ref={mainButton}
        type="button"
        className={`button record-button${rec.recording ? ' is-recording' : ''}`}
        disabled={disabled}
        aria-busy={rec.busy}
        onClick={() => void rec.toggle()}
      >
        {/* Stopping waits for the engine's last words: show that something is going on. */}
        {rec.busy ? (
          <span className="spinner record-spinner" aria-hidden="true" />
        ) : rec.recording ? (
          <SquareIcon />
        ) : (
          <MicrophoneIcon />
        )}
        {rec.recording ? 'Arrêter la consultation' : 'Démarrer la consultation'}
      </button>
      <p className="record-hint" data-testid="record-hint">
        {!rec.consent && !rec.recording ? (
          'cochez le consentement pour démarrer'
        ) : (
          <>
            ou raccourci <kbd>{words.recordingShortcut}</kbd>
          </>
        )}
      </p>
      {rec.error !== null && (
        <div className="recording-error" role="alert" data-testid="recording-error">
          <span className="recording-error-mark" aria-hidden="true">
            !
          </span>
          <span className="recording-error-text" data-testid="recording-error-text">
            {rec.error}
          </span>
          {rec.orphan && (
            <button type="button" className="button orphan-stop" disabled={rec.busy} onClick={() => void rec.stopOrphan()}>
              Arrêter la consultation en cours
            </button>
          )}
          <button type="button" className="strip-close" aria-label="Fermer" onClick={rec.clearError}>
            ×
          </button>
        </div>
      )}
      {rec.notice !== null && (
        <div className="recording-notice" role="status" data-testid="recording-notice">
          <span className="recording-notice-text">{rec.notice}</span>
          <button type="button" className="strip-close" aria-label="Fermer" onClick={rec.clearNotice}>
            ×
          </button>
        </div>
      )}
    </div>
  );
}

/** Card "Transcription en direct". */
export function LiveTranscript({ rec }: Props) {
  return (
    <section className="card transcript-card" aria-labelledby="transcript-heading">
      <div className="card-header">
        <h2 id="transcript-heading">Transcription en direct</h2>
        {rec.recording && <span className="tag">en lecture seule</span>}
      </div>
      {rec.recording && lagText(rec.lagSeconds) !== null && (
        <p className="transcript-lag" role="status" data-testid="transcript-lag">
          {lagText(rec.lagSeconds)} — l'audio est bien enregistré, le texte suivra.
        </p>
      )}
      <div
        className={`transcript${rec.recording ? ' is-live' : ''}`}
        data-testid="transcript"
        role="log"
        aria-live="polite"
        aria-labelledby="transcript-heading"
        tabIndex={rec.transcript === '' ? undefined : 0}
      >
        {rec.transcript !== '' ? (
          <p className="transcript-text">{rec.transcript}</p>
        ) : (
          <p className="transcript-empty">
            <TranscriptIcon />
            {rec.recording ? "À l'écoute…" : 'La transcription apparaîtra ici'}
          </p>
        )}
      </div>
    </section>
  );
}
