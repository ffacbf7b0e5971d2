import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { computeAccessibleName } from 'dom-accessibility-api';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { invoke, type ConsultationSearchHitDto, type ConsultationSummaryDto } from '../ipc';
import { ConsultationList } from './ConsultationList';
import { HomePage, PENDING_POLL_MS } from './HomePage';
import { deferred, emit, eventually, scriptCore, type Answer } from '../test/fakeCore';

// Only the calls to the core are replaced; events go through the real bridge.
vi.mock('../ipc', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../ipc')>();
  return { ...actual, invoke: vi.fn() };
});

const invokeMock = vi.mocked(invoke);
let core: ReturnType<typeof scriptCore>;

/** Each command answers with its queued values in turn, the last one repeating. */
function answerWith(command: string, ...values: Answer[]) {
  core.answer(command, ...values);
}

beforeEach(() => {
  core = scriptCore();
  answerWith('recording_status', null);
  // Fix "today" to Saturday 14 March 2026, 15:30 local time; timers stay real.
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(2026, 2, 14, 15, 30));
});

afterEach(() => {
  vi.useRealTimers();
});

const local = (...parts: [number, number, number, number, number]) => new Date(...parts).toISOString();

function summary(overrides: Partial<ConsultationSummaryDto>): ConsultationSummaryDto {
  return {
    id: '00000000-0000-4000-8000-000000000000',
    startedAt: local(2026, 2, 14, 9, 5),
    endedAt: local(2026, 2, 14, 9, 20),
    patientRef: null,
    motif: null,
    state: 'review',
    hasCr: false,
    crFinalized: false,
    ...overrides,
  };
}

const rows: Array<{
  dto: Partial<ConsultationSummaryDto>;
  day: string;
  time: string;
  title: string;
  subtitle: string | null;
  status: string;
  tone: string;
}> = [
  {
    dto: { startedAt: local(2026, 2, 14, 9, 5), patientRef: 'DUP-1984', motif: 'Toux persistante', hasCr: true },
    day: "Aujourd'hui",
    time: '09:05',
    title: 'Toux persistante',
    subtitle: 'DUP-1984 · Toux persistante',
    status: 'À relire',
    tone: 'badge-review',
  },
  {
    dto: { startedAt: local(2026, 2, 13, 17, 40), patientRef: 'MAR-22', state: 'finalized', hasCr: true, crFinalized: true },
    day: 'Hier',
    time: '17:40',
    title: 'MAR-22',
    subtitle: 'MAR-22',
    status: '✓ Finalisé',
    tone: 'badge-finalized',
  },
  {
    dto: { startedAt: local(2026, 2, 5, 8, 0), motif: 'Renouvellement' },
    day: '05 mars',
    time: '08:00',
    title: 'Renouvellement',
    subtitle: null,
    status: 'À générer',
    tone: 'badge-review',
  },
  {
    dto: { startedAt: local(2026, 2, 5, 8, 30), motif: 'Vertiges', crFailure: 'Requête refusée par le service (HTTP 400).' },
    day: '05 mars',
    time: '08:30',
    title: 'Vertiges',
    subtitle: null,
    status: 'Échec',
    tone: 'badge-failed',
  },
  {
    dto: { startedAt: local(2026, 0, 12, 11, 15), state: 'generating' },
    day: '12 janv.',
    time: '11:15',
    title: 'Consultation',
    subtitle: null,
    status: 'Génération…',
    tone: 'badge-neutral',
  },
  {
    dto: { startedAt: local(2025, 11, 31, 23, 59), patientRef: 'X', state: 'transcribing' },
    day: '31 déc.',
    time: '23:59',
    title: 'X',
    subtitle: 'X',
    status: 'transcribing',
    tone: 'badge-neutral',
  },
];

