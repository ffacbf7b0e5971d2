import { useEffect, useRef, useState, type ReactNode } from 'react';

import { writeClipboard } from '../shell';
import { messageOf } from '../storage';
import { CopyIcon } from './CopyIcon';
import { unsaved } from './SaveStatus';

/** How long "Copié !" stays. */
export const COPIED_MS = 2000;

/** `print_document`: false when the doctor closed the print dialog. */
export interface PrintAnswer {
  printed: boolean;
}

interface Props {
  /** Stores pending corrections first; resolves with the failure text, or null. */
  flush: () => Promise<string | null>;
  /** The plain text to copy, as the core gives it. */
  copy: () => Promise<string>;
  print: () => Promise<PrintAnswer | null>;
  disabled?: boolean;
  /** Further buttons of the row. */
  children?: ReactNode;
}

/**
 * "Copier" and "Imprimer" for one stored text, always on what is stored: the
 * doctor's pending corrections are stored first, and nothing is copied or
 * printed over corrections that could not be.
 */
export function DocumentTools({ flush, copy, print, disabled = false, children }: Props) {
  const [copied, setCopied] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [printed, setPrinted] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
    };
  }, []);

  const copyText = async () => {
    setFailure(null);
    setPrinted(false);
    const unstored = await flush();
    if (unstored !== null) {
      if (live.current) setFailure(`Copie impossible : ${unsaved(unstored)}`);
      return;
    }
    try {
      await writeClipboard(await copy());
      if (!live.current) return;
      setCopied(true);
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch (error) {
      console.error('copy_document failed:', error);
      if (live.current) setFailure(`Copie impossible : ${messageOf(error)}`);
    }
  };

  const printText = async () => {
    setFailure(null);
    setPrinted(false);
    const unstored = await flush();
    if (unstored !== null) {
      if (live.current) setFailure(`Impression impossible : ${unsaved(unstored)}`);
      return;
    }
    try {
      const answer = await print();
      if (live.current) setPrinted(answer?.printed === true);
    } catch (error) {
      console.error('print_document failed:', error);
      if (live.current) setFailure(`Impression impossible : ${messageOf(error)}`);
    }
  };

  return (
    <>
      <div className="document-actions">
        <button type="button" className="button button-small" disabled={disabled} onClick={() => void copyText()}>
          <CopyIcon />
          {copied ? 'Copié !' : 'Copier'}
        </button>
        <button type="button" className="button button-small" disabled={disabled} onClick={() => void printText()}>
          Imprimer
        </button>
        {children}
        <span className="document-notice" role="status">
          {printed ? "Envoyé à l'impression." : ''}
        </span>
      </div>
      {failure !== null && (
        <p className="document-failure" role="alert">
          {failure}
        </p>
      )}
    </>
  );
}
