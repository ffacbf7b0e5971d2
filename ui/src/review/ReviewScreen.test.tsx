import type { Editor } from '@tiptap/core';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { deferred, emit, eventually, scriptCore } from '../test/fakeCore';
import { expectEveryStopNamed } from '../test/keyboard';
import { COPIED_MS, ReviewScreen, SAVE_DELAY_MS } from './ReviewScreen';
import type { CompteRendu } from './report';

vi.mock('../ipc', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../ipc')>();
  return { ...actual, invoke: vi.fn() };
});

const NO_SIGNATURE = { preferences: '', signatureName: '', signatureTitle: '', signatureRpps: '', signatureAddress: '', signaturePhone: '' };

const STORED: CompteRendu = {
  motif: 'Toux',
  antecedents: 'HTA\n\n\nDiabète\nde type 2',
  hma: '<b>fièvre</b> & frissons',
  examen: '',
  conclusion_plan: 'Repos',
};

const ID = '0f8a2c1e-5b7d-4e39-9a61-3c2b8d4f7e10';
const COMPLETE = { consultation_id: ID, state: 'complete', recording: false, pending_seconds: 0, audio_kept: true };

let core: ReturnType<typeof scriptCore>;

beforeEach(() => {
  core = scriptCore();
  core.answer('is_cr_finalized', false);
  core.answer('get_cr', STORED);
  core.answer('save_cr_sections', STORED);
  core.answer('copy_cr', 'MOTIF\nToux');
  core.answer('clipboard_write_text', null);
  core.answer('finalize_cr', null);
  core.answer('transcription_status', COMPLETE);
  core.answer('get_transcript', { consultation_id: ID, text: 'Je tousse.', complete: true, purged: false });
  core.answer('recording_gaps', []);
  core.answer('list_documents', { letters: [], instructions: null });
  core.answer('get_writing_profile', NO_SIGNATURE);
  core.answer('print_document', { printed: true });
});

afterEach(() => {
  vi.useRealTimers();
});

function editorOf(title: string): Editor {
  const element = screen.getByRole('textbox', { name: title }) as HTMLElement & { editor?: Editor };
  if (!element.editor) throw new Error(`no editor behind ${title}`);
  return element.editor;
}

/** The doctor replaces a section's content (an edit, as typing would be). */
function edit(title: string, html: string) {
  act(() => {
    editorOf(title).commands.setContent(html);
  });
}

function paragraphs(title: string): string[] {
  return [...screen.getByRole('textbox', { name: title }).querySelectorAll('p')].map((p) => p.textContent ?? '');
}

/** Lets the chained promises of the fake core settle (no time passes). */
async function settle() {
  await act(async () => {
    for (let round = 0; round < 20; round += 1) await Promise.resolve();
  });
}

async function openLoaded(onBack = vi.fn()) {
  render(<ReviewScreen consultationId="c1" onBack={onBack} />);
  await screen.findByRole('textbox', { name: 'Conclusion & plan' });
  return onBack;
}

function commandNames(): string[] {
  return core.invokeMock.mock.calls.map(([name]) => name);
}

function savedSections(): CompteRendu[] {
  return core.calls('save_cr_sections').map(([, args]) => (args as { sections: CompteRendu }).sections);
}

