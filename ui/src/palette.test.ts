// @vitest-environment node
// The palette's text colours against its backgrounds: every pair the screens
// use must keep WCAG AA's 4.5:1 for small text, so that no view can fall short
// by using a token where it is meant to be used.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

// Read as a file: the test runner hands style sheets to the code empty.
const css = readFileSync(new URL('./styles.css', import.meta.url), 'utf8');

function token(name: string): string {
  const found = css.match(new RegExp(`--${name}:\\s*(#[0-9a-fA-F]{6})\\s*;`));
  if (!found) throw new Error(`--${name} is not a six-digit colour in styles.css`);
  return found[1];
}

/** WCAG 2.1 relative luminance of a #rrggbb colour. */
function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((at) => {
    const channel = parseInt(hex.slice(at, at + 2), 16) / 255;
    return channel <= 0.03928 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

const WHITE = '#ffffff';
const TEXTS = ['ink', 'ink-soft', 'sage', 'terracotta', 'gold'];
const GROUNDS = ['paper', 'card', 'sage-soft', 'terracotta-soft', 'gold-soft', 'neutral-soft'];

describe('palette', () => {
  it('the luminance formula gives the known extremes', () => {
    expect(contrast('#000000', WHITE)).toBeCloseTo(21, 5);
    expect(contrast(WHITE, WHITE)).toBe(1);
  });

  it.each(TEXTS.flatMap((text) => GROUNDS.map((ground) => [text, ground])))(
    '--%s on --%s reads at 4.5:1 or more',
    (text, ground) => {
      expect(contrast(token(text), token(ground))).toBeGreaterThanOrEqual(4.5);
    },
  );

  // Filled buttons and badges: white text on an accent.
  it.each(['ink', 'sage', 'terracotta', 'gold'])('white on --%s reads at 4.5:1 or more', (fill) => {
    expect(contrast(WHITE, token(fill))).toBeGreaterThanOrEqual(4.5);
  });
});
