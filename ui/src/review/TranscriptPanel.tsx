import { Fragment, useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from 'react';

import { invoke } from '../ipc';
import { messageOf } from '../storage';
import type { TranscriptionStatusReply } from './TranscriptionStatus';
import type { SentenceMatch, TranscriptIndex } from './transcriptMatch';
import { Chevron } from './Chevron';

/** `get_transcript`: the stored text, read at one moment with its two flags. */
export interface StoredTranscript {
  text: string;
  /** False while audio is left to transcribe: the text still grows. */
  complete: boolean;
  /** Retention deleted the text. */
  purged: boolean;
}

/** The window width from which the transcript sits beside the report. */
export const WIDE_QUERY = '(min-width: 1080px)';

export const NOT_FOUND = 'non retrouvé dans la transcription';
export const TO_CHECK = 'à vérifier';

/**
 * The consultation's stored transcript, read again whenever the
 * transcription's state moves (an event, a poll) until it is complete, so
 * that it fills in as text arrives.
 */
export function useStoredTranscript(consultationId: string, status: TranscriptionStatusReply | null) {
  const [transcript, setTranscript] = useState<StoredTranscript | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const asked = useRef(0);
  const finished = useRef(false);

  useEffect(() => {
    asked.current += 1;
    finished.current = false;
    setTranscript(null);
    setFailure(null);
  }, [consultationId]);

  useEffect(() => {
    // A complete transcript read after the transcription completed is final,
    // until a new transcription starts (the state leaves "complete").
    if (status !== null && status.state !== 'complete') finished.current = false;
    if (finished.current) return;
    const ticket = ++asked.current;
    invoke<StoredTranscript>('get_transcript', { consultationId }).then(
      (read) => {
        // Answers may overtake each other: only the latest question counts.
        if (ticket !== asked.current) return;
        setTranscript(read);
        setFailure(null);
        if (read.complete && status?.state === 'complete') finished.current = true;
      },
      (error) => {
        if (ticket !== asked.current) return;
        console.error('get_transcript failed:', error);
        setFailure(messageOf(error));
      },
    );
  }, [consultationId, status]);

  return { transcript, failure };
}

/** Whether the window is wide enough to show the transcript beside the report. */
export function useWideWindow(): boolean {
  const [wide, setWide] = useState(() => window.matchMedia?.(WIDE_QUERY).matches ?? false);
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(WIDE_QUERY);
    const changed = () => setWide(query.matches);
    changed();
    query.addEventListener('change', changed);
    return () => query.removeEventListener('change', changed);
  }, []);
  return wide;
}

/** The sentence of the report being checked, and what was found for it. */
export interface CheckedSentence {
  text: string;
  match: SentenceMatch;
}

interface Props {
  transcript: StoredTranscript | null;
  failure: string | null;
  index: TranscriptIndex | null;
  /** The transcription runs now (rather than waiting for the engine). */
  running: boolean;
  checked: CheckedSentence | null;
  wide: boolean;
}

const VERDICT_LINE_CLASS: Record<SentenceMatch['kind'], string> = {
  nothing: '',
  found: '',
  check: ' transcript-check-verify',
  'not-found': ' transcript-check-missing',
};

function quoted(sentence: string): string {
  const flat = sentence.replace(/\s+/g, ' ').trim();
  return flat.length > 60 ? `${flat.slice(0, 57).trimEnd()}…` : flat;
}

/** What the live line says about the sentence being checked; empty when nothing. */
export function checkLine(checked: CheckedSentence | null, complete: boolean): string {
  if (checked === null || checked.match.kind === 'nothing') return '';
  const sentence = `« ${quoted(checked.text)} » : `;
  if (checked.match.kind === 'not-found') {
    return sentence + NOT_FOUND + (complete ? '' : ' (transcription pas encore terminée)');
  }
  const count = checked.match.passages.length;
  const passages =
    count === 1 ? '1 passage retrouvé dans la transcription' : `${count} passages retrouvés dans la transcription`;
  if (checked.match.kind === 'check') return `${sentence}${TO_CHECK} (${checked.match.said.join(' ; ')}) — ${passages}`;
  return sentence + passages;
}

/**
 * The transcript beside the report, read-only. The passages the checked
 * sentence most likely comes from are marked and the first is scrolled to;
 * a live line says what was found, so that a screen reader hears it too.
 * Folded by default on a narrow window, always open on a wide one.
 */