describe('opening the review', () => {
  it('shows a stored report at once, in order, paragraphs at blank lines, text never as markup', async () => {
    await openLoaded();
    expect([...document.querySelectorAll('.report-section')].map((s) => s.getAttribute('aria-label'))).toEqual([
      'Motif de consultation',
      'Antécédents',
      'Symptômes du patient',
      'Examen clinique',
      'Conclusion & plan',
    ]);
    expect(paragraphs('Antécédents')).toEqual(['HTA', 'Diabète de type 2']);
    expect(paragraphs('Symptômes du patient')).toEqual(['<b>fièvre</b> & frissons']);
    expect(screen.getByRole('textbox', { name: 'Symptômes du patient' }).querySelector('b')).toBeNull();
    expect(paragraphs('Examen clinique')).toEqual(['']);
    expect(core.calls('generate_cr')).toHaveLength(0);
    expect(screen.getByText(/Relisez, corrigez si besoin, puis copiez dans votre logiciel métier/)).toBeInTheDocument();
  });

  it.each([
    { name: 'no report', stored: null as CompteRendu | null | Error },
    { name: 'a failed load', stored: new Error('base verrouillée') },
  ])('generates at once after $name, waiting with the model message', async ({ stored }) => {
    core.answer('get_cr', stored);
    const generation = deferred<CompteRendu>();
    core.answer('generate_cr', () => generation.promise);
    render(<ReviewScreen consultationId="c1" onBack={vi.fn()} />);
    expect(await screen.findByText('le LLM rédige le compte-rendu (5–10s)')).toBeInTheDocument();
    expect(screen.getByRole('status', { name: 'génération en cours' })).toBeInTheDocument();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByRole('button', { name: /Copier/ })).toBeNull();
    await act(async () => generation.resolve(STORED));
    expect(await screen.findByRole('textbox', { name: 'Motif de consultation' })).toHaveTextContent('Toux');
    expect(screen.queryByText('le LLM rédige le compte-rendu (5–10s)')).toBeNull();
    expect(screen.queryByRole('status', { name: 'génération en cours' })).toBeNull();
    expect(core.calls('generate_cr')[0][1]).toEqual({ consultationId: 'c1' });
  });

  it('shows a failed generation and no sections, with the connection check when the service failed', async () => {
    core.answer('get_cr', null);
    core.answer('generate_cr', new Error('génération CR (en queue pour retry) : LLM chat'));
    core.answer('check_llm_connection', { ok: false, status: 401, message: 'Clé refusée par le service (401).' });
    render(<ReviewScreen consultationId="c1" onBack={vi.fn()} />);
    expect(await screen.findByRole('alert')).toHaveTextContent('génération CR (en queue pour retry) : LLM chat');
    expect(screen.queryByRole('textbox')).toBeNull();
    expect(screen.queryByText('le LLM rédige le compte-rendu (5–10s)')).toBeNull();
    expect(screen.getByTestId('queued-help')).toHaveTextContent(/rédigé automatiquement dès que le service répondra/);
    fireEvent.click(screen.getByRole('button', { name: 'Tester la connexion' }));
    expect(await screen.findByTestId('connection-result')).toHaveTextContent('Clé refusée par le service (401).');
  });

  it('shows why the stop that opened it failed, until dismissed', async () => {
    render(<ReviewScreen consultationId="c1" stopFailure="disk I/O error" onBack={vi.fn()} />);
    await screen.findByRole('textbox', { name: 'Conclusion & plan' });
    expect(screen.getByTestId('stop-failure')).toHaveTextContent('disk I/O error');
    fireEvent.click(screen.getByRole('button', { name: 'Fermer' }));
    expect(screen.queryByTestId('stop-failure')).toBeNull();
  });

  it('offers no connection check for a failure that is not the service', async () => {
    core.answer('get_cr', null);
    core.answer('generate_cr', new Error('génération CR (en queue pour retry) : transcript vide'));
    render(<ReviewScreen consultationId="c1" onBack={vi.fn()} />);
    expect(await screen.findByRole('alert')).toHaveTextContent('transcript vide');
    expect(screen.queryByRole('button', { name: 'Tester la connexion' })).toBeNull();
    // Retrying cannot help an empty transcript: no promise of a later report.
    expect(screen.queryByTestId('queued-help')).toBeNull();
  });

  it('says when the microphone was lost during the recording, and says nothing otherwise', async () => {
    await openLoaded();
    expect(core.calls('recording_gaps')).toEqual([['recording_gaps', { consultationId: 'c1' }]]);
    expect(screen.queryByTestId('recording-gaps')).toBeNull();
    cleanup();

    core.answer('recording_gaps', [
      { from_seconds: 252, to_seconds: 280, until_stop: false },
      { from_seconds: 3600, to_seconds: 3725, until_stop: true },
    ]);
    await openLoaded();
    const gaps = await screen.findByRole('region', { name: 'Enregistrement incomplet' });
    expect([...within(gaps).getAllByRole('listitem')].map((item) => item.textContent)).toEqual([
      'Micro perdu de 04:12 à 04:40',
      "Micro perdu de 60:00 à 62:05, jusqu'à l'arrêt de l'enregistrement",
    ]);
    expect(gaps).toHaveTextContent(
      "Rien n'a été enregistré pendant ces moments : ce qui a été dit manque à la transcription et au compte-rendu.",
    );
    // Said before the report is read.
    expect(gaps.compareDocumentPosition(screen.getByTestId('review-card')) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    cleanup();

    // Gaps that cannot be read hide nothing else.
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.answer('recording_gaps', new Error('database is locked'));
    await openLoaded();
    expect(screen.queryByTestId('recording-gaps')).toBeNull();
    expect(error).toHaveBeenCalledWith('recording_gaps failed:', expect.any(Error));
  });

  it('shows a finalized report with a disabled "✓ Finalisé"', async () => {
    core.answer('is_cr_finalized', true);
    await openLoaded();
    expect(await screen.findByRole('button', { name: '✓ Finalisé' })).toBeDisabled();
  });
});

