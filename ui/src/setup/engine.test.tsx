import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import type { BootstrapStatus } from '../root/readiness';
import { SettingsScreen } from '../settings/SettingsScreen';
import { deferred, emit, eventually, scriptCore } from '../test/fakeCore';
import { frenchSeconds, readinessText, type EngineStatus } from './engineStatus';
import { SetupScreen } from './SetupScreen';
import { words } from '../words';

vi.mock('../ipc', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../ipc')>();
  return { ...actual, invoke: vi.fn() };
});

let core: ReturnType<typeof scriptCore>;

beforeEach(() => {
  core = scriptCore();
  core.answer('backup_stats', { consultation_count: 3, db_path: '/tmp/varnel.db' });
});

const status = (sidecar: boolean, key: boolean): BootstrapStatus => ({
  sidecar_installed: sidecar,
  llm_key_present: key,
  llm_provider: 'ovh',
});

function engine(secondsPerSecond: number, lightAvailable: boolean, variant: 'standard' | 'light' = 'standard'): EngineStatus {
  return {
    installed: true,
    model: { variant, repo: 'bofenghuang/whisper-large-v3-french-distil-dec16', commit: 'abc' },
    self_test: { seconds_per_second: secondsPerSecond, audio_seconds: 7.9, slower_than_speech: secondsPerSecond > 1 },
    light_model_available: lightAvailable,
  };
}

function renderSetup(bootstrap: BootstrapStatus) {
  const refreshStatus = vi.fn(async () => undefined);
  render(<SetupScreen status={bootstrap} refreshStatus={refreshStatus} onRuntimeReady={vi.fn()} />);
  return refreshStatus;
}

describe('engine figures', () => {
  it.each([
    [0.3, '0,3'],
    [0.26, '0,3'],
    [1.84, '1,8'],
    [0.04, '0,04'],
    [12, '12,0'],
  ])('%s s per second reads %s', (value, shown) => {
    expect(frenchSeconds(value)).toBe(shown);
  });

  it('says the engine is ready with its figure', () => {
    expect(readinessText(0.3)).toBe('Moteur prêt · 0,3 s de calcul par seconde de parole');
  });
});

