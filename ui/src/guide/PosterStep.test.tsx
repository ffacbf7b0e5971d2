import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import shippedPoster from '../../../resources/legal/affichette-patient.html?raw';
import type { Microphone } from '../microphone';
import { eventually, scriptCore } from '../test/fakeCore';
import { FirstRunGuide } from './FirstRunGuide';
import { PosterPreview } from './PosterPreview';

vi.mock('../ipc', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../ipc')>();
  return { ...actual, invoke: vi.fn() };
});

let core: ReturnType<typeof scriptCore>;

beforeEach(() => {
  core = scriptCore();
  core.answer('engine_status', new Error('pas de moteur dans ce test'));
});

const microphone: Microphone = {
  requestAccess: async () => undefined,
  startLevels: async () => () => undefined,
};

/** The poster as the core renders it for a service: the other service's passages dropped. */
function posterFor(service: 'ovh' | 'azure'): string {
  const other = service === 'ovh' ? 'azure' : 'ovh';
  return shippedPoster
    .replace(new RegExp(`<!--${other}-->[\\s\\S]*?<!--/${other}-->`, 'g'), '')
    .replace(new RegExp(`<!--/?${service}-->`, 'g'), '');
}

/** What a reader sees, block by block: runs of white space (no-break spaces included) as one space. */
const blocks = (root: Element) =>
  Array.from(root.querySelectorAll('h1, h3, p, li'), (block) =>
    (block.textContent ?? '').replace(/[\s\u00a0]+/g, ' ').trim(),
  );

async function reachPosterStep(provider: string) {
  render(<FirstRunGuide microphone={microphone} provider={provider} onDone={vi.fn()} />);
  fireEvent.click(screen.getByRole('button', { name: 'Commencer' }));
  fireEvent.click(screen.getByRole('button', { name: 'Autoriser le micro' }));
  fireEvent.click(await screen.findByRole('button', { name: 'Suivant' }));
  return screen.getByTestId('poster-preview');
}

describe('patient poster', () => {
  it.each(['ovh', 'azure'] as const)('the preview reads exactly as the shipped poster (%s)', (service) => {
    const shipped = new DOMParser().parseFromString(posterFor(service), 'text/html').querySelector('article.affiche');
    if (shipped === null) throw new Error('the shipped poster has no article.affiche');
    render(<PosterPreview provider={service} />);
    const shown = blocks(screen.getByTestId('poster-preview'));
    expect(shown).toEqual(blocks(shipped));
    expect(shown).toHaveLength(8);
  });

  it('names the report service in use, with the French hosting only for OVH', () => {
    const { unmount } = render(<PosterPreview provider="ovh" />);
    expect(screen.getByTestId('poster-preview')).toHaveTextContent(/OVH AI Endpoints \(OVHcloud\), hébergé en France/);
    unmount();
    render(<PosterPreview provider="azure" />);
    expect(screen.getByTestId('poster-preview')).toHaveTextContent(/Azure OpenAI \(Microsoft\)/);
    expect(screen.getByTestId('poster-preview')).not.toHaveTextContent(/France|HDS|OVH/);
  });

  it('opens the shipped poster from the guide through the opener', async () => {
    core.answer('open_document', 'file:///home/dr/.local/share/VarnelMedical/documents/affichette-patient.html');
    await reachPosterStep('ovh');
    fireEvent.click(screen.getByRole('button', { name: "Ouvrir l'affichette" }));
    await eventually(() => expect(core.calls('open_document')).toHaveLength(1));
    expect(core.invokeMock).toHaveBeenCalledWith('open_document', { name: 'affichette-patient' });
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('says why the poster could not be opened', async () => {
    const reason = "Impossible d'ouvrir le document : aucun navigateur n'est configuré sur cet ordinateur.";
    core.answer('open_document', new Error(reason));
    await reachPosterStep('ovh');
    fireEvent.click(screen.getByRole('button', { name: "Ouvrir l'affichette" }));
    expect(await screen.findByRole('alert')).toHaveTextContent(reason);
  });
});
