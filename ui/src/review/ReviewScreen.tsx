import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { useTitleFocus } from '../focus';
import { invoke, listen } from '../ipc';
import { ConnectionCheck } from '../setup/ConnectionCheck';
import { writeClipboard } from '../shell';
import { messageOf } from '../storage';
import type { EditorSentence, SentenceMark } from './checkedSentence';
import { CopyIcon } from './CopyIcon';
import { COPIED_MS, type PrintAnswer } from './DocumentTools';
import { DocumentsCard } from './DocumentsCard';
import { SECTIONS, type CompteRendu, type SectionKey } from './report';
import { RecordingGaps, useRecordingGaps } from './RecordingGaps';
import { RetryFailedReport } from './RetryFailedReport';
import { SaveStatus, unsaved, type SaveState } from './SaveStatus';
import { SectionEditor } from './SectionEditor';
import { TranscriptionStatus, useTranscription } from './TranscriptionStatus';
import { TranscriptPanel, useStoredTranscript, useWideWindow, type CheckedSentence } from './TranscriptPanel';
import { indexTranscript, matchSentence } from './transcriptMatch';
import { SAVE_DELAY_MS } from './useBodySave';
import { Working } from './Working';
import './review.css';

interface Props {
  consultationId: string;
  /** The failure text of the stop that opened this view, if the stop failed. */
  stopFailure?: string | null;
  onBack: () => void;
}

export { SAVE_DELAY_MS, COPIED_MS };

/** A failure of the report service itself: a revoked key and an outage look the same. */
function isServiceFailure(text: string): boolean {
  return /\bLLM chat\b/.test(text);
}

/** The core kept the consultation to write its report later, by itself (the retry worker). */
function isQueued(text: string): boolean {
  return text.includes('(en queue pour retry)');
}

/**
 * One consultation's report: loaded (or written by the model), edited section
 * by section, regenerated, copied and finalized. The doctor's corrections are
 * stored soon after typing stops and always before anything reads the stored
 * report (copy, finalize, regeneration) or the view is left.
 */
