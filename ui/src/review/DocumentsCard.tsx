import { EditorContent } from '@tiptap/react';
import { useCallback, useEffect, useId, useMemo, useRef, useState, type RefObject } from 'react';

import { invoke } from '../ipc';
import { messageOf } from '../storage';
import type { EditorSentence, SentenceMark } from './checkedSentence';
import { Confirm } from './Confirm';
import { DocumentTools, type PrintAnswer } from './DocumentTools';
import {
  SPECIALTIES,
  URGENCIES,
  isSignatureSentence,
  letterArgs,
  signatureTextOf,
  letterTitle,
  writtenAt,
  type ConsultationDocuments,
  type Instructions,
  type Letter,
  type LetterRequest,
  type SignatureFields,
} from './documents';
import { SaveStatus, unsaved } from './SaveStatus';
import { useBodySave } from './useBodySave';
import { useCheckedEditor } from './useCheckedEditor';
import { Working } from './Working';

/** Stores one text's pending corrections; resolves with the failure text, or null. */
export type Flush = () => Promise<string | null>;

/** The transcript check, shared with the report: each text is a `source`. */
export interface SentenceCheck {
  onSentence: (source: string, sentence: EditorSentence) => void;
  markOf: (source: string) => SentenceMark | null;
  /** The text of `source` was replaced or deleted: its checked sentence is gone. */
  forget: (source: string) => void;
}

interface Props {
  consultationId: string;
  /** The transcript is complete: letters and instructions may be written. */
  canWrite: boolean;
  check: SentenceCheck;
  /** Each text registers how to store its corrections, for leaving the view. */
  registerFlush: (flush: Flush) => () => void;
}

export const INSTRUCTIONS_SOURCE = 'instructions';

export function letterSource(id: string): string {
  return `letter:${id}`;
}

const NEW_REQUEST: LetterRequest = { specialty: SPECIALTIES[0], recipientName: '', question: '', urgency: 'habituel' };

/**
 * "Courriers et consignes": the letters to colleagues written from this
 * consultation (several), and the patient's instructions (one). Each is
 * edited, copied and printed like the report.
 */
