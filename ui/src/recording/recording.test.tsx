import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { HomePage } from '../home/HomePage';
import type { ConsultationSummaryDto } from '../ipc';
import { deferred, emit, scriptCore } from '../test/fakeCore';
import { expectEveryStopNamed } from '../test/keyboard';
import { lagText, MICROPHONE_LOST, MICROPHONE_OTHER_RATE, parseStartedAt } from './useRecording';
import { words } from '../words';

vi.mock('../ipc', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../ipc')>();
  return { ...actual, invoke: vi.fn() };
});

const ID = '3f2a9c1e-5b7d-4e21-9a0f-6c8d2b1e4f70';

const pastConsultation: ConsultationSummaryDto = {
  id: '00000000-0000-4000-8000-000000000001',
  startedAt: '2026-03-14T08:05:00+00:00',
  endedAt: '2026-03-14T08:20:00+00:00',
  patientRef: null,
  motif: 'Lombalgie',
  state: 'review',
  hasCr: false,
  crFinalized: false,
};

let core: ReturnType<typeof scriptCore>;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 2, 14, 15, 30));
  core = scriptCore();
  core.answer('list_consultations', [pastConsultation]);
  core.answer('count_pending_crs', 0);
  core.answer('start_recording', { consultation_id: ID });
  core.answer('pause_recording', null);
  core.answer('resume_recording', null);
  core.answer('stop_recording', ID);
  core.answer('recording_status', null);
});

afterEach(() => {
  vi.useRealTimers();
});

/** Lets pending answers of the core settle. */
async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

