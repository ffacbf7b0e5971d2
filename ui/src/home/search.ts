// How the history's search reads what the doctor typed, and which words of a
// row it marks. The core finds a consultation when every typed word is in its
// reference, reason or report, accents and case aside: a word of three letters
// or more anywhere in a word, a shorter one (or words joined by punctuation,
// such as "MR-24") at the start of words. The same rule marks the words here,
// so that "diabete" and "bète" mark "Diabète".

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

/** Letters a typed word needs to be found inside a word. */
const ANYWHERE_LENGTH = 3;

/** Whether the group is one word found anywhere inside a word. */
function foundAnywhere(group: string[]): boolean {
  return group.length === 1 && Array.from(group[0]).length >= ANYWHERE_LENGTH;
}

/**
 * Cuts `text` into segments, marking the words that answer the query: for a
 * group of one word of three letters or more, each word holding it; for the
 * other groups, consecutive words equal to the group's words, the last one
 * only needing to start with it ("mr-24" marks "MR" and "2403" in "MR-2403").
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
      const answers = foundAnywhere(group)
        ? words[first].folded.includes(group[0])
        : group.every((wanted, offset) => {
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
