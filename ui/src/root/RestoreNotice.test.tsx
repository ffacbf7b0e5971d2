import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { eventually, scriptCore } from '../test/fakeCore';
import { RestoreNotice } from './RestoreNotice';

vi.mock('../ipc', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../ipc')>();
  return { ...actual, invoke: vi.fn() };
});

let core: ReturnType<typeof scriptCore>;

beforeEach(() => {
  core = scriptCore();
});

describe('RestoreNotice', () => {
  it('says why the staged restore was not applied and where the file went', async () => {
    const notice =
      "Restauration non appliquée au démarrage : la sauvegarde importée n'a pas passé la vérification ; la base actuelle est conservée et le fichier importé a été mis de côté : '/home/dr/.local/share/VarnelMedical/varnel.db.imported.rejected-20261217T020000Z'.";
    core.answer('import_notice', notice);
    render(<RestoreNotice />);
    expect(await screen.findByTestId('restore-notice')).toHaveTextContent(notice);
    fireEvent.click(screen.getByRole('button', { name: 'Fermer' }));
    expect(screen.queryByTestId('restore-notice')).not.toBeInTheDocument();
  });

  it.each([
    { what: 'nothing to say', answer: null },
    { what: 'a core without the command', answer: new Error('commande inconnue') },
  ])('stays hidden with $what', async ({ answer }) => {
    core.answer('import_notice', answer);
    render(<RestoreNotice />);
    await eventually(() => expect(core.calls('import_notice')).toHaveLength(1));
    await act(async () => {});
    expect(screen.queryByTestId('restore-notice')).not.toBeInTheDocument();
  });
});
