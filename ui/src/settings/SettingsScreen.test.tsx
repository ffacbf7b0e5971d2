import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { deferred, eventually, scriptCore } from '../test/fakeCore';
import { expectEveryStopNamed } from '../test/keyboard';
import { STORED_PROFILE } from '../test/writingProfile';
import { relativeExportTime } from './relativeTime';
import { SettingsScreen } from './SettingsScreen';

vi.mock('../ipc', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../ipc')>();
  return { ...actual, invoke: vi.fn() };
});

const NOW = new Date('2026-03-14T15:30:00Z');
const STRONG = { bits: 157, minimum_bits: 70, strong: true, reason: null };
let core: ReturnType<typeof scriptCore>;

beforeEach(() => {
  core = scriptCore();
  core.answer('backup_stats', { consultation_count: 12, db_path: '/home/dr/.local/share/VarnelMedical/varnel.db' });
  core.answer('retention_status', { audio_consultations: 3, audio_bytes: 5_760_336 });
  core.answer('backup_protection', 'installation');
  core.answer('estimate_passphrase', STRONG);
  core.answer('get_writing_profile', STORED_PROFILE);
  window.localStorage.clear();
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
});

afterEach(() => {
  vi.useRealTimers();
});

const ago = (ms: number) => new Date(NOW.getTime() - ms).toISOString();
const MIN = 60_000;

describe('relativeExportTime', () => {
  it.each([
    { stored: null, shown: 'jamais' },
    { stored: ago(59_000), shown: "à l'instant" },
    { stored: ago(MIN), shown: 'il y a 1 min' },
    { stored: ago(59 * MIN), shown: 'il y a 59 min' },
    { stored: ago(90 * MIN), shown: 'il y a 1 h' },
    { stored: ago(23 * 60 * MIN + 59 * MIN), shown: 'il y a 23 h' },
    { stored: ago(24 * 60 * MIN), shown: 'hier' },
    { stored: ago(47 * 60 * MIN), shown: 'hier' },
    { stored: ago(2 * 24 * 60 * MIN), shown: 'il y a 2 jours' },
    { stored: ago(29 * 24 * 60 * MIN), shown: 'il y a 29 jours' },
    { stored: '2026-02-01T10:00:00.000Z', shown: '01/02/2026' },
  ])('$stored reads "$shown"', ({ stored, shown }) => {
    expect(relativeExportTime(stored, NOW)).toBe(shown);
  });
});