describe('section editors', () => {
  it.each([
    { what: 'two paragraphs', html: '<p>Toux sèche</p><p>depuis 3 jours</p>', text: 'Toux sèche\n\ndepuis 3 jours' },
    { what: 'formatting', html: '<p><strong>Toux</strong> <em>sèche</em></p>', text: 'Toux sèche' },
    { what: 'a list', html: '<ul><li><p>fièvre</p></li><li><p>frissons</p></li></ul>', text: 'fièvre\n\nfrissons' },
    { what: 'a quote and a line break', html: '<blockquote><p>dit : « ça pique »</p></blockquote><p>TA<br>140/85</p>', text: 'dit : « ça pique »\n\nTA\n140/85' },
    { what: 'a heading (not available)', html: '<h2>Titre</h2><p>suite</p>', text: 'Titre\n\nsuite' },
    { what: 'an emptied section', html: '', text: '' },
  ])('reads back plain text with blank lines between paragraphs ($what)', async ({ html, text }) => {
    await openLoaded();
    vi.useFakeTimers();
    edit('Motif de consultation', html);
    await act(() => vi.advanceTimersByTimeAsync(SAVE_DELAY_MS));
    await settle();
    expect(savedSections()).toEqual([{ ...STORED, motif: text }]);
  });

  it('rebuilds from outside text without counting it as an edit', async () => {
    const fresh = { ...STORED, examen: 'TA 140/85\n\nAuscultation normale' };
    core.answer('regenerate_section', fresh);
    await openLoaded();
    fireEvent.click(within(screen.getByRole('region', { name: 'Examen clinique' })).getByRole('button', { name: /^régénérer/ }));
    fireEvent.click(screen.getByRole('button', { name: /^Lancer/ }));
    await settle();
    expect(paragraphs('Examen clinique')).toEqual(['TA 140/85', 'Auscultation normale']);
    vi.useFakeTimers();
    await act(() => vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 3));
    expect(core.calls('save_cr_sections')).toHaveLength(0);
    expect(screen.getByTestId('save-status')).toHaveTextContent('');
  });
});

describe('saving the corrections', () => {
  it('saves once, shortly after typing stops, then says so', async () => {
    await openLoaded();
    vi.useFakeTimers();
    edit('Motif de consultation', '<p>Toux grasse</p>');
    expect(screen.getByTestId('save-status')).toHaveTextContent('Modifications non enregistrées');
    await act(() => vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 1));
    edit('Conclusion & plan', '<p>Repos 3 jours</p>');
    await act(() => vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 1));
    expect(core.calls('save_cr_sections')).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    await settle();
    expect(core.calls('save_cr_sections')).toEqual([
      [
        'save_cr_sections',
        { consultationId: 'c1', sections: { ...STORED, motif: 'Toux grasse', conclusion_plan: 'Repos 3 jours' } },
      ],
    ]);
    expect(screen.getByTestId('save-status')).toHaveTextContent('Corrections enregistrées');
  });

  it('shows a failed save and tries again at the next edit', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.answer('save_cr_sections', new Error('enregistrement des corrections'), STORED);
    await openLoaded();
    vi.useFakeTimers();
    edit('Motif de consultation', '<p>Toux grasse</p>');
    await act(() => vi.advanceTimersByTimeAsync(SAVE_DELAY_MS));
    await settle();
    expect(screen.getByTestId('save-status')).toHaveTextContent('Corrections non enregistrées : enregistrement des corrections');
    edit('Motif de consultation', '<p>Toux grasse la nuit</p>');
    await act(() => vi.advanceTimersByTimeAsync(SAVE_DELAY_MS));
    await settle();
    expect(savedSections().at(-1)?.motif).toBe('Toux grasse la nuit');
    expect(screen.getByTestId('save-status')).toHaveTextContent('Corrections enregistrées');
  });

  it.each([
    { action: 'copy', press: () => fireEvent.click(screen.getByRole('button', { name: /Copier le compte-rendu/ })), command: 'copy_cr' },
    { action: 'finalize', press: () => fireEvent.click(screen.getByRole('button', { name: 'Finaliser' })), command: 'finalize_cr' },
    {
      action: 'regenerate',
      press: () => {
        fireEvent.click(within(screen.getByRole('region', { name: 'Examen clinique' })).getByRole('button', { name: /^régénérer/ }));
        fireEvent.click(screen.getByRole('button', { name: /^Lancer/ }));
      },
      command: 'regenerate_section',
    },
  ])('stores pending edits before $action reads the stored report', async ({ press, command }) => {
    core.answer('regenerate_section', { ...STORED, motif: 'Toux grasse', examen: 'RAS' });
    await openLoaded();
    edit('Motif de consultation', '<p>Toux grasse</p>');
    press();
    await settle();
    const names = commandNames();
    expect(names.indexOf('save_cr_sections')).toBeGreaterThan(-1);
    expect(names.indexOf(command)).toBeGreaterThan(names.indexOf('save_cr_sections'));
    expect(savedSections()).toEqual([{ ...STORED, motif: 'Toux grasse' }]);
  });

  it('does not copy, finalize or regenerate over corrections it could not store', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.answer('save_cr_sections', new Error('base verrouillée'));
    await openLoaded();
    edit('Motif de consultation', '<p>Toux grasse</p>');
    fireEvent.click(screen.getByRole('button', { name: /Copier le compte-rendu/ }));
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent(
      "Copie impossible : Vos corrections n'ont pas pu être enregistrées : base verrouillée",
    );
    fireEvent.click(screen.getByRole('button', { name: 'Finaliser' }));
    await settle();
    fireEvent.click(within(screen.getByRole('region', { name: 'Examen clinique' })).getByRole('button', { name: /^régénérer/ }));
    fireEvent.click(screen.getByRole('button', { name: /^Lancer/ }));
    await settle();
    expect(commandNames().filter((name) => ['copy_cr', 'finalize_cr', 'regenerate_section'].includes(name))).toEqual([]);
    expect(screen.getByRole('textbox', { name: 'Motif de consultation' })).toHaveTextContent('Toux grasse');
  });

  it('stores pending edits before going back; a failure keeps the doctor here once', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.answer('save_cr_sections', new Error('base verrouillée'), STORED);
    const onBack = await openLoaded();
    edit('Motif de consultation', '<p>Toux grasse</p>');
    fireEvent.click(screen.getByRole('button', { name: /Retour/ }));
    await settle();
    expect(onBack).not.toHaveBeenCalled();
    expect(screen.getByRole('alert')).toHaveTextContent('Cliquez de nouveau sur « Retour » pour quitter sans elles.');
    fireEvent.click(screen.getByRole('button', { name: /Retour/ }));
    await settle();
    expect(onBack).toHaveBeenCalledTimes(1);
  });

  it('goes back after storing the last edit', async () => {
    const onBack = await openLoaded();
    edit('Antécédents', '<p>HTA</p><p>Asthme</p>');
    fireEvent.click(screen.getByRole('button', { name: /Retour/ }));
    await settle();
    expect(savedSections()).toEqual([{ ...STORED, antecedents: 'HTA\n\nAsthme' }]);
    expect(onBack).toHaveBeenCalledTimes(1);
  });

  it('stores pending edits when the view goes away without "Retour"', async () => {
    const { unmount } = render(<ReviewScreen consultationId="c1" onBack={vi.fn()} />);
    await screen.findByRole('textbox', { name: 'Motif de consultation' });
    edit('Motif de consultation', '<p>Toux grasse</p>');
    unmount();
    expect(savedSections()).toEqual([{ ...STORED, motif: 'Toux grasse' }]);
  });
});

