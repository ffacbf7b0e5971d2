import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import * as updater from '../updater';
import { UpdateBanner } from './UpdateBanner';

describe('UpdateBanner', () => {
  it('stays hidden while the updater reports nothing', async () => {
    render(<UpdateBanner />);
    await act(async () => {});
    expect(screen.queryByTestId('update-banner')).not.toBeInTheDocument();
  });

  it('stays hidden when the check fails', async () => {
    vi.spyOn(updater, 'checkForUpdate').mockRejectedValue(new Error('offline'));
    render(<UpdateBanner />);
    await act(async () => {});
    expect(screen.queryByTestId('update-banner')).not.toBeInTheDocument();
  });

  it('offers the new version; a failed install gives the buttons back; "Plus tard" hides it', async () => {
    vi.spyOn(updater, 'checkForUpdate').mockResolvedValue({ version: '1.4.0' });
    let fail!: (error: Error) => void;
    const install = vi
      .spyOn(updater, 'installUpdateAndRestart')
      .mockImplementation(() => new Promise((_, reject) => (fail = reject)));
    render(<UpdateBanner />);
    const banner = await screen.findByTestId('update-banner');
    expect(banner).toHaveTextContent('Mise à jour disponible · v1.4.0');

    fireEvent.click(screen.getByRole('button', { name: 'Installer et redémarrer' }));
    expect(screen.getByRole('button', { name: 'Installation…' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Plus tard' })).toBeDisabled();
    await act(async () => fail(new Error('signature invalide')));
    expect(install).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: 'Installer et redémarrer' })).toBeEnabled();

    fireEvent.click(screen.getByRole('button', { name: 'Plus tard' }));
    expect(screen.queryByTestId('update-banner')).not.toBeInTheDocument();
  });
});