async function elapse(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function renderHome() {
  const onOpenReview = vi.fn();
  render(<HomePage onOpenReview={onOpenReview} />);
  await settle();
  return onOpenReview;
}

const mainButton = () => screen.getByRole('button', { name: /la consultation$/ });
const consent = () => screen.getByRole('checkbox', { name: /Consentement patient obtenu\./ });
const shortcut = (target: Element = document.body, keys: Partial<KeyboardEventInit> = {}) =>
  fireEvent.keyDown(target, { key: 'R', ctrlKey: true, shiftKey: true, ...keys });

async function startRecording() {
  fireEvent.click(consent());
  fireEvent.click(mainButton());
  await settle();
  expect(mainButton()).toHaveTextContent('Arrêter la consultation');
}

describe('recording screen', () => {
  it('keeps recording closed until consent is ticked', async () => {
    await renderHome();

    expect(mainButton()).toHaveTextContent('Démarrer la consultation');
    expect(mainButton()).toBeDisabled();
    expect(screen.getByTestId('record-hint')).toHaveTextContent(/^cochez le consentement pour démarrer$/);
    expect(shortcut()).toBe(true); // not prevented
    await settle();
    expect(core.calls('start_recording')).toHaveLength(0);

    fireEvent.click(consent());
    expect(mainButton()).toBeEnabled();
    expect(screen.getByTestId('record-hint')).toHaveTextContent(`ou raccourci ${words.recordingShortcut}`);
    expect(screen.getByTestId('transcript')).toHaveTextContent('La transcription apparaîtra ici');
  });

  it.each([
    { patientRef: '', motif: '', sent: { consentGiven: true } },
    { patientRef: 'MR-2403', motif: '', sent: { consentGiven: true, patientRef: 'MR-2403' } },
    { patientRef: '', motif: ' suivi diabète ', sent: { consentGiven: true, motif: ' suivi diabète ' } },
    { patientRef: ' ', motif: 'Toux', sent: { consentGiven: true, patientRef: ' ', motif: 'Toux' } },
  ])('sends $sent for reference "$patientRef" and reason "$motif"', async ({ patientRef, motif, sent }) => {
    await renderHome();
    fireEvent.change(screen.getByLabelText('Référence patient'), { target: { value: patientRef } });
    fireEvent.change(screen.getByLabelText('Motif de consultation'), { target: { value: motif } });
    fireEvent.click(consent());
    fireEvent.click(mainButton());
    await settle();
    expect(core.calls('start_recording')).toEqual([['start_recording', sent]]);
  });

  it('records, pauses, resumes and stops, then opens the review of that consultation', async () => {
    const onOpenReview = await renderHome();
    expect(screen.getByTestId('history-card')).toBeInTheDocument();
    expect(screen.getByPlaceholderText('ex : MR-2403')).toBeInTheDocument();
    expect(screen.getByPlaceholderText('ex : suivi diabète')).toBeInTheDocument();

    await startRecording();
    expect(screen.getByTestId('recording-area')).toHaveClass('is-recording');
    expect(screen.getByLabelText('Référence patient')).toBeDisabled();
    expect(screen.getByLabelText('Motif de consultation')).toBeDisabled();
    expect(consent()).toBeDisabled();
    expect(screen.queryByTestId('history-card')).not.toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Paramètres' })).toBeDisabled();
    expect(screen.getByText('en lecture seule')).toBeInTheDocument();
    expect(screen.getByTestId('transcript')).toHaveTextContent("À l'écoute…");
    expect(screen.getByTestId('recording-timer')).toHaveTextContent('00:00');

    await elapse(30_000);
    fireEvent.click(screen.getByRole('button', { name: 'Mettre en pause' }));
    await settle();
    const resume = screen.getByRole('button', { name: "Reprendre l'enregistrement" });
    expect(resume).toHaveTextContent('Reprendre');
    expect(screen.getByTestId('recording-timer')).toHaveClass('is-paused');

    // Paused time counts.
    await elapse(44_999);
    expect(screen.getByTestId('recording-timer')).toHaveTextContent('01:14');
    await elapse(1);
    expect(screen.getByTestId('recording-timer')).toHaveTextContent('01:15');

    fireEvent.click(resume);
    await settle();
    expect(screen.getByRole('button', { name: 'Mettre en pause' })).toHaveTextContent('Pause');
    expect(screen.getByTestId('recording-timer')).not.toHaveClass('is-paused');

    core.invokeMock.mockClear();
    fireEvent.click(mainButton());
    await settle();
    expect(core.invokeMock.mock.calls.map(([name, args]) => [name, args])).toEqual([
      ['stop_recording', undefined],
      ['list_consultations', { limit: 20 }],
    ]);
    expect(onOpenReview).toHaveBeenCalledExactlyOnceWith(ID, null);
    expect(mainButton()).toHaveTextContent('Démarrer la consultation');
    expect(screen.queryByTestId('recording-timer')).not.toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Paramètres' })).toBeEnabled();
    expect(screen.getByTestId('history-card')).toBeInTheDocument();
  });

  it('shows minutes beyond an hour without wrapping', async () => {
    await renderHome();
    await startRecording();
    await elapse(100 * 60_000 + 9_000);
    expect(screen.getByTestId('recording-timer')).toHaveTextContent('100:09');
  });

  it('restarts the timer and empties the transcript at each new recording', async () => {
    await renderHome();
    await startRecording();
    emit('transcript:chunk', 'Bonjour docteur.');
    await elapse(5_000);
    fireEvent.click(mainButton());
    await settle();
    expect(screen.getByTestId('transcript')).toHaveTextContent('Bonjour docteur.');

    fireEvent.click(mainButton());
    await settle();
    expect(screen.getByTestId('recording-timer')).toHaveTextContent('00:00');
    expect(screen.getByTestId('transcript')).toHaveTextContent("À l'écoute…");
  });

  it.each([
    { name: 'Control+Shift+R', keys: {}, acts: true },
    { name: 'Command+Shift+r', keys: { ctrlKey: false, metaKey: true, key: 'r' }, acts: true },
    { name: 'Control+R without Shift', keys: { shiftKey: false }, acts: false },
    { name: 'Shift+R without Control', keys: { ctrlKey: false }, acts: false },
    { name: 'Control+Shift+T', keys: { key: 'T' }, acts: false },
    { name: 'a held-down repeat', keys: { repeat: true }, acts: false },
  ])('$name toggles the recording: $acts', async ({ keys, acts }) => {
    await renderHome();
    fireEvent.click(consent());

    expect(shortcut(document.body, keys)).toBe(!acts);
    await settle();
    expect(core.calls('start_recording')).toHaveLength(acts ? 1 : 0);
    if (!acts) return;

    expect(shortcut(document.body, keys)).toBe(false);
    await settle();
    expect(core.calls('stop_recording')).toHaveLength(1);
  });

  it('leaves the shortcut to text fields and editable areas, not to the consent box', async () => {
    await renderHome();
    fireEvent.click(consent());

    const editable = document.createElement('div');
    editable.setAttribute('contenteditable', 'true');
    const inside = document.createElement('span');
    editable.append(inside);
    const area = document.createElement('textarea');
    document.body.append(editable, area);
    try {
      for (const target of [screen.getByLabelText('Motif de consultation'), screen.getByLabelText('Référence patient'), area, inside]) {
        expect(shortcut(target)).toBe(true);
      }
      await settle();
      expect(core.calls('start_recording')).toHaveLength(0);

      expect(shortcut(consent())).toBe(false);
      await settle();
      expect(core.calls('start_recording')).toHaveLength(1);
    } finally {
      editable.remove();
      area.remove();
    }
  });

  it('starts only once when pressed again while the core answers', async () => {
    const answer = deferred<unknown>();
    core.answer('start_recording', () => answer.promise);
    await renderHome();
    fireEvent.click(consent());
    fireEvent.click(mainButton());
    expect(mainButton()).toBeDisabled();
    expect(mainButton()).toHaveAttribute('aria-busy', 'true');
    shortcut();
    fireEvent.click(mainButton());
    answer.resolve({ consultation_id: ID });
    await settle();
    expect(core.calls('start_recording')).toHaveLength(1);
    expect(mainButton()).toHaveTextContent('Arrêter la consultation');
  });

  // The controls are disabled while the core answers, and the browser then
  // drops the focus on the page's body (which jsdom does not do by itself);
  // the screen gives it back.
  const dropFocus = () => {
    const gone = document.createElement('button');
    document.body.append(gone);
    gone.focus();
    gone.remove();
    expect(document.activeElement).toBe(document.body);
  };
  it.each([
    { how: 'the main button', from: () => mainButton(), press: () => fireEvent.click(mainButton()) },
    { how: 'the shortcut from the consent box', from: () => consent(), press: () => shortcut(consent()) },
  ])('keeps the focus on the main button after a start and a pause asked with $how', async ({ from, press }) => {
    const answer = deferred<unknown>();
    core.answer('start_recording', () => answer.promise);
    await renderHome();
    fireEvent.click(consent());
    from().focus();
    press();
    dropFocus();
    answer.resolve({ consultation_id: ID });
    await settle();
    expect(mainButton()).toHaveTextContent('Arrêter la consultation');
    expect(mainButton()).toHaveFocus();

    // The pause button is usable again once the core answered: it keeps the focus.
    const pause = screen.getByRole('button', { name: 'Mettre en pause' });
    pause.focus();
    fireEvent.click(pause);
    dropFocus();
    await settle();
    expect(screen.getByRole('button', { name: "Reprendre l'enregistrement" })).toHaveFocus();
  });

  it('leaves the focus where the doctor moved it while the core answered', async () => {
    const answer = deferred<unknown>();
    core.answer('start_recording', () => answer.promise);
    await renderHome();
    fireEvent.click(consent());
    mainButton().focus();
    fireEvent.click(mainButton());
    screen.getByRole('heading', { level: 1 }).focus();
    answer.resolve({ consultation_id: ID });
    await settle();
    expect(screen.getByRole('heading', { level: 1 })).toHaveFocus();
  });

  it("says how far behind the live text is, for this recording only, once it is worth saying", async () => {
    await renderHome();
    await startRecording();
    const progress = (pending: number, consultation = ID) =>
      emit('transcription:progress', { consultation_id: consultation, state: 'running', recording: true, pending_seconds: pending });
    progress(4);
    expect(screen.queryByTestId('transcript-lag')).toBeNull();
    progress(40);
    expect(screen.getByTestId('transcript-lag')).toHaveTextContent('Transcription en retard de 40 s');
    progress(300, 'une-autre-consultation');
    expect(screen.getByTestId('transcript-lag')).toHaveTextContent('Transcription en retard de 40 s');
    progress(2);
    expect(screen.queryByTestId('transcript-lag')).toBeNull();
  });

  it.each([
    [0, null],
    [9, null],
    [10, 'Transcription en retard de 10 s'],
    [119, 'Transcription en retard de 119 s'],
    [150, 'Transcription en retard de 3 min'],
  ])('words a delay of %i s', (seconds, text) => {
    expect(lagText(seconds)).toBe(text);
  });

  it('appends chunks with one space, replaces them with the final text, and stops listening after the stop', async () => {
    await renderHome();
    emit('transcript:chunk', 'avant');
    expect(screen.getByTestId('transcript')).toHaveTextContent('La transcription apparaîtra ici');

    const stop = deferred<unknown>();
    core.answer('stop_recording', () => stop.promise);
    await startRecording();
    const transcript = screen.getByTestId('transcript');
    expect(transcript).toHaveAttribute('aria-live', 'polite');

    emit('transcript:chunk', 'Douleur thoracique');
    expect(transcript.textContent).toBe('Douleur thoracique');
    emit('transcript:chunk', 'depuis deux jours.');
    expect(transcript.textContent).toBe('Douleur thoracique depuis deux jours.');

    // The final text arrives while the core is still stopping.
    fireEvent.click(mainButton());
    emit('transcript:final', 'Douleur thoracique depuis deux jours, sans fièvre.');
    expect(transcript.textContent).toBe('Douleur thoracique depuis deux jours, sans fièvre.');
    stop.resolve(ID);
    await settle();

    emit('transcript:chunk', 'après');
    emit('transcript:final', 'autre');
    expect(screen.getByTestId('transcript').textContent).toBe('Douleur thoracique depuis deux jours, sans fièvre.');
  });

  it('shows a refused start with the core text, leaves the form as it was, and closes with ×', async () => {
    const refusal = "Moteur de transcription non installé — voir l'écran d'installation";
    core.answer('start_recording', new Error(refusal));
    await renderHome();
    fireEvent.change(screen.getByLabelText('Motif de consultation'), { target: { value: 'Angine' } });
    fireEvent.click(consent());
    fireEvent.click(mainButton());
    await settle();

    expect(screen.getByRole('alert')).toHaveTextContent(refusal);
    expect(screen.getByTestId('recording-error-text').textContent).toBe(refusal);
    expect(mainButton()).toHaveTextContent('Démarrer la consultation');
    expect(screen.getByLabelText('Motif de consultation')).toHaveValue('Angine');
    expect(consent()).toBeChecked();
    expect(screen.getByTestId('history-card')).toBeInTheDocument();

    fireEvent.click(screen.getByRole('button', { name: 'Fermer' }));
    expect(screen.queryByTestId('recording-error')).not.toBeInTheDocument();

    // A new attempt clears the previous error first.
    core.answer('start_recording', new Error(refusal), { consultation_id: ID });
    fireEvent.click(mainButton());
    await settle();
    expect(screen.getByTestId('recording-error')).toBeInTheDocument();
    fireEvent.click(mainButton());
    await settle();
    expect(screen.queryByTestId('recording-error')).not.toBeInTheDocument();
  });

  it('offers to stop a running session the core cannot describe, and opens its review', async () => {
    const running = '11111111-2222-4333-8444-555555555555';
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.answer('recording_status', new Error('database is locked'));
    core.answer('start_recording', new Error('Une consultation est déjà en cours'));
    core.answer('stop_recording', new Error('database is locked'), running);
    const onOpenReview = await renderHome();
    fireEvent.click(consent());
    fireEvent.click(mainButton());
    await settle();
    expect(screen.getByTestId('recording-error-text').textContent).toBe('Une consultation est déjà en cours');

    fireEvent.click(screen.getByRole('button', { name: 'Arrêter la consultation en cours' }));
    await settle();
    expect(screen.getByTestId('recording-error-text').textContent).toBe('database is locked');
    expect(onOpenReview).not.toHaveBeenCalled();

    core.answer('start_recording', new Error('Une consultation est déjà en cours'));
    fireEvent.click(mainButton());
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Arrêter la consultation en cours' }));
    await settle();
    expect(onOpenReview).toHaveBeenCalledExactlyOnceWith(running, null);
    expect(core.calls('stop_recording')).toHaveLength(2);
    expect(error).toHaveBeenCalled();
  });

  it('shows the recording the core runs after a reload, its timer counted from its start', async () => {
    const running = '11111111-2222-4333-8444-555555555555';
    core.answer('recording_status', {
      consultation_id: running,
      paused: false,
      started_at: new Date(Date.now() - 90_000).toISOString(),
    });
    core.answer('stop_recording', running);
    const onOpenReview = await renderHome();

    expect(mainButton()).toHaveTextContent('Arrêter la consultation');
    expect(mainButton()).toBeEnabled();
    expect(screen.getByTestId('recording-area')).toHaveClass('is-recording');
    expect(screen.getByLabelText('Référence patient')).toBeDisabled();
    expect(screen.queryByTestId('history-card')).not.toBeInTheDocument();
    expect(screen.getByTestId('recording-timer')).toHaveTextContent('01:30');
    await elapse(2_000);
    expect(screen.getByTestId('recording-timer')).toHaveTextContent('01:32');
    emit('transcript:chunk', 'Bonjour');
    expect(screen.getByTestId('transcript').textContent).toBe('Bonjour');

    fireEvent.click(screen.getByRole('button', { name: 'Mettre en pause' }));
    await settle();
    expect(core.calls('pause_recording')).toHaveLength(1);

    fireEvent.click(mainButton());
    await settle();
    expect(core.calls('stop_recording')).toHaveLength(1);
    expect(onOpenReview).toHaveBeenCalledExactlyOnceWith(running, null);
    expect(core.calls('start_recording')).toHaveLength(0);
  });

  it('shows a paused recording after a reload with Reprendre, its timer still counting', async () => {
    core.answer('recording_status', {
      consultation_id: ID,
      paused: true,
      started_at: new Date(Date.now() - 5 * 60_000).toISOString(),
    });
    await renderHome();

    const resume = screen.getByRole('button', { name: "Reprendre l'enregistrement" });
    expect(resume).toHaveTextContent('Reprendre');
    expect(screen.getByTestId('recording-timer')).toHaveClass('is-paused');
    expect(screen.getByTestId('recording-timer')).toHaveTextContent('05:00');
    await elapse(1_000);
    expect(screen.getByTestId('recording-timer')).toHaveTextContent('05:01');

    fireEvent.click(resume);
    await settle();
    expect(core.calls('resume_recording')).toHaveLength(1);
    expect(screen.getByRole('button', { name: 'Mettre en pause' })).toBeInTheDocument();
  });

  it('keeps the idle form when the core cannot tell whether it records', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.answer('recording_status', new Error('database is locked'));
    await renderHome();
    expect(mainButton()).toHaveTextContent('Démarrer la consultation');
    expect(screen.queryByTestId('recording-error')).not.toBeInTheDocument();
    expect(error).toHaveBeenCalled();
  });

  it('shows the running recording instead of an error when a start is refused as already running', async () => {
    core.answer('recording_status', null, { consultation_id: ID, paused: false, started_at: new Date().toISOString() });
    core.answer('start_recording', new Error('Une consultation est déjà en cours'));
    await renderHome();
    fireEvent.click(consent());
    fireEvent.click(mainButton());
    await settle();

    expect(mainButton()).toHaveTextContent('Arrêter la consultation');
    expect(screen.queryByTestId('recording-error')).not.toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Arrêter la consultation en cours' })).not.toBeInTheDocument();
  });

  it('says so when a refused start finds no recording left running', async () => {
    core.answer('start_recording', new Error('Une consultation est déjà en cours'));
    await renderHome();
    fireEvent.click(consent());
    fireEvent.click(mainButton());
    await settle();
    expect(screen.getByTestId('recording-error-text').textContent).toBe('Une consultation est déjà en cours');
    expect(screen.queryByRole('button', { name: 'Arrêter la consultation en cours' })).not.toBeInTheDocument();
    expect(mainButton()).toHaveTextContent('Démarrer la consultation');
  });

  it.each([
    { text: '2026-03-14T08:05:00Z', iso: '2026-03-14T08:05:00.000Z' },
    { text: '2026-03-14T08:05:00.123Z', iso: '2026-03-14T08:05:00.123Z' },
    { text: '2026-03-14T08:05:00.123456Z', iso: '2026-03-14T08:05:00.123Z' },
    { text: '2026-03-14T08:05:00.123456789+00:00', iso: '2026-03-14T08:05:00.123Z' },
    { text: '2026-03-14T10:05:00.5+02:00', iso: '2026-03-14T08:05:00.500Z' },
  ])('reads the stored start $text', ({ text, iso }) => {
    expect(new Date(parseStartedAt(text) ?? Number.NaN).toISOString()).toBe(iso);
  });

  it('reads no start from unreadable text', () => {
    expect(parseStartedAt('hier')).toBeNull();
  });

  it('offers no stop for other refusals', async () => {
    core.answer('start_recording', new Error('Le consentement patient est requis avant tout enregistrement.'));
    await renderHome();
    fireEvent.click(consent());
    fireEvent.click(mainButton());
    await settle();
    expect(screen.getByTestId('recording-error')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Arrêter la consultation en cours' })).not.toBeInTheDocument();
  });

  it('shows a failed pause or resume and keeps the pause state', async () => {
    core.answer('pause_recording', new Error('Aucune consultation en cours'));
    await renderHome();
    await startRecording();
    fireEvent.click(screen.getByRole('button', { name: 'Mettre en pause' }));
    await settle();
    expect(screen.getByTestId('recording-error-text').textContent).toBe('Aucune consultation en cours');
    expect(screen.getByRole('button', { name: 'Mettre en pause' })).toBeInTheDocument();

    core.answer('pause_recording', null);
    core.answer('resume_recording', new Error('database is locked'));
    fireEvent.click(screen.getByRole('button', { name: 'Mettre en pause' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: "Reprendre l'enregistrement" }));
    await settle();
    expect(screen.getByTestId('recording-error-text').textContent).toBe('database is locked');
    expect(screen.getByRole('button', { name: "Reprendre l'enregistrement" })).toBeInTheDocument();
  });

  it('shows recording errors of the core while recording only', async () => {
    await renderHome();
    emit('recording:error', 'Micro débranché');
    expect(screen.queryByTestId('recording-error')).not.toBeInTheDocument();

    await startRecording();
    emit('recording:error', 'Le moteur de transcription a cessé de répondre.');
    expect(screen.getByTestId('recording-error-text').textContent).toBe('Le moteur de transcription a cessé de répondre.');
    expect(mainButton()).toHaveTextContent('Arrêter la consultation');
  });

  it('says the microphone is lost, then that it is back, without hiding other failures', async () => {
    await renderHome();
    await startRecording();
    emit('recording:error', MICROPHONE_LOST);
    emit('recording:microphone', { consultation_id: ID, state: 'lost', from_seconds: 252 });
    const banner = screen.getByTestId('recording-error');
    expect(banner).toHaveAttribute('role', 'alert');
    expect(banner).toHaveTextContent(
      "Micro perdu : rien n'est enregistré pour l'instant. Rebranchez le micro ou choisissez-en un autre : l'enregistrement reprendra.",
    );
    expect(screen.queryByTestId('recording-notice')).not.toBeInTheDocument();

    // Back, after a microphone that could not serve: the banner gives way to a note.
    emit('recording:error', MICROPHONE_OTHER_RATE);
    emit('recording:microphone', { consultation_id: 'another-one', state: 'back', from_seconds: 1, to_seconds: 2 });
    expect(screen.getByTestId('recording-error-text').textContent).toBe(MICROPHONE_OTHER_RATE);
    emit('recording:microphone', { consultation_id: ID, state: 'back', from_seconds: 252, to_seconds: 280 });
    expect(screen.queryByTestId('recording-error')).not.toBeInTheDocument();
    const notice = screen.getByTestId('recording-notice');
    expect(notice).toHaveAttribute('role', 'status');
    expect(notice).toHaveTextContent(
      "Micro retrouvé : l'enregistrement a repris. Rien n'a été enregistré de 04:12 à 04:40.",
    );
    expect(mainButton()).toHaveTextContent('Arrêter la consultation');

    // Another failure stays on screen when the microphone comes back again.
    emit('recording:microphone', { consultation_id: ID, state: 'lost', from_seconds: 300 });
    expect(screen.queryByTestId('recording-notice')).not.toBeInTheDocument();
    emit('recording:error', 'Le moteur de transcription a cessé de répondre.');
    emit('recording:microphone', { consultation_id: ID, state: 'back', from_seconds: 300, to_seconds: 3725 });
    expect(screen.getByTestId('recording-error-text').textContent).toBe('Le moteur de transcription a cessé de répondre.');
    expect(screen.getByTestId('recording-notice')).toHaveTextContent('de 05:00 à 62:05.');
    fireEvent.click(within(screen.getByTestId('recording-notice')).getByRole('button', { name: 'Fermer' }));
    expect(screen.queryByTestId('recording-notice')).not.toBeInTheDocument();
  });

  it('opens the review even when the stop fails, and shows why', async () => {
    core.answer('stop_recording', new Error('disk I/O error'));
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const onOpenReview = await renderHome();
    await startRecording();
    fireEvent.click(mainButton());
    await settle();

    expect(onOpenReview).toHaveBeenCalledExactlyOnceWith(ID, 'disk I/O error');
    expect(screen.getByTestId('recording-error-text').textContent).toBe('disk I/O error');
    expect(mainButton()).toHaveTextContent('Démarrer la consultation');
    expect(core.calls('list_consultations')).toHaveLength(2);
    expect(error).toHaveBeenCalled();
  });
});

describe('keyboard and screen reader', () => {
  it('reaches the controls in reading order, each named, and announces the transcript politely', async () => {
    await renderHome();
    expect(expectEveryStopNamed()).toEqual([
      { role: 'input', name: 'Rechercher une consultation' },
      { role: 'input', name: 'Référence patient' },
      { role: 'input', name: 'Motif de consultation' },
      { role: 'input', name: expect.stringMatching(/^Consentement patient obtenu\./) },
      { role: 'button', name: expect.stringMatching(/^[^,]+ \d{2}:\d{2}, Lombalgie, À générer$/) },
      { role: 'button', name: 'Paramètres' },
    ]);

    await startRecording();
    expect(expectEveryStopNamed().map((stop) => stop.name)).toEqual([
      'Rechercher une consultation',
      'Mettre en pause',
      'Arrêter la consultation',
    ]);
    emit('transcript:chunk', 'Bonjour docteur');
    const transcript = screen.getByRole('log', { name: 'Transcription en direct' });
    expect(transcript).toHaveAttribute('aria-live', 'polite');
    expect(transcript).toHaveTextContent('Bonjour docteur');
    // Once it holds text, the transcript can be reached to be read or scrolled.
    expect(expectEveryStopNamed().map((stop) => stop.name)).toContain('Transcription en direct');
  });
});