describe('regenerating a section', () => {
  it.each([
    { typed: 'ajouter TA 140/85', args: { consultationId: 'c1', section: 'examen', hint: 'ajouter TA 140/85' } },
    { typed: '', args: { consultationId: 'c1', section: 'examen' } },
  ])('sends the hint only when one is typed ("$typed") and keeps the stored edits of the others', async ({ typed, args }) => {
    // The core regenerates from the stored report, which holds the saved motif.
    const answer = deferred<CompteRendu>();
    core.answer('regenerate_section', () => answer.promise);
    await openLoaded();
    edit('Motif de consultation', '<p>Toux grasse</p>');
    const examen = screen.getByRole('region', { name: 'Examen clinique' });
    fireEvent.click(within(examen).getByRole('button', { name: /^régénérer/ }));
    const field = screen.getByPlaceholderText('indice optionnel — ex : ajouter TA 140/85');
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(screen.queryByPlaceholderText('indice optionnel — ex : ajouter TA 140/85')).toBeNull();
    await settle();
    expect(within(examen).getByRole('status', { name: 'régénération' })).toBeInTheDocument();
    expect(within(examen).queryByRole('button', { name: /^régénérer/ })).toBeNull();
    expect(screen.getByRole('textbox', { name: 'Examen clinique' })).toHaveAttribute('contenteditable', 'false');
    expect(core.calls('regenerate_section')).toEqual([['regenerate_section', { args }]]);
    await act(async () => answer.resolve({ ...STORED, motif: 'Toux grasse', examen: 'TA 140/85' }));
    await settle();
    expect(screen.getByRole('textbox', { name: 'Motif de consultation' })).toHaveTextContent('Toux grasse');
    expect(screen.getByRole('textbox', { name: 'Examen clinique' })).toHaveTextContent('TA 140/85');
    expect(within(examen).getByRole('button', { name: /^régénérer/ })).toBeInTheDocument();
    expect(screen.getByRole('textbox', { name: 'Examen clinique' })).toHaveAttribute('contenteditable', 'true');
  });

  it('keeps and stores what was typed in another section while the model worked', async () => {
    const answer = deferred<CompteRendu>();
    core.answer('regenerate_section', () => answer.promise);
    await openLoaded();
    vi.useFakeTimers();
    fireEvent.click(within(screen.getByRole('region', { name: 'Examen clinique' })).getByRole('button', { name: /^régénérer/ }));
    fireEvent.click(screen.getByRole('button', { name: /^Lancer/ }));
    await settle();
    edit('Conclusion & plan', '<p>Repos 3 jours</p>');
    await act(() => vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 2));
    // Not while the regeneration may still store the whole report.
    expect(core.calls('save_cr_sections')).toHaveLength(0);
    await act(async () => answer.resolve({ ...STORED, examen: 'RAS' }));
    await settle();
    expect(screen.getByRole('textbox', { name: 'Conclusion & plan' })).toHaveTextContent('Repos 3 jours');
    await act(() => vi.advanceTimersByTimeAsync(SAVE_DELAY_MS));
    await settle();
    expect(savedSections()).toEqual([{ ...STORED, examen: 'RAS', conclusion_plan: 'Repos 3 jours' }]);
  });

  it('stores again what was typed meanwhile when the view is left before the model answers', async () => {
    const answer = deferred<CompteRendu>();
    core.answer('regenerate_section', () => answer.promise);
    const { unmount } = render(<ReviewScreen consultationId="c1" onBack={vi.fn()} />);
    await screen.findByRole('textbox', { name: 'Examen clinique' });
    fireEvent.click(within(screen.getByRole('region', { name: 'Examen clinique' })).getByRole('button', { name: /^régénérer/ }));
    fireEvent.click(screen.getByRole('button', { name: /^Lancer/ }));
    await settle();
    edit('Conclusion & plan', '<p>Repos 3 jours</p>');
    unmount();
    await act(async () => answer.resolve({ ...STORED, examen: 'RAS' }));
    await settle();
    // The last write is the regenerated report with the doctor's text on top.
    expect(savedSections().at(-1)).toEqual({ ...STORED, examen: 'RAS', conclusion_plan: 'Repos 3 jours' });
  });

  it('shows a failed regeneration and keeps the previous text', async () => {
    core.answer('regenerate_section', new Error('régénération section : LLM chat (regenerate)'));
    await openLoaded();
    fireEvent.click(within(screen.getByRole('region', { name: 'Motif de consultation' })).getByRole('button', { name: /^régénérer/ }));
    fireEvent.click(screen.getByRole('button', { name: /^Lancer/ }));
    expect(await screen.findByRole('alert')).toHaveTextContent('régénération section : LLM chat (regenerate)');
    expect(screen.getByRole('textbox', { name: 'Motif de consultation' })).toHaveTextContent('Toux');
  });
});

