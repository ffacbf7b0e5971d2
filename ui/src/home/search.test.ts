import { describe, expect, it } from 'vitest';

import { fold } from '../fold';
import { markSegments, noMatchMessage, searchGroups } from './search';

/** The text with marked parts in [brackets]. */
const marked = (text: string, query: string) =>
  markSegments(text, query)
    .map((segment) => (segment.marked ? `[${segment.text}]` : segment.text))
    .join('');

describe('search words', () => {
  it('folds accents, case and the ligatures', () => {
    expect(fold('Diabète ŒDÈME Cœur ÉTÉ')).toBe('diabete oedeme coeur ete');
  });

  it('reads what was typed as the core does', () => {
    expect(searchGroups('  MR-2403   diabète ')).toEqual([['mr', '2403'], ['diabete']]);
    expect(searchGroups('% « » "toux"')).toEqual([['toux']]);
    expect(searchGroups('')).toEqual([]);
  });

  it.each([
    { text: 'Diabète de type 2', query: 'diabete', expected: '[Diabète] de type 2' },
    { text: 'Patiente diabétique', query: 'DIAB', expected: 'Patiente [diabétique]' },
    { text: 'MR-2403 · Contrôle', query: 'mr-24', expected: '[MR]-[2403] · Contrôle' },
    { text: 'MR-2403', query: '2403', expected: 'MR-[2403]' },
    // Three letters or more are found inside a word, as in the search itself.
    { text: 'prédiabète', query: 'diab', expected: '[prédiabète]' },
    { text: 'Diabète de type 2', query: 'bète', expected: '[Diabète] de type 2' },
    { text: 'MR-2403', query: '240', expected: 'MR-[2403]' },
    // Shorter ones only start a word.
    { text: 'Pied diabétique', query: 'ed', expected: 'Pied diabétique' },
    { text: 'Pied diabétique', query: 'di', expected: 'Pied [diabétique]' },
    { text: 'Œdème des chevilles, pas d’oedème', query: 'oedeme', expected: '[Œdème] des chevilles, pas d’[oedème]' },
    { text: "Crise d'asthme, dyspnée", query: "d'asthme", expected: "Crise [d]'[asthme], dyspnée" },
    { text: 'Toux sèche, toux grasse', query: 'toux seche', expected: '[Toux] [sèche], [toux] grasse' },
    { text: 'saturation 95 %', query: '95%', expected: 'saturation [95] %' },
    { text: 'Toux', query: '%', expected: 'Toux' },
  ])('marks "$query" in "$text"', ({ text, query, expected }) => {
    expect(marked(text, query)).toBe(expected);
  });

  it('says what found nothing', () => {
    expect(noMatchMessage('diabète')).toBe('Aucune consultation ne correspond à « diabète »');
  });
});
