// Microphone check and live input level for the first-use guide.
//
// Both go through the core's own capture, the one a recording opens: the web
// view's audio input is another path (on Linux it even delivers silence), so
// testing it would prove nothing about recording.

import { invoke, listen } from './ipc';

/** Why the microphone could not be used. */
export type MicrophoneFailure = 'denied' | 'unavailable';

export class MicrophoneError extends Error {
  readonly kind: MicrophoneFailure;

  constructor(kind: MicrophoneFailure, message: string) {
    super(message);
    this.name = 'MicrophoneError';
    this.kind = kind;
  }
}

/** Stops a running level measurement; calling it twice is harmless. */
export type StopLevels = () => void;

export interface Microphone {
  /** Opens the default input once and releases it at once. Rejects with a MicrophoneError. */
  requestAccess(): Promise<void>;
  /**
   * Opens the input and reports its level (RMS of windows of 1024 samples,
   * 0 to 1) several times a second. Rejects with a MicrophoneError when the
   * input cannot be opened.
   */
  startLevels(onLevel: (level: number) => void): Promise<StopLevels>;
}

/** Window of samples over which one level is measured. */
export const LEVEL_WINDOW = 1024;

/** RMS of 8-bit time-domain samples centred on 128 (unsigned 8-bit audio). */
export function levelOf(bytes: Uint8Array): number {
  if (bytes.length === 0) return 0;
  let sum = 0;
  for (const byte of bytes) {
    const centred = (byte - 128) / 128;
    sum += centred * centred;
  }
  return Math.sqrt(sum / bytes.length);
}

/** Event of the core carrying one level of the running test. */
export const LEVEL_EVENT = 'microphone:level';

function unavailable(error: unknown): MicrophoneError {
  return new MicrophoneError('unavailable', error instanceof Error ? error.message : String(error));
}

/** The core's capture: the default input as a recording opens it. */
export const coreMicrophone: Microphone = {
  async requestAccess() {
    try {
      await invoke<null>('microphone_check');
    } catch (error) {
      throw unavailable(error);
    }
  },

  async startLevels(onLevel) {
    // Listening before the start so that the first levels are not missed.
    const unlisten = listen<unknown>(LEVEL_EVENT, (level) => {
      if (typeof level === 'number' && Number.isFinite(level)) onLevel(level);
    });
    try {
      await invoke<null>('microphone_test_start');
    } catch (error) {
      unlisten();
      throw unavailable(error);
    }
    let stopped = false;
    return () => {
      if (stopped) return;
      stopped = true;
      unlisten();
      // Closing is best effort: the core also closes the test when it quits.
      void invoke<null>('microphone_test_stop').catch(() => undefined);
    };
  },
};
