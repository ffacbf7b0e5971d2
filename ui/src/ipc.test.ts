import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { EMIT_BRIDGE, invoke, IpcError, listen } from './ipc';

const fetchMock = vi.fn<typeof fetch>();

beforeEach(() => {
  vi.stubGlobal('fetch', fetchMock);
});

afterEach(() => {
  fetchMock.mockReset();
  vi.unstubAllGlobals();
});

function answer(status: number, body: string): Response {
  return new Response(body, { status, headers: { 'Content-Type': 'application/json' } });
}

async function rejection(promise: Promise<unknown>): Promise<IpcError> {
  const error = await promise.then(
    () => {
      throw new Error('the call should have been rejected');
    },
    (failure: unknown) => failure,
  );
  expect(error).toBeInstanceOf(IpcError);
  expect(error).toBeInstanceOf(Error);
  return error as IpcError;
}

describe('invoke', () => {
  it.each([
    { args: { limit: 20 }, body: '{"limit":20}' },
    { args: undefined, body: '{}' },
    { args: { patientRef: 'Dupont é', motif: null }, body: '{"patientRef":"Dupont é","motif":null}' },
  ])('POSTs $body as JSON to the command URL', async ({ args, body }) => {
    fetchMock.mockResolvedValue(answer(200, 'null'));

    await invoke('list_consultations', args);

    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('ipc://localhost/list_consultations');
    expect(init?.method).toBe('POST');
    expect(new Headers(init?.headers).get('Content-Type')).toBe('application/json');
    expect(init?.body).toBe(body);
  });

  it.each([
    { body: '[{"id":"a"},{"id":"b"}]', result: [{ id: 'a' }, { id: 'b' }] },
    { body: '3', result: 3 },
    { body: '0', result: 0 },
    { body: 'false', result: false },
    { body: '"c0ffee00-0000-4000-8000-000000000000"', result: 'c0ffee00-0000-4000-8000-000000000000' },
    { body: 'null', result: null },
    { body: '', result: null },
  ])('resolves a 200 answer $body with its JSON value', async ({ body, result }) => {
    fetchMock.mockResolvedValue(answer(200, body));
    await expect(invoke('some_command')).resolves.toEqual(result);
  });

  it.each([
    { status: 500, message: 'database is locked' },
    { status: 400, message: "Une consultation est déjà en cours d'enregistrement." },
    { status: 409, message: 'Impossible d\'importer pendant une consultation en cours.\n"guillemets" gardés' },
  ])('rejects a $status answer with its error string unchanged', async ({ status, message }) => {
    fetchMock.mockResolvedValue(answer(status, JSON.stringify(message)));

    const error = await rejection(invoke('import_db', { sourcePath: '/tmp/x.db' }));

    expect(error.message).toBe(message);
    expect(error.status).toBe(status);
    expect(error.command).toBe('import_db');
  });

  it.each([
    { what: 'plain text', body: 'command not found: nope', expected: 'command not found: nope' },
    { what: 'a JSON object', body: '{"code":1}', expected: '{"code":1}' },
    { what: 'nothing', body: '', expected: 'La commande «\u00a0nope\u00a0» a échoué (statut 404).' },
  ])('rejects a non-200 answer carrying $what with a readable message', async ({ body, expected }) => {
    fetchMock.mockResolvedValue(answer(404, body));
    const error = await rejection(invoke('nope'));
    expect(error.message).toBe(expected);
  });

  it('rejects a 200 answer that is not JSON', async () => {
    fetchMock.mockResolvedValue(answer(200, '<html>'));
    const error = await rejection(invoke('count_pending_crs'));
    expect(error.message).toBe("Réponse illisible du cœur de l'application (commande «\u00a0count_pending_crs\u00a0»).");
  });

  it.each([
    { what: 'the request fails', setup: () => fetchMock.mockRejectedValue(new TypeError('Load failed')) },
    {
      what: 'the body cannot be read',
      setup: () =>
        fetchMock.mockResolvedValue({
          status: 200,
          text: () => Promise.reject(new TypeError('network error')),
        } as unknown as Response),
    },
  ])('rejects with a French message naming the command when $what', async ({ setup }) => {
    setup();
    const error = await rejection(invoke('list_consultations', {}));
    expect(error.message).toBe(
      "Le cœur de l'application ne répond pas (commande «\u00a0list_consultations\u00a0»). Relancez Varnel Médical si le problème persiste.",
    );
    expect(error.status).toBeUndefined();
  });
});

describe('listen', () => {
  const emit = (event: string, payload: unknown) => {
    const bridge = window[EMIT_BRIDGE];
    if (!bridge) throw new Error(`window.${EMIT_BRIDGE} is not installed`);
    bridge(event, payload);
  };

  it('is fed by the global bridge the shell calls', () => {
    expect(EMIT_BRIDGE).toBe('__varnelEmit');
    expect(typeof window.__varnelEmit).toBe('function');
  });

  it('delivers each payload to the listeners of that event only, until they unsubscribe', () => {
    const ready = vi.fn();
    const alsoReady = vi.fn();
    const network = vi.fn();
    const stopReady = listen<string>('cr:ready', ready);
    const stopAlsoReady = listen<string>('cr:ready', alsoReady);
    const stopNetwork = listen<boolean>('network:status', network);

    emit('cr:ready', 'id-1');
    emit('network:status', false);
    emit('transcript:chunk', 'bonjour');

    expect(ready.mock.calls).toEqual([['id-1']]);
    expect(alsoReady.mock.calls).toEqual([['id-1']]);
    expect(network.mock.calls).toEqual([[false]]);

    stopReady();
    stopReady(); // a second call changes nothing
    emit('cr:ready', 'id-2');

    expect(ready).toHaveBeenCalledTimes(1);
    expect(alsoReady.mock.calls).toEqual([['id-1'], ['id-2']]);

    stopAlsoReady();
    stopNetwork();
    emit('cr:ready', 'id-3');
    emit('network:status', true);
    expect(alsoReady).toHaveBeenCalledTimes(2);
    expect(network).toHaveBeenCalledTimes(1);
  });

  it('keeps two subscriptions of the same callback apart', () => {
    const callback = vi.fn();
    const stopFirst = listen('cr:ready', callback);
    const stopSecond = listen('cr:ready', callback);

    emit('cr:ready', 'a');
    stopFirst();
    emit('cr:ready', 'b');
    stopSecond();
    emit('cr:ready', 'c');

    expect(callback.mock.calls).toEqual([['a'], ['a'], ['b']]);
  });

  it('passes object payloads through and survives a throwing listener', () => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    const progress = { step: 'CreateVenv', message: 'python3 -m venv' };
    const broken = listen('sidecar-install-progress', () => {
      throw new Error('boom');
    });
    const received = vi.fn();
    const stop = listen('sidecar-install-progress', received);

    emit('sidecar-install-progress', progress);

    expect(received).toHaveBeenCalledWith(progress);
    expect(consoleError).toHaveBeenCalledTimes(1);
    broken();
    stop();
  });

  it('lets a listener unsubscribe another one while the event is delivered', () => {
    const second = vi.fn();
    let stopSecond = () => {};
    const stopFirst = listen('cr:ready', () => stopSecond());
    stopSecond = listen('cr:ready', second);

    emit('cr:ready', 'x');

    expect(second).not.toHaveBeenCalled();
    stopFirst();
  });
});