describe('SettingsScreen', () => {
  it('shows the state of the database and the version', async () => {
    window.localStorage.setItem('varnel.lastExportAt', ago(90 * MIN));
    render(<SettingsScreen version="0.3.1" provider="ovh" onBack={vi.fn()} />);
    expect(screen.getByText('Sauvegarde de la base')).toBeInTheDocument();
    expect(await screen.findByTestId('stat-count')).toHaveTextContent('12');
    await eventually(() => expect(screen.getByTestId('stat-count')).toHaveTextContent('12'));
    expect(screen.getByTestId('stat-path')).toHaveTextContent('/home/dr/.local/share/VarnelMedical/varnel.db');
    expect(screen.getByTestId('stat-last-export')).toHaveTextContent('il y a 1 h');
    expect(screen.getByTestId('stat-version')).toHaveTextContent('v0.3.1');
    expect(screen.queryByTestId('settings-message')).not.toBeInTheDocument();
  });

  it('shows dashes and the reason when the stats cannot be read', async () => {
    core.answer('backup_stats', new Error('database is locked'));
    render(<SettingsScreen version={null} provider="ovh" onBack={vi.fn()} />);
    expect(await screen.findByTestId('settings-message-text')).toHaveTextContent(
      /^stats indisponibles : database is locked$/,
    );
    expect(screen.getByTestId('stat-count')).toHaveTextContent('—');
    expect(screen.getByTestId('stat-path')).toHaveTextContent('—');
    expect(screen.getByTestId('stat-last-export')).toHaveTextContent('jamais');
    expect(screen.queryByTestId('stat-version')).not.toBeInTheDocument();
  });

  it('exports to the chosen file and remembers when', async () => {
    const exported = deferred<string>();
    core.answer('dialog_save', '/media/usb/b.db');
    core.answer('export_db', () => exported.promise);
    render(<SettingsScreen version={null} provider="ovh" onBack={vi.fn()} />);
    await screen.findByText('12');

    fireEvent.click(screen.getByRole('button', { name: 'Exporter la base chiffrée' }));
    expect(await screen.findByRole('button', { name: 'Export en cours…' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Importer une sauvegarde…' })).toBeDisabled();
    await act(async () => exported.resolve('/media/usb/b.db'));

    expect(await screen.findByTestId('settings-message-text')).toHaveTextContent(
      /^Sauvegarde écrite : \/media\/usb\/b\.db$/,
    );
    expect(core.invokeMock).toHaveBeenCalledWith('dialog_save', expect.objectContaining({ defaultName: 'varnel-medical-backup-2026-03-14.db' }));
    expect(core.invokeMock).toHaveBeenCalledWith('export_db', { targetPath: '/media/usb/b.db' });
    expect(window.localStorage.getItem('varnel.lastExportAt')).toBe(NOW.toISOString());
    expect(screen.getByTestId('stat-last-export')).toHaveTextContent("à l'instant");
    expect(screen.getByRole('button', { name: 'Exporter la base chiffrée' })).toBeEnabled();

    fireEvent.click(screen.getByRole('button', { name: 'Fermer' }));
    expect(screen.queryByTestId('settings-message')).not.toBeInTheDocument();
  });

  it('does nothing more when the save dialog is cancelled', async () => {
    core.answer('dialog_save', null);
    render(<SettingsScreen version={null} provider="ovh" onBack={vi.fn()} />);
    await screen.findByText('12');
    fireEvent.click(screen.getByRole('button', { name: 'Exporter la base chiffrée' }));
    await eventually(() => expect(screen.getByRole('button', { name: 'Exporter la base chiffrée' })).toBeEnabled());
    expect(core.calls('export_db')).toHaveLength(0);
    expect(screen.queryByTestId('settings-message')).not.toBeInTheDocument();
    expect(screen.getByTestId('stat-last-export')).toHaveTextContent('jamais');
  });

  it.each([
    { failing: 'export_db', error: 'VACUUM INTO export', help: /disque choisi est peut-être plein/ },
    { failing: 'dialog_save', error: 'fenêtre de dialogue indisponible', help: null },
  ])('explains a failed export ($failing: $error)', async ({ failing, error, help }) => {
    core.answer('dialog_save', '/x/b.db');
    core.answer('export_db', '/x/b.db');
    core.answer(failing, new Error(error));
    render(<SettingsScreen version={null} provider="ovh" onBack={vi.fn()} />);
    await screen.findByText('12');
    fireEvent.click(screen.getByRole('button', { name: 'Exporter la base chiffrée' }));
    const message = await screen.findByTestId('settings-message');
    expect(screen.getByTestId('settings-message-text')).toHaveTextContent(new RegExp(`^export échoué : ${error}$`));
    expect(message).toHaveClass('strip-error');
    if (help) expect(message).toHaveTextContent(help);
    expect(window.localStorage.getItem('varnel.lastExportAt')).toBeNull();
  });

  it('stages an import and offers the restart', async () => {
    core.answer('dialog_open', '/media/usb/old.db');
    core.answer('import_db', null);
    core.answer('app_restart', null);
    render(<SettingsScreen version={null} provider="ovh" onBack={vi.fn()} />);
    await screen.findByText('12');
    fireEvent.click(screen.getByRole('button', { name: 'Importer une sauvegarde…' }));
    expect(await screen.findByTestId('settings-message-text')).toHaveTextContent(
      "Import enregistré. Quittez et relancez l'app pour appliquer ; d'ici là, rien ne peut être modifié.",
    );
    expect(core.invokeMock).toHaveBeenCalledWith('import_db', { sourcePath: '/media/usb/old.db' });
    fireEvent.click(screen.getByRole('button', { name: 'Redémarrer maintenant' }));
    await eventually(() => expect(core.calls('app_restart')).toHaveLength(1));
  });

  it('exports with a proposed recovery phrase once the doctor says it is written down', async () => {
    core.answer('suggest_passphrase', 'cheval lampe voilier cerise tambour galet');
    core.answer('check_passphrase', null);
    core.answer('dialog_save', '/media/usb/secours.db');
    core.answer('export_db', '/media/usb/secours.db');
    render(<SettingsScreen version={null} provider="ovh" onBack={vi.fn()} />);
    await screen.findByText('12');
    const field = screen.getByLabelText(/^Phrase de récupération \(plusieurs mots/);
    const submit = screen.getByRole('button', { name: 'Exporter avec la phrase' });
    fireEvent.click(screen.getByRole('button', { name: 'Proposer une phrase' }));
    await eventually(() => expect(field).toHaveValue('cheval lampe voilier cerise tambour galet'));
    expect(submit).toBeDisabled();
    fireEvent.click(screen.getByRole('checkbox', { name: /J'ai noté cette phrase/ }));
    expect(submit).toBeEnabled();
    fireEvent.click(submit);

    expect(await screen.findByTestId('settings-message-text')).toHaveTextContent(
      /^Sauvegarde avec phrase de récupération écrite : \/media\/usb\/secours\.db$/,
    );
    expect(core.invokeMock).toHaveBeenCalledWith('check_passphrase', {
      passphrase: 'cheval lampe voilier cerise tambour galet',
    });
    expect(core.invokeMock).toHaveBeenCalledWith('export_db', {
      targetPath: '/media/usb/secours.db',
      passphrase: 'cheval lampe voilier cerise tambour galet',
    });
    expect(field).toHaveValue('');
    expect(screen.getByTestId('stat-last-export')).toHaveTextContent("à l'instant");
  });

  it('shows the core\'s estimate as the doctor types and holds back a weak phrase', async () => {
    core.answer('estimate_passphrase', {
      bits: 32,
      minimum_bits: 70,
      strong: false,
      reason: 'trop prévisible : suite de clavier',
    });
    core.answer('suggest_passphrase', 'cheval lampe voilier cerise tambour galet');
    render(<SettingsScreen version={null} provider="ovh" onBack={vi.fn()} />);
    await screen.findByText('12');
    const field = screen.getByLabelText(/^Phrase de récupération \(plusieurs mots/);
    const estimate = screen.getByTestId('phrase-estimate');
    expect(estimate).toBeEmptyDOMElement();
    fireEvent.change(field, { target: { value: 'azertyuiopqsdfgh' } });
    fireEvent.click(screen.getByRole('checkbox', { name: /J'ai noté cette phrase/ }));
    await eventually(() =>
      expect(estimate).toHaveTextContent(
        'Solidité estimée : 32 bits sur 70 demandés — trop prévisible : suite de clavier.',
      ),
    );
    expect(core.invokeMock).toHaveBeenCalledWith('estimate_passphrase', { passphrase: 'azertyuiopqsdfgh' });
    expect(screen.getByRole('button', { name: 'Exporter avec la phrase' })).toBeDisabled();

    core.answer('estimate_passphrase', STRONG);
    fireEvent.click(screen.getByRole('button', { name: 'Proposer une phrase' }));
    await eventually(() =>
      expect(estimate).toHaveTextContent('Solidité estimée : 157 bits (70 demandés) — suffisante.'),
    );
    expect(core.invokeMock).toHaveBeenLastCalledWith('estimate_passphrase', {
      passphrase: 'cheval lampe voilier cerise tambour galet',
    });
  });

  it('refuses a weak phrase before asking where to write', async () => {
    const reason =
      'Phrase de récupération refusée, trop courte (environ 18 bits estimés, il en faut 70). Utilisez la phrase proposée ou ajoutez des mots pris au hasard.';
    core.answer('check_passphrase', new Error(reason));
    render(<SettingsScreen version={null} provider="ovh" onBack={vi.fn()} />);
    await screen.findByText('12');
    fireEvent.change(screen.getByLabelText(/^Phrase de récupération \(plusieurs mots/), { target: { value: 'chat' } });
    fireEvent.click(screen.getByRole('checkbox', { name: /J'ai noté cette phrase/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Exporter avec la phrase' }));
    expect(await screen.findByTestId('settings-message-text')).toHaveTextContent(`export échoué : ${reason}`);
    expect(core.calls('dialog_save')).toHaveLength(0);
    expect(core.calls('export_db')).toHaveLength(0);
  });

  it('asks for the phrase of a protected backup and lets the doctor retry a wrong one', async () => {
    const wrong = "Phrase de récupération incorrecte : cette sauvegarde ne s'ouvre pas avec la phrase saisie.";
    core.answer('dialog_open', '/media/usb/secours.db');
    core.answer('backup_protection', 'passphrase');
    core.answer('import_db', new Error(wrong), null);
    render(<SettingsScreen version={null} provider="ovh" onBack={vi.fn()} />);
    await screen.findByText('12');
    fireEvent.click(screen.getByRole('button', { name: 'Importer une sauvegarde…' }));
    const field = await screen.findByLabelText('Phrase de récupération de cette sauvegarde');
    expect(core.calls('import_db')).toHaveLength(0);

    fireEvent.change(field, { target: { value: 'cheval lampe' } });
    fireEvent.click(screen.getByRole('button', { name: 'Importer avec cette phrase' }));
    expect(await screen.findByTestId('settings-message-text')).toHaveTextContent(`import refusé : ${wrong}`);
    expect(field).toHaveValue('cheval lampe');

    fireEvent.change(field, { target: { value: 'cheval lampe voilier cerise tambour galet' } });
    fireEvent.click(screen.getByRole('button', { name: 'Importer avec cette phrase' }));
    await eventually(() =>
      expect(screen.getByTestId('settings-message-text')).toHaveTextContent(
        "Import enregistré. Quittez et relancez l'app pour appliquer ; d'ici là, rien ne peut être modifié.",
      ),
    );
    expect(core.invokeMock).toHaveBeenLastCalledWith('import_db', {
      sourcePath: '/media/usb/secours.db',
      passphrase: 'cheval lampe voilier cerise tambour galet',
    });
    expect(screen.queryByLabelText('Phrase de récupération de cette sauvegarde')).not.toBeInTheDocument();
  });

  it('shows a refused import with the core text', async () => {
    core.answer('dialog_open', '/media/usb/old.db');
    core.answer('import_db', new Error("Impossible d'importer pendant une consultation en cours."));
    render(<SettingsScreen version={null} provider="ovh" onBack={vi.fn()} />);
    await screen.findByText('12');
    fireEvent.click(screen.getByRole('button', { name: 'Importer une sauvegarde…' }));
    expect(await screen.findByTestId('settings-message-text')).toHaveTextContent(
      /^import refusé : Impossible d'importer pendant une consultation en cours\.$/,
    );
    expect(screen.queryByRole('button', { name: 'Redémarrer maintenant' })).not.toBeInTheDocument();
  });

  it('cancelling the open dialog imports nothing', async () => {
    core.answer('dialog_open', null);
    render(<SettingsScreen version={null} provider="ovh" onBack={vi.fn()} />);
    await screen.findByText('12');
    fireEvent.click(screen.getByRole('button', { name: 'Importer une sauvegarde…' }));
    await eventually(() => expect(screen.getByRole('button', { name: 'Importer une sauvegarde…' })).toBeEnabled());
    expect(core.calls('import_db')).toHaveLength(0);
    expect(screen.queryByTestId('settings-message')).not.toBeInTheDocument();
  });

  it.each([
    { button: "Ouvrir l'affichette", name: 'affichette-patient' },
    { button: 'Ouvrir le registre des traitements', name: 'registre-traitement' },
    { button: "Ouvrir l'AIPD", name: 'aipd' },
  ])('opens the data-protection document "$name" through the opener', async ({ button, name }) => {
    core.answer('open_document', `file:///tmp/${name}.html`);
    render(<SettingsScreen version={null} provider="azure" onBack={vi.fn()} />);
    await screen.findByText('12');
    expect(screen.getByRole('heading', { name: 'Documents RGPD' })).toBeInTheDocument();
    expect(screen.getByText(/service de rédaction Azure OpenAI/)).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: button }));
    await eventually(() => expect(core.invokeMock).toHaveBeenCalledWith('open_document', { name }));
    expect(screen.queryByTestId('settings-message')).not.toBeInTheDocument();
  });

  it('says why a document could not be opened', async () => {
    core.answer('open_document', new Error('Document introuvable : "/usr/share/varnel-medical/legal/aipd.html" manque.'));
    render(<SettingsScreen version={null} provider="ovh" onBack={vi.fn()} />);
    await screen.findByText('12');
    fireEvent.click(screen.getByRole('button', { name: "Ouvrir l'AIPD" }));
    expect(await screen.findByTestId('settings-message-text')).toHaveTextContent(/^Document introuvable/);
  });

  it('replaces the key, used at once, which ends a pause of the retry queue', async () => {
    core.answer('set_llm_key', null);
    core.answer('retry_queue_status', {
      paused_for_key: true,
      message: "Clé API refusée par le service : file en pause jusqu'au changement de la clé (Paramètres).",
    });
    render(<SettingsScreen version={null} provider="azure" onBack={vi.fn()} />);
    await screen.findByText('12');
    expect(await screen.findByTestId('queue-paused')).toHaveTextContent(/^Clé API refusée par le service/);
    expect(screen.getByText('Clé API LLM (AZURE)')).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText('Coller votre clé azure :'), { target: { value: 'k2' } });
    fireEvent.click(screen.getByRole('button', { name: 'Remplacer la clé' }));
    expect(await screen.findByTestId('settings-message-text')).toHaveTextContent(
      'Nouvelle clé enregistrée et utilisée dès maintenant.',
    );
    expect(core.invokeMock).toHaveBeenCalledWith('set_llm_key', { provider: 'azure', key: 'k2' });
    expect(screen.getByLabelText('Coller votre clé azure :')).toHaveValue('');
    expect(screen.queryByRole('button', { name: 'Redémarrer maintenant' })).not.toBeInTheDocument();
    expect(screen.queryByTestId('queue-paused')).not.toBeInTheDocument();
  });

  it('re-runs the engine installation with its progress and shows a failure under the button', async () => {
    const install = deferred<null>();
    core.answer('install_sidecar', () => install.promise);
    render(<SettingsScreen version={null} provider="ovh" onBack={vi.fn()} />);
    await screen.findByText('12');
    fireEvent.click(screen.getByRole('button', { name: 'Réinstaller le moteur' }));
    expect(screen.getByRole('button', { name: 'Installation en cours…' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Exporter la base chiffrée' })).toBeDisabled();
    act(() => window.__varnelEmit?.('sidecar-install-progress', { step: 'InstallDeps', message: 'numpy' }));
    expect(screen.getByTestId('install-progress')).toHaveTextContent('4/6 Dépendances Python — numpy');
    await act(async () => install.reject(new Error('uv : échec du téléchargement')));
    expect(screen.getByTestId('install-error')).toHaveTextContent(/^uv : échec du téléchargement$/);
    expect(screen.getByRole('button', { name: 'Réinstaller le moteur' })).toBeEnabled();
  });
});

describe('keyboard and screen reader', () => {
  it('reaches every control of the settings in reading order, each named', async () => {
    render(<SettingsScreen version="0.3.1" provider="ovh" onBack={vi.fn()} />);
    await eventually(() => expect(screen.getByTestId('stat-count')).toHaveTextContent('12'));
    await eventually(() => expect(screen.getByRole('button', { name: 'Enregistrer' })).toBeEnabled());
    expect(expectEveryStopNamed().map((stop) => stop.name)).toEqual([
      'Exporter la base chiffrée',
      'Phrase de récupération (plusieurs mots pris au hasard)',
      'Proposer une phrase',
      "J'ai noté cette phrase sur papier et je la range à part de la sauvegarde.",
      'Importer une sauvegarde…',
      'Coller votre clé ovh :',
      'Tester la connexion',
      'Réinstaller le moteur',
      'Mes préférences de rédaction',
      'Nom',
      'Titre',
      'Numéro RPPS',
      'Adresse du cabinet',
      'Téléphone',
      'Enregistrer',
      "Ouvrir l'affichette",
      'Ouvrir le registre des traitements',
      "Ouvrir l'AIPD",
      '← Retour',
    ]);
  });
});

describe('retention', () => {
  it('states each rule in one sentence and how much audio is kept now', async () => {
    render(<SettingsScreen version={null} provider="ovh" onBack={vi.fn()} />);
    const card = await screen.findByTestId('retention-card');
    expect(card.querySelectorAll('li')).toHaveLength(3);
    expect(card.textContent).toContain("L'audio d'une consultation est supprimé 3 jours après l'enregistrement");
    expect(card.textContent).toContain('supprimé 30 jours après l\'enregistrement, une fois le compte-rendu finalisé');
    await eventually(() => expect(screen.getByTestId('retention-audio')).toHaveTextContent('3 consultations · 5,8 Mo'));
  });
});
