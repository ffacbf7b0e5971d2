import { describe, expect, it } from 'vitest';

import { linuxWords, words } from './words';

// Tests run in Node, which tells the platform they run on.
declare const process: { platform: string };

// Names of another platform's things, false on a Linux computer.
const FOREIGN_WORDS = /\bMac\b|macOS|[Kk]eychain|Trousseau|⌘|\b[Ss]idecar\b/;

describe('platform words', () => {
  it('are the Linux ones in a build made on Linux', () => {
    if (process.platform !== 'darwin') expect(words).toBe(linuxWords);
  });

  it.each(Object.entries(linuxWords))('names nothing Linux does not have: %s', (_name, text) => {
    expect(text).not.toMatch(FOREIGN_WORDS);
  });
});