describe('copy and finalize', () => {
  it('copies the core text and shows "Copié !" for 2 seconds', async () => {
    await openLoaded();
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole('button', { name: /Copier le compte-rendu/ }));
    await settle();
    expect(core.calls('clipboard_write_text')).toEqual([['clipboard_write_text', { text: 'MOTIF\nToux' }]]);
    expect(screen.getByRole('button', { name: /Copié !/ })).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(COPIED_MS - 1));
    expect(screen.getByRole('button', { name: /Copié !/ })).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByRole('button', { name: /Copier le compte-rendu/ })).toBeInTheDocument();
  });

  it.each([
    { failing: 'copy_cr', text: 'aucun CR pour cette consultation' },
    { failing: 'clipboard_write_text', text: 'presse-papiers indisponible' },
  ])('says "Copie impossible" when $failing fails', async ({ failing, text }) => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.answer(failing, new Error(text));
    await openLoaded();
    fireEvent.click(screen.getByRole('button', { name: /Copier le compte-rendu/ }));
    expect(await screen.findByRole('alert')).toHaveTextContent(`Copie impossible : ${text}`);
    expect(consoleError).toHaveBeenCalledWith('copy_cr failed:', expect.any(Error));
    expect(screen.queryByText('Copié !')).toBeNull();
  });

  it('finalizes, and a failed finalize changes nothing on screen', async () => {
    core.answer('finalize_cr', new Error('audit'), null);
    await openLoaded();
    fireEvent.click(screen.getByRole('button', { name: 'Finaliser' }));
    await settle();
    expect(screen.getByRole('button', { name: 'Finaliser' })).toBeEnabled();
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Finaliser' }));
    expect(await screen.findByRole('button', { name: '✓ Finalisé' })).toBeDisabled();
    expect(core.calls('finalize_cr')).toHaveLength(2);
  });
});

describe('keyboard and screen reader', () => {
  it('names every control after its section, in reading order', async () => {
    await openLoaded();
    const sectionStops = (title: string) => [
      { role: 'button', name: title },
      { role: 'button', name: `régénérer « ${title} »` },
      { role: 'textbox', name: title },
    ];
    expect(expectEveryStopNamed()).toEqual([
      { role: 'button', name: 'Retour' },
      ...sectionStops('Motif de consultation'),
      ...sectionStops('Antécédents'),
      ...sectionStops('Symptômes du patient'),
      ...sectionStops('Examen clinique'),
      ...sectionStops('Conclusion & plan'),
      { role: 'button', name: 'Copier le compte-rendu' },
      { role: 'button', name: 'Imprimer le compte-rendu' },
      { role: 'button', name: 'Finaliser' },
      { role: 'button', name: "Retranscrire depuis l'audio" },
      { role: 'button', name: 'Rédiger un courrier' },
      { role: 'button', name: 'Rédiger les consignes' },
      { role: 'button', name: 'Transcription' },
    ]);

    fireEvent.click(within(screen.getByRole('region', { name: 'Antécédents' })).getByRole('button', { name: /^régénérer/ }));
    const hint = screen.getByRole('textbox', { name: 'Indice pour régénérer « Antécédents »' });
    expect(hint).toHaveFocus();
    expect(screen.getByRole('button', { name: 'Lancer « Antécédents »' })).toBeInTheDocument();
  });
});

