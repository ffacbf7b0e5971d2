// Software updates. The shell has no updater yet, so the check always answers
// "no update" and the banner stays hidden; the screens only use this module.

export interface AvailableUpdate {
  /** Version offered, without the leading "v". */
  version: string;
}

/** Null when there is no update (or no updater in this build). */
export async function checkForUpdate(): Promise<AvailableUpdate | null> {
  return null;
}

/** Downloads and installs the update, then restarts the application. */
export async function installUpdateAndRestart(): Promise<void> {
  throw new Error('aucun service de mise à jour dans cette version');
}
