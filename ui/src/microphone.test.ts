import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { IpcError } from './ipc';
import { coreMicrophone, LEVEL_EVENT, MicrophoneError } from './microphone';
import { deferred, emit, scriptCore } from './test/fakeCore';

vi.mock('./ipc', async (importOriginal) => {
  const actual = await importOriginal<typeof import('./ipc')>();
  return { ...actual, invoke: vi.fn() };
});

let core: ReturnType<typeof scriptCore>;

beforeEach(() => {
  core = scriptCore();
});

afterEach(() => {
  vi.restoreAllMocks();
});

const coreError = new IpcError('microphone_check', 'Micro indisponible : aucun micro par défaut', 500);

describe('requestAccess', () => {
  it('asks the core to open the default input', async () => {
    core.answer('microphone_check', null);
    await coreMicrophone.requestAccess();
    expect(core.calls('microphone_check')).toHaveLength(1);
  });

  it("rejects with an 'unavailable' error carrying the core's text", async () => {
    core.answer('microphone_check', coreError);
    const failure = await coreMicrophone.requestAccess().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(MicrophoneError);
    expect(failure).toMatchObject({ kind: 'unavailable', message: 'Micro indisponible : aucun micro par défaut' });
  });
});

describe('startLevels', () => {
  it('passes the numeric levels of the core until stopped, then closes the test once', async () => {
    core.answer('microphone_test_start', null);
    core.answer('microphone_test_stop', null);
    const levels: number[] = [];
    const stop = await coreMicrophone.startLevels((level) => levels.push(level));
    expect(core.calls('microphone_test_start')).toHaveLength(1);

    emit(LEVEL_EVENT, 0.02);
    emit(LEVEL_EVENT, 0.31);
    emit(LEVEL_EVENT, 'bruit');
    emit(LEVEL_EVENT, null);
    expect(levels).toEqual([0.02, 0.31]);

    stop();
    stop();
    emit(LEVEL_EVENT, 0.5);
    expect(levels).toEqual([0.02, 0.31]);
    expect(core.calls('microphone_test_stop')).toHaveLength(1);
  });

  it('keeps the levels that arrive before the start answers', async () => {
    const started = deferred<null>();
    core.answer('microphone_test_start', () => started.promise);
    core.answer('microphone_test_stop', null);
    const levels: number[] = [];
    const running = coreMicrophone.startLevels((level) => levels.push(level));
    emit(LEVEL_EVENT, 0.07);
    started.resolve(null);
    const stop = await running;
    expect(levels).toEqual([0.07]);
    stop();
  });

  it('rejects and listens no more when the core cannot open the input', async () => {
    core.answer('microphone_test_start', new IpcError('microphone_test_start', 'Un test du micro est déjà en cours', 500));
    const onLevel = vi.fn();
    const failure = await coreMicrophone.startLevels(onLevel).catch((error: unknown) => error);
    expect(failure).toMatchObject({ kind: 'unavailable', message: 'Un test du micro est déjà en cours' });
    emit(LEVEL_EVENT, 0.3);
    expect(onLevel).not.toHaveBeenCalled();
    expect(core.calls('microphone_test_stop')).toHaveLength(0);
  });

  it('a failed close is not thrown at the screen', async () => {
    core.answer('microphone_test_start', null);
    core.answer('microphone_test_stop', new Error('fermé'));
    const stop = await coreMicrophone.startLevels(vi.fn());
    expect(() => stop()).not.toThrow();
    await Promise.resolve();
  });
});