export function DocumentsCard({ consultationId, canWrite, check, registerFlush }: Props) {
  const [letters, setLetters] = useState<Letter[]>([]);
  const [instructions, setInstructions] = useState<Instructions | null>(null);
  const [loadFailure, setLoadFailure] = useState<string | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [request, setRequest] = useState<LetterRequest>(NEW_REQUEST);
  const [writing, setWriting] = useState(false);
  const [letterFailure, setLetterFailure] = useState<string | null>(null);
  const [questionMissing, setQuestionMissing] = useState(false);
  // The letter just written, whose title takes the focus once shown.
  const [fresh, setFresh] = useState<string | null>(null);
  const composeButton = useRef<HTMLButtonElement>(null);
  const cardHeading = useRef<HTMLHeadingElement>(null);
  const question = useRef<HTMLTextAreaElement>(null);
  const submitButton = useRef<HTMLButtonElement>(null);
  const live = useRef(true);
  const formId = useId();
  const ids = { specialty: useId(), name: useId(), question: useId(), missing: useId(), urgency: useId() };

  // The signature block closing each letter is the doctor's own, not the
  // consultation's: the transcript check leaves it alone.
  const [signature, setSignature] = useState('');
  useEffect(() => {
    invoke<SignatureFields>('get_writing_profile', {}).then(
      (profile) => {
        if (live.current) setSignature(signatureTextOf(profile));
      },
      (failure: unknown) => console.error('get_writing_profile failed:', failure),
    );
  }, []);
  const letterCheck = useMemo<SentenceCheck>(
    () => ({
      ...check,
      onSentence: (source, sentence) =>
        isSignatureSentence(sentence.text, signature) ? check.forget(source) : check.onSentence(source, sentence),
    }),
    [check, signature],
  );

  const load = useCallback(
    (isLive: () => boolean) =>
      invoke<ConsultationDocuments>('list_documents', { consultationId }).then(
        (stored) => {
          if (!isLive()) return;
          setLoadFailure(null);
          // A letter written while the list was read is kept.
          setLetters((shown) => [
            ...stored.letters,
            ...shown.filter((letter) => !stored.letters.some((read) => read.id === letter.id)),
          ]);
          setInstructions((shown) => shown ?? stored.instructions);
        },
        (failure) => {
          console.error('list_documents failed:', failure);
          if (isLive()) setLoadFailure(messageOf(failure));
        },
      ),
    [consultationId],
  );

  useEffect(() => {
    live.current = true;
    let active = true;
    setLetters([]);
    setInstructions(null);
    void load(() => active);
    return () => {
      active = false;
      live.current = false;
    };
  }, [load]);

  const submit = async () => {
    if (writing) return;
    if (request.question.trim() === '') {
      setQuestionMissing(true);
      question.current?.focus();
      return;
    }
    setQuestionMissing(false);
    setLetterFailure(null);
    setWriting(true);
    try {
      const letter = await invoke<Letter>('generate_letter', letterArgs(consultationId, request));
      if (!live.current) return;
      setLetters((shown) => [...shown, letter]);
      setRequest(NEW_REQUEST);
      setFormOpen(false);
      setFresh(letter.id);
    } catch (failure) {
      // Everything typed stays: "Réessayer" sends it again.
      if (live.current) setLetterFailure(messageOf(failure));
    } finally {
      if (live.current) setWriting(false);
    }
  };

  const deleted = (id: string) => {
    setLetters((shown) => shown.filter((letter) => letter.id !== id));
    check.forget(letterSource(id));
    (composeButton.current ?? cardHeading.current)?.focus();
  };

  const change = (patch: Partial<LetterRequest>) => setRequest((current) => ({ ...current, ...patch }));

  return (
    <section className="card documents" aria-labelledby="documents-heading" data-testid="documents-card">
      <h2 id="documents-heading" ref={cardHeading} tabIndex={-1}>
        Courriers et consignes
      </h2>
      <p className="muted documents-lede">
        Rédigés à partir de la transcription et du compte-rendu : rien n'y est ajouté qui n'ait été dit ou écrit.
        Relisez-les avant de les transmettre.
      </p>
      {!canWrite && (
        <p className="muted documents-waiting">
          Les courriers et les consignes pourront être rédigés dès que la transcription sera complète.
        </p>
      )}
      {loadFailure !== null && (
        <div className="document-failure-row">
          <p className="document-failure" role="alert">
            Les courriers et consignes enregistrés n'ont pas pu être lus : {loadFailure}
          </p>
          <button type="button" className="button button-small" onClick={() => void load(() => live.current)}>
            Relire
          </button>
        </div>
      )}

      <h3 className="card-subheading">Courriers aux confrères</h3>
      {canWrite && (
        <button
          ref={composeButton}
          type="button"
          className="button documents-compose"
          aria-expanded={formOpen}
          aria-controls={formId}
          onClick={() => setFormOpen((open) => !open)}
        >
          Rédiger un courrier
        </button>
      )}
      <form
        id={formId}
        className="letter-form"
        hidden={!canWrite || !formOpen}
        noValidate
        aria-label="Nouveau courrier"
        aria-busy={writing}
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <div className="field">
          <label htmlFor={ids.specialty}>Spécialité du destinataire</label>
          <select
            id={ids.specialty}
            value={request.specialty}
            onChange={(event) => change({ specialty: event.target.value })}
          >
            {SPECIALTIES.map((specialty) => (
              <option key={specialty} value={specialty}>
                {specialty}
              </option>
            ))}
          </select>
        </div>
        <div className="field">
          <label htmlFor={ids.name}>Nom du destinataire (facultatif)</label>
          <input
            id={ids.name}
            type="text"
            autoComplete="off"
            value={request.recipientName}
            onChange={(event) => change({ recipientName: event.target.value })}
          />
        </div>
        <div className="field">
          <label htmlFor={ids.question}>Question posée au confrère</label>
          <textarea
            id={ids.question}
            ref={question}
            rows={3}
            required
            aria-invalid={questionMissing}
            aria-describedby={questionMissing ? ids.missing : undefined}
            value={request.question}
            onChange={(event) => {
              change({ question: event.target.value });
              if (event.target.value.trim() !== '') setQuestionMissing(false);
            }}
          />
          {questionMissing && (
            <p id={ids.missing} className="field-error" role="alert">
              Indiquez la question posée au confrère.
            </p>
          )}
        </div>
        <fieldset className="field urgency">
          <legend>Urgence</legend>
          {URGENCIES.map((urgency) => (
            <label key={urgency} className="urgency-choice">
              <input
                type="radio"
                name={ids.urgency}
                value={urgency}
                checked={request.urgency === urgency}
                onChange={() => change({ urgency })}
              />
              {urgency}
            </label>
          ))}
        </fieldset>
        <div className="letter-form-actions">
          {/* aria-disabled rather than disabled: the button keeps the focus while the model writes. */}
          <button ref={submitButton} type="submit" className="button button-primary" aria-disabled={writing}>
            Rédiger le courrier
          </button>
          {writing && <Working label="rédaction du courrier en cours" />}
        </div>
        {letterFailure !== null && (
          <FailureWithRetry
            message={letterFailure}
            busy={writing}
            onRetry={() => {
              // This button goes with the message: the form's own button keeps the focus.
              submitButton.current?.focus();
              void submit();
            }}
          />
        )}
      </form>
      {letters.length === 0 ? (
        <p className="muted documents-empty">Aucun courrier pour cette consultation.</p>
      ) : (
        <ol className="letters">
          {letters.map((letter) => (
            <li key={letter.id}>
              <LetterItem
                letter={letter}
                check={letterCheck}
                registerFlush={registerFlush}
                takeFocus={fresh === letter.id}
                onFocused={() => setFresh(null)}
                onBody={(body) =>
                  setLetters((shown) => shown.map((item) => (item.id === letter.id ? { ...item, body } : item)))
                }
                onDeleted={() => deleted(letter.id)}
              />
            </li>
          ))}
        </ol>
      )}

      <InstructionsBlock
        consultationId={consultationId}
        instructions={instructions}
        canWrite={canWrite}
        check={check}
        registerFlush={registerFlush}
        onChange={setInstructions}
      />
    </section>
  );
}

