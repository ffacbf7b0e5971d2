import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { deferred, eventually, scriptCore } from '../test/fakeCore';
import { STORED_PROFILE } from '../test/writingProfile';
import { WritingProfileCard, type WritingProfile } from './WritingProfileCard';

vi.mock('../ipc', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../ipc')>();
  return { ...actual, invoke: vi.fn() };
});


const FIELDS: Array<[keyof WritingProfile, string]> = [
  ['preferences', 'Mes préférences de rédaction'],
  ['signatureName', 'Nom'],
  ['signatureTitle', 'Titre'],
  ['signatureRpps', 'Numéro RPPS'],
  ['signatureAddress', 'Adresse du cabinet'],
  ['signaturePhone', 'Téléphone'],
];

let core: ReturnType<typeof scriptCore>;

beforeEach(() => {
  core = scriptCore();
  core.answer('get_writing_profile', STORED_PROFILE);
});

async function openCard() {
  render(<WritingProfileCard />);
  await eventually(() => expect(screen.getByRole('button', { name: 'Enregistrer' })).toBeEnabled());
}

function field(label: string) {
  return screen.getByRole('textbox', { name: label });
}

function type(label: string, value: string) {
  fireEvent.change(field(label), { target: { value } });
}

describe('writing preferences and signature block', () => {
  it('shows what is stored, with an example of preferences and a live count', async () => {
    await openCard();
    expect(core.calls('get_writing_profile')).toEqual([['get_writing_profile', {}]]);
    for (const [key, label] of FIELDS) expect(field(label)).toHaveValue(STORED_PROFILE[key]);
    const preferences = field('Mes préférences de rédaction');
    expect(preferences.tagName).toBe('TEXTAREA');
    expect(field('Adresse du cabinet').tagName).toBe('TEXTAREA');
    expect(preferences).toHaveAccessibleDescription(/Par exemple : « TA en mmHg, pas de phrase sur le consentement »/);
    expect(preferences).toHaveAccessibleDescription(/10 \/ 1\s000 caractères$/);
    expect(field('Titre')).toHaveAccessibleDescription('Par exemple : Médecin généraliste');
    expect(field('Numéro RPPS')).toHaveAccessibleDescription('11 chiffres');
    expect(screen.getByRole('group', { name: 'Bloc de signature des courriers' })).toBeInTheDocument();
  });

  it.each([
    { what: 'nothing', text: '', count: '0 / 1 000 caractères', over: false },
    // Counted as the core counts: code points, not UTF-16 units.
    { what: 'accents and an emoji', text: 'Fièvre 🌡️ élevée', count: '16 / 1 000 caractères', over: false },
    { what: 'the limit', text: 'é'.repeat(1000), count: '1 000 / 1 000 caractères', over: false },
    { what: 'one over the limit', text: '🩺'.repeat(1001), count: '1 001 / 1 000 caractères', over: true },
  ])('counts $what', async ({ text, count, over }) => {
    await openCard();
    type('Mes préférences de rédaction', text);
    expect(screen.getByTestId('preferences-count')).toHaveTextContent(count);
    expect(field('Mes préférences de rédaction')).toHaveAttribute('aria-invalid', String(over));
    // Never cut: what was typed stays whole.
    expect(field('Mes préférences de rédaction')).toHaveValue(text);
  });

  it('saves every field with "Enregistrer" and says so', async () => {
    const saved = deferred<WritingProfile>();
    core.answer('set_writing_profile', () => saved.promise);
    await openCard();
    type('Mes préférences de rédaction', 'TA en mmHg, pas de phrase sur le consentement');
    type('Nom', 'Dr Paul Martin');
    type('Numéro RPPS', '');
    type('Téléphone', '01 02 03 04 05');
    const save = screen.getByRole('button', { name: 'Enregistrer' });
    save.focus();
    fireEvent.click(save);
    const sent = {
      ...STORED_PROFILE,
      preferences: 'TA en mmHg, pas de phrase sur le consentement',
      signatureName: 'Dr Paul Martin',
      signatureRpps: '',
      signaturePhone: '01 02 03 04 05',
    };
    expect(core.calls('set_writing_profile')).toEqual([['set_writing_profile', sent]]);
    // One save at a time; the button keeps the focus.
    fireEvent.click(save);
    expect(core.calls('set_writing_profile')).toHaveLength(1);
    expect(save).toHaveFocus();
    await act(async () => saved.resolve({ ...sent, signaturePhone: '0102030405' }));
    expect(screen.getByRole('status')).toHaveTextContent('Préférences de rédaction enregistrées.');
    expect(field('Téléphone')).toHaveValue('0102030405');
    expect(screen.queryByRole('alert')).toBeNull();
    // A new change makes the message stale.
    type('Nom', 'Dr P. Martin');
    expect(screen.getByRole('status')).toHaveTextContent(/^$/);
  });

  it.each([
    {
      what: 'preferences over 1 000 characters',
      edit: ['Mes préférences de rédaction', 'x'.repeat(1001)],
      refusal: 'Les préférences de rédaction dépassent 1 000 caractères.',
    },
    { what: 'an RPPS number that is not 11 digits', edit: ['Numéro RPPS', '1234'], refusal: 'Le numéro RPPS compte 11 chiffres.' },
  ])('shows the refusal of $what and keeps everything typed', async ({ edit: [label, value], refusal }) => {
    core.answer('set_writing_profile', new Error(refusal));
    await openCard();
    type(label, value);
    type('Nom', 'Dr Paul Martin');
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(refusal);
    expect(field(label)).toHaveValue(value);
    expect(field('Nom')).toHaveValue('Dr Paul Martin');
    expect(screen.getByRole('status')).toHaveTextContent(/^$/);
  });

  it('saves nothing over a profile it could not read', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.answer('get_writing_profile', new Error('base verrouillée'));
    render(<WritingProfileCard />);
    expect(await screen.findByRole('alert')).toHaveTextContent("Vos préférences n'ont pas pu être lues : base verrouillée");
    expect(screen.getByRole('button', { name: 'Enregistrer' })).toBeDisabled();
    expect(core.calls('set_writing_profile')).toHaveLength(0);
  });
});