describe('HomePage', () => {
  it('lists the recent consultations in the order received, each row read in French', async () => {
    answerWith(
      'list_consultations',
      rows.map((row, index) => summary({ ...row.dto, id: `00000000-0000-4000-8000-00000000000${index}` })),
    );
    answerWith('count_pending_crs', 0);

    render(<HomePage />);

    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Varnel Médical');
    const list = await screen.findByTestId('consultation-list');
    const items = within(list).getAllByTestId('consultation-row');
    expect(items).toHaveLength(rows.length);
    rows.forEach((expected, index) => {
      const item = items[index];
      expect(item).toHaveAttribute('data-consultation-id', `00000000-0000-4000-8000-00000000000${index}`);
      const when = item.querySelector('time');
      expect(when).toHaveTextContent(`${expected.day} ${expected.time}`);
      expect(item.querySelector('.history-title')).toHaveTextContent(expected.title);
      const subtitle = item.querySelector('.history-subtitle');
      if (expected.subtitle === null) expect(subtitle).toBeNull();
      else expect(subtitle).toHaveTextContent(expected.subtitle);
      const badge = within(item).getByTestId('consultation-status');
      expect(badge).toHaveTextContent(expected.status);
      expect(badge).toHaveClass(expected.tone);
      const failure = item.querySelector('[data-testid="consultation-failure"]');
      if (expected.status === 'Échec') expect(failure).toHaveTextContent(String(expected.dto.crFailure));
      else expect(failure).toBeNull();
    });
    expect(invokeMock).toHaveBeenCalledWith('list_consultations', { limit: 20 });
    expect(screen.queryByTestId('error-banner')).not.toBeInTheDocument();
    expect(screen.queryByTestId('consultation-empty')).not.toBeInTheDocument();
  });

  it('hides the recent-consultations card when there is none; the list itself says so', async () => {
    answerWith('list_consultations', []);
    answerWith('count_pending_crs', 0);

    render(<HomePage />);

    await eventually(() => expect(invokeMock).toHaveBeenCalledWith('list_consultations', { limit: 20 }));
    await act(async () => {});
    expect(screen.queryByTestId('history-card')).not.toBeInTheDocument();
    expect(screen.queryByTestId('error-banner')).not.toBeInTheDocument();
    expect(screen.getByTestId('recording-area')).toBeInTheDocument();

    render(<ConsultationList consultations={[]} now={new Date()} />);
    expect(screen.getByTestId('consultation-empty')).toHaveTextContent("Aucune consultation pour l'instant.");
  });

  it('makes each row a real button in its list item, named by what it shows', async () => {
    answerWith('list_consultations', [
      summary({ id: 'a', motif: 'Lombalgie', patientRef: 'DUP-1984', hasCr: true }),
      summary({ id: 'b', motif: 'Angine', startedAt: local(2026, 2, 13, 17, 40) }),
      summary({ id: 'c', patientRef: 'MAR-22', state: 'finalized', hasCr: true, crFinalized: true }),
      summary({ id: 'd', startedAt: local(2026, 2, 5, 8, 30), crFailure: 'Requête refusée (HTTP 400).' }),
    ]);
    answerWith('count_pending_crs', 0);
    const opened: string[] = [];

    render(<HomePage onOpenReview={(id) => opened.push(id)} />);
    const list = await screen.findByTestId('consultation-list');
    const items = within(list).getAllByRole('listitem');
    // A list holds list items only; each item holds one button, which the
    // keyboard reaches and opens (Enter and Space are the button's own).
    const buttons = items.map((item) => within(item).getByRole('button'));
    expect(buttons.map((button) => button.tagName)).toEqual(['BUTTON', 'BUTTON', 'BUTTON', 'BUTTON']);
    expect(buttons.map((button) => computeAccessibleName(button))).toEqual([
      "Aujourd'hui 09:05, Lombalgie, DUP-1984 · Lombalgie, À relire",
      'Hier 17:40, Angine, À générer',
      "Aujourd'hui 09:05, MAR-22, MAR-22, ✓ Finalisé",
      '05 mars 08:30, Consultation, Requête refusée (HTTP 400)., Échec',
    ]);
    fireEvent.click(buttons[1]);
    fireEvent.click(buttons[0]);
    expect(opened).toEqual(['b', 'a']);
  });

  it('pages through older consultations with "Afficher plus" while the page is full', async () => {
    const page = (from: number, count: number) =>
      Array.from({ length: count }, (_, index) => summary({ id: `id-${from + index}`, motif: `M${from + index}` }));
    answerWith('list_consultations', page(0, 20), page(0, 33));
    answerWith('count_pending_crs', 0);

    render(<HomePage />);
    expect(await screen.findAllByTestId('consultation-row')).toHaveLength(20);
    fireEvent.click(screen.getByRole('button', { name: 'Afficher plus' }));
    await eventually(() => expect(screen.getAllByTestId('consultation-row')).toHaveLength(33));
    expect(invokeMock).toHaveBeenLastCalledWith('list_consultations', { limit: 40 });
    expect(screen.queryByRole('button', { name: 'Afficher plus' })).not.toBeInTheDocument();
  });

  it('opens the settings from "Paramètres"', async () => {
    answerWith('list_consultations', []);
    answerWith('count_pending_crs', 0);
    const onOpenSettings = vi.fn();
    render(<HomePage onOpenSettings={onOpenSettings} />);
    const button = screen.getByRole('button', { name: 'Paramètres' });
    expect(button).toHaveAttribute('title', 'Paramètres et sauvegarde');
    fireEvent.click(button);
    expect(onOpenSettings).toHaveBeenCalledTimes(1);
  });

  it.each([
    { provider: 'ovh', claim: true },
    { provider: 'azure', claim: false },
  ])('claims French HDS hosting only for the OVH service ($provider)', async ({ provider, claim }) => {
    answerWith('list_consultations', []);
    answerWith('count_pending_crs', 0);
    render(<HomePage provider={provider} />);
    expect(screen.getByText('Audio local')).toBeInTheDocument();
    expect(screen.queryByText('Compte-rendu hébergé HDS France') !== null).toBe(claim);
    await act(async () => {});
  });

  it('shows "hors ligne" while the report service is unreachable', async () => {
    answerWith('list_consultations', []);
    answerWith('count_pending_crs', 0);
    render(<HomePage />);
    expect(screen.queryByTestId('offline-pill')).not.toBeInTheDocument();
    emit('network:status', false);
    expect(screen.getByTestId('offline-pill')).toHaveTextContent('hors ligne');
    emit('network:status', true);
    expect(screen.queryByTestId('offline-pill')).not.toBeInTheDocument();
  });

  it('still shows "hors ligne" when the home view opens again after the report (the core reports only changes)', async () => {
    answerWith('list_consultations', []);
    answerWith('count_pending_crs', 0);
    const first = render(<HomePage />);
    await act(async () => {});
    first.unmount();
    emit('network:status', false);
    render(<HomePage />);
    expect(screen.getByTestId('offline-pill')).toHaveTextContent('hors ligne');
    emit('network:status', true);
    expect(screen.queryByTestId('offline-pill')).not.toBeInTheDocument();
    await act(async () => {});
  });

  it('shows the error text of a failed load unchanged, without claiming the list is empty', async () => {
    const message = 'file is not a database';
    answerWith('list_consultations', new Error(message));
    answerWith('count_pending_crs', 0);

    render(<HomePage />);

    const banner = await screen.findByTestId('error-banner');
    expect(banner).toHaveAttribute('role', 'alert');
    expect(within(banner).getByTestId('error-message').textContent).toBe(message);
    expect(screen.queryByTestId('consultation-empty')).not.toBeInTheDocument();
    expect(screen.queryByTestId('consultation-list')).not.toBeInTheDocument();
    expect(screen.queryByText('Chargement…')).not.toBeInTheDocument();
  });

  it('reloads on "cr:ready", keeping the last list under the banner when a reload fails', async () => {
    const first = summary({ id: 'a', motif: 'Lombalgie' });
    const second = summary({ id: 'b', motif: 'Angine', hasCr: true });
    answerWith('list_consultations', [first], new Error('database is locked'), [second, first]);
    answerWith('count_pending_crs', 2, 1, 0);

    const { unmount } = render(<HomePage />);
    expect(await screen.findAllByTestId('consultation-row')).toHaveLength(1);
    expect(await screen.findByTestId('pending-count')).toHaveTextContent('2 CR en attente');

    emit('cr:ready', 'a');
    expect(await screen.findByTestId('error-banner')).toHaveTextContent('database is locked');
    expect(screen.getAllByTestId('consultation-row')).toHaveLength(1);
    expect(await screen.findByText('1 CR en attente')).toBeInTheDocument();

    emit('cr:ready', 'b');
    await eventually(() => expect(screen.getAllByTestId('consultation-row')).toHaveLength(2));
    expect(screen.queryByTestId('error-banner')).not.toBeInTheDocument();
    expect(screen.queryByTestId('pending-count')).not.toBeInTheDocument();

    unmount();
    const calls = invokeMock.mock.calls.length;
    window.__varnelEmit?.('cr:ready', 'c');
    expect(invokeMock).toHaveBeenCalledTimes(calls);
  });

  it.each([
    { answer: 3, shown: '3 CR en attente' },
    { answer: 1, shown: '1 CR en attente' },
    { answer: 0, shown: null },
    { answer: new Error('no such table: pending_cr'), shown: null },
  ])('shows the pending-report count $answer as $shown', async ({ answer, shown }) => {
    answerWith('list_consultations', []);
    answerWith('count_pending_crs', answer);

    render(<HomePage />);
    await eventually(() => expect(invokeMock).toHaveBeenCalledWith('count_pending_crs'));

    if (shown === null) {
      await act(async () => {});
      expect(screen.queryByTestId('pending-count')).not.toBeInTheDocument();
    } else {
      expect(await screen.findByTestId('pending-count')).toHaveTextContent(shown);
    }
    // A failed count is no reason to alarm the doctor.
    expect(screen.queryByTestId('error-banner')).not.toBeInTheDocument();
  });

  it('says in the pending pill why the queue waits when the key was refused', async () => {
    answerWith('list_consultations', []);
    answerWith('count_pending_crs', 2);
    answerWith('retry_queue_status', {
      paused_for_key: true,
      message: 'Clé API refusée par le service : file en pause jusqu’au changement de la clé (Paramètres).',
    });
    render(<HomePage />);
    const pill = await screen.findByTestId('pending-count');
    await eventually(() => expect(pill).toHaveAttribute('title', expect.stringContaining('Clé API refusée')));
    expect(pill).toHaveTextContent('2 CR en attente');
  });

  it('asks for the pending count again every 30 seconds and keeps the last one on failure', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 2, 14, 15, 30));
    answerWith('list_consultations', []);
    answerWith('count_pending_crs', 0, 4, new Error('database is locked'));

    render(<HomePage />);
    await act(async () => {});
    expect(screen.queryByTestId('pending-count')).not.toBeInTheDocument();

    await act(async () => {
      await vi.advanceTimersByTimeAsync(PENDING_POLL_MS - 1);
    });
    expect(screen.queryByTestId('pending-count')).not.toBeInTheDocument();

    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(screen.getByTestId('pending-count')).toHaveTextContent('4 CR en attente');

    await act(async () => {
      await vi.advanceTimersByTimeAsync(PENDING_POLL_MS);
    });
    expect(screen.getByTestId('pending-count')).toHaveTextContent('4 CR en attente');
    expect(invokeMock.mock.calls.filter(([name]) => name === 'count_pending_crs')).toHaveLength(3);
  });
});