function useRegisteredFlush(flush: Flush, registerFlush: (flush: Flush) => () => void) {
  useEffect(() => registerFlush(flush), [flush, registerFlush]);
}

function useFocusWhen(target: RefObject<HTMLElement | null>, when: boolean, done: () => void) {
  const doneRef = useRef(done);
  doneRef.current = done;
  useEffect(() => {
    if (!when) return;
    target.current?.focus();
    doneRef.current();
  }, [target, when]);
}

interface LetterProps {
  letter: Letter;
  check: SentenceCheck;
  registerFlush: (flush: Flush) => () => void;
  takeFocus: boolean;
  onFocused: () => void;
  onBody: (body: string) => void;
  onDeleted: () => void;
}

function LetterItem({ letter, check, registerFlush, takeFocus, onFocused, onBody, onDeleted }: LetterProps) {
  const headingId = useId();
  const heading = useRef<HTMLHeadingElement>(null);
  const deleteButton = useRef<HTMLButtonElement>(null);
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [deleteFailure, setDeleteFailure] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const letterId = letter.id;
  const saver = useBodySave(
    useCallback((body: string) => invoke<Letter>('update_letter', { letterId, body }), [letterId]),
    'update_letter',
  );
  const { settle } = saver;
  // The text as stored, loaded or written by the model.
  const storedBody = useRef(letter.body);
  useEffect(() => settle(storedBody.current), [settle]);
  useRegisteredFlush(saver.flush, registerFlush);
  useFocusWhen(heading, takeFocus, onFocused);

  const source = letterSource(letter.id);
  const title = letterTitle(letter);
  const editor = useCheckedEditor({
    label: `Texte du courrier (${title.replace(/^Courrier — /, '')})`,
    text: letter.body,
    editable: !deleting,
    keepLines: true,
    onEdit: (body) => {
      saver.edited(body);
      onBody(body);
    },
    onSentence: (sentence) => check.onSentence(source, sentence),
    sentenceMark: check.markOf(source),
    onBlur: () => void saver.flush(),
  });

  const close = () => {
    setConfirming(false);
    deleteButton.current?.focus();
  };

  const remove = async () => {
    setDeleting(true);
    setDeleteFailure(null);
    saver.hold();
    try {
      await invoke<null>('delete_letter', { letterId });
      saver.discard();
      if (live.current) onDeleted();
    } catch (failure) {
      saver.release();
      if (live.current) setDeleteFailure(`Suppression impossible : ${messageOf(failure)}`);
    } finally {
      if (live.current) setDeleting(false);
    }
  };

  return (
    <article className="document" aria-labelledby={headingId} data-testid="letter">
      <div className="document-header">
        <h4 id={headingId} ref={heading} className="document-title" tabIndex={-1}>
          {title}
        </h4>
        <SaveStatus state={saver.state} testId="letter-save-status" />
      </div>
      <p className="document-meta">
        Urgence : {letter.urgency} · rédigé le {writtenAt(letter.generatedAt)}
      </p>
      <p className="document-question">
        <span className="document-question-label">Question posée :</span> {letter.question}
      </p>
      <div className="section-body">
        <EditorContent editor={editor} />
      </div>
      <DocumentTools
        flush={saver.flush}
        copy={() => invoke<string>('copy_document', { kind: 'letter', id: letterId })}
        print={() =>
          invoke<PrintAnswer>('print_document', { kind: 'letter', consultationId: letter.consultationId, letterId })
        }
        disabled={deleting}
      >
        <button
          ref={deleteButton}
          type="button"
          className="button button-small button-quiet"
          aria-expanded={confirming}
          onClick={() => setConfirming(true)}
        >
          Supprimer
        </button>
      </DocumentTools>
      {confirming && (
        <Confirm
          question="Supprimer ce courrier ? Son texte, avec vos corrections, sera effacé définitivement."
          confirmLabel="Supprimer le courrier"
          busy={deleting}
          onConfirm={() => void remove()}
          onCancel={close}
        />
      )}
      {deleteFailure !== null && (
        <p className="document-failure" role="alert">
          {deleteFailure}
        </p>
      )}
    </article>
  );
}

