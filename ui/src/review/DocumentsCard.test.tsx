import type { Editor } from '@tiptap/core';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { deferred, scriptCore } from '../test/fakeCore';
import { expectEveryStopNamed } from '../test/keyboard';
import type { Instructions, Letter } from './documents';
import { SPECIALTIES } from './documents';
import type { CompteRendu } from './report';
import { ReviewScreen, SAVE_DELAY_MS } from './ReviewScreen';

vi.mock('../ipc', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../ipc')>();
  return { ...actual, invoke: vi.fn() };
});

const NO_SIGNATURE = { preferences: '', signatureName: '', signatureTitle: '', signatureRpps: '', signatureAddress: '', signaturePhone: '' };

const ID = '0f8a2c1e-5b7d-4e39-9a61-3c2b8d4f7e10';
const COMPLETE = { consultation_id: ID, state: 'complete', recording: false, pending_seconds: 0, audio_kept: true };
const REPORT: CompteRendu = {
  motif: 'Douleur thoracique',
  antecedents: 'HTA',
  hma: "Douleur à l'effort depuis deux semaines.",
  examen: 'TA 150/90.',
  conclusion_plan: 'Avis cardiologique.',
};
const PASSAGES = [
  'Bonjour docteur.',
  "J'ai mal à la poitrine quand je monte les escaliers, depuis deux semaines.",
  'Je prends du ramipril pour la tension.',
];
const TRANSCRIPT = { consultation_id: ID, text: PASSAGES.join(' '), complete: true, purged: false };

function letter(id: string, overrides: Partial<Letter> = {}): Letter {
  return {
    id,
    consultationId: ID,
    specialty: 'cardiologue',
    recipientName: null,
    question: 'Angor d’effort ?',
    urgency: 'habituel',
    body: 'Cher confrère, chère consœur,\n\nJe vous adresse ce patient.',
    model: 'gpt',
    generatedAt: '2026-03-12T13:05:00Z',
    editedAt: null,
    ...overrides,
  };
}

const FIRST = letter('l1', { recipientName: 'Dr Martin', urgency: 'rapide' });
const SECOND = letter('l2', { specialty: 'kinésithérapeute', question: 'Rééducation ?', body: 'Chère consœur,' });
const INSTRUCTIONS: Instructions = {
  consultationId: ID,
  body: 'Vous avez une tension un peu haute.\n\nPrenez votre ramipril chaque matin.',
  model: 'gpt',
  generatedAt: '2026-03-12T13:10:00Z',
  editedAt: null,
};

let core: ReturnType<typeof scriptCore>;

beforeEach(() => {
  core = scriptCore();
  core.answer('is_cr_finalized', false);
  core.answer('get_cr', REPORT);
  core.answer('save_cr_sections', REPORT);
  core.answer('transcription_status', COMPLETE);
  core.answer('get_transcript', TRANSCRIPT);
  core.answer('recording_gaps', []);
  core.answer('list_documents', { letters: [], instructions: null });
  core.answer('get_writing_profile', NO_SIGNATURE);
  core.answer('clipboard_write_text', null);
  core.answer('print_document', { printed: true });
});

afterEach(() => {
  vi.useRealTimers();
});

async function settle() {
  await act(async () => {
    for (let round = 0; round < 20; round += 1) await Promise.resolve();
  });
}

async function open(onBack = vi.fn()) {
  render(<ReviewScreen consultationId={ID} onBack={onBack} />);
  await screen.findByRole('textbox', { name: 'Conclusion & plan' });
  await settle();
  return onBack;
}

function card() {
  return screen.getByTestId('documents-card');
}

function editorOf(name: string): Editor {
  const element = screen.getByRole('textbox', { name }) as HTMLElement & { editor?: Editor };
  if (!element.editor) throw new Error(`no editor behind ${name}`);
  return element.editor;
}

