import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { App } from './App';
import type { Microphone } from './microphone';
import { decideScreen, type BootstrapStatus } from './root/readiness';
import { deferred, emit, eventually, scriptCore } from './test/fakeCore';
import { words } from './words';

vi.mock('./ipc', async (importOriginal) => {
  const actual = await importOriginal<typeof import('./ipc')>();
  return { ...actual, invoke: vi.fn() };
});

const silentMicrophone: Microphone = {
  requestAccess: async () => undefined,
  startLevels: async () => () => undefined,
};

const status = (sidecar: boolean, key: boolean, provider = 'ovh'): BootstrapStatus => ({
  sidecar_installed: sidecar,
  llm_key_present: key,
  llm_provider: provider,
});

let core: ReturnType<typeof scriptCore>;

beforeEach(() => {
  core = scriptCore();
  core.answer('app_version', '0.1.0');
  core.answer('list_consultations', []);
  core.answer('recording_status', null);
  core.answer('count_pending_crs', 0);
  core.answer('update_check', { available: false });
  window.localStorage.clear();
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('root decision', () => {
  it.each([
    { status: null, ready: false, done: false, screen: 'nothing' },
    { status: null, ready: true, done: true, screen: 'nothing' },
    { status: status(false, false), ready: false, done: true, screen: 'setup' },
    { status: status(true, false), ready: false, done: true, screen: 'setup' },
    { status: status(false, true), ready: false, done: true, screen: 'setup' },
    { status: status(true, true), ready: false, done: true, screen: 'initialising' },
    { status: status(true, true), ready: true, done: false, screen: 'guide' },
    { status: status(true, true), ready: true, done: true, screen: 'working' },
  ])('$status with ready=$ready and guide done=$done shows $screen', ({ status, ready, done, screen }) => {
    expect(decideScreen(status, ready, done)).toBe(screen);
  });
});

describe('App', () => {
  it('shows nothing while bootstrap_status fails', async () => {
    core.answer('bootstrap_status', new Error('boom'));
    const { container } = render(<App microphone={silentMicrophone} />);
    await eventually(() => expect(core.calls('bootstrap_status')).toHaveLength(1));
    await act(async () => {});
    expect(container).toBeEmptyDOMElement();
  });

  it('with everything installed, shows "Initialisation…" until init_runtime answers, then the home view', async () => {
    window.localStorage.setItem('varnel.firstRunDone', 'true');
    const init = deferred<null>();
    core.answer('bootstrap_status', status(true, true));
    core.answer('init_runtime', () => init.promise);

    render(<App microphone={silentMicrophone} />);
    expect(await screen.findByText('Initialisation…')).toBeInTheDocument();
    await act(async () => init.resolve(null));
    expect(await screen.findByRole('heading', { level: 1, name: 'Varnel Médical' })).toBeInTheDocument();
    expect(core.calls('init_runtime')).toHaveLength(1);
    expect(screen.queryByTestId('update-banner')).not.toBeInTheDocument();
  });

  it.each([null, 'false', 'TRUE', 'yes'])('shows the guide when the stored flag is %s', async (flag) => {
    if (flag !== null) window.localStorage.setItem('varnel.firstRunDone', flag);
    core.answer('bootstrap_status', status(true, true));
    core.answer('init_runtime', null);
    render(<App microphone={silentMicrophone} />);
    expect(await screen.findByText('Bienvenue dans Varnel Médical')).toBeInTheDocument();
  });

  it('shows a failed automatic start with its text and tries again on "Réessayer"', async () => {
    window.localStorage.setItem('varnel.firstRunDone', 'true');
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.answer('bootstrap_status', status(true, true));
    core.answer('init_runtime', new Error('lancement du moteur de transcription impossible'), null);

    render(<App microphone={silentMicrophone} />);
    expect(await screen.findByTestId('init-error')).toHaveTextContent(/^lancement du moteur de transcription impossible$/);
    expect(consoleError).toHaveBeenCalledWith('init_runtime auto-call failed:', expect.any(Error));
    fireEvent.click(screen.getByRole('button', { name: 'Réessayer' }));
    expect(await screen.findByRole('heading', { level: 1, name: 'Varnel Médical' })).toBeInTheDocument();
    expect(core.calls('init_runtime')).toHaveLength(2);
  });

  // Failures "Réessayer" cannot mend lead somewhere.
  it('offers to install the engine again when its files are missing, then starts', async () => {
    window.localStorage.setItem('varnel.firstRunDone', 'true');
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.answer('bootstrap_status', status(true, true));
    core.answer(
      'init_runtime',
      new Error(`${words.engineNotInstalledStart}. Cliquez sur '${words.installEngine}' dans la fenêtre de configuration.`),
      null,
    );
    core.answer('install_sidecar', null);
    render(<App microphone={silentMicrophone} />);
    expect(await screen.findByTestId('init-next-engine')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Réinstaller le moteur' }));
    expect(await screen.findByRole('heading', { level: 1, name: 'Varnel Médical' })).toBeInTheDocument();
    expect(core.calls('install_sidecar')).toHaveLength(1);
    expect(core.calls('init_runtime')).toHaveLength(2);
  });

  it('goes to the key form when the stored key cannot be used, then starts', async () => {
    window.localStorage.setItem('varnel.firstRunDone', 'true');
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.answer('bootstrap_status', status(true, true));
    core.answer('init_runtime', new Error('Clé OVH corrompue (non-UTF8) dans le trousseau de clés du système'), null);
    core.answer('set_llm_key', null);
    render(<App microphone={silentMicrophone} />);
    expect(await screen.findByTestId('init-next-key')).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText('Coller votre clé ovh :'), { target: { value: 'k' } });
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' }));
    expect(await screen.findByRole('heading', { level: 1, name: 'Varnel Médical' })).toBeInTheDocument();
    expect(core.invokeMock).toHaveBeenCalledWith('set_llm_key', { provider: 'ovh', key: 'k' });
  });

  it('names the missing Azure setting and where it is set', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.answer('bootstrap_status', { ...status(true, true), llm_provider: 'azure' });
    core.answer('init_runtime', new Error('AZURE_OPENAI_ENDPOINT non défini'));
    render(<App microphone={silentMicrophone} />);
    const setting = await screen.findByTestId('init-next-setting');
    expect(setting).toHaveTextContent('Réglage manquant : AZURE_OPENAI_ENDPOINT');
    expect(setting).toHaveTextContent('~/.config/environment.d/varnel.conf');
    expect(screen.queryByTestId('init-next-engine')).not.toBeInTheDocument();
    expect(screen.queryByTestId('init-next-key')).not.toBeInTheDocument();
  });

  it('offers an available update above the working views only', async () => {
    core.answer('bootstrap_status', status(true, true));
    core.answer('init_runtime', null);
    core.answer('update_check', { available: true, version: '0.1.7', notes: '' });
    render(<App microphone={silentMicrophone} />);
    // The first-use guide comes before the working views: no banner there.
    expect(await screen.findByText('Bienvenue dans Varnel Médical')).toBeInTheDocument();
    expect(screen.queryByTestId('update-banner')).not.toBeInTheDocument();
  });

  it('shows the update banner above the home view', async () => {
    window.localStorage.setItem('varnel.firstRunDone', 'true');
    core.answer('bootstrap_status', status(true, true));
    core.answer('init_runtime', null);
    core.answer('update_check', { available: true, version: '0.1.7', notes: '' });
    render(<App microphone={silentMicrophone} />);
    expect(await screen.findByTestId('update-banner')).toHaveTextContent('Mise à jour disponible · v0.1.7');
    expect(screen.getByRole('heading', { level: 1, name: 'Varnel Médical' })).toBeInTheDocument();
  });

  it('navigates home → settings → home → review → home', async () => {
    window.localStorage.setItem('varnel.firstRunDone', 'true');
    core.answer('bootstrap_status', status(true, true));
    core.answer('init_runtime', null);
    core.answer('list_consultations', [
      {
        id: 'c1',
        startedAt: new Date().toISOString(),
        endedAt: null,
        patientRef: 'MR-1',
        motif: 'Angine',
        state: 'review',
        hasCr: true,
        crFinalized: false,
      },
    ]);
    core.answer('backup_stats', { consultation_count: 1, db_path: '/data/varnel.db' });
    core.answer('get_cr', {
      motif: 'Mal de gorge',
      antecedents: 'Aucun',
      hma: 'Fièvre\n\nDepuis 2 jours',
      examen: '<b>Gorge rouge</b>',
      conclusion_plan: 'Repos',
    });

    render(<App microphone={silentMicrophone} />);
    const settings = await screen.findByRole('button', { name: 'Paramètres' });
    settings.focus();
    fireEvent.click(settings);
    expect(await screen.findByRole('heading', { level: 1, name: 'Sauvegarde de la base' })).toHaveFocus();
    expect(await screen.findByTestId('stat-version')).toHaveTextContent('v0.1.0');
    const back = screen.getByRole('button', { name: '← Retour' });
    back.focus();
    fireEvent.click(back);
    // The control that opened a view goes with the previous one: the new
    // view's title takes the focus rather than the page's body.
    expect(await screen.findByRole('heading', { level: 1, name: 'Varnel Médical' })).toHaveFocus();
    const row = await screen.findByRole('button', { name: /Angine/ });
    row.focus();
    fireEvent.click(row);
    expect(await screen.findByRole('heading', { level: 1, name: 'Revue du compte-rendu' })).toHaveFocus();
    expect(core.invokeMock).toHaveBeenCalledWith('get_cr', { consultationId: 'c1' });
    expect(await screen.findByText('Depuis 2 jours')).toBeInTheDocument();
    expect(screen.getByText('<b>Gorge rouge</b>')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: /Retour/ }));
    expect(await screen.findByTestId('recording-area')).toBeInTheDocument();
  });
});