export function ReviewScreen({ consultationId, stopFailure = null, onBack }: Props) {
  const title = useTitleFocus<HTMLHeadingElement>();
  const [report, setReport] = useState<CompteRendu | null>(null);
  const [generating, setGenerating] = useState(false);
  const [regenerating, setRegenerating] = useState<SectionKey | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copyError, setCopyError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [printed, setPrinted] = useState(false);
  const [finalized, setFinalized] = useState(false);
  const [saveState, setSaveState] = useState<SaveState>({ kind: 'clean' });
  const [stopNotice, setStopNotice] = useState<string | null>(stopFailure);
  const transcription = useTranscription(consultationId);
  const gaps = useRecordingGaps(consultationId);
  // No stored report: one is asked for once the transcript is complete.
  const [awaitingTranscript, setAwaitingTranscript] = useState(false);
  const wide = useWideWindow();
  const stored = useStoredTranscript(consultationId, transcription.status);
  const transcriptText = stored.transcript !== null && !stored.transcript.purged ? stored.transcript.text : null;
  const transcriptIndex = useMemo(() => (transcriptText === null ? null : indexTranscript(transcriptText)), [transcriptText]);
  // The sentence of a section the doctor points at, checked against the transcript.
  // A section's key, or a letter's or the instructions' source (see DocumentsCard).
  const [pointed, setPointed] = useState<{ section: string; sentence: EditorSentence } | null>(null);
  const checked = useMemo<CheckedSentence | null>(
    () =>
      pointed === null || transcriptIndex === null
        ? null
        : {
            text: pointed.sentence.text,
            match: matchSentence(transcriptIndex, pointed.sentence.text, pointed.sentence.caret),
          },
    [pointed, transcriptIndex],
  );
  const point = useCallback((section: string, sentence: EditorSentence) => {
    setPointed((previous) =>
      previous !== null &&
      previous.section === section &&
      previous.sentence.text === sentence.text &&
      previous.sentence.from === sentence.from &&
      previous.sentence.to === sentence.to &&
      previous.sentence.caret === sentence.caret
        ? previous
        : { section, sentence },
    );
  }, []);
  const markOf = (section: string): SentenceMark | null =>
    pointed?.section === section && checked !== null && checked.match.kind !== 'nothing'
      ? { from: pointed.sentence.from, to: pointed.sentence.to, verdict: checked.match.kind }
      : null;
  const forget = useCallback((section: string) => {
    setPointed((previous) => (previous?.section === section ? null : previous));
  }, []);

  // How to store each letter's and the instructions' corrections.
  const documentFlushes = useRef(new Set<() => Promise<string | null>>());
  const registerFlush = useCallback((flushDocument: () => Promise<string | null>) => {
    documentFlushes.current.add(flushDocument);
    return () => {
      documentFlushes.current.delete(flushDocument);
    };
  }, []);
  const flushDocuments = useCallback(async (): Promise<string | null> => {
    let failure: string | null = null;
    for (const flushDocument of [...documentFlushes.current]) failure = (await flushDocument()) ?? failure;
    return failure;
  }, []);

  // The latest screen text, read by the savers without waiting for a render.
  const reportRef = useRef<CompteRendu | null>(null);
  // Every edit bumps `revision`; `savedRevision` is the last one stored.
  const revision = useRef(0);
  const savedRevision = useRef(0);
  const inFlight = useRef<Promise<string | null> | null>(null);
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Regenerations run one after the other: each stores the whole report.
  const regenChain = useRef<Promise<void>>(Promise.resolve());
  const regenRunning = useRef(false);
  const leaveAnyway = useRef(false);
  const live = useRef(true);

  const showReport = useCallback((next: CompteRendu) => {
    reportRef.current = next;
    setReport(next);
  }, []);

  const cancelSaveTimer = () => {
    if (saveTimer.current !== null) clearTimeout(saveTimer.current);
    saveTimer.current = null;
  };

  /** Stores the screen's text if it has unsaved edits; resolves with the failure text, or null. */
  const flush = useCallback(async (): Promise<string | null> => {
    cancelSaveTimer();
    while (inFlight.current) await inFlight.current;
    const sections = reportRef.current;
    if (sections === null || revision.current === savedRevision.current) return null;
    const sent = revision.current;
    setSaveState({ kind: 'saving' });
    const run = (async () => {
      try {
        await invoke<CompteRendu>('save_cr_sections', { consultationId, sections });
        savedRevision.current = sent;
        if (live.current) setSaveState(sent === revision.current ? { kind: 'saved' } : { kind: 'pending' });
        return null;
      } catch (failure) {
        console.error('save_cr_sections failed:', failure);
        const text = messageOf(failure);
        if (live.current) setSaveState({ kind: 'failed', text });
        return text;
      } finally {
        inFlight.current = null;
      }
    })();
    inFlight.current = run;
    return run;
  }, [consultationId]);

  const scheduleSave = useCallback(() => {
    cancelSaveTimer();
    saveTimer.current = setTimeout(() => {
      saveTimer.current = null;
      // A running regeneration stores the whole report when it ends; saving
      // in between could put back the old text of its section.
      if (!regenRunning.current) void flush();
    }, SAVE_DELAY_MS);
  }, [flush]);

  const edit = useCallback(
    (key: SectionKey, text: string) => {
      const current = reportRef.current;
      if (current === null || current[key] === text) return;
      showReport({ ...current, [key]: text });
      revision.current += 1;
      setSaveState({ kind: 'pending' });
      scheduleSave();
    },
    [scheduleSave, showReport],
  );

  // Opening: the finalized flag, then the stored report or a generation.
  useEffect(() => {
    live.current = true;
    // This mount's own flag: answers meant for an earlier mount are dropped.
    let active = true;
    invoke<boolean>('is_cr_finalized', { consultationId }).then(
      (value) => {
        if (active) setFinalized(value === true);
      },
      () => undefined,
    );

    const generate = async () => {
      setGenerating(true);
      setError(null);
      try {
        const fresh = await invoke<CompteRendu>('generate_cr', { consultationId });
        if (active) showReport(fresh);
      } catch (failure) {
        if (active) setError(messageOf(failure));
      } finally {
        if (active) setGenerating(false);
      }
    };

    // Never half a consultation to the model: without a stored report, the
    // report is asked for only once the transcript is complete.
    const generateWhenTranscribed = async () => {
      const status = await invoke<{ state: string }>('transcription_status', { consultationId }).catch(() => null);
      if (!active) return;
      if (status === null || status.state === 'complete') void generate();
      else setAwaitingTranscript(true);
    };

    // A report the retry queue gave up on is not asked for again behind the
    // doctor's back: the "Échec" strip says why and offers "Réessayer".
    const generateUnlessGivenUp = async () => {
      const reason = await invoke<string | null>('cr_failure', { consultationId }).catch(() => null);
      if (!active) return;
      if (typeof reason !== 'string') void generateWhenTranscribed();
    };

    setError(null);
    setAwaitingTranscript(false);
    invoke<CompteRendu | null>('get_cr', { consultationId }).then(
      (stored) => {
        if (!active) return;
        if (stored) showReport(stored);
        else void generateUnlessGivenUp();
      },
      () => {
        if (active) void generateWhenTranscribed();
      },
    );

    return () => {
      active = false;
      live.current = false;
      cancelSaveTimer();
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
      // Leaving by any road still stores the last corrections.
      if (reportRef.current !== null && revision.current !== savedRevision.current) {
        invoke('save_cr_sections', { consultationId, sections: reportRef.current }).catch((failure) =>
          console.error('save_cr_sections failed:', failure),
        );
        savedRevision.current = revision.current;
      }
    };
  }, [consultationId, showReport]);

  // The retry worker wrote this consultation's report (after "Réessayer", or
  // while the service was away): shown without reopening the review.
  useEffect(
    () =>
      listen<string>('cr:ready', (id) => {
        if (id !== consultationId || reportRef.current !== null) return;
        invoke<CompteRendu | null>('get_cr', { consultationId }).then(
          (stored) => {
            if (!live.current || !stored || reportRef.current !== null) return;
            setError(null);
            showReport(stored);
          },
          () => undefined,
        );
      }),
    [consultationId, showReport],
  );

  // The transcript is complete: the report the retry worker may have written
  // meanwhile, or a new one.
  useEffect(() => {
    if (!awaitingTranscript || !transcription.complete) return;
    setAwaitingTranscript(false);
    // Not cancelled by the state change just above: only leaving the view
    // (`live`) drops the answer.
    void (async () => {
      const stored = await invoke<CompteRendu | null>('get_cr', { consultationId }).catch(() => null);
      if (!live.current) return;
      if (stored) {
        showReport(stored);
        return;
      }
      setGenerating(true);
      setError(null);
      try {
        const fresh = await invoke<CompteRendu>('generate_cr', { consultationId });
        if (live.current) showReport(fresh);
      } catch (failure) {
        if (live.current) setError(messageOf(failure));
      } finally {
        if (live.current) setGenerating(false);
      }
    })();
  }, [awaitingTranscript, transcription.complete, consultationId, showReport]);

  // A closed or reloaded window gets the same chance.
  useEffect(() => {
    const onHide = () => {
      if (reportRef.current !== null && revision.current !== savedRevision.current) void flush();
      void flushDocuments();
    };
    window.addEventListener('pagehide', onHide);
    return () => window.removeEventListener('pagehide', onHide);
  }, [flush, flushDocuments]);

  const back = async () => {
    if (!leaveAnyway.current) {
      const failure = (await flush()) ?? (await flushDocuments());
      if (failure !== null) {
        leaveAnyway.current = true;
        setError(`${unsaved(failure)}. Cliquez de nouveau sur « Retour » pour quitter sans elles.`);
        return;
      }
    }
    onBack();
  };

  const runRegeneration = async (key: SectionKey, hint: string | undefined) => {
    setError(null);
    const failure = await flush();
    if (failure !== null) {
      if (live.current) setError(unsaved(failure));
      return;
    }
    const before = reportRef.current;
    regenRunning.current = true;
    setRegenerating(key);
    try {
      const args: Record<string, string> = { consultationId, section: key };
      if (hint !== undefined) args.hint = hint;
      const fresh = await invoke<CompteRendu>('regenerate_section', { args });
      // Text typed in the other sections while the model worked is kept
      // (and stored again: the core has just written its older copy over
      // it); everything else is what the core stored.
      const current = reportRef.current;
      const merged: CompteRendu = { ...fresh };
      let kept = false;
      for (const { key: other } of SECTIONS) {
        if (other === key || current === null || before === null) continue;
        if (current[other] !== before[other]) {
          merged[other] = current[other];
          kept = true;
        }
      }
      if (!live.current) {
        // The view was left meanwhile: store the kept text all the same.
        if (kept) {
          invoke('save_cr_sections', { consultationId, sections: merged }).catch((failure) =>
            console.error('save_cr_sections failed:', failure),
          );
        }
        return;
      }
      showReport(merged);
      // The checked sentence of the rewritten section is gone.
      setPointed((previous) => (previous?.section === key ? null : previous));
      if (kept) {
        revision.current += 1;
        setSaveState({ kind: 'pending' });
        scheduleSave();
      } else {
        savedRevision.current = revision.current;
      }
    } catch (regenFailure) {
      if (!live.current) return;
      setError(messageOf(regenFailure));
      if (revision.current !== savedRevision.current) scheduleSave();
    } finally {
      regenRunning.current = false;
      if (live.current) setRegenerating(null);
    }
  };

  const regenerate = (key: SectionKey, hint: string | undefined) => {
    regenChain.current = regenChain.current.then(() => runRegeneration(key, hint));
  };

  const copy = async () => {
    if (reportRef.current === null) return;
    setCopyError(null);
    setPrinted(false);
    const failure = await flush();
    if (failure !== null) {
      if (live.current) setCopyError(`Copie impossible : ${unsaved(failure)}`);
      return;
    }
    try {
      const text = await invoke<string>('copy_cr', { consultationId });
      await writeClipboard(text);
      if (!live.current) return;
      setCopied(true);
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch (copyFailure) {
      console.error('copy_cr failed:', copyFailure);
      if (live.current) setCopyError(`Copie impossible : ${messageOf(copyFailure)}`);
    }
  };

  const print = async () => {
    if (reportRef.current === null) return;
    setCopyError(null);
    setPrinted(false);
    const failure = await flush();
    if (failure !== null) {
      if (live.current) setCopyError(`Impression impossible : ${unsaved(failure)}`);
      return;
    }
    try {
      const answer = await invoke<PrintAnswer | null>('print_document', { kind: 'report', consultationId });
      if (live.current) setPrinted(answer?.printed === true);
    } catch (printFailure) {
      console.error('print_document failed:', printFailure);
      if (live.current) setCopyError(`Impression impossible : ${messageOf(printFailure)}`);
    }
  };

  const finalize = async () => {
    if (reportRef.current === null) return;
    const failure = await flush();
    if (failure !== null) {
      if (live.current) setError(unsaved(failure));
      return;
    }
    try {
      await invoke<null>('finalize_cr', { consultationId });
      if (live.current) setFinalized(true);
    } catch {
      // Left as it was: the button stays available for another try.
    }
  };

  const banner = error ?? copyError;

  return (
    <div className="page review">
      <header className="masthead">
        <button type="button" className="back-link" onClick={() => void back()}>
          <span aria-hidden="true">‹</span> Retour
        </button>
        <p className="brand-line">Compte-rendu</p>
        <h1 className="brand" ref={title} tabIndex={-1}>
          Revue du compte-rendu
        </h1>
        <p className="lede">
          Relisez, corrigez si besoin, puis copiez dans votre logiciel métier. Chaque section peut être{' '}
          <em>régénérée</em> indépendamment avec un indice.
        </p>
      </header>
      <main className="review-layout">
        <div className="review-report">
          {stopNotice !== null && (
            <div className="banner banner-error review-banner review-stop-failure" role="alert" data-testid="stop-failure">
              <span className="banner-text">
                <span className="review-banner-mark" aria-hidden="true">
                  !
                </span>
                {stopNotice}
              </span>
              <button type="button" className="strip-close" aria-label="Fermer" onClick={() => setStopNotice(null)}>
                ×
              </button>
            </div>
          )}
          <RecordingGaps gaps={gaps} />
          {report === null && <RetryFailedReport consultationId={consultationId} />}
          <section className="card" aria-labelledby="report-heading" aria-busy={generating || awaitingTranscript} data-testid="review-card">
            <div className="card-header review-card-header">
              <h2 id="report-heading">Compte-rendu structuré</h2>
              {generating && (
                <Working label="génération en cours" />
              )}
              <SaveStatus state={saveState} />
            </div>
            {awaitingTranscript && report === null && !generating && (
              <p className="muted review-awaiting">Le compte-rendu sera rédigé dès que la transcription sera complète.</p>
            )}
            {generating && report === null && (
              <div className="review-waiting">
                <span className="dots dots-large" aria-hidden="true">
                  <span />
                  <span />
                  <span />
                </span>
                <p className="muted">le LLM rédige le compte-rendu (5–10s)</p>
              </div>
            )}
            {report !== null &&
              SECTIONS.map(({ key, title }) => (
                <SectionEditor
                  key={key}
                  title={title}
                  text={report[key]}
                  regenerating={regenerating === key}
                  onSentence={(sentence) => point(key, sentence)}
                  sentenceMark={markOf(key)}
                  onEdit={(text) => edit(key, text)}
                  onRegenerate={(hint) => regenerate(key, hint)}
                />
              ))}
          </section>
          {report !== null && (
            <div className="review-actions">
              <button
                type="button"
                className="button button-primary review-copy"
                disabled={generating}
                onClick={() => void copy()}
              >
                <CopyIcon />
                {copied ? 'Copié !' : 'Copier le compte-rendu'}
              </button>
              <button type="button" className="button" disabled={generating} onClick={() => void print()}>
                Imprimer le compte-rendu
              </button>
              <button
                type="button"
                className={finalized ? 'button button-finalized' : 'button'}
                disabled={generating || finalized}
                onClick={() => void finalize()}
              >
                {finalized ? '✓ Finalisé' : 'Finaliser'}
              </button>
              <span className="document-notice" role="status">
                {printed ? "Compte-rendu envoyé à l'impression." : ''}
              </span>
            </div>
          )}
          <TranscriptionStatus
            consultationId={consultationId}
            status={transcription.status}
            secondsLeft={transcription.secondsLeft}
            onRetranscribing={() => {
              void transcription.refresh();
              if (reportRef.current === null) setAwaitingTranscript(true);
            }}
          />
          {banner !== null && (
            <div className="banner banner-error review-banner" role="alert">
              <span className="banner-text">
                <span className="review-banner-mark" aria-hidden="true">
                  !
                </span>
                {banner}
              </span>
              {error !== null && isQueued(error) && isServiceFailure(error) && (
                <span className="review-banner-help" data-testid="queued-help">
                  Le compte-rendu sera rédigé automatiquement dès que le service répondra ; il apparaîtra alors dans
                  l'historique.
                </span>
              )}
              {error !== null && isServiceFailure(error) && <ConnectionCheck />}
            </div>
          )}
          {report !== null && (
            <DocumentsCard
              consultationId={consultationId}
              canWrite={transcription.complete || transcription.unknown}
              check={{ onSentence: point, markOf, forget }}
              registerFlush={registerFlush}
            />
          )}
        </div>
        <TranscriptPanel
          transcript={stored.transcript}
          failure={stored.failure}
          index={transcriptIndex}
          running={transcription.status?.state === 'running'}
          checked={checked}
          wide={wide}
        />
      </main>
    </div>
  );
}