describe('the transcript behind the report', () => {
  it('asks for the report only once the transcript is complete, and says how much is left', async () => {
    core.answer('get_cr', null);
    core.answer('transcription_status', { ...COMPLETE, state: 'running', pending_seconds: 40 });
    core.answer('generate_cr', STORED);
    render(<ReviewScreen consultationId={ID} onBack={() => undefined} />);
    await settle();
    expect(screen.getByText("Encore 40 s d'audio à transcrire", { exact: false })).toBeTruthy();
    expect(screen.getByText('Le compte-rendu sera rédigé dès que la transcription sera complète.')).toBeTruthy();
    expect(core.calls('generate_cr')).toHaveLength(0);

    // Another consultation's progress changes nothing here.
    emit('transcription:progress', { ...COMPLETE, consultation_id: 'autre' });
    await settle();
    expect(core.calls('generate_cr')).toHaveLength(0);

    emit('transcription:progress', { ...COMPLETE, state: 'complete' });
    await eventually(() => expect(core.calls('generate_cr')).toHaveLength(1));
    await settle();
    expect(paragraphs('Motif de consultation')).toEqual(['Toux']);
    expect(screen.getByText('Transcription complète.')).toBeTruthy();
  });

  it('transcribes again from the audio only after the doctor confirms, keeping the focus in sight', async () => {
    core.answer('retranscribe', null);
    render(<ReviewScreen consultationId={ID} onBack={() => undefined} />);
    await settle();
    const again = () => screen.getByRole('button', { name: "Retranscrire depuis l'audio" });
    // Closed by "Annuler" or by Escape: nothing runs, and the focus is back
    // on the button that opened the question.
    for (const closeIt of [
      () => fireEvent.click(screen.getByRole('button', { name: 'Annuler' })),
      () => fireEvent.keyDown(document.activeElement!, { key: 'Escape' }),
    ]) {
      again().focus();
      fireEvent.click(again());
      const dialog = screen.getByRole('alertdialog');
      expect(dialog.textContent).toContain('La transcription actuelle sera remplacée');
      expect(screen.getByRole('button', { name: 'Annuler' })).toHaveFocus();
      closeIt();
      expect(screen.queryByRole('alertdialog')).toBeNull();
      expect(again()).toHaveFocus();
    }
    expect(core.calls('retranscribe')).toHaveLength(0);

    fireEvent.click(again());
    core.answer('transcription_status', { ...COMPLETE, state: 'running', pending_seconds: 12 });
    fireEvent.click(screen.getByRole('button', { name: 'Remplacer la transcription' }));
    await settle();
    expect(core.calls('retranscribe')).toEqual([['retranscribe', { consultationId: ID }]]);
    expect(screen.getByText("Encore 12 s d'audio à transcrire", { exact: false })).toBeTruthy();
    // The button went with the question: the transcript's state keeps the focus.
    expect(screen.getByTestId('transcription-status')).toHaveFocus();
  });

  it('says how an interrupted transcription goes on, with no dead end', async () => {
    core.answer('get_cr', null);
    core.answer('transcription_status', { ...COMPLETE, state: 'interrupted', pending_seconds: 12 });
    render(<ReviewScreen consultationId={ID} onBack={() => undefined} />);
    await settle();
    expect(screen.getByTestId('transcription-status').textContent).toContain(
      "au prochain démarrage du moteur de transcription, ou tout de suite avec « Retranscrire depuis l'audio »",
    );
    expect(screen.getByRole('button', { name: "Retranscrire depuis l'audio" })).toBeTruthy();
    expect(core.calls('generate_cr')).toHaveLength(0);
  });

  it('says where a failed transcription stopped and how to start it again', async () => {
    core.answer('get_cr', null);
    core.answer('transcription_status', {
      ...COMPLETE,
      state: 'failed',
      pending_seconds: 80,
      message: "La transcription s'est arrêtée à 03:40 : modèle de reconnaissance indisponible",
    });
    render(<ReviewScreen consultationId={ID} onBack={() => undefined} />);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(
      "La transcription s'est arrêtée à 03:40 : modèle de reconnaissance indisponible L'audio est conservé : « Retranscrire depuis l'audio » la reprend en entier.",
    );
    expect(screen.getByRole('button', { name: "Retranscrire depuis l'audio" })).toBeTruthy();
    // Never taken for a finished transcript: no report is asked for.
    expect(core.calls('generate_cr')).toHaveLength(0);
  });

  it('does not ask again for a report the queue gave up on, and shows it once "Réessayer" brings it', async () => {
    core.answer('get_cr', null, STORED);
    core.answer('cr_failure', 'Requête refusée par le service (400)');
    core.answer('retry_cr', null);
    render(<ReviewScreen consultationId={ID} onBack={() => undefined} />);
    expect(await screen.findByTestId('retry-failed-reason')).toHaveTextContent('Requête refusée par le service (400)');
    await settle();
    expect(core.calls('generate_cr')).toHaveLength(0);
    expect(screen.queryByTestId('queued-help')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Réessayer' }));
    expect(await screen.findByTestId('retry-failed-queued')).toBeTruthy();
    // Another consultation's report changes nothing here.
    emit('cr:ready', 'autre-consultation');
    await settle();
    expect(core.calls('get_cr')).toHaveLength(1);
    emit('cr:ready', ID);
    expect(await screen.findByText('Repos')).toBeTruthy();
    expect(screen.queryByTestId('retry-failed-queued')).toBeNull();
    expect(core.calls('generate_cr')).toHaveLength(0);
  });

  it('offers no new transcription once the audio is gone', async () => {
    core.answer('transcription_status', { ...COMPLETE, audio_kept: false });
    render(<ReviewScreen consultationId={ID} onBack={() => undefined} />);
    await settle();
    expect(screen.queryByRole('button', { name: "Retranscrire depuis l'audio" })).toBeNull();
  });
});

describe('the transcript beside the report', () => {
  const PASSAGES = [
    'Bonjour docteur.',
    "J'ai une toux sèche depuis trois jours, surtout la nuit.",
    'Vous avez de la fièvre ?',
    'Oui, 38,5 hier soir.',
    "J'ai de l'hypertension, je prends de l'amlodipine.",
  ];
  const SPOKEN = { consultation_id: ID, text: PASSAGES.join(' '), complete: true, purged: false };
  const REPORT: CompteRendu = {
    ...STORED,
    hma: 'Toux sèche depuis 3 jours. Fièvre à 38,5 la veille. Vaccin antitétanique à jour.',
  };

  /** The doctor puts the caret at `offset` in the first paragraph of a section. */
  function caretAt(title: string, offset: number) {
    act(() => {
      editorOf(title).commands.setTextSelection(1 + offset);
    });
  }

  function marks(): string[] {
    return [...screen.getByTestId('transcript-text').querySelectorAll('mark')].map((mark) => mark.textContent ?? '');
  }

  function panel() {
    return screen.getByRole('region', { name: 'Transcription' });
  }

  async function openWith(transcript: unknown, report: CompteRendu = REPORT) {
    core.answer('get_cr', report);
    core.answer('get_transcript', transcript);
    render(<ReviewScreen consultationId={ID} onBack={() => undefined} />);
    await screen.findByRole('textbox', { name: 'Conclusion & plan' });
    await settle();
  }

  it('marks the passages a sentence comes from, says so aloud, and flags an invented sentence', async () => {
    await openWith(SPOKEN);
    expect(screen.getByTestId('transcript-text').textContent).toBe(SPOKEN.text);
    expect(marks()).toEqual([]);
    const line = within(panel()).getByRole('status');
    expect(line).toHaveAttribute('aria-live', 'polite');

    caretAt('Symptômes du patient', 3);
    expect(marks()).toEqual([PASSAGES[1]]);
    expect(line).toHaveTextContent('« Toux sèche depuis 3 jours. » : 1 passage retrouvé dans la transcription');
    const editor = screen.getByRole('textbox', { name: 'Symptômes du patient' });
    expect(editor.querySelector('.sentence-checked')).toHaveTextContent('Toux sèche depuis 3 jours.');
    expect(editor.querySelector('.sentence-not-found')).toBeNull();

    caretAt('Symptômes du patient', REPORT.hma.indexOf('Fièvre') + 2);
    expect(marks()).toEqual([PASSAGES[2], PASSAGES[3]]);
    expect(line).toHaveTextContent('2 passages retrouvés dans la transcription');

    caretAt('Symptômes du patient', REPORT.hma.indexOf('Vaccin') + 2);
    expect(marks()).toEqual([]);
    expect(line).toHaveTextContent('« Vaccin antitétanique à jour. » : non retrouvé dans la transcription');
    expect(editor.querySelector('.sentence-not-found')).toHaveTextContent('Vaccin antitétanique à jour.');

    // Typing the sentence into one that was said checks it again.
    act(() => {
      editorOf('Symptômes du patient').commands.insertContentAt(
        { from: 1 + REPORT.hma.indexOf('Vaccin'), to: 1 + REPORT.hma.length },
        'HTA sous amlodipine.',
      );
    });
    expect(marks()).toEqual([PASSAGES[4]]);
    expect(editor.querySelector('.sentence-not-found')).toBeNull();
  });

  it('checks a selected piece of text, and has nothing to say about "Non renseigné"', async () => {
    await openWith(SPOKEN, { ...REPORT, examen: 'Non renseigné.' });
    const hma = editorOf('Symptômes du patient');
    act(() => {
      hma.commands.setTextSelection({ from: 1 + REPORT.hma.indexOf('38,5'), to: 1 + REPORT.hma.indexOf(' la veille') });
    });
    expect(marks()).toEqual([PASSAGES[3]]);

    caretAt('Examen clinique', 3);
    expect(marks()).toEqual([]);
    expect(within(panel()).getByRole('status')).toHaveTextContent(/^$/);
  });

  it('is folded on a narrow window, and open beside the report on a wide one', async () => {
    await openWith(SPOKEN);
    const toggle = within(panel()).getByRole('button', { name: 'Transcription' });
    expect(toggle).toHaveAttribute('aria-expanded', 'false');
    expect(screen.getByTestId('transcript-text').closest('[hidden]')).not.toBeNull();
    fireEvent.click(toggle);
    expect(toggle).toHaveAttribute('aria-expanded', 'true');
    expect(screen.getByTestId('transcript-text').closest('[hidden]')).toBeNull();
    expect(expectEveryStopNamed(panel())).toEqual([
      { role: 'button', name: 'Transcription' },
      { role: 'document', name: 'Texte de la transcription' },
    ]);
  });

  it('is open, with no fold, on a wide window', async () => {
    const wide = vi.fn((query: string) => ({
      matches: query.includes('min-width'),
      media: query,
      addEventListener: vi.fn(),
      removeEventListener: vi.fn(),
    }));
    vi.stubGlobal('matchMedia', wide);
    try {
      await openWith(SPOKEN);
      expect(within(panel()).queryByRole('button')).toBeNull();
      expect(within(panel()).getByRole('heading', { name: 'Transcription' })).toBeTruthy();
      expect(screen.getByTestId('transcript-text').closest('[hidden]')).toBeNull();
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it.each([
    {
      state: 'deleted at the end of its retention',
      transcript: { consultation_id: ID, text: '', complete: true, purged: true },
      says: 'La transcription a été supprimée à la fin de sa durée de conservation.',
    },
    {
      state: 'empty',
      transcript: { consultation_id: ID, text: '  ', complete: true, purged: false },
      says: "Aucun texte n'a été transcrit pour cette consultation.",
    },
    {
      state: 'unreadable',
      transcript: new Error('base verrouillée'),
      says: "La transcription n'a pas pu être lue : base verrouillée",
    },
  ])('says when the transcript is $state', async ({ state, transcript, says }) => {
    await openWith(transcript);
    expect(panel()).toHaveTextContent(says);
    expect(screen.queryByTestId('transcript-text')).toBeNull();
    caretAt('Symptômes du patient', 3);
    // Nothing to compare with: no sentence is called "not found".
    expect(within(panel()).getByRole('status')).toHaveTextContent(
      state === 'empty' ? 'non retrouvé dans la transcription' : /^$/,
    );
  });

  it('fills in while the transcription catches up, then is complete', async () => {
    core.answer('transcription_status', { ...COMPLETE, state: 'running', pending_seconds: 40 });
    await openWith({ ...SPOKEN, text: PASSAGES[0], complete: false });
    expect(panel()).toHaveTextContent('Transcription en cours : le texte se complète au fur et à mesure.');
    expect(screen.getByTestId('transcript-text')).toHaveTextContent(PASSAGES[0]);
    caretAt('Symptômes du patient', 3);
    expect(within(panel()).getByRole('status')).toHaveTextContent(
      'non retrouvé dans la transcription (transcription pas encore terminée)',
    );

    core.answer('get_transcript', { ...SPOKEN, text: PASSAGES.slice(0, 2).join(' '), complete: false });
    emit('transcription:progress', { ...COMPLETE, state: 'running', pending_seconds: 20 });
    await eventually(() => expect(marks()).toEqual([PASSAGES[1]]));
    expect(screen.getByTestId('transcript-text')).toHaveTextContent(PASSAGES.slice(0, 2).join(' '));

    core.answer('get_transcript', SPOKEN);
    emit('transcription:progress', { ...COMPLETE, state: 'complete' });
    await eventually(() => expect(screen.getByTestId('transcript-text')).toHaveTextContent(SPOKEN.text));
    expect(screen.queryByTestId('transcript-catching-up')).toBeNull();
    const asked = core.calls('get_transcript').length;
    // Complete: no more reading on later news.
    emit('transcription:progress', { ...COMPLETE, state: 'complete' });
    await settle();
    expect(core.calls('get_transcript')).toHaveLength(asked);
  });

  it('says an unfinished transcription waits, when none runs', async () => {
    core.answer('transcription_status', { ...COMPLETE, state: 'interrupted', pending_seconds: 12 });
    await openWith({ ...SPOKEN, complete: false });
    expect(screen.getByTestId('transcript-catching-up')).toHaveTextContent(
      "Transcription incomplète : la suite de l'audio n'est pas encore transcrite.",
    );
  });
});
