// The only module that talks to the core. Screens import `invoke` and `listen`
// from here and never call `fetch` themselves.
//
// Commands: `invoke(name, args)` POSTs the arguments as JSON to
// ipc://localhost/<name>. A 200 answer carries the JSON result. Any other
// status carries one JSON string, the error message (usually French), meant
// to be shown to the user as it is.
//
// Error convention: every failure rejects with an `Error` (an `IpcError`)
// whose `message` is the text to show: the core's string unchanged for a
// refused command, or a French message of ours when the core could not be
// reached or answered something unreadable. Callers show `error.message`.
//
// Events: the shell delivers every event by running
//   window.__varnelEmit("<event>", <payload as a JSON literal>)
// through evaluate_javascript, so the payload arrives already parsed. This
// module installs that function as soon as it is loaded; the shell must check
// that it exists first, since events sent before the page has loaded are lost
// (screens reload their data when they mount).

/** Name of the global function through which the shell delivers events. */
export const EMIT_BRIDGE = '__varnelEmit' as const;

/** Base URL of the ipc scheme; the command name is appended. */
export const IPC_BASE_URL = 'ipc://localhost/';

export type EmitBridge = (event: string, payload: unknown) => void;

declare global {
  interface Window {
    __varnelEmit?: EmitBridge;
  }
}

/** State word of a consultation, as the core writes it. */
export type ConsultationState = 'recording' | 'transcribing' | 'generating' | 'review' | 'finalized';

/** One row of the history, as returned by `list_consultations`. */
export interface ConsultationSummaryDto {
  /** Lowercase hyphenated UUID. */
  id: string;
  /** RFC 3339, UTC, written with +00:00. */
  startedAt: string;
  /** Same form; null when the recording was never stopped. */
  endedAt: string | null;
  patientRef: string | null;
  motif: string | null;
  state: ConsultationState;
  /** A report exists for this consultation. */
  hasCr: boolean;
  /** That report is finalised (false when there is none). */
  crFinalized: boolean;
  /** Why the report could not be made (the retry queue gave up), or null. */
  crFailure?: string | null;
}

/** One consultation found by `search_consultations`: a history row and an excerpt. */
export interface ConsultationSearchHitDto extends ConsultationSummaryDto {
  /** A few words of the report around the searched ones ("…" where cut), or null. */
  excerpt: string | null;
}

/**
 * The answer of `search_consultations`: the rows found, or, while the history
 * an update brought is still being indexed, `indexing` and no rows (the core
 * then sends "search:indexed" once it is done).
 */
export interface ConsultationSearchAnswerDto {
  indexing: boolean;
  rows: ConsultationSearchHitDto[];
}

/** A failed command; `message` is the text to show to the user. */
export class IpcError extends Error {
  readonly command: string;
  /** HTTP status of the answer; undefined when the core could not be reached. */
  readonly status: number | undefined;

  constructor(command: string, message: string, status?: number) {
    super(message);
    this.name = 'IpcError';
    this.command = command;
    this.status = status;
  }
}

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

/** Runs a command of the core and resolves with its result. */
export async function invoke<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  let response: Response;
  let text: string;
  try {
    response = await fetch(IPC_BASE_URL + name, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args ?? {}),
    });
    text = await response.text();
  } catch {
    throw new IpcError(
      name,
      `Le cœur de l'application ne répond pas (commande «\u00a0${name}\u00a0»). Relancez Varnel Médical si le problème persiste.`,
    );
  }

  if (response.status === 200) {
    // A command whose result is null may answer with an empty body.
    if (text.trim() === '') return null as T;
    const parsed = parseJson(text);
    if (!parsed.ok) {
      throw new IpcError(name, `Réponse illisible du cœur de l'application (commande «\u00a0${name}\u00a0»).`, 200);
    }
    return parsed.value as T;
  }

  const parsed = parseJson(text);
  if (parsed.ok && typeof parsed.value === 'string' && parsed.value !== '') {
    throw new IpcError(name, parsed.value, response.status);
  }
  // Not the expected JSON string: keep whatever text came, it is still the
  // best description of the failure.
  const raw = text.trim();
  throw new IpcError(
    name,
    raw !== '' ? raw : `La commande «\u00a0${name}\u00a0» a échoué (statut ${response.status}).`,
    response.status,
  );
}

type Subscription = { callback: (payload: unknown) => void };

const subscriptions = new Map<string, Set<Subscription>>();

function emit(event: string, payload: unknown): void {
  const set = subscriptions.get(event);
  if (!set) return;
  // Copy first: a callback may unsubscribe itself or others while we iterate.
  for (const subscription of [...set]) {
    if (!set.has(subscription)) continue;
    try {
      subscription.callback(payload);
    } catch (error) {
      // One faulty screen must not keep the event from the others.
      console.error(`listener for "${event}" failed:`, error);
    }
  }
}

/**
 * Subscribes to an event of the core. Returns the function that ends this
 * subscription; calling it more than once is harmless.
 */
export function listen<T>(event: string, callback: (payload: T) => void): () => void {
  const subscription: Subscription = { callback: callback as (payload: unknown) => void };
  let set = subscriptions.get(event);
  if (!set) {
    set = new Set();
    subscriptions.set(event, set);
  }
  set.add(subscription);
  return () => {
    const current = subscriptions.get(event);
    if (!current) return;
    current.delete(subscription);
    if (current.size === 0) subscriptions.delete(event);
  };
}

if (typeof window !== 'undefined') {
  window[EMIT_BRIDGE] = emit;
}
