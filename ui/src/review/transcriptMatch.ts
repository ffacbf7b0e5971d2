// Where a sentence of the report comes from in the transcript: passages
// found by the words they share, French accents, elisions, plurals and small
// words taken into account. Pure and local: nothing leaves the page.

import { fold } from '../fold';

/** A stretch of text, by character offsets (`end` excluded). */
export interface Span {
  start: number;
  end: number;
}

/** What was found for one sentence of the report. */
export type SentenceMatch =
  /** The sentence holds nothing worth looking for ("Non renseigné", a lone "Oui."). */
  | { kind: 'nothing' }
  /** Indexes of the passages, in transcript order. */
  | { kind: 'found'; passages: number[] }
  | { kind: 'not-found' };

/** Share of the sentence's words that the chosen passages must hold together. */
export const FOUND_SHARE = 0.6;
/** At most this many passages are marked for one sentence. */
export const MAX_PASSAGES = 3;
/** A passage longer than this many words is cut, so that a mark stays readable. */
const LONG_PASSAGE_WORDS = 40;
const PIECE_WORDS = 25;
/** Words are compared on their first letters, so that "hypertension" meets "hypertendu". */
const STEM_LENGTH = 6;

// Small words of speech and of reports, accents already removed. Negations
// are among them: the passage where the fever was talked about is the one to
// show for "pas de fièvre".
const STOP_WORDS = new Set(
  `a au aux avec ce ces cet cette c ca ceci cela celui celle ceux chez d de des du dans donc dont
  elle elles en et est es etes etait etais etaient ete etre eu ai as avons avez ont avait avais avaient avoir
  il ils j je l la le les leur leurs lui m ma me mes moi mon n ne ni nos notre nous on ou par pas pour qu que
  qui quoi s sa se ses si son sont suis sommes sur sous t ta te tes toi ton tu un une vos votre vous y
  mais car or ni plus moins tres trop peu bien bon bonne alors ben bah euh hum hein voila oui non ok okay
  rien tout tous toute toutes aussi encore deja comme quand comment meme autre autres ici la voici
  aujourd hui jusqu lorsqu puisqu quelque quelques chose choses faut peut vais va vont allez fait faire
  dit dire depuis pendant apres avant entre vers sans
  docteur madame monsieur merci accord bonjour revoir
  patient patiente rapporte rapportee signale decrit presente mentionne evoque retrouve note notee
  consultation consulte renseigne renseignee connu connue connus connues notion probable probablement
  predominance evoluant ancien ancienne anciens arterielle arteriel`.split(/\s+/),
);

// The report's medical words and the everyday words a patient says for them
// (by the start of the folded word), so that "radiographie pulmonaire" meets
// "une radio des poumons". Both sides go through it.
const LAY_TERMS: ReadonlyArray<readonly [string, string]> = [
  ['hypertens', 'tension'],
  ['pulmon', 'poumon'],
  ['radiograph', 'radio'],
  ['noctur', 'nuit'],
  ['sommeil', 'dormir'],
  ['erythem', 'rouge'],
  ['antituss', 'toux'],
  ['touss', 'toux'],
  ['fum', 'fumer'],
  ['tabac', 'fumer'],
  ['tabag', 'fumer'],
  ['sevr', 'arreter'],
  ['arret', 'arreter'],
  ['febri', 'fievre'],
  ['apyre', 'fievre'],
  ['hyperther', 'fievre'],
  ['cephal', 'tete'],
  ['thorac', 'poitrine'],
  ['abdom', 'ventre'],
  ['dyspn', 'souffle'],
  ['essouffl', 'souffle'],
  ['asthen', 'fatigue'],
  ['fatig', 'fatigue'],
  ['odynophag', 'gorge'],
  ['pharyn', 'gorge'],
  ['cardi', 'coeur'],
  ['dizain', '10'],
  ['quinzain', '15'],
];

function layTerm(word: string): string {
  for (const [start, lay] of LAY_TERMS) if (word.startsWith(start)) return lay;
  return word;
}

// Spoken numbers, so that "trois jours" meets "3 jours".
const NUMBER_WORDS: Record<string, string> = {
  zero: '0', deux: '2', trois: '3', quatre: '4', cinq: '5', six: '6', sept: '7', huit: '8', neuf: '9',
  dix: '10', onze: '11', douze: '12', treize: '13', quatorze: '14', quinze: '15', seize: '16',
  vingt: '20', trente: '30', quarante: '40', cinquante: '50', soixante: '60', cent: '100',
};

// Abbreviations of reports, as a patient or a doctor says them aloud.
const ABBREVIATIONS: Record<string, string> = {
  hta: 'hypertension',
  ta: 'tension',
  atcd: 'antecedent',
  ttt: 'traitement',
  fc: 'frequence',
  rdv: 'rendez',
};

function stem(word: string): string {
  if (/^\d+$/.test(word)) return word.replace(/^0+(?=\d)/, '');
  let stemmed = word;
  if (stemmed.length > 3 && /[sx]$/.test(stemmed)) stemmed = stemmed.slice(0, -1);
  if (stemmed.length > 3 && stemmed.endsWith('e')) stemmed = stemmed.slice(0, -1);
  return stemmed.slice(0, STEM_LENGTH);
}

/**
 * The words of a text that carry its meaning, stemmed. Apostrophes split
 * words, so "l'hypertension" gives "hypertension" and the elided "l" is a
 * small word.
 */
