import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { deferred, eventually, scriptCore } from '../test/fakeCore';
import { UpdateBanner } from './UpdateBanner';

vi.mock('../ipc', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../ipc')>();
  return { ...actual, invoke: vi.fn() };
});

let core: ReturnType<typeof scriptCore>;

beforeEach(() => {
  core = scriptCore();
  core.answer('app_restart', null);
});

const offered = { available: true, version: '0.1.7', notes: 'Corrections.', pub_date: '2026-12-01T10:00:00Z' };

describe('UpdateBanner', () => {
  it('tells once that a failed update was rolled back, whether or not another is offered', async () => {
    const notice = "La mise à jour vers la version 0.1.8 n'a pas pu démarrer ; la version 0.1.7 a été rétablie.";
    core.answer('update_rollback_notice', notice);
    core.answer('update_check', { available: false });
    render(<UpdateBanner />);
    expect(await screen.findByTestId('update-rollback')).toHaveTextContent(notice);
    fireEvent.click(screen.getByRole('button', { name: 'Fermer' }));
    expect(screen.queryByTestId('update-rollback')).not.toBeInTheDocument();
    expect(core.calls('update_rollback_notice')).toHaveLength(1);
  });

  it.each([
    { what: 'no newer version', answer: { available: false } },
    { what: 'a failed check', answer: new Error('Mise à jour impossible : le serveur de mise à jour est injoignable.') },
  ])('stays hidden after $what', async ({ answer }) => {
    core.answer('update_check', answer);
    render(<UpdateBanner />);
    await eventually(() => expect(core.calls('update_check')).toHaveLength(1));
    await act(async () => {});
    expect(screen.queryByTestId('update-banner')).not.toBeInTheDocument();
  });

  it('installs, then restarts the application', async () => {
    core.answer('update_check', offered);
    const install = deferred<unknown>();
    core.answer('update_install', () => install.promise);
    render(<UpdateBanner />);
    expect(await screen.findByTestId('update-banner')).toHaveTextContent('Mise à jour disponible · v0.1.7');
    expect(screen.getByText('Mise à jour disponible').tagName).toBe('STRONG');

    fireEvent.click(screen.getByRole('button', { name: 'Installer et redémarrer' }));
    expect(screen.getByRole('button', { name: 'Installation…' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Plus tard' })).toBeDisabled();
    expect(core.calls('app_restart')).toHaveLength(0);

    await act(async () => install.resolve({ version: '0.1.7' }));
    expect(core.calls('update_install')).toHaveLength(1);
    expect(core.calls('app_restart')).toHaveLength(1);
    expect(
      core.invokeMock.mock.calls.map(([name]) => name).filter((name) => name !== 'update_rollback_notice'),
    ).toEqual(['update_check', 'update_install', 'app_restart']);
  });

  it.each([
    'Mise à jour refusée : signature invalide.',
    'Mise à jour refusée : signée par une autre clé.',
    "Mise à jour refusée : la version proposée n'est pas plus récente.",
  ])('a refused install says "%s", gives the buttons back and does not restart', async (message) => {
    core.answer('update_check', offered);
    core.answer('update_install', new Error(message), { version: '0.1.7' });
    render(<UpdateBanner />);
    fireEvent.click(await screen.findByRole('button', { name: 'Installer et redémarrer' }));

    expect(await screen.findByTestId('update-error')).toHaveTextContent(message);
    expect(screen.getByRole('button', { name: 'Installer et redémarrer' })).toBeEnabled();
    expect(screen.getByRole('button', { name: 'Plus tard' })).toBeEnabled();
    expect(core.calls('app_restart')).toHaveLength(0);

    // A second attempt clears the message while it runs.
    fireEvent.click(screen.getByRole('button', { name: 'Installer et redémarrer' }));
    expect(screen.queryByTestId('update-error')).not.toBeInTheDocument();
    await eventually(() => expect(core.calls('app_restart')).toHaveLength(1));
  });

  it('"Plus tard" hides the banner without installing', async () => {
    core.answer('update_check', offered);
    render(<UpdateBanner />);
    fireEvent.click(await screen.findByRole('button', { name: 'Plus tard' }));
    expect(screen.queryByTestId('update-banner')).not.toBeInTheDocument();
    expect(core.calls('update_install')).toHaveLength(0);
  });
});
