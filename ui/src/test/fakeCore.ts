// A scripted core for screen tests: each command answers with its queued
// values in turn (the last one repeating); an Error answer rejects.
import { act } from '@testing-library/react';
import { vi } from 'vitest';

import { invoke } from '../ipc';

export type Answer = unknown | Error | (() => Promise<unknown>);

export function scriptCore() {
  const invokeMock = vi.mocked(invoke);
  const answers: Record<string, Answer[]> = {};
  invokeMock.mockReset();
  invokeMock.mockImplementation(async (name: string) => {
    const queue = answers[name];
    if (!queue || queue.length === 0) throw new Error(`unexpected command ${name}`);
    const value = queue.length > 1 ? queue.shift() : queue[0];
    if (value instanceof Error) throw value;
    if (typeof value === 'function') return (value as () => Promise<unknown>)();
    return value;
  });
  return {
    invokeMock,
    answer(command: string, ...values: Answer[]) {
      answers[command] = values;
    },
    calls(command: string) {
      return invokeMock.mock.calls.filter(([name]) => name === command);
    },
  };
}

export function emit(event: string, payload: unknown) {
  act(() => window.__varnelEmit?.(event, payload));
}

/** A promise whose settling the test decides. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, ko) => {
    resolve = ok;
    reject = ko;
  });
  return { promise, resolve, reject };
}

/**
 * Retries `check` until it passes. The long limit only matters on a loaded
 * machine: a passing check returns at once.
 */
export function eventually<T>(check: () => T | Promise<T>): Promise<T> {
  return vi.waitFor(check, { timeout: 15_000 });
}