describe('HomePage search', () => {
  const history = [
    summary({ id: 'h1', patientRef: 'MR-2403', motif: 'Contrôle' }),
    summary({ id: 'h2', patientRef: 'AB-1200', motif: "Crise d'asthme" }),
  ];
  const found = (overrides: Partial<ConsultationSummaryDto> & { excerpt?: string | null }) => ({
    ...summary(overrides),
    excerpt: overrides.excerpt ?? null,
  });
  /** The core's answer once the history is indexed. */
  const answer = (rows: ConsultationSearchHitDto[]) => ({ indexing: false, rows });

  async function renderWithHistory() {
    answerWith('list_consultations', history);
    answerWith('count_pending_crs', 0);
    render(<HomePage />);
    await screen.findAllByTestId('consultation-row');
    return screen.getByRole('searchbox', { name: 'Rechercher une consultation' });
  }

  const type = (field: HTMLElement, value: string) => fireEvent.change(field, { target: { value } });
  const searches = () => core.calls('search_consultations').map(([, args]) => args);
  const titles = () => screen.getAllByTestId('consultation-row').map((row) => row.querySelector('.history-title')?.textContent);

  it('filters as the doctor types, marking the words found whatever their accents', async () => {
    answerWith(
      'search_consultations',
      answer([
        found({
          id: 's1',
          patientRef: 'MR-2403',
          motif: 'Diabète de type 2',
          hasCr: true,
          excerpt: '…Patiente diabétique, HbA1c à 7,5 %…',
        }),
      ]),
    );
    const field = await renderWithHistory();

    type(field, 'd');
    type(field, 'di');
    type(field, 'diab ');
    await eventually(() => expect(screen.getByTestId('history-count')).toHaveTextContent('1'));
    // One question for the whole burst of keys, with the text trimmed.
    expect(searches()).toEqual([{ query: 'diab', limit: 20 }]);

    const row = screen.getByTestId('consultation-row');
    expect(Array.from(row.querySelectorAll('mark'), (mark) => mark.textContent)).toEqual([
      'Diabète',
      'Diabète',
      'diabétique',
    ]);
    expect(within(row).getByTestId('consultation-excerpt')).toHaveTextContent('…Patiente diabétique, HbA1c à 7,5 %…');
    expect(screen.getByRole('status')).toHaveTextContent('1 consultation trouvée');
  });

  /** The cards of the page, top to bottom, by their headings. */
  const cards = () => screen.getAllByRole('heading', { level: 2 }).map((heading) => heading.textContent);

  it('shows the answer under the field, titled as what it is, and the history back in its place once emptied', async () => {
    answerWith('search_consultations', answer([found({ id: 's1', motif: 'Toux' }), found({ id: 's2', motif: 'Toux grasse' })]));
    const field = await renderWithHistory();
    expect(cards()).toEqual(['Nouvelle consultation', 'Transcription en direct', 'Consultations récentes']);
    // The field names the list it filters, which is on the page.
    expect(document.getElementById(field.getAttribute('aria-controls')!)).not.toBeNull();

    type(field, 'toux');
    await eventually(() => expect(screen.getByTestId('history-count')).toHaveTextContent('2'));
    expect(cards()).toEqual(['Résultats de la recherche', 'Nouvelle consultation', 'Transcription en direct']);
    expect(document.getElementById(field.getAttribute('aria-controls')!)).toContainElement(
      screen.getAllByTestId('consultation-row')[0],
    );

    type(field, '');
    expect(cards()).toEqual(['Nouvelle consultation', 'Transcription en direct', 'Consultations récentes']);
  });

  it('searches during a recording too: the field stays, the answer shows while the field holds text', async () => {
    answerWith('recording_status', {
      consultation_id: 'running',
      paused: false,
      started_at: new Date().toISOString(),
    });
    answerWith('search_consultations', answer([found({ id: 's1', motif: 'Contrôle' })]));
    answerWith('list_consultations', history);
    answerWith('count_pending_crs', 0);
    render(<HomePage />);
    await screen.findByTestId('recording-timer');
    // The history is hidden while recording: the field is there, naming no list.
    const searchbox = await screen.findByRole('searchbox', { name: 'Rechercher une consultation' });
    expect(screen.queryByTestId('history-card')).toBeNull();
    expect(searchbox).not.toHaveAttribute('aria-controls');

    type(searchbox, 'contrôle');
    await eventually(() => expect(screen.getByTestId('history-count')).toHaveTextContent('1'));
    expect(cards()).toEqual(['Résultats de la recherche', 'Nouvelle consultation', 'Transcription en direct']);
    type(searchbox, '');
    expect(screen.queryByTestId('history-card')).toBeNull();
  });

  it.each([
    { keys: { ctrlKey: true }, focuses: true },
    { keys: { metaKey: true }, focuses: true },
    { keys: { ctrlKey: true, shiftKey: true }, focuses: false },
    { keys: { ctrlKey: true, altKey: true }, focuses: false },
    { keys: {}, focuses: false },
  ])('$keys + F brings the focus to the field: $focuses', async ({ keys, focuses }) => {
    const field = await renderWithHistory();
    type(field, 'asthme');
    const unprevented = fireEvent.keyDown(document.body, { key: 'f', ...keys });
    expect(field === document.activeElement).toBe(focuses);
    expect(unprevented).toBe(!focuses);
    if (focuses) expect([field as HTMLInputElement].map((input) => input.selectionEnd! - input.selectionStart!)).toEqual([6]);
  });

  it('says when nothing matches, and the history comes back when the field is emptied', async () => {
    answerWith('search_consultations', answer([]));
    const field = await renderWithHistory();

    type(field, ' « 50 % » ');
    const status = await screen.findByText('Aucune consultation ne correspond à « « 50 % » »');
    expect(status).toHaveAttribute('role', 'status');
    expect(screen.queryByTestId('consultation-row')).not.toBeInTheDocument();
    expect(searches()).toEqual([{ query: '« 50 % »', limit: 20 }]);

    type(field, '');
    expect(titles()).toEqual(['Contrôle', "Crise d'asthme"]);
    expect(screen.getByTestId('history-count')).toHaveTextContent('2');
    expect(core.calls('list_consultations')).toHaveLength(1);
  });

  it('Escape empties the field', async () => {
    answerWith('search_consultations', answer([found({ id: 's1', motif: 'Toux' })]));
    const field = await renderWithHistory();
    type(field, 'toux');
    await eventually(() => expect(titles()).toEqual(['Toux']));
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(field).toHaveValue('');
    expect(titles()).toEqual(['Contrôle', "Crise d'asthme"]);
  });

  it('keeps only the answer to the latest text when an earlier one arrives last', async () => {
    const slow = deferred<unknown>();
    answerWith('search_consultations', () => slow.promise, answer([found({ id: 's2', motif: 'Asthme' })]));
    const field = await renderWithHistory();

    type(field, 'toux');
    await eventually(() => expect(searches()).toHaveLength(1));
    type(field, 'asthme');
    await eventually(() => expect(titles()).toEqual(['Asthme']));

    await act(async () => slow.resolve(answer([found({ id: 's1', motif: 'Toux' })])));
    expect(titles()).toEqual(['Asthme']);
    expect(screen.getByRole('searchbox')).toHaveValue('asthme');
  });

  it('pages through the results with "Afficher plus" while the page is full', async () => {
    const page = (count: number) =>
      answer(Array.from({ length: count }, (_, index) => found({ id: `s${index}`, motif: `Toux ${index}` })));
    answerWith('search_consultations', page(20), page(27));
    const field = await renderWithHistory();

    type(field, 'toux');
    await eventually(() => expect(screen.getAllByTestId('consultation-row')).toHaveLength(20));
    expect(screen.getByRole('status')).toHaveTextContent('Au moins 20 consultations trouvées');
    fireEvent.click(screen.getByRole('button', { name: 'Afficher plus' }));
    await eventually(() => expect(screen.getAllByTestId('consultation-row')).toHaveLength(27));
    expect(searches()).toEqual([
      { query: 'toux', limit: 20 },
      { query: 'toux', limit: 40 },
    ]);
    expect(screen.queryByRole('button', { name: 'Afficher plus' })).not.toBeInTheDocument();
  });

  it('asks again when a report arrives, since it may now match', async () => {
    answerWith('search_consultations', answer([]), answer([found({ id: 's1', motif: 'Angine', hasCr: true })]));
    const field = await renderWithHistory();
    type(field, 'angine');
    await screen.findByText('Aucune consultation ne correspond à « angine »');
    emit('cr:ready', 's1');
    await eventually(() => expect(titles()).toEqual(['Angine']));
    expect(searches()).toEqual([
      { query: 'angine', limit: 20 },
      { query: 'angine', limit: 20 },
    ]);
  });

  it('says the history is being indexed in place of the results, and searches once told it is done', async () => {
    answerWith(
      'search_consultations',
      { indexing: true, rows: [] },
      answer([found({ id: 's1', patientRef: 'MR-2403', motif: 'Diabète' })]),
    );
    const field = await renderWithHistory();
    type(field, 'bète');
    await eventually(() => expect(screen.getByRole('status')).toHaveTextContent("Indexation de l'historique…"));
    expect(screen.queryAllByTestId('consultation-row')).toHaveLength(0);
    expect(screen.queryByText(/Aucune consultation/)).not.toBeInTheDocument();
    expect(field).toHaveValue('bète');

    emit('search:indexed', null);
    await eventually(() => expect(titles()).toEqual(['Diabète']));
    expect(screen.queryByText("Indexation de l'historique…")).not.toBeInTheDocument();
    expect(searches()).toEqual([
      { query: 'bète', limit: 20 },
      { query: 'bète', limit: 20 },
    ]);
  });

  it('shows a failed search unchanged and keeps the field', async () => {
    answerWith('search_consultations', new Error('database is locked'));
    const field = await renderWithHistory();
    type(field, 'toux');
    expect(await screen.findByTestId('search-error')).toHaveTextContent('database is locked');
    expect(field).toHaveValue('toux');
  });
});