export function contentWords(text: string): string[] {
  const words: string[] = [];
  for (const raw of fold(text).split(/[^\p{L}\p{N}]+/u)) {
    if (raw === '') continue;
    // "TA" is the blood pressure before it is a possessive.
    const word = ABBREVIATIONS[raw] ?? NUMBER_WORDS[raw] ?? raw;
    if (STOP_WORDS.has(word)) continue;
    words.push(stem(layTerm(word)));
  }
  return words;
}

const SENTENCE_END = /[.!?…]/;

/**
 * The sentences of a text: each ends at ".", "!", "?" or "…" followed by a
 * space (so "38.5" stays whole) or at a line break. Spans exclude the spaces
 * around a sentence; empty sentences are skipped.
 */
export function sentenceSpans(text: string): Span[] {
  const spans: Span[] = [];
  let start = 0;
  const close = (end: number) => {
    let from = start;
    let to = end;
    while (from < to && /\s/.test(text[from])) from += 1;
    while (to > from && /\s/.test(text[to - 1])) to -= 1;
    if (to > from) spans.push({ start: from, end: to });
    start = end;
  };
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === '\n') {
      close(i + 1);
    } else if (SENTENCE_END.test(c)) {
      let end = i + 1;
      while (end < text.length && /[.!?…»")\]]/.test(text[end])) end += 1;
      if (end === text.length || /\s/.test(text[end])) {
        close(end);
        i = end - 1;
      }
    }
  }
  close(text.length);
  return spans;
}

/** The sentence around a caret at `offset` (a caret just after a sentence belongs to it). */
export function sentenceAt(text: string, offset: number): Span | null {
  const spans = sentenceSpans(text);
  if (spans.length === 0) return null;
  let found = spans[0];
  for (const span of spans) {
    if (span.start <= offset) found = span;
    else break;
  }
  return found;
}

function wordSpans(text: string, span: Span): Span[] {
  const words: Span[] = [];
  const pattern = /\S+/g;
  const slice = text.slice(span.start, span.end);
  for (let m = pattern.exec(slice); m !== null; m = pattern.exec(slice)) {
    words.push({ start: span.start + m.index, end: span.start + m.index + m[0].length });
  }
  return words;
}

// A transcript without punctuation would make one passage of several
// minutes: long sentences are cut at commas, then every few words.
function cutLong(text: string, span: Span): Span[] {
  const words = wordSpans(text, span);
  if (words.length <= LONG_PASSAGE_WORDS) return [span];
  const pieces: Span[] = [];
  let first = 0;
  for (let i = 0; i < words.length; i += 1) {
    const count = i - first + 1;
    const atComma = /[,;:]$/.test(text.slice(words[i].start, words[i].end));
    if ((atComma && count >= PIECE_WORDS / 2) || count >= PIECE_WORDS || i === words.length - 1) {
      pieces.push({ start: words[first].start, end: words[i].end });
      first = i + 1;
    }
  }
  return pieces;
}

/** The transcript cut into passages, with what is needed to match sentences against it. */
export interface TranscriptIndex {
  text: string;
  passages: Span[];
  words: Set<string>[];
  /** How telling each word is: rarer in the transcript, heavier. */
  weight: Map<string, number>;
}

export function indexTranscript(text: string): TranscriptIndex {
  const passages = sentenceSpans(text).flatMap((span) => cutLong(text, span));
  const words = passages.map((span) => new Set(contentWords(text.slice(span.start, span.end))));
  const counts = new Map<string, number>();
  for (const set of words) for (const word of set) counts.set(word, (counts.get(word) ?? 0) + 1);
  const weight = new Map<string, number>();
  for (const [word, count] of counts) weight.set(word, Math.log(1 + passages.length / count));
  return { text, passages, words, weight };
}

function distance(chosen: number[], passage: number): number {
  return Math.min(...chosen.map((other) => Math.abs(other - passage)));
}

/**
 * The passages a sentence most likely comes from: the passage sharing the
 * most telling words with it, then, for a sentence that gathers several
 * things said apart, the passages holding its other words. Found when the
 * chosen passages hold at least `FOUND_SHARE` of the sentence's words.
 */
export function matchSentence(index: TranscriptIndex, sentence: string): SentenceMatch {
  const wanted = new Set(contentWords(sentence));
  if (wanted.size === 0) return { kind: 'nothing' };
  const remaining = new Set(wanted);
  const chosen: number[] = [];
  // A passage added after the first must bring enough: one common word of a
  // long sentence is chance, not a source.
  const laterMinimum = wanted.size >= 5 ? 2 : 1;
  while (chosen.length < MAX_PASSAGES && remaining.size > 0) {
    let best = -1;
    let bestGain = 0;
    let bestCount = 0;
    index.words.forEach((words, passage) => {
      if (chosen.includes(passage)) return;
      let gain = 0;
      let count = 0;
      for (const word of remaining) {
        if (!words.has(word)) continue;
        gain += index.weight.get(word) ?? 0;
        count += 1;
      }
      // Of two passages as telling, the one next to what was already
      // chosen: a sentence usually sums up one stretch of talk.
      const closer =
        gain === bestGain && best >= 0 && chosen.length > 0 && distance(chosen, passage) < distance(chosen, best);
      if (gain > bestGain || closer) {
        best = passage;
        bestGain = gain;
        bestCount = count;
      }
    });
    if (best < 0 || bestCount < (chosen.length === 0 ? 1 : laterMinimum)) break;
    chosen.push(best);
    for (const word of index.words[best]) remaining.delete(word);
  }
  const share = (wanted.size - remaining.size) / wanted.size;
  if (share < FOUND_SHARE) return { kind: 'not-found' };
  return { kind: 'found', passages: chosen.sort((a, b) => a - b) };
}