describe('engine installation on the configuration screen', () => {
  it('shows the model download and the self-test as steps 5 and 6', async () => {
    const install = deferred<null>();
    core.answer('install_sidecar', () => install.promise);
    core.answer('engine_status', { installed: false, model: null, self_test: null, light_model_available: false });
    renderSetup(status(false, false));
    fireEvent.click(screen.getByRole('button', { name: words.installEngine }));
    emit('sidecar-install-progress', {
      step: 'DownloadModel',
      message: 'Téléchargement du modèle de reconnaissance… 640 / 1\u00a0500\u00a0Mo',
    });
    // (toHaveTextContent reads no-break spaces as spaces.)
    expect(screen.getByTestId('install-progress')).toHaveTextContent(
      '5/6 Modèle de reconnaissance — Téléchargement du modèle de reconnaissance… 640 / 1 500 Mo',
    );
    emit('sidecar-install-progress', { step: 'SelfTest', message: 'Moteur prêt · 0,3 s de calcul par seconde de parole' });
    expect(screen.getByTestId('install-progress')).toHaveTextContent(
      '6/6 Essai du moteur — Moteur prêt · 0,3 s de calcul par seconde de parole',
    );
    await act(async () => install.resolve(null));
    expect(core.calls('install_sidecar')).toEqual([['install_sidecar', undefined]]);
  });

  it('explains a failure first and folds the tools output under "Détails techniques"', async () => {
    const install = deferred<null>();
    core.answer('install_sidecar', () => install.promise);
    renderSetup(status(false, true));
    fireEvent.click(screen.getByRole('button', { name: words.installEngine }));
    const uvError =
      'uv ["python", "install", "3.11"] failed: error: Failed to download\n  Caused by: dns error: failed to lookup address information';
    emit('sidecar-install-failure', {
      kind: 'no_internet',
      title: 'Pas de connexion à Internet.',
      advice: "Vérifiez que cet ordinateur est connecté à Internet (câble, Wi-Fi, proxy du cabinet), puis relancez l'installation.",
      details: 'error: Failed to download\n  Caused by: dns error: failed to lookup address information',
    });
    await act(async () => install.reject(new Error(uvError)));

    const failure = await screen.findByTestId('install-diagnosis');
    const texts = [...failure.querySelectorAll('p, summary')].map((node) => node.textContent);
    expect(texts.slice(0, 3)).toEqual([
      'Pas de connexion à Internet.',
      "Vérifiez que cet ordinateur est connecté à Internet (câble, Wi-Fi, proxy du cabinet), puis relancez l'installation.",
      'Détails techniques',
    ]);
    const fold = failure.querySelector('details')!;
    expect(fold.open).toBe(false);
    expect(within(fold).getByTestId('install-error').textContent).toBe(uvError);
    expect(within(fold).getByTestId('install-details')).toHaveTextContent('dns error');
    expect(screen.getByRole('button', { name: words.installEngine })).toBeEnabled();
  });

  it('a new attempt clears the previous diagnosis', async () => {
    core.answer('install_sidecar', new Error('first'), () => new Promise(() => undefined));
    renderSetup(status(false, true));
    fireEvent.click(screen.getByRole('button', { name: words.installEngine }));
    emit('sidecar-install-failure', { kind: 'disk_full', title: 'Espace disque insuffisant : 400 Mo libres.', advice: 'Libérez.', details: '' });
    expect(await screen.findByTestId('install-diagnosis')).toHaveTextContent('Espace disque insuffisant');
    fireEvent.click(screen.getByRole('button', { name: words.installEngine }));
    expect(screen.queryByTestId('install-diagnosis')).toBeNull();
  });

  it.each([
    { name: 'a fast machine', answer: engine(0.3, true), slow: false, offer: false },
    { name: 'a slow machine with a lighter model', answer: engine(1.8, true), slow: true, offer: true },
    { name: 'a slow machine and no lighter model', answer: engine(1.8, false), slow: true, offer: false },
    { name: 'a slow machine already on the lighter model', answer: engine(1.2, true, 'light'), slow: true, offer: false },
  ])('reports the self-test on $name', async ({ answer, slow, offer }) => {
    core.answer('engine_status', answer);
    renderSetup(status(true, false));
    const ready = await screen.findByTestId('engine-ready');
    expect(ready).toHaveTextContent(readinessText(answer.self_test!.seconds_per_second));
    expect(screen.queryByTestId('engine-slow') !== null).toBe(slow);
    if (slow) {
      expect(screen.getByTestId('engine-slow')).toHaveTextContent('plus lentement que la parole');
    }
    expect(screen.queryByRole('button', { name: 'Installer le modèle léger' }) !== null).toBe(offer);
  });

  it('installs the lighter model when asked', async () => {
    core.answer('engine_status', engine(1.8, true), engine(0.7, true, 'light'));
    core.answer('install_sidecar', null);
    renderSetup(status(true, false));
    fireEvent.click(await screen.findByRole('button', { name: 'Installer le modèle léger' }));
    await eventually(() => expect(core.calls('install_sidecar')).toEqual([['install_sidecar', { model: 'light' }]]));
    await eventually(() =>
      expect(screen.getByTestId('engine-ready')).toHaveTextContent('Moteur prêt · 0,7 s de calcul par seconde de parole'),
    );
    expect(screen.queryByTestId('engine-slow')).toBeNull();
  });
});

describe('engine in the settings', () => {
  it('shows the model in use and keeps it on a reinstall', async () => {
    core.answer('engine_status', engine(0.9, true, 'light'));
    core.answer('install_sidecar', null);
    render(<SettingsScreen version={null} provider="ovh" onBack={vi.fn()} />);
    expect(await screen.findByTestId('engine-model')).toHaveTextContent(
      'Modèle de reconnaissance : modèle léger bofenghuang/whisper-large-v3-french-distil-dec16',
    );
    expect(screen.getByTestId('engine-ready')).toHaveTextContent('Moteur prêt · 0,9 s de calcul par seconde de parole');
    fireEvent.click(screen.getByRole('button', { name: 'Réinstaller le moteur' }));
    await eventually(() => expect(core.calls('install_sidecar')).toEqual([['install_sidecar', { model: 'light' }]]));
    await screen.findByText('Moteur de transcription réinstallé. Redémarrez l’app pour l’utiliser.');
    fireEvent.click(screen.getByRole('button', { name: 'Revenir au modèle standard' }));
    await eventually(() => expect(core.calls('install_sidecar')).toHaveLength(2));
    expect(core.calls('install_sidecar')[1]).toEqual(['install_sidecar', undefined]);
  });
});