function edit(name: string, html: string) {
  act(() => {
    editorOf(name).commands.setContent(html);
  });
}

function letterCard(title: string): HTMLElement {
  return screen.getByRole('article', { name: title });
}

function names(): string[] {
  return core.invokeMock.mock.calls.map(([name]) => name);
}

const FIRST_EDITOR = 'Texte du courrier (cardiologue, Dr Martin)';
const INSTRUCTIONS_EDITOR = 'Texte des consignes pour le patient';

function fillForm({ specialty, name, question, urgency }: { specialty: string; name: string; question: string; urgency: string }) {
  fireEvent.click(screen.getByRole('button', { name: 'Rédiger un courrier' }));
  fireEvent.change(screen.getByLabelText('Spécialité du destinataire'), { target: { value: specialty } });
  fireEvent.change(screen.getByLabelText('Nom du destinataire (facultatif)'), { target: { value: name } });
  fireEvent.change(screen.getByLabelText('Question posée au confrère'), { target: { value: question } });
  fireEvent.click(screen.getByRole('radio', { name: urgency }));
}

describe('writing a letter', () => {
  it('offers exactly the specialties, the three urgencies and a named form', async () => {
    await open();
    const compose = screen.getByRole('button', { name: 'Rédiger un courrier' });
    expect(compose).toHaveAttribute('aria-expanded', 'false');
    fireEvent.click(compose);
    expect(compose).toHaveAttribute('aria-expanded', 'true');
    const select = screen.getByLabelText('Spécialité du destinataire') as HTMLSelectElement;
    expect([...select.options].map((option) => option.textContent)).toEqual([...SPECIALTIES]);
    expect(screen.getAllByRole('radio').map((radio) => radio.getAttribute('value'))).toEqual(['habituel', 'rapide', 'urgent']);
    expect(screen.getByRole('radio', { name: 'habituel' })).toBeChecked();
    expect(screen.getByRole('group', { name: 'Urgence' })).toBeInTheDocument();
    expect(screen.getByLabelText('Question posée au confrère')).toBeRequired();
    expectEveryStopNamed(screen.getByRole('form', { name: 'Nouveau courrier' }));
  });

  it.each([
    {
      what: 'no name',
      form: { specialty: 'ORL', name: '   ', question: ' Vertiges positionnels ? ', urgency: 'urgent' },
      args: { consultationId: ID, specialty: 'ORL', question: 'Vertiges positionnels ?', urgency: 'urgent' },
    },
    {
      what: 'a name',
      form: { specialty: 'infirmier·e', name: ' Mme Durand ', question: 'Pansements', urgency: 'rapide' },
      args: { consultationId: ID, specialty: 'infirmier·e', recipientName: 'Mme Durand', question: 'Pansements', urgency: 'rapide' },
    },
  ])('sends the request with $what, then shows the letter and moves the focus to it', async ({ form, args }) => {
    const written = deferred<Letter>();
    core.answer('generate_letter', () => written.promise);
    await open();
    fillForm(form);
    const submit = screen.getByRole('button', { name: 'Rédiger le courrier' });
    submit.focus();
    fireEvent.click(submit);
    await settle();
    expect(core.calls('generate_letter')).toEqual([['generate_letter', args]]);
    expect(within(card()).getByRole('status', { name: 'rédaction du courrier en cours' })).toBeInTheDocument();
    // The button keeps the focus while the model writes, and does not send twice.
    expect(submit).toHaveFocus();
    fireEvent.click(submit);
    await settle();
    expect(core.calls('generate_letter')).toHaveLength(1);

    const answer = letter('new', { specialty: args.specialty, recipientName: args.recipientName ?? null, urgency: args.urgency as Letter['urgency'] });
    await act(async () => written.resolve(answer));
    await settle();
    const heading = screen.getByRole('heading', { name: answer.recipientName ? `Courrier — ${args.specialty}, Mme Durand` : `Courrier — ${args.specialty}` });
    expect(heading).toHaveFocus();
    expect(screen.queryByRole('status', { name: 'rédaction du courrier en cours' })).toBeNull();
    // The form is put away and emptied for the next letter.
    expect(screen.getByRole('button', { name: 'Rédiger un courrier' })).toHaveAttribute('aria-expanded', 'false');
    expect(screen.getByLabelText('Question posée au confrère')).toHaveValue('');
  });

  it('asks for the question before sending anything', async () => {
    core.answer('generate_letter', FIRST);
    await open();
    fillForm({ specialty: 'cardiologue', name: '', question: '  ', urgency: 'habituel' });
    fireEvent.click(screen.getByRole('button', { name: 'Rédiger le courrier' }));
    await settle();
    expect(core.calls('generate_letter')).toHaveLength(0);
    expect(screen.getByRole('alert')).toHaveTextContent('Indiquez la question posée au confrère.');
    const question = screen.getByLabelText('Question posée au confrère');
    expect(question).toHaveFocus();
    expect(question).toHaveAttribute('aria-invalid', 'true');
    expect(question).toHaveAccessibleDescription('Indiquez la question posée au confrère.');
  });

  it('keeps every input after a failure, and "Réessayer" sends the same request again', async () => {
    const retried = deferred<Letter>();
    core.answer(
      'generate_letter',
      new Error('Service de rédaction injoignable : vérifiez la connexion Internet.'),
      () => retried.promise,
    );
    await open();
    const form = { specialty: 'psychiatre', name: 'Dr Roux', question: 'Idées noires depuis un mois', urgency: 'urgent' };
    fillForm(form);
    fireEvent.click(screen.getByRole('button', { name: 'Rédiger le courrier' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('Service de rédaction injoignable : vérifiez la connexion Internet.');
    expect(screen.getByLabelText('Spécialité du destinataire')).toHaveValue('psychiatre');
    expect(screen.getByLabelText('Nom du destinataire (facultatif)')).toHaveValue('Dr Roux');
    expect(screen.getByLabelText('Question posée au confrère')).toHaveValue('Idées noires depuis un mois');
    expect(screen.getByRole('radio', { name: 'urgent' })).toBeChecked();
    expect(screen.queryByRole('article')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Réessayer' }));
    await settle();
    // The message and its button are gone while the model writes: the focus is not lost.
    expect(screen.getByRole('button', { name: 'Rédiger le courrier' })).toHaveFocus();
    await act(async () => retried.resolve(letter('l9', { specialty: 'psychiatre', recipientName: 'Dr Roux', urgency: 'urgent' })));
    await settle();
    const [first, second] = core.calls('generate_letter').map(([, args]) => args);
    expect(second).toEqual(first);
    expect(first).toEqual({ consultationId: ID, specialty: 'psychiatre', recipientName: 'Dr Roux', question: 'Idées noires depuis un mois', urgency: 'urgent' });
    expect(screen.getByRole('heading', { name: 'Courrier — psychiatre, Dr Roux' })).toHaveFocus();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('waits for the complete transcript, still listing the letters already written', async () => {
    core.answer('transcription_status', { ...COMPLETE, state: 'running', pending_seconds: 30 });
    core.answer('list_documents', { letters: [FIRST], instructions: null });
    await open();
    expect(card()).toHaveTextContent('Les courriers et les consignes pourront être rédigés dès que la transcription sera complète.');
    expect(screen.queryByRole('button', { name: 'Rédiger un courrier' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Rédiger les consignes' })).toBeNull();
    expect(letterCard('Courrier — cardiologue, Dr Martin')).toBeInTheDocument();
  });
});

describe('the letters of a consultation', () => {
  it('lists them oldest first with their header, the text shown as text, never as markup', async () => {
    const hostile = letter('l3', {
      specialty: 'autre',
      recipientName: '<b>Dr X</b>',
      question: '<img src=x onerror=alert(1)>',
      body: 'Cher confrère, <img src=x onerror="window.pwned=1"> et <b>gras</b>.',
    });
    core.answer('list_documents', { letters: [FIRST, SECOND, hostile], instructions: null });
    await open();
    expect(core.calls('list_documents')).toEqual([['list_documents', { consultationId: ID }]]);
    expect(within(card()).getAllByRole('heading', { level: 4 }).map((heading) => heading.textContent)).toEqual([
      'Courrier — cardiologue, Dr Martin',
      'Courrier — kinésithérapeute',
      'Courrier — autre, <b>Dr X</b>',
    ]);
    const first = letterCard('Courrier — cardiologue, Dr Martin');
    expect(first).toHaveTextContent('Urgence : rapide');
    expect(first).toHaveTextContent(/rédigé le \d\d\/03\/2026 \d\d:\d\d/);
    expect(first).toHaveTextContent('Question posée : Angor d’effort ?');
    expect(within(letterCard('Courrier — kinésithérapeute')).getByRole('textbox')).toHaveTextContent('Chère consœur,');
    const strange = letterCard('Courrier — autre, <b>Dr X</b>');
    expect(within(strange).getByRole('textbox').textContent).toBe('Cher confrère, <img src=x onerror="window.pwned=1"> et <b>gras</b>.');
    expect(strange).toHaveTextContent('Question posée : <img src=x onerror=alert(1)>');
    expect(card().querySelector('img, b')).toBeNull();
    expect((window as unknown as { pwned?: number }).pwned).toBeUndefined();
  });

  it('stores an edit through update_letter shortly after typing stops', async () => {
    core.answer('list_documents', { letters: [FIRST, SECOND], instructions: null });
    core.answer('update_letter', { ...FIRST, body: 'Cher ami,' });
    await open();
    vi.useFakeTimers();
    edit(FIRST_EDITOR, '<p>Cher ami,</p><p>Voici mon patient.</p>');
    expect(within(letterCard('Courrier — cardiologue, Dr Martin')).getByTestId('letter-save-status')).toHaveTextContent(
      'Modifications non enregistrées',
    );
    await act(() => vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 1));
    expect(core.calls('update_letter')).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    await settle();
    expect(core.calls('update_letter')).toEqual([['update_letter', { letterId: 'l1', body: 'Cher ami,\n\nVoici mon patient.' }]]);
    expect(within(letterCard('Courrier — cardiologue, Dr Martin')).getByTestId('letter-save-status')).toHaveTextContent(
      'Corrections enregistrées',
    );
    expect(core.calls('save_cr_sections')).toHaveLength(0);
  });

  it('stores an edit at once when the doctor leaves the letter', async () => {
    core.answer('list_documents', { letters: [FIRST], instructions: null });
    core.answer('update_letter', FIRST);
    await open();
    vi.useFakeTimers();
    const box = screen.getByRole('textbox', { name: FIRST_EDITOR });
    act(() => box.focus());
    edit(FIRST_EDITOR, '<p>Cher ami,</p>');
    act(() => box.blur());
    await settle();
    expect(core.calls('update_letter')).toEqual([['update_letter', { letterId: 'l1', body: 'Cher ami,' }]]);
    // Nothing left for the timer.
    await act(() => vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 2));
    expect(core.calls('update_letter')).toHaveLength(1);
  });

  it('copies the stored text: pending edits first, then copy_document, then the clipboard', async () => {
    core.answer('list_documents', { letters: [FIRST], instructions: null });
    core.answer('update_letter', FIRST);
    core.answer('copy_document', 'Cher ami,\n\nDr Dupont\nMédecin généraliste');
    await open();
    edit(FIRST_EDITOR, '<p>Cher ami,</p>');
    fireEvent.click(within(letterCard('Courrier — cardiologue, Dr Martin')).getByRole('button', { name: 'Copier' }));
    await settle();
    expect(names().filter((name) => ['update_letter', 'copy_document', 'clipboard_write_text'].includes(name))).toEqual([
      'update_letter',
      'copy_document',
      'clipboard_write_text',
    ]);
    expect(core.calls('copy_document')).toEqual([['copy_document', { kind: 'letter', id: 'l1' }]]);
    expect(core.calls('clipboard_write_text')).toEqual([
      ['clipboard_write_text', { text: 'Cher ami,\n\nDr Dupont\nMédecin généraliste' }],
    ]);
    expect(within(letterCard('Courrier — cardiologue, Dr Martin')).getByRole('button', { name: /Copié !/ })).toBeInTheDocument();
  });

  it('neither copies nor prints over corrections it could not store', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.answer('list_documents', { letters: [FIRST], instructions: null });
    core.answer('update_letter', new Error('base verrouillée'));
    await open();
    edit(FIRST_EDITOR, '<p>Cher ami,</p>');
    const item = letterCard('Courrier — cardiologue, Dr Martin');
    fireEvent.click(within(item).getByRole('button', { name: 'Copier' }));
    expect(await within(item).findByRole('alert')).toHaveTextContent(
      "Copie impossible : Vos corrections n'ont pas pu être enregistrées : base verrouillée",
    );
    fireEvent.click(within(item).getByRole('button', { name: 'Imprimer' }));
    await settle();
    expect(within(item).getByRole('alert')).toHaveTextContent('Impression impossible');
    expect(names().filter((name) => ['copy_document', 'print_document', 'clipboard_write_text'].includes(name))).toEqual([]);
    expect(screen.getByRole('textbox', { name: FIRST_EDITOR })).toHaveTextContent('Cher ami,');
  });

  it.each([
    { answer: { printed: true } as unknown, says: "Envoyé à l'impression." },
    { answer: { printed: false }, says: '' },
    { answer: new Error("Impossible d'ouvrir l'impression."), says: "Impression impossible : Impossible d'ouvrir l'impression." },
  ])('prints a letter after storing its edits ($says)', async ({ answer, says }) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.answer('list_documents', { letters: [FIRST, SECOND], instructions: null });
    core.answer('update_letter', SECOND);
    core.answer('print_document', answer);
    await open();
    edit('Texte du courrier (kinésithérapeute)', '<p>Chère consœur, bonjour.</p>');
    const item = letterCard('Courrier — kinésithérapeute');
    fireEvent.click(within(item).getByRole('button', { name: 'Imprimer' }));
    await settle();
    expect(names().filter((name) => ['update_letter', 'print_document'].includes(name))).toEqual(['update_letter', 'print_document']);
    expect(core.calls('print_document')).toEqual([['print_document', { kind: 'letter', consultationId: ID, letterId: 'l2' }]]);
    const shown = [...item.querySelectorAll('[role="status"],[role="alert"]')].map((node) => node.textContent).join('');
    expect(shown).toContain(says);
    if (says === '') expect(item.querySelector('[role="alert"]')).toBeNull();
  });

  it('deletes only after a confirmation that takes the focus and closes on Escape', async () => {
    const removal = deferred<null>();
    core.answer('list_documents', { letters: [FIRST, SECOND], instructions: null });
    core.answer('delete_letter', () => removal.promise);
    core.answer('update_letter', FIRST);
    await open();
    const item = letterCard('Courrier — cardiologue, Dr Martin');
    const remove = within(item).getByRole('button', { name: 'Supprimer' });

    remove.focus();
    fireEvent.click(remove);
    const dialog = within(item).getByRole('alertdialog');
    expect(dialog).toHaveAccessibleName('Supprimer ce courrier ? Son texte, avec vos corrections, sera effacé définitivement.');
    expect(within(dialog).getByRole('button', { name: 'Annuler' })).toHaveFocus();
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(within(item).queryByRole('alertdialog')).toBeNull();
    expect(remove).toHaveFocus();
    fireEvent.click(remove);
    fireEvent.click(within(item).getByRole('button', { name: 'Annuler' }));
    expect(remove).toHaveFocus();
    expect(core.calls('delete_letter')).toHaveLength(0);

    // An edit still waiting is not stored into a letter being deleted.
    vi.useFakeTimers();
    edit(FIRST_EDITOR, '<p>Cher ami,</p>');
    fireEvent.click(remove);
    const confirm = within(item).getByRole('button', { name: 'Supprimer le courrier' });
    confirm.focus();
    fireEvent.click(confirm);
    await act(() => vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 2));
    expect(core.calls('delete_letter')).toEqual([['delete_letter', { letterId: 'l1' }]]);
    expect(confirm).toHaveFocus();
    await act(async () => removal.resolve(null));
    await settle();
    expect(screen.queryByRole('article', { name: 'Courrier — cardiologue, Dr Martin' })).toBeNull();
    expect(letterCard('Courrier — kinésithérapeute')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Rédiger un courrier' })).toHaveFocus();
    await act(() => vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 2));
    expect(core.calls('update_letter')).toHaveLength(0);
  });

  it('keeps a letter whose deletion failed, with its pending edit stored after all', async () => {
    core.answer('list_documents', { letters: [FIRST], instructions: null });
    core.answer('delete_letter', new Error('base verrouillée'));
    core.answer('update_letter', FIRST);
    await open();
    vi.useFakeTimers();
    edit(FIRST_EDITOR, '<p>Cher ami,</p>');
    const item = letterCard('Courrier — cardiologue, Dr Martin');
    fireEvent.click(within(item).getByRole('button', { name: 'Supprimer' }));
    fireEvent.click(within(item).getByRole('button', { name: 'Supprimer le courrier' }));
    await settle();
    expect(within(item).getByRole('alert')).toHaveTextContent('Suppression impossible : base verrouillée');
    await act(() => vi.advanceTimersByTimeAsync(SAVE_DELAY_MS));
    await settle();
    expect(core.calls('update_letter')).toEqual([['update_letter', { letterId: 'l1', body: 'Cher ami,' }]]);
  });

  it('stores a letter edit before going back', async () => {
    core.answer('list_documents', { letters: [FIRST], instructions: null });
    core.answer('update_letter', FIRST);
    const onBack = await open();
    edit(FIRST_EDITOR, '<p>Cher ami,</p>');
    fireEvent.click(screen.getByRole('button', { name: /Retour/ }));
    await settle();
    expect(core.calls('update_letter')).toEqual([['update_letter', { letterId: 'l1', body: 'Cher ami,' }]]);
    expect(onBack).toHaveBeenCalledTimes(1);
  });

  it('says when the stored letters cannot be read, and reads them again', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.answer('list_documents', new Error('base verrouillée'), { letters: [FIRST], instructions: null });
    await open();
    expect(within(card()).getByRole('alert')).toHaveTextContent(
      "Les courriers et consignes enregistrés n'ont pas pu être lus : base verrouillée",
    );
    fireEvent.click(screen.getByRole('button', { name: 'Relire' }));
    await settle();
    expect(within(card()).queryByRole('alert')).toBeNull();
    expect(letterCard('Courrier — cardiologue, Dr Martin')).toBeInTheDocument();
  });
});

describe('the patient instructions', () => {
  it('writes them, then replaces them only after a confirmation', async () => {
    const second = { ...INSTRUCTIONS, body: 'Revenez si la douleur revient.', generatedAt: '2026-03-12T14:00:00Z' };
    const rewrite = deferred<Instructions>();
    core.answer('generate_instructions', INSTRUCTIONS, () => rewrite.promise);
    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Rédiger les consignes' }));
    await settle();
    expect(core.calls('generate_instructions')).toEqual([['generate_instructions', { consultationId: ID }]]);
    const heading = screen.getByRole('heading', { name: 'Consignes pour le patient' });
    expect(heading).toHaveFocus();
    expect([...screen.getByRole('textbox', { name: INSTRUCTIONS_EDITOR }).querySelectorAll('p')].map((p) => p.textContent)).toEqual([
      'Vous avez une tension un peu haute.',
      'Prenez votre ramipril chaque matin.',
    ]);
    expect(screen.queryByRole('button', { name: 'Rédiger les consignes' })).toBeNull();

    const again = screen.getByRole('button', { name: 'Régénérer' });
    for (const closeIt of [
      () => fireEvent.click(screen.getByRole('button', { name: 'Annuler' })),
      () => fireEvent.keyDown(document.activeElement!, { key: 'Escape' }),
    ]) {
      fireEvent.click(again);
      expect(screen.getByRole('alertdialog')).toHaveTextContent('Les consignes actuelles, avec vos corrections, seront remplacées');
      expect(screen.getByRole('button', { name: 'Annuler' })).toHaveFocus();
      closeIt();
      expect(again).toHaveFocus();
    }
    expect(core.calls('generate_instructions')).toHaveLength(1);

    fireEvent.click(again);
    fireEvent.click(screen.getByRole('button', { name: 'Remplacer les consignes' }));
    await settle();
    expect(core.calls('generate_instructions')).toHaveLength(2);
    expect(screen.getByRole('status', { name: 'rédaction des consignes en cours' })).toBeInTheDocument();
    expect(screen.getByRole('textbox', { name: INSTRUCTIONS_EDITOR })).toHaveAttribute('contenteditable', 'false');
    expect(heading).toHaveFocus();
    await act(async () => rewrite.resolve(second));
    await settle();
    expect(screen.getByRole('textbox', { name: INSTRUCTIONS_EDITOR })).toHaveTextContent('Revenez si la douleur revient.');
    expect(screen.getByRole('textbox', { name: INSTRUCTIONS_EDITOR })).toHaveAttribute('contenteditable', 'true');
    expect(heading).toHaveFocus();
  });

  it('stores corrections before replacing; a failed writing keeps them and offers "Réessayer"', async () => {
    core.answer('list_documents', { letters: [], instructions: INSTRUCTIONS });
    core.answer('update_instructions', INSTRUCTIONS);
    core.answer('generate_instructions', new Error('Le service de rédaction a répondu une erreur (HTTP 503).'), {
      ...INSTRUCTIONS,
      body: 'Nouvelles consignes.',
    });
    await open();
    edit(INSTRUCTIONS_EDITOR, '<p>Prenez votre ramipril le matin.</p>');
    fireEvent.click(screen.getByRole('button', { name: 'Régénérer' }));
    fireEvent.click(screen.getByRole('button', { name: 'Remplacer les consignes' }));
    await settle();
    expect(names().filter((name) => ['update_instructions', 'generate_instructions'].includes(name))).toEqual([
      'update_instructions',
      'generate_instructions',
    ]);
    expect(core.calls('update_instructions')).toEqual([
      ['update_instructions', { consultationId: ID, body: 'Prenez votre ramipril le matin.' }],
    ]);
    expect(within(card()).getByRole('alert')).toHaveTextContent('Le service de rédaction a répondu une erreur (HTTP 503).');
    expect(screen.getByRole('textbox', { name: INSTRUCTIONS_EDITOR })).toHaveTextContent('Prenez votre ramipril le matin.');

    fireEvent.click(screen.getByRole('button', { name: 'Réessayer' }));
    await settle();
    expect(core.calls('generate_instructions')).toHaveLength(2);
    expect(screen.getByRole('heading', { name: 'Consignes pour le patient' })).toHaveFocus();
    expect(screen.getByRole('textbox', { name: INSTRUCTIONS_EDITOR })).toHaveTextContent('Nouvelles consignes.');
    expect(within(card()).queryByRole('alert')).toBeNull();
  });

  it('copies and prints the instructions', async () => {
    core.answer('list_documents', { letters: [], instructions: INSTRUCTIONS });
    core.answer('copy_document', 'Vous avez une tension un peu haute.');
    await open();
    const block = screen.getByRole('region', { name: 'Consignes pour le patient' });
    fireEvent.click(within(block).getByRole('button', { name: 'Copier' }));
    await settle();
    expect(core.calls('copy_document')).toEqual([['copy_document', { kind: 'instructions', id: ID }]]);
    expect(core.calls('clipboard_write_text')).toEqual([['clipboard_write_text', { text: 'Vous avez une tension un peu haute.' }]]);
    fireEvent.click(within(block).getByRole('button', { name: 'Imprimer' }));
    await settle();
    expect(core.calls('print_document')).toEqual([['print_document', { kind: 'instructions', consultationId: ID }]]);
  });
});

describe('printing the report', () => {
  it('stores pending corrections, then prints', async () => {
    await open();
    edit('Motif de consultation', '<p>Douleur thoracique à l’effort</p>');
    fireEvent.click(screen.getByRole('button', { name: 'Imprimer le compte-rendu' }));
    await settle();
    expect(names().filter((name) => ['save_cr_sections', 'print_document'].includes(name))).toEqual([
      'save_cr_sections',
      'print_document',
    ]);
    expect(core.calls('print_document')).toEqual([['print_document', { kind: 'report', consultationId: ID }]]);
    expect(screen.getByText("Compte-rendu envoyé à l'impression.")).toBeInTheDocument();
  });
});

describe('the transcript check in letters and instructions', () => {
  function marks(): string[] {
    return [...screen.getByTestId('transcript-text').querySelectorAll('mark')].map((mark) => mark.textContent ?? '');
  }

  function line() {
    return within(screen.getByRole('region', { name: 'Transcription' })).getByRole('status');
  }

  it('marks where a sentence of a letter or of the instructions comes from, and flags one never said', async () => {
    const body = "Douleur thoracique à l'effort depuis deux semaines. Traité par ramipril. Échographie normale en 2019.";
    core.answer('list_documents', {
      letters: [letter('l1', { body })],
      instructions: { ...INSTRUCTIONS, body: 'Prenez votre ramipril pour la tension.' },
    });
    await open();
    const letterEditor = editorOf('Texte du courrier (cardiologue)');
    act(() => {
      letterEditor.commands.setTextSelection(1 + 3);
    });
    expect(marks()).toEqual([PASSAGES[1]]);
    expect(line()).toHaveTextContent('1 passage retrouvé dans la transcription');
    expect(screen.getByRole('textbox', { name: 'Texte du courrier (cardiologue)' }).querySelector('.sentence-checked')).toHaveTextContent(
      "Douleur thoracique à l'effort depuis deux semaines.",
    );

    act(() => {
      letterEditor.commands.setTextSelection(1 + body.indexOf('Échographie') + 2);
    });
    expect(line()).toHaveTextContent('« Échographie normale en 2019. » : non retrouvé dans la transcription');
    expect(screen.getByRole('textbox', { name: 'Texte du courrier (cardiologue)' }).querySelector('.sentence-not-found')).toHaveTextContent(
      'Échographie normale en 2019.',
    );

    act(() => {
      editorOf(INSTRUCTIONS_EDITOR).commands.setTextSelection(1 + 3);
    });
    expect(marks()).toEqual([PASSAGES[2]]);
    // Only the sentence pointed at now is drawn.
    expect(screen.getByRole('textbox', { name: 'Texte du courrier (cardiologue)' }).querySelector('.sentence-checked')).toBeNull();
    expect(screen.getByRole('textbox', { name: INSTRUCTIONS_EDITOR }).querySelector('.sentence-checked')).toHaveTextContent(
      'Prenez votre ramipril pour la tension.',
    );
  });
});
