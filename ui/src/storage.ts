// The two flags the interface keeps in the web view's local storage. A
// storage that cannot be read or written behaves as if nothing were stored.

export const FIRST_RUN_KEY = 'varnel.firstRunDone';
export const LAST_EXPORT_KEY = 'varnel.lastExportAt';

export function readItem(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeItem(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Nothing to do: the flag is only a convenience.
  }
}

export function isFirstRunDone(): boolean {
  return readItem(FIRST_RUN_KEY) === 'true';
}

export function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
