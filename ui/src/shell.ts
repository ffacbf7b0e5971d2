// Desktop services the shell offers as commands: file dialogs for backups,
// the clipboard, notifications, version and restart. Screens use these
// helpers rather than naming the commands themselves.
import { invoke } from './ipc';

const BACKUP_FILTER = { filterName: 'SQLCipher DB', extension: 'db' } as const;

/** Name proposed for a new backup: varnel-medical-backup-YYYY-MM-DD.db (UTC date). */
export function proposedBackupName(now: Date = new Date()): string {
  return `varnel-medical-backup-${now.toISOString().slice(0, 10)}.db`;
}

/** Asks where to write a backup; null when the doctor cancels. */
export function pickExportPath(now: Date = new Date()): Promise<string | null> {
  return invoke<string | null>('dialog_save', {
    title: 'Exporter la base chiffrée',
    defaultName: proposedBackupName(now),
    ...BACKUP_FILTER,
  });
}

/** Asks which backup to import (one file); null when the doctor cancels. */
export function pickImportPath(): Promise<string | null> {
  return invoke<string | null>('dialog_open', { title: 'Importer une base sauvegardée', ...BACKUP_FILTER });
}

export function writeClipboard(text: string): Promise<null> {
  return invoke<null>('clipboard_write_text', { text });
}

export function notify(title: string, body: string): Promise<null> {
  return invoke<null>('notify', { title, body });
}

export function appVersion(): Promise<string> {
  return invoke<string>('app_version');
}

export function restartApp(): Promise<null> {
  return invoke<null>('app_restart');
}