export function TranscriptPanel({ transcript, failure, index, running, checked, wide }: Props) {
  const [unfolded, setUnfolded] = useState(false);
  const open = wide || unfolded;
  const headingId = useId();
  const bodyId = useId();
  const body = useRef<HTMLDivElement>(null);

  const marked = checked && checked.match.kind !== 'nothing' ? checked.match.passages : [];
  const markKey = marked.join(',');

  // Into view inside the panel only: the page, and the doctor's caret, stay put.
  useLayoutEffect(() => {
    const box = body.current;
    const first = box?.querySelector<HTMLElement>('mark');
    if (!box || !first || !open) return;
    const top = box.scrollTop + first.getBoundingClientRect().top - box.getBoundingClientRect().top - 16;
    if (typeof box.scrollTo === 'function') {
      const smooth = !window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
      box.scrollTo({ top, behavior: smooth ? 'smooth' : 'auto' });
    } else {
      box.scrollTop = top;
    }
  }, [markKey, open, checked]);

  const complete = transcript?.complete ?? true;
  const comparable = transcript !== null && !transcript.purged;
  const line = comparable ? checkLine(checked, complete) : '';

  let state: ReactNode = null;
  if (failure !== null && transcript === null) {
    state = <p className="transcript-note transcript-failure">La transcription n'a pas pu être lue : {failure}</p>;
  } else if (transcript === null) {
    state = <p className="transcript-note">Lecture de la transcription…</p>;
  } else if (transcript.purged) {
    state = (
      <p className="transcript-note" data-testid="transcript-purged">
        La transcription a été supprimée à la fin de sa durée de conservation.
      </p>
    );
  } else if (!transcript.complete) {
    state = (
      <p className="transcript-note transcript-catching-up" data-testid="transcript-catching-up">
        {running
          ? 'Transcription en cours : le texte se complète au fur et à mesure.'
          : "Transcription incomplète : la suite de l'audio n'est pas encore transcrite."}
      </p>
    );
  } else if (transcript.text.trim() === '') {
    state = <p className="transcript-note">Aucun texte n'a été transcrit pour cette consultation.</p>;
  }

  const showText = comparable && index !== null && transcript.text.trim() !== '';
  return (
    <section
      className={`transcript-panel${open ? ' transcript-panel-open' : ''}`}
      aria-labelledby={headingId}
      data-testid="transcript-panel"
    >
      <div className="transcript-header">
        <h2 className="transcript-title" id={headingId}>
          {wide ? (
            'Transcription'
          ) : (
            <button
              type="button"
              className="section-toggle"
              aria-expanded={open}
              aria-controls={bodyId}
              onClick={() => setUnfolded((value) => !value)}
            >
              <Chevron open={open} />
              Transcription
            </button>
          )}
        </h2>
        <p
          className={`transcript-check${comparable ? VERDICT_LINE_CLASS[checked?.match.kind ?? 'nothing'] : ''}`}
          role="status"
          aria-live="polite"
          data-testid="transcript-check"
        >
          {line}
        </p>
      </div>
      {/* Focusable so that the keyboard scrolls it; read-only text. */}
      <div
        id={bodyId}
        className="transcript-body"
        hidden={!open}
        ref={body}
        role="document"
        aria-label="Texte de la transcription"
        tabIndex={showText ? 0 : -1}
      >
        {state}
        {!checked && showText && (
          <p className="transcript-note transcript-hint">
            Placez le curseur dans une phrase du compte-rendu, d'un courrier ou des consignes pour voir d'où elle vient.
          </p>
        )}
        {showText && <TranscriptText index={index} marked={marked} />}
      </div>
    </section>
  );
}

function TranscriptText({ index, marked }: { index: TranscriptIndex; marked: number[] }) {
  const { text, passages } = index;
  const pieces: ReactNode[] = [];
  let at = 0;
  passages.forEach((span, i) => {
    if (span.start > at) pieces.push(<Fragment key={`gap${i}`}>{text.slice(at, span.start)}</Fragment>);
    const passage = text.slice(span.start, span.end);
    pieces.push(
      marked.includes(i) ? (
        <mark key={i} className="transcript-mark">
          {passage}
        </mark>
      ) : (
        <Fragment key={i}>{passage}</Fragment>
      ),
    );
    at = span.end;
  });
  if (at < text.length) pieces.push(<Fragment key="tail">{text.slice(at)}</Fragment>);
  return (
    <p className="transcript-text" data-testid="transcript-text">
      {pieces}
    </p>
  );
}