describe('set-up screen', () => {
  it('saves the key, then the status refresh moves on to "Initialisation…"', async () => {
    core.answer('bootstrap_status', status(true, false), status(true, true));
    const init = deferred<null>();
    core.answer('init_runtime', () => init.promise);
    core.answer('set_llm_key', null);

    render(<App microphone={silentMicrophone} />);
    expect(await screen.findByText('Configuration initiale')).toBeInTheDocument();
    expect(screen.getByText('1. Clé API LLM (OVH)')).toBeInTheDocument();
    expect(screen.getByText(words.engineInstalled)).toBeInTheDocument();
    const save = screen.getByRole('button', { name: 'Enregistrer' });
    const continueButton = screen.getByRole('button', { name: 'Continuer' });
    expect(continueButton).toBeDisabled();
    expect(save).toBeDisabled();

    const field = screen.getByLabelText('Coller votre clé ovh :');
    expect(field).toHaveAttribute('type', 'password');
    fireEvent.change(field, { target: { value: '   ' } });
    expect(save).toBeDisabled();
    fireEvent.change(field, { target: { value: ' sk-test ' } });
    fireEvent.click(save);

    expect(await screen.findByText('Initialisation…')).toBeInTheDocument();
    expect(core.invokeMock).toHaveBeenCalledWith('set_llm_key', { provider: 'ovh', key: ' sk-test ' });
    expect(core.calls('init_runtime')).toHaveLength(1);
  });

  it('shows a refused key under the blocks and keeps the typed text', async () => {
    core.answer('bootstrap_status', status(true, false, 'Azure'));
    core.answer('set_llm_key', new Error('provider inconnu : Azure'));

    render(<App microphone={silentMicrophone} />);
    const field = await screen.findByLabelText('Coller votre clé Azure :');
    expect(screen.getByText('1. Clé API LLM (AZURE)')).toBeInTheDocument();
    fireEvent.change(field, { target: { value: 'abc' } });
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' }));
    expect(await screen.findByTestId('setup-error')).toHaveTextContent(/^provider inconnu : Azure$/);
    expect(field).toHaveValue('abc');
  });

  it('labels every installation step while the engine installs, then refreshes the status', async () => {
    core.answer('bootstrap_status', status(false, true), status(true, true));
    const install = deferred<null>();
    core.answer('install_sidecar', () => install.promise);
    core.answer('init_runtime', () => new Promise(() => undefined));

    render(<App microphone={silentMicrophone} />);
    expect(await screen.findByText('Installation requise (~1 GB, première fois uniquement).')).toBeInTheDocument();
    expect(screen.getByText(`✓ Clé enregistrée dans ${words.inKeyStore}.`)).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: words.installEngine }));
    expect(screen.getByRole('button', { name: 'Installation en cours…' })).toBeDisabled();

    const steps = [
      ['CopySources', '1/6 Copie des sources'],
      ['InstallPython', '2/6 Installation Python'],
      ['CreateVenv', '3/6 Création du venv'],
      ['InstallDeps', '4/6 Dépendances Python'],
      ['DownloadModel', '5/6 Modèle de reconnaissance'],
      ['SelfTest', '6/6 Essai du moteur'],
      ['Done', 'Terminé'],
      ['Verify', 'Verify'],
    ];
    for (const [step, label] of steps) {
      emit('sidecar-install-progress', { step, message: `m-${step}` });
      const shown = screen.getByTestId('install-progress');
      expect(shown.querySelector('strong')).toHaveTextContent(label);
      expect(shown).toHaveTextContent(`${label} — m-${step}`);
    }
    await act(async () => install.resolve(null));
    expect(await screen.findByText('Initialisation…')).toBeInTheDocument();
  });

  it('shows an installation failure under the button and stays usable', async () => {
    core.answer('bootstrap_status', status(false, false));
    core.answer('install_sidecar', new Error('uv introuvable'));

    render(<App microphone={silentMicrophone} />);
    fireEvent.click(await screen.findByRole('button', { name: words.installEngine }));
    expect(await screen.findByTestId('install-error')).toHaveTextContent(/^uv introuvable$/);
    expect(screen.getByRole('button', { name: words.installEngine })).toBeEnabled();
    expect(core.calls('bootstrap_status')).toHaveLength(2);
  });

  it('tests the stored key and shows the diagnosis', async () => {
    core.answer('bootstrap_status', status(false, true));
    core.answer('check_llm_connection', { ok: false, status: 401, message: 'Clé refusée par le service' });
    render(<App microphone={silentMicrophone} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Tester la connexion' }));
    expect(await screen.findByTestId('connection-result')).toHaveTextContent('Clé refusée par le service');
  });
});
