// Microphone access and live input level for the first-use guide.
//
// Kept behind this small interface because the web view's own audio input is
// not the recording path of the core: on Linux it even delivers silence. The
// implementation below uses the page's Web Audio; it is meant to be swapped
// for the core's capture without touching the screens.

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
  /** Asks for access once and releases the input at once. Rejects with a MicrophoneError. */
  requestAccess(): Promise<void>;
  /**
   * Opens the input and reports its level (RMS of windows of 1024 samples,
   * 0 to 1) about once per display frame. Rejects with a MicrophoneError when
   * the input cannot be opened.
   */
  startLevels(onLevel: (level: number) => void): Promise<StopLevels>;
}

/** Window of samples over which one level is measured. */
export const LEVEL_WINDOW = 1024;

/** RMS of 8-bit time-domain samples centred on 128. */
export function levelOf(bytes: Uint8Array): number {
  if (bytes.length === 0) return 0;
  let sum = 0;
  for (const byte of bytes) {
    const centred = (byte - 128) / 128;
    sum += centred * centred;
  }
  return Math.sqrt(sum / bytes.length);
}

function classify(error: unknown): MicrophoneError {
  const name = error instanceof Error || (typeof DOMException !== 'undefined' && error instanceof DOMException)
    ? (error as Error).name
    : '';
  const message = error instanceof Error ? error.message : String(error);
  if (name === 'NotAllowedError' || name === 'SecurityError') return new MicrophoneError('denied', message);
  return new MicrophoneError('unavailable', message);
}

async function openInput(): Promise<MediaStream> {
  if (typeof navigator === 'undefined' || !navigator.mediaDevices?.getUserMedia) {
    throw new MicrophoneError('unavailable', 'no audio input in this view');
  }
  try {
    return await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch (error) {
    throw classify(error);
  }
}

function release(stream: MediaStream): void {
  for (const track of stream.getTracks()) track.stop();
}

/** The web view's own microphone, through getUserMedia and an analyser. */
export const webAudioMicrophone: Microphone = {
  async requestAccess() {
    release(await openInput());
  },

  async startLevels(onLevel) {
    const stream = await openInput();
    let context: AudioContext;
    let analyser: AnalyserNode;
    try {
      context = new AudioContext();
      analyser = context.createAnalyser();
      analyser.fftSize = LEVEL_WINDOW;
      context.createMediaStreamSource(stream).connect(analyser);
    } catch (error) {
      release(stream);
      throw classify(error);
    }
    const bytes = new Uint8Array(LEVEL_WINDOW);
    let frame = 0;
    let stopped = false;
    const tick = () => {
      if (stopped) return;
      analyser.getByteTimeDomainData(bytes);
      onLevel(levelOf(bytes));
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => {
      if (stopped) return;
      stopped = true;
      cancelAnimationFrame(frame);
      release(stream);
      void context.close().catch(() => undefined);
    };
  },
};
