import { afterEach, describe, expect, it, vi } from 'vitest';

import { pickExportPath, pickImportPath, proposedBackupName } from './shell';

const fetchMock = vi.fn<typeof fetch>();

afterEach(() => {
  fetchMock.mockReset();
  vi.unstubAllGlobals();
});

function sentTo(call: unknown[]): { name: string; args: unknown } {
  const [url, init] = call as [string, RequestInit];
  return { name: url.replace('ipc://localhost/', ''), args: JSON.parse(String(init.body)) };
}

describe('backup dialogs', () => {
  it('proposes a name with the UTC date, even late in the evening in France', () => {
    expect(proposedBackupName(new Date('2026-12-31T23:30:00Z'))).toBe('varnel-medical-backup-2026-12-31.db');
    expect(proposedBackupName(new Date('2027-01-01T00:10:00+01:00'))).toBe('varnel-medical-backup-2026-12-31.db');
  });

  it('opens the save dialog with its title, name and SQLCipher filter', async () => {
    vi.stubGlobal('fetch', fetchMock.mockResolvedValue(new Response('"/home/dr/b.db"', { status: 200 })));
    await expect(pickExportPath(new Date('2026-12-16T10:00:00Z'))).resolves.toBe('/home/dr/b.db');
    expect(sentTo(fetchMock.mock.calls[0])).toEqual({
      name: 'dialog_save',
      args: {
        title: 'Exporter la base chiffrée',
        defaultName: 'varnel-medical-backup-2026-12-16.db',
        filterName: 'SQLCipher DB',
        extension: 'db',
      },
    });
  });

  it('opens the open dialog and reports a cancel as null', async () => {
    vi.stubGlobal('fetch', fetchMock.mockResolvedValue(new Response('null', { status: 200 })));
    await expect(pickImportPath()).resolves.toBeNull();
    expect(sentTo(fetchMock.mock.calls[0])).toEqual({
      name: 'dialog_open',
      args: { title: 'Importer une base sauvegardée', filterName: 'SQLCipher DB', extension: 'db' },
    });
  });
});
