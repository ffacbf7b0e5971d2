import { useEffect, useRef, useState } from 'react';

import { invoke } from '../ipc';
import { messageOf } from '../storage';

/** The core's estimate of a recovery passphrase (zxcvbn-c). */
export interface PassphraseEstimate {
  bits: number;
  minimum_bits: number;
  strong: boolean;
  /** Why a weak phrase is weak, in French; null when strong. */
  reason: string | null;
}

/** How long the doctor pauses before the phrase is estimated. */
export const ESTIMATE_DELAY_MS = 200;

export type EstimateState =
  | { kind: 'none' }
  | { kind: 'estimate'; phrase: string; estimate: PassphraseEstimate }
  | { kind: 'error'; phrase: string; text: string };

/**
 * Asks the core how guessable the phrase is, a little after the doctor stops
 * typing; only the answer to the latest phrase is kept.
 */
export function usePassphraseEstimate(phrase: string): EstimateState {
  const [state, setState] = useState<EstimateState>({ kind: 'none' });
  const ticket = useRef(0);

  useEffect(() => {
    const mine = ++ticket.current;
    if (phrase.trim() === '') {
      setState({ kind: 'none' });
      return undefined;
    }
    const timer = window.setTimeout(() => {
      invoke<PassphraseEstimate>('estimate_passphrase', { passphrase: phrase }).then(
        (estimate) => {
          if (mine === ticket.current) setState({ kind: 'estimate', phrase, estimate });
        },
        (error) => {
          if (mine === ticket.current) setState({ kind: 'error', phrase, text: messageOf(error) });
        },
      );
    }, ESTIMATE_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [phrase]);

  return state;
}

/** The sentence shown under the field. */
export function estimateText(state: EstimateState): string | null {
  if (state.kind === 'none') return null;
  if (state.kind === 'error') return state.text;
  const { bits, minimum_bits: minimum, strong, reason } = state.estimate;
  if (strong) return `Solidité estimée : ${bits} bits (${minimum} demandés) — suffisante.`;
  return `Solidité estimée : ${bits} bits sur ${minimum} demandés — ${reason ?? 'trop faible'}.`;
}
