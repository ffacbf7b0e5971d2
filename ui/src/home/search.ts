// How the history's search reads what the doctor typed, and which words of a
// row it marks. The core finds a consultation when every typed word starts a
// word of its reference, reason or report, accents and case aside; the same
// rule marks the words here, so that "diabete" marks "Diabète".

import { fold } from '../fold';

/** Debounce between a keystroke and the search it starts. */
export const SEARCH_DELAY_MS = 200;

const WORD = /[\p{L}\p{N}\p{M}]+/gu;

/** The folded words of `text`, in order. */
function foldedWords(text: string): string[] {
  return Array.from(text.matchAll(WORD), (match) => fold(match[0]));
}

/**
 * What was typed, as the core reads it: one group per space-separated piece,
 * each group the words of that piece ("MR-2403" gives ["mr", "2403"]).
 * Pieces without a letter or digit ("%", "«") are dropped.
 */
export function searchGroups(query: string): string[][] {
  return query
    .split(/\s+/)
    .map(foldedWords)
    .filter((group) => group.length > 0);
}

/** A piece of displayed text, marked when it is one of the found words. */
export interface Segment {
  text: string;
  marked: boolean;
}

/**
 * Cuts `text` into segments, marking the words that answer the query: for
 * each group, consecutive words equal to the group's words, the last one only
 * needing to start with it ("mr-24" marks "MR" and "2403" in "MR-2403").
 */
export function markSegments(text: string, query: string): Segment[] {
  const groups = searchGroups(query);
  const words = Array.from(text.matchAll(WORD), (match) => ({
    start: match.index ?? 0,
    end: (match.index ?? 0) + match[0].length,
    folded: fold(match[0]),
  }));
  const marked = new Array<boolean>(words.length).fill(false);
  for (const group of groups) {
    for (let first = 0; first + group.length <= words.length; first += 1) {
      const answers = group.every((wanted, offset) => {
        const word = words[first + offset].folded;
        return offset === group.length - 1 ? word.startsWith(wanted) : word === wanted;
      });
      if (answers) group.forEach((_, offset) => (marked[first + offset] = true));
    }
  }

  const segments: Segment[] = [];
  let from = 0;
  const push = (piece: string, isMarked: boolean) => {
    if (piece === '') return;
    const last = segments[segments.length - 1];
    if (last && last.marked === isMarked) last.text += piece;
    else segments.push({ text: piece, marked: isMarked });
  };
  words.forEach((word, index) => {
    if (!marked[index]) return;
    push(text.slice(from, word.start), false);
    push(text.slice(word.start, word.end), true);
    from = word.end;
  });
  push(text.slice(from), false);
  return segments;
}

/** The sentence shown when a search finds nothing. */
export function noMatchMessage(query: string): string {
  return `Aucune consultation ne correspond à « ${query} »`;
}
