import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { MicrophoneError, levelOf, type Microphone } from '../microphone';
import { FirstRunGuide } from './FirstRunGuide';
import { words } from '../words';

/** A microphone whose levels the test plays. */
function fakeMicrophone() {
  let sink: ((level: number) => void) | null = null;
  const microphone = {
    requestAccess: vi.fn(async () => undefined),
    startLevels: vi.fn(async (onLevel: (level: number) => void) => {
      sink = onLevel;
      return stop;
    }),
  } satisfies Microphone;
  const stop = vi.fn(() => {
    sink = null;
  });
  return {
    microphone,
    stop,
    play(level: number) {
      act(() => sink?.(level));
    },
  };
}

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));

async function reachStep(step: number, microphone: Microphone, onDone = vi.fn(), provider = 'ovh') {
  const view = render(<FirstRunGuide microphone={microphone} provider={provider} onDone={onDone} />);
  if (step >= 2) click('Commencer');
  if (step >= 3) {
    click('Autoriser le micro');
    await settle();
    screen.getByText('✓ Micro autorisé');
    click('Suivant');
  }
  if (step >= 4) {
    fireEvent.click(screen.getByRole('checkbox'));
    click('Suivant');
  }
  return { onDone, view };
}

/** Lets pending promises settle (Testing Library's waits do not run under fake timers). */
async function settle() {
  await act(async () => {});
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

async function seconds(count: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(count * 1000);
  });
}

describe('first-use guide', () => {
  it('walks through the four steps with dots and "Retour"', async () => {
    const { microphone } = fakeMicrophone();
    render(<FirstRunGuide microphone={microphone} provider="ovh" onDone={vi.fn()} />);
    expect(screen.getByText('Première utilisation')).toBeInTheDocument();
    expect(screen.getByText('Un assistant local pour vos comptes-rendus')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Retour' })).not.toBeInTheDocument();
    expect(screen.getByText(/Hébergement français certifié HDS, AIPD et registre fournis dans le dossier/)).toBeInTheDocument();
    expect(screen.getByRole('list', { name: 'Étape 1 sur 4' })).toBeInTheDocument();

    click('Commencer');
    expect(screen.getByRole('list', { name: 'Étape 2 sur 4' })).toBeInTheDocument();
    expect(document.querySelectorAll('.guide-dot.done')).toHaveLength(1);
    click('Retour');
    expect(screen.getByText('Un assistant local pour vos comptes-rendus')).toBeInTheDocument();
    click('Commencer');
    click('Autoriser le micro');
    await act(async () => {});
    expect(microphone.requestAccess).toHaveBeenCalledTimes(1);
    click('Suivant');

    expect(screen.getByText('Information patient — Assistant de rédaction par IA')).toBeInTheDocument();
    expect(screen.getByText(/Seule la transcription écrite est envoyée, de façon chiffrée, au service de rédaction OVH AI Endpoints \(OVHcloud\), hébergé en France/)).toBeInTheDocument();
    const next = screen.getByRole('button', { name: 'Suivant' });
    expect(next).toBeDisabled();
    fireEvent.click(screen.getByLabelText("J'ai pris connaissance de l'affichette et m'engage à informer mes patients."));
    expect(next).toBeEnabled();
    click('Suivant');
    expect(screen.getByText('Test rapide du micro')).toBeInTheDocument();
  });

  it('makes no French hosting claim for another report service', async () => {
    const { microphone } = fakeMicrophone();
    await reachStep(3, microphone, vi.fn(), 'azure');
    expect(screen.queryByText(/HDS|hébergé en France/)).not.toBeInTheDocument();
    expect(screen.getByText(/Seule la transcription écrite est envoyée, de façon chiffrée, au service de rédaction Azure OpenAI/)).toBeInTheDocument();
  });

  it.each([
    {
      failure: new MicrophoneError('denied', 'NotAllowedError'),
      text: words.microphoneDenied,
    },
    {
      failure: new MicrophoneError('unavailable', 'NotFoundError'),
      text: "Impossible d'accéder au micro. Vérifiez qu'un micro est bien branché.",
    },
  ])('explains a $failure.kind microphone and lets the doctor retry', async ({ failure, text }) => {
    const { microphone } = fakeMicrophone();
    microphone.requestAccess.mockRejectedValueOnce(failure);
    await reachStep(2, microphone);
    click('Autoriser le micro');
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    click('Autoriser le micro');
    await settle();
    expect(screen.getByText('✓ Micro autorisé')).toBeInTheDocument();
  });

  it('passes the test when the voice went above 0.04 during the 5 seconds', async () => {
    const fake = fakeMicrophone();
    const { onDone } = await reachStep(4, fake.microphone);
    click('Démarrer le test');
    await act(async () => {});
    expect(screen.getByRole('button', { name: 'Écoute en cours…' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Retour' })).toBeDisabled();
    expect(screen.getByText('Parlez maintenant… 5s')).toBeInTheDocument();

    fake.play(0.1);
    expect(screen.getByTestId('level-fill')).toHaveStyle({ width: '40%' });
    fake.play(0.5);
    expect(screen.getByTestId('level-fill')).toHaveStyle({ width: '100%' });
    fake.play(0.01);
    await seconds(1);
    expect(screen.getByText('Parlez maintenant… 4s')).toBeInTheDocument();
    await seconds(3);
    expect(fake.stop).not.toHaveBeenCalled();
    await seconds(1);

    expect(fake.stop).toHaveBeenCalledTimes(1);
    expect(screen.getByText('✓ Micro fonctionnel — vous êtes prêt·e.')).toBeInTheDocument();
    click("C'est parti");
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it.each([0, 0.04])('fails the test when the highest level is %s', async (peak) => {
    const fake = fakeMicrophone();
    const { onDone } = await reachStep(4, fake.microphone);
    click('Démarrer le test');
    await act(async () => {});
    fake.play(peak);
    await seconds(5);
    expect(
      screen.getByText('Aucun son détecté. Vérifiez votre micro et réessayez en parlant un peu plus fort.'),
    ).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: "C'est parti" })).not.toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Démarrer le test' })).toBeEnabled();
    expect(onDone).not.toHaveBeenCalled();
  });

  it('says so when the microphone cannot be opened for the test', async () => {
    const fake = fakeMicrophone();
    fake.microphone.startLevels.mockRejectedValueOnce(new MicrophoneError('unavailable', 'x'));
    await reachStep(4, fake.microphone);
    click('Démarrer le test');
    await settle();
    expect(screen.getByText("Impossible d'accéder au micro. Réessayez l'étape précédente.")).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Retour' })).toBeEnabled();
  });

  it('releases the microphone when the guide goes away mid-test', async () => {
    const fake = fakeMicrophone();
    const { view } = await reachStep(4, fake.microphone);
    click('Démarrer le test');
    await settle();
    screen.getByText('Parlez maintenant… 5s');
    view.unmount();
    expect(fake.stop).toHaveBeenCalledTimes(1);
    await seconds(6);
    expect(fake.stop).toHaveBeenCalledTimes(1);
  });
});

describe('levelOf', () => {
  it.each([
    { bytes: [128, 128, 128, 128], level: 0 },
    { bytes: [0, 0], level: 1 },
    { bytes: [192, 64], level: 0.5 },
    { bytes: [], level: 0 },
  ])('reads $bytes as $level', ({ bytes, level }) => {
    expect(levelOf(new Uint8Array(bytes))).toBeCloseTo(level, 6);
  });
});