interface InstructionsProps {
  consultationId: string;
  instructions: Instructions | null;
  canWrite: boolean;
  check: SentenceCheck;
  registerFlush: (flush: Flush) => () => void;
  onChange: (instructions: Instructions | null) => void;
}

function InstructionsBlock({ consultationId, instructions, canWrite, check, registerFlush, onChange }: InstructionsProps) {
  const heading = useRef<HTMLHeadingElement>(null);
  const regenerateButton = useRef<HTMLButtonElement>(null);
  const [writing, setWriting] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [focusHeading, setFocusHeading] = useState(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const saver = useBodySave(
    useCallback((body: string) => invoke<Instructions>('update_instructions', { consultationId, body }), [consultationId]),
    'update_instructions',
  );
  const { settle } = saver;
  const shownBody = useRef<string | null>(null);
  shownBody.current = instructions?.body ?? null;
  const generatedAt = instructions?.generatedAt;
  // Instructions as stored (loaded, or newly written) have nothing left to store.
  useEffect(() => {
    if (shownBody.current !== null) settle(shownBody.current);
  }, [settle, generatedAt]);
  useRegisteredFlush(saver.flush, registerFlush);
  useFocusWhen(heading, focusHeading, () => setFocusHeading(false));

  const editor = useCheckedEditor({
    label: 'Texte des consignes pour le patient',
    text: instructions?.body ?? '',
    editable: !writing,
    keepLines: true,
    onEdit: (body) => {
      if (instructions === null) return;
      saver.edited(body);
      onChange({ ...instructions, body });
    },
    onSentence: (sentence) => check.onSentence(INSTRUCTIONS_SOURCE, sentence),
    sentenceMark: check.markOf(INSTRUCTIONS_SOURCE),
    onBlur: () => void saver.flush(),
  });

  // Replaces any earlier instructions, after storing the doctor's corrections
  // of them: a failed writing leaves them as they were.
  const write = async () => {
    if (writing) return;
    setFailure(null);
    const unstored = await saver.flush();
    if (unstored !== null) {
      if (live.current) setFailure(unsaved(unstored));
      return;
    }
    setWriting(true);
    try {
      const written = await invoke<Instructions>('generate_instructions', { consultationId });
      if (!live.current) return;
      saver.settle(written.body);
      check.forget(INSTRUCTIONS_SOURCE);
      onChange(written);
      setFocusHeading(true);
    } catch (error) {
      if (live.current) setFailure(messageOf(error));
    } finally {
      if (live.current) setWriting(false);
    }
  };

  return (
    <section className="documents-instructions" aria-labelledby="instructions-heading" aria-busy={writing}>
      <div className="document-header">
        <h3 id="instructions-heading" ref={heading} className="card-subheading" tabIndex={-1}>
          Consignes pour le patient
        </h3>
        {instructions !== null && <SaveStatus state={saver.state} testId="instructions-save-status" />}
      </div>
      {instructions === null ? (
        <>
          <p className="muted documents-empty">
            Une fiche en mots simples, adressée au patient : ce qui a été trouvé, ce qu'il doit faire et prendre, quand
            revenir.
          </p>
          {canWrite && (
            <div className="document-actions">
              <button type="button" className="button" aria-disabled={writing} onClick={() => void write()}>
                Rédiger les consignes
              </button>
              {writing && <Working label="rédaction des consignes en cours" />}
            </div>
          )}
        </>
      ) : (
        <p className="document-meta">
          Rédigées le {writtenAt(instructions.generatedAt)}
          {writing && (
            <>
              {' '}
              <Working label="rédaction des consignes en cours" />
            </>
          )}
        </p>
      )}
      <div className="section-body" hidden={instructions === null}>
        <EditorContent editor={editor} />
      </div>
      {instructions !== null && (
        <DocumentTools
          flush={saver.flush}
          copy={() => invoke<string>('copy_document', { kind: 'instructions', id: consultationId })}
          print={() => invoke<PrintAnswer>('print_document', { kind: 'instructions', consultationId })}
          disabled={writing}
        >
          {canWrite && (
            <button
              ref={regenerateButton}
              type="button"
              className="button button-small button-quiet"
              aria-expanded={confirming}
              aria-disabled={writing}
              onClick={() => {
                if (!writing) setConfirming(true);
              }}
            >
              Régénérer
            </button>
          )}
        </DocumentTools>
      )}
      {confirming && (
        <Confirm
          question="Les consignes actuelles, avec vos corrections, seront remplacées par de nouvelles consignes."
          confirmLabel="Remplacer les consignes"
          onConfirm={() => {
            setConfirming(false);
            heading.current?.focus();
            void write();
          }}
          onCancel={() => {
            setConfirming(false);
            regenerateButton.current?.focus();
          }}
        />
      )}
      {failure !== null && (
        <FailureWithRetry
          message={failure}
          busy={writing}
          onRetry={() => {
            // This button goes with the message: the heading keeps the focus.
            heading.current?.focus();
            void write();
          }}
        />
      )}
    </section>
  );
}

/** A generation's failure, told as the core said it, with "Réessayer" beside it. */
function FailureWithRetry({ message, busy, onRetry }: { message: string; busy: boolean; onRetry: () => void }) {
  return (
    <div className="document-failure-row">
      <p className="document-failure" role="alert">
        {message}
      </p>
      <button type="button" className="button button-small" aria-disabled={busy} onClick={onRetry}>
        Réessayer
      </button>
    </div>
  );
}
