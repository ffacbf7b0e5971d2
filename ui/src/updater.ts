// Software updates, through the core's `update_check` and `update_install`
// commands. The core fetches the manifest and the package from the update
// server built into the program and refuses anything not signed by the
// maker; the page never sees an address or a file.
import { invoke } from './ipc';
import { restartApp } from './shell';

export interface AvailableUpdate {
  /** Version offered, without the leading "v". */
  version: string;
  /** Release notes as published; may be empty. */
  notes: string;
}

type CheckAnswer = { available: false } | { available: true; version: string; notes?: string };

/** Null when there is no newer version (or no update server in this build). */
export async function checkForUpdate(): Promise<AvailableUpdate | null> {
  const answer = await invoke<CheckAnswer>('update_check');
  if (!answer.available) return null;
  return { version: answer.version, notes: answer.notes ?? '' };
}

/**
 * Downloads, checks and installs the update, then restarts the application.
 * Rejects with the core's message (a refused update says why) and then
 * nothing was changed.
 */
export async function installUpdateAndRestart(): Promise<void> {
  await invoke<{ version: string }>('update_install');
  await restartApp();
}
