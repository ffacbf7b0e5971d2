import { useCallback, useEffect, useRef, useState } from 'react';

import { messageOf } from '../storage';
import type { SaveState } from './SaveStatus';

/** Quiet time after the last keystroke before the corrections are stored. */
export const SAVE_DELAY_MS = 1000;

/**
 * The doctor's corrections of one text (a letter, the instructions), stored
 * soon after typing stops, before anything reads the stored text (`flush`),
 * and when the text goes off screen. `save` stores the whole text.
 */
export function useBodySave(save: (body: string) => Promise<unknown>, command: string) {
  const [state, setState] = useState<SaveState>({ kind: 'clean' });
  const saveRef = useRef(save);
  saveRef.current = save;
  // The latest screen text; every edit bumps `revision`, `savedRevision` is the last one stored.
  const body = useRef<string | null>(null);
  const revision = useRef(0);
  const savedRevision = useRef(0);
  const inFlight = useRef<Promise<string | null> | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Held while the text may go away (a deletion): nothing is stored meanwhile.
  const held = useRef(false);
  const live = useRef(true);

  const cancelTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };

  /** Stores the text if it has unsaved edits; resolves with the failure text, or null. */
  const flush = useCallback(async (): Promise<string | null> => {
    cancelTimer();
    while (inFlight.current) await inFlight.current;
    const text = body.current;
    if (text === null || revision.current === savedRevision.current) return null;
    const sent = revision.current;
    setState({ kind: 'saving' });
    const run = (async () => {
      try {
        await saveRef.current(text);
        savedRevision.current = sent;
        if (live.current) setState(sent === revision.current ? { kind: 'saved' } : { kind: 'pending' });
        return null;
      } catch (failure) {
        console.error(`${command} failed:`, failure);
        const message = messageOf(failure);
        if (live.current) setState({ kind: 'failed', text: message });
        return message;
      } finally {
        inFlight.current = null;
      }
    })();
    inFlight.current = run;
    return run;
  }, [command]);

  const schedule = useCallback(() => {
    cancelTimer();
    if (held.current) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      void flush();
    }, SAVE_DELAY_MS);
  }, [flush]);

  /** The doctor changed the text. */
  const edited = useCallback(
    (text: string) => {
      if (body.current === text) return;
      body.current = text;
      revision.current += 1;
      setState({ kind: 'pending' });
      schedule();
    },
    [schedule],
  );

  /** The stored text is `text` (loaded, or rewritten by the model): nothing to store. */
  const settle = useCallback((text: string) => {
    cancelTimer();
    body.current = text;
    savedRevision.current = revision.current;
    setState({ kind: 'clean' });
  }, []);

  const hold = useCallback(() => {
    held.current = true;
    cancelTimer();
  }, []);

  const release = useCallback(() => {
    held.current = false;
    if (revision.current !== savedRevision.current) schedule();
  }, [schedule]);

  /** The text is gone (deleted): its unsaved edits go with it. */
  const discard = useCallback(() => {
    cancelTimer();
    savedRevision.current = revision.current;
  }, []);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      cancelTimer();
      // Leaving by any road still stores the last corrections.
      if (body.current !== null && revision.current !== savedRevision.current && !held.current) {
        saveRef.current(body.current).catch((failure: unknown) => console.error(`${command} failed:`, failure));
        savedRevision.current = revision.current;
      }
    };
  }, [command]);

  return { state, flush, edited, settle, hold, release, discard };
}
