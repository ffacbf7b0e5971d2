// Where a sentence of the report comes from in the transcript, and whether
// what it says was said: the passages that hold its words (stemmed, with the
// everyday words patients use for the medical ones), its values read on both
// sides (spoken numbers, doses, durations, blood pressures), its negations
// and its side of the body. Three verdicts: found, to check (the passages
// are there but a value, a side or a negation differs, or a value or a drug
// was not said) and not found. Pure and local: nothing leaves the page.

import { newStemmer } from 'snowball-stemmers';

import { fold } from '../fold';
import pairs from './medicalPairs.json';
import {
  describeValue,
  describeWritten,
  readValues,
  sameKind,
  valuesAgree,
  type Token,
  type Value,
} from './spokenValues';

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
  /** The passages are there, but something differs or was not said: `said` tells what ("dit : 5 mg"). */
  | { kind: 'check'; passages: number[]; said: string[] }
  /** Only the passage holding the word under the caret, when that word was said at all. */
  | { kind: 'not-found'; passages: number[] };

/** Share of the sentence's words that the chosen passages must hold. */
export const FOUND_SHARE = 0.6;
/** At most this many passages support one sentence (questions bring their answer along). */
export const MAX_PASSAGES = 3;
/** Passages gathered for one sentence are at most this far from one another. */
const NEARBY = 2;
/** How far a side of the body is looked for when the passages do not say it. */
const SIDE_NEARBY = 8;
/** A passage longer than this many words is cut, so that a mark stays readable. */
const LONG_PASSAGE_WORDS = 40;
const PIECE_WORDS = 25;

// Small words of speech and of reports, folded. Negations and sides are
// not among them: they are read, not dropped.
const STOP_WORDS = new Set(
  `a au aux avec ce ces cet cette c ca ceci cela celui celle ceux chez d de des du dans donc dont
  elle elles en et est es etes etait etais etaient ete etre eu ai as avons avez ont avait avais avaient avoir
  il ils j je l la le les leur leurs lui m ma me mes moi mon nos notre nous on ou par pour qu que
  qui quoi s sa se ses si son sont suis sommes sur sous t ta te tes toi ton tu un une vos votre vous y
  car or tres trop peu bien bon bonne alors ben bah euh hum hein voila oui ok okay ah oh
  tout tous toute toutes aussi encore comme quand comment autre autres ici la voici
  aujourd hui lorsqu puisqu quelque quelques chose choses faut peut vais va vont allez fait faire
  dit dire depuis pendant apres avant entre vers x c est cest suite partir
  docteur madame monsieur merci accord bonjour revoir
  patient patiente rapporte rapportee signale decrit presente mentionne evoque retrouve note notee
  consultation consulte renseigne renseignee connu connue connus connues notion probable probablement
  cas type lors environ mmhg dela arterielle arteriel predominance evoluant
  initialement initial initiale puis suivi conseils conseil maintien signe signes long cours posologie
  subjectivement notamment abondant abondante abondants abondantes contre precedemment associe associee associes`.split(/\s+/),
);

const NEGATORS = new Set(['eviter', 'evitez', 'evite', 'pas', 'sans', 'aucun', 'aucune', 'ni', 'jamais', 'rien', 'non', 'guere', 'personne']);
const PAST = new Set(['ex', 'ancien', 'ancienne', 'anciens', 'anciennes']);
const FILLERS = new Set(['euh', 'ben', 'bah', 'alors', 'hum', 'ah', 'oh', 'bon', 'eh']);

type Side = 'droite' | 'gauche' | 'deux';
const SIDES: Record<string, Side> = {
  droite: 'droite', droit: 'droite', droits: 'droite', droites: 'droite', dt: 'droite',
  gauche: 'gauche', gauches: 'gauche', g: 'gauche',
  bilateral: 'deux', bilaterale: 'deux', bilateraux: 'deux', bilaterales: 'deux', bilat: 'deux',
};
// "aux deux bras", "des deux côtés": both sides, not the number two.
const PAIRED = new Set(
  `cotes bras jambes bases plis yeux oreilles mollets poumons mains pieds seins genoux hanches epaules chevilles
  coudes amygdales tympans narines reins poignets cuisses fesses aisselles paupieres joues mains orteils`.split(/\s+/),
);
const SIDE_SAID: Record<Side, string> = { droite: 'côté droit', gauche: 'côté gauche', deux: 'des deux côtés' };

const stemmer = newStemmer('french');
const stems = new Map<string, string>();

/** The stem of a word, folded: "brûlures" and "brûlure" meet, "douloureux" becomes "doulour". */
export function stem(word: string): string {
  let stemmed = stems.get(word);
  if (stemmed === undefined) {
    stemmed = fold(stemmer.stem(word.toLowerCase().replace(/œ/g, 'oe').replace(/æ/g, 'ae')));
    stems.set(word, stemmed);
  }
  return stemmed;
}

interface PairData {
  groups: string[][];
  negative: Record<string, string>;
  drugs: string[];
}

/** The word keys of a plain text, stop words left out, before pairs are applied. */
function plainKeys(text: string): string[] {
  return rawTokens(text)
    .filter((t) => t.number === undefined && isContent(t.word))
    .map((t) => stem(t.original));
}

interface Vocabulary {
  /** One word's key → its group's key. */
  single: Map<string, string>;
  /** Medical words meaning the absence of something: key → the group's key of that thing. */
  negative: Map<string, string>;
  /** Several words' keys → a group's key, by first key, longest first. */
  phrases: Map<string, Array<{ keys: string[]; concept: string }>>;
  drugs: Set<string>;
}

/** Words of the pairs that two groups claim: the first group wins, the second loses them. */
export function pairConflicts(): string[] {
  const data = pairs as PairData;
  const owner = new Map<string, number>();
  const conflicts: string[] = [];
  data.groups.forEach((group, g) => {
    for (const expression of group) {
      const keys = plainKeys(expression);
      if (keys.length !== 1) continue;
      const first = owner.get(keys[0]);
      if (first === undefined) owner.set(keys[0], g);
      else if (first !== g) conflicts.push(`${expression} (${data.groups[first][0]} / ${group[0]})`);
    }
  });
  return conflicts;
}

function buildVocabulary(data: PairData): Vocabulary {
  const single = new Map<string, string>();
  const phrases = new Map<string, Array<{ keys: string[]; concept: string }>>();
  data.groups.forEach((group, g) => {
    const concept = `#${g}`;
    for (const expression of group) {
      const keys = plainKeys(expression);
      if (keys.length === 1 && !single.has(keys[0])) single.set(keys[0], concept);
    }
  });
  const mapped = (key: string) => single.get(key) ?? key;
  data.groups.forEach((group, g) => {
    const concept = `#${g}`;
    for (const expression of group) {
      const keys = plainKeys(expression).map(mapped);
      if (keys.length < 2) continue;
      const list = phrases.get(keys[0]) ?? [];
      list.push({ keys, concept });
      list.sort((a, b) => b.keys.length - a.keys.length);
      phrases.set(keys[0], list);
    }
  });
  const negative = new Map<string, string>();
  for (const [word, thing] of Object.entries(data.negative)) {
    const keys = plainKeys(word);
    const target = plainKeys(thing).map(mapped);
    if (keys.length === 1 && target.length === 1) negative.set(keys[0], target[0]);
  }
  const drugs = new Set(data.drugs.map((drug) => mapped(plainKeys(drug)[0] ?? '')));
  return { single, negative, phrases, drugs };
}

let built: Vocabulary | null = null;
function vocabulary(): Vocabulary {
  built ??= buildVocabulary(pairs as PairData);
  return built;
}

interface RawToken extends Token {
  /** The word as written, lower case, accents kept (for the stemmer). */
  original: string;
}

const TOKEN = /(\d+(?:[.,]\d+)?)|([\p{L}\p{N}µ]+)|([°%/])|([,;:.!?()…\n]|\s[-–—]\s)/gu;

function rawTokens(text: string): RawToken[] {
  const tokens: RawToken[] = [];
  let clause = 0;
  TOKEN.lastIndex = 0;
  for (let m = TOKEN.exec(text); m !== null; m = TOKEN.exec(text)) {
    const start = m.index;
    const end = start + m[0].length;
    if (m[4] !== undefined) {
      // Hyphens inside "trente-huit" are not clause ends; a "?" after a "," already ended one.
      clause += 1;
      continue;
    }
    const original = m[0].toLowerCase();
    // "TA" is the blood pressure before it is a possessive.
    const word = m[0] === 'TA' ? 'ta_' : fold(m[0]);
    if (word === 'mais') {
      clause += 1;
      continue;
    }
    const token: RawToken = { word, original, start, end, clause };
    if (m[1] !== undefined) {
      token.number = Number(m[1].replace(',', '.'));
      token.dash = text[end] === '-' && /\d/.test(text[end + 1] ?? '');
    }
    tokens.push(token);
  }
  return tokens;
}

/** A word that carries meaning, with its key and whether it is said negated. */
interface Word {
  key: string;
  negated: boolean;
  start: number;
  end: number;
  clause: number;
  /** Part of a longer expression whose own key comes first ("oreille" in "mal à l'oreille"). */
  part: boolean;
  /** Where the negation is said ("pas" in "pas douloureux"), when it is in the text. */
  negatedAt?: [number, number];
  /** Said as a condition ("si vous voyez flou", "en cas de fièvre"): not a finding. */
  conditional: boolean;
}

interface SideMark {
  side: Side;
  clause: number;
  start: number;
  end: number;
}

/** A text read for matching: its words, values and sides. */
interface Reading {
  words: Word[];
  values: Value[];
  sides: SideMark[];
}

function read(text: string): Reading {
  const tokens = rawTokens(text);
  const used = new Set<number>();
  const sides: SideMark[] = [];
  tokens.forEach((t, i) => {
    const side = SIDES[t.word];
    const next = tokens[i + 1];
    if (side !== undefined && !(t.word === 'g' || t.word === 'dt') ) {
      sides.push({ side, clause: t.clause, start: t.start, end: t.end });
      used.add(i);
    } else if ((t.word === 'deux' || t.word === '2') && next && PAIRED.has(next.word) && next.clause === t.clause) {
      sides.push({ side: 'deux', clause: t.clause, start: t.start, end: next.end });
      used.add(i);
      if (next.word === 'cotes') used.add(i + 1);
    }
  });
  const values = readValues(tokens, used);

  // Negation, clause by clause: "pas de fièvre", "sans défense", "je ne fume
  // plus", and the spoken "ça descend pas" (the words before a closing "pas").
  // Token index → where its negation is said (from its first word to its last).
  const negated = new Map<number, [number, number]>();
  const conditional = new Set<number>();
  let i = 0;
  while (i < tokens.length) {
    let j = i;
    while (j < tokens.length && tokens[j].clause === tokens[i].clause) j += 1;
    const clause = tokens.slice(i, j).map((t) => t.word);
    const ne = clause.findIndex((w) => w === 'ne' || w === 'n');
    const condition = clause.findIndex(
      // "si vous voyez flou", not the answer "Si." nor "si possible".
      (w, k) => (w === 'si' && k + 1 < clause.length && clause[k + 1] !== 'possible') || (w === 'cas' && (clause[k + 1] === 'de' || clause[k + 1] === 'd')),
    );
    if (condition >= 0) for (let k = i + condition; k < j; k += 1) conditional.add(k);
    let from = -1;
    clause.forEach((w, k) => {
      if (from >= 0) return;
      const negator =
        NEGATORS.has(w) ||
        (w === 'plus' && (ne >= 0 || (k === 0 && (clause[1] === 'de' || clause[1] === 'd')))) ||
        (w === 'absence' && (clause[k + 1] === 'de' || clause[k + 1] === 'd'));
      if (negator) from = ne >= 0 && ne < k ? ne : k;
    });
    // "ancien fumeur", "ex-tabagique": who no longer does it.
    clause.forEach((w, k) => {
      if (PAST.has(w) && k + 1 < clause.length) negated.set(i + k + 1, [tokens[i + k].start, tokens[i + k].end]);
    });
    if (from >= 0) {
      const negator = tokens.slice(i, j).findIndex((t, k) => k >= from && NEGATORS.has(t.word)) ;
      const at: [number, number] = [tokens[i + from].start, tokens[i + (negator >= 0 ? negator : from)].end];
      for (let k = i + from; k < j; k += 1) negated.set(k, at);
      const afterwards = tokens.slice(i + from + 1, j).some((t, k) => !used.has(i + from + 1 + k) && isContent(t.word));
      if (!afterwards && ne < 0) for (let k = i; k < i + from; k += 1) negated.set(k, at);
      // Spoken without "ne", the verb comes just before: "ça descend pas dans la jambe".
      else if (ne < 0 && from > 0 && clause[from] !== 'sans') negated.set(i + from - 1, at);
    }
    i = j;
  }

  const words: Word[] = [];
  tokens.forEach((t, k) => {
    if (used.has(k) || t.number !== undefined || !isContent(t.word)) return;
    let key = stem(t.original);
    let isNegated = negated.has(k);
    const negatedAt = negated.get(k);
    const absent = vocabulary().negative.get(key);
    if (absent !== undefined) {
      key = absent;
      isNegated = !isNegated;
    } else {
      key = vocabulary().single.get(key) ?? key;
    }
    words.push({ key, negated: isNegated, negatedAt: isNegated ? negatedAt : undefined, conditional: conditional.has(k), start: t.start, end: t.end, clause: t.clause, part: false });
  });
  // Expressions of several words ("mal à la tête", "prise de sang").
  const all: Word[] = [];
  for (let k = 0; k < words.length; k += 1) {
    const candidates = vocabulary().phrases.get(words[k].key);
    const found = candidates?.find(
      ({ keys }) =>
        k + keys.length <= words.length &&
        keys.every((key, n) => words[k + n].key === key && words[k + n].clause === words[k].clause),
    );
    if (found) {
      const last = words[k + found.keys.length - 1];
      all.push({ ...words[k], key: found.concept, end: last.end, part: false });
      for (let n = 0; n < found.keys.length; n += 1) all.push({ ...words[k + n], part: true });
      k += found.keys.length - 1;
    } else {
      all.push(words[k]);
    }
  }
  return { words: all, values, sides };
}

function isContent(word: string): boolean {
  return !STOP_WORDS.has(word) && !NEGATORS.has(word) && !PAST.has(word) && word !== 'ne' && word !== 'n' && word !== 'plus' && !/^[°%/]$/.test(word);
}

/** The words of a text that carry its meaning, as compared (stems, or a pair's key). */
export function contentWords(text: string): string[] {
  return read(text)
    .words.filter((w) => !w.part)
    .map((w) => w.key);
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
  /** By passage: its words by key, its values and its sides. */
  words: Array<Map<string, Word[]>>;
  values: Value[][];
  sides: SideMark[][];
  /** The passage answering a question, by the question's passage. */
  answers: Map<number, number>;
  /** How telling each key is: rarer in the transcript, heavier. */
  weight: Map<string, number>;
}

function passageOf(passages: Span[], offset: number): number {
  let low = 0;
  let high = passages.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (passages[middle].start <= offset) low = middle;
    else high = middle - 1;
  }
  return low;
}

export function indexTranscript(text: string): TranscriptIndex {
  const passages = sentenceSpans(text).flatMap((span) => cutLong(text, span));
  const reading = read(text);
  const words = passages.map(() => new Map<string, Word[]>());
  const values: Value[][] = passages.map(() => []);
  const sides: SideMark[][] = passages.map(() => []);
  const answers = new Map<number, number>();
  if (passages.length > 0) {
    // A question answered "non" is said negated; answered "oui", said.
    const wordsOf: Word[][] = passages.map(() => []);
    for (const word of reading.words) wordsOf[passageOf(passages, word.start)].push(word);
    passages.forEach((span, p) => {
      if (!/\?\s*$/.test(text.slice(span.start, span.end)) || p + 1 >= passages.length) return;
      answers.set(p, p + 1);
      const reply = rawTokens(text.slice(passages[p + 1].start, passages[p + 1].end)).find((t) => !FILLERS.has(t.word));
      if (reply === undefined) return;
      const no = NEGATORS.has(reply.word);
      const yes = reply.word === 'oui' || reply.word === 'si';
      if (!no && !yes) return;
      wordsOf[p] = wordsOf[p].map((word) => ({ ...word, negated: no, negatedAt: undefined }));
    });
    wordsOf.forEach((list, p) => {
      for (const word of list) {
        const same = words[p].get(word.key);
        if (same) same.push(word);
        else words[p].set(word.key, [word]);
      }
    });
    for (const value of reading.values) values[passageOf(passages, value.start)].push(value);
    for (const side of reading.sides) sides[passageOf(passages, side.start)].push(side);
  }
  const counts = new Map<string, number>();
  for (const map of words) for (const key of map.keys()) counts.set(key, (counts.get(key) ?? 0) + 1);
  const weight = new Map<string, number>();
  for (const [key, count] of counts) weight.set(key, Math.log(1 + passages.length / count));
  return { text, passages, words, values, sides, answers, weight };
}

// Keys of the transcript a key of the report meets: itself, or a word of the
// same family the stemmer left longer ("hypertens" and "hypertensi").
function compatibleKeys(index: TranscriptIndex, key: string): string[] {
  const keys = [key];
  if (key.startsWith('#') || key.length < 5) return keys;
  for (const other of index.weight.keys()) {
    if (other === key || other.startsWith('#') || other.length < 5) continue;
    if (other.startsWith(key) || key.startsWith(other)) keys.push(other);
  }
  return keys;
}

type Status = 'agree' | 'conflict' | null;

interface Wanted {
  word: Word;
  keys: string[];
  surface: string;
}

function statusIn(index: TranscriptIndex, passage: number, wanted: Wanted): { status: Status; said?: Word } {
  let conflict: Word | undefined;
  for (const key of wanted.keys) {
    for (const word of index.words[passage].get(key) ?? []) {
      // What was only said as a possibility cannot support a finding.
      if (word.negated === wanted.word.negated && (!word.conditional || wanted.word.conditional)) {
        return { status: 'agree', said: word };
      }
      conflict ??= word;
    }
  }
  return conflict ? { status: 'conflict', said: conflict } : { status: null };
}

function sideSet(marks: SideMark[]): Set<Side> {
  const set = new Set(marks.map((mark) => mark.side));
  if (set.has('droite') && set.has('gauche')) set.add('deux');
  return set;
}

/**
 * Checks one sentence of a report (or of any text written from the
 * consultation) against the transcript. `caret`, an offset in the sentence,
 * names the word the doctor is on: the passage holding it is always marked
 * when that word was said.
 */
export function matchSentence(index: TranscriptIndex, sentence: string, caret?: number): SentenceMatch {
  const reading = read(sentence);
  const seen = new Set<string>();
  const wanted: Wanted[] = [];
  for (const word of reading.words) {
    if (word.part || seen.has(word.key)) continue;
    seen.add(word.key);
    wanted.push({ word, keys: compatibleKeys(index, word.key), surface: sentence.slice(word.start, word.end) });
  }
  if (wanted.length === 0 && reading.values.length === 0) return { kind: 'nothing' };
  const count = index.passages.length;
  const within = (passage: number, chosen: number[]) => chosen.some((other) => Math.abs(other - passage) <= NEARBY);

  const valuePassages = reading.values.map((value) =>
    index.values.flatMap((said, p) => (said.some((v) => valuesAgree(value, v)) ? [p] : [])),
  );
  // The passages: the most telling one, then nearby ones that add words.
  const chosen: number[] = [];
  const covered = new Map<Wanted, Status>();
  const limit = wanted.length >= 4 ? MAX_PASSAGES : 2;
  while (chosen.length < limit) {
    let best = -1;
    let bestGain = 0;
    for (let p = 0; p < count; p += 1) {
      if (chosen.includes(p) || (chosen.length > 0 && !within(p, chosen))) continue;
      let gain = 0;
      for (const item of wanted) {
        if (covered.get(item) === 'agree') continue;
        const { status } = statusIn(index, p, item);
        const weight = index.weight.get(item.keys.find((key) => index.words[p].has(key)) ?? '') ?? 0;
        if (status === 'agree') gain += weight;
        else if (status === 'conflict' && !covered.has(item)) gain += weight / 2;
      }
      // The values of the sentence, said here or close by, tell two passages apart.
      if (chosen.length === 0 || gain > 0) {
        for (const holding of valuePassages) {
          if (holding.includes(p)) gain += 0.5;
          else if (holding.some((q) => Math.abs(q - p) <= NEARBY)) gain += 0.25;
        }
      }
      if (gain > bestGain + 1e-9) {
        best = p;
        bestGain = gain;
      }
    }
    if (best < 0) break;
    const adds = wanted.some((item) => {
      const { status } = statusIn(index, best, item);
      return status === 'agree' ? covered.get(item) !== 'agree' : status === 'conflict' && !covered.has(item);
    });
    if (chosen.length > 0 && !adds) break;
    chosen.push(best);
    for (const item of wanted) {
      const { status } = statusIn(index, best, item);
      if (status === 'agree' || (status === 'conflict' && !covered.has(item))) covered.set(item, status);
    }
  }
  const supporting = new Set<number>(chosen);
  for (const p of chosen) {
    const answer = index.answers.get(p);
    if (answer !== undefined) supporting.add(answer);
  }

  const caretPassage = caret === undefined ? undefined : passageOfCaret(index, reading, wanted, caret, [...supporting]);
  const share = wanted.length === 0 ? 1 : covered.size / wanted.length;
  const valuesOnly = wanted.length === 0;
  if (chosen.length === 0 || (!valuesOnly && share < FOUND_SHARE)) {
    return { kind: 'not-found', passages: caretPassage === undefined ? [] : [caretPassage] };
  }

  // "Pas de nodule thyroïdien": once the negated head word is found negated,
  // the words that qualify it may be said without the negation.
  for (const item of wanted) {
    if (covered.get(item) !== 'conflict' || !item.word.negated) continue;
    const head = wanted.some(
      (other) => other !== item && other.word.negated && other.word.clause === item.word.clause && covered.get(other) === 'agree',
    );
    if (head) covered.set(item, 'agree');
  }
  const said: string[] = [];
  const marks = new Set<number>(supporting);
  const text = index.text;
  // Negated on one side only: "pas douloureux" cannot support "douloureux".
  for (const item of wanted) {
    if (covered.get(item) !== 'conflict') continue;
    let word: Word | undefined;
    for (const p of supporting) word ??= statusIn(index, p, item).said;
    if (!word) continue;
    const from = word.negatedAt ? Math.min(word.negatedAt[0], word.start) : word.start;
    const to = word.negatedAt ? Math.max(word.negatedAt[1], word.end) : word.end;
    let shown = text.slice(word.start, word.end);
    if (word.conditional && !item.word.conditional) shown += ' (évoqué comme éventualité)';
    else if (word.negated) shown = word.negatedAt && to - from <= 48 ? text.slice(from, to) : `non (${shown})`;
    said.push(`dit : ${shown.replace(/\s+/g, ' ')}`);
  }
  // A drug of the sentence that was not said.
  for (const item of wanted) {
    if (vocabulary().drugs.has(item.word.key) && covered.get(item) !== 'agree') said.push(`non dit : ${item.surface}`);
  }
  // Every value must agree with what was said.
  const near = (p: number) => p >= 0 && p < count && !supporting.has(p) && [...supporting].some((s) => Math.abs(s - p) <= NEARBY);
  for (const value of reading.values) {
    const inSupport = [...supporting].flatMap((p) => index.values[p].map((v) => [p, v] as const));
    if (inSupport.some(([, v]) => valuesAgree(value, v))) continue;
    // Another value of the same kind where the sentence was found: that is what was said.
    const other = inSupport.find(([, v]) => sameKind(value, v));
    if (other) {
      said.push(`dit : ${describeValue(other[1], value)}`);
      continue;
    }
    let found = -1;
    for (let p = 0; p < count && found < 0; p += 1) {
      if (near(p) && index.values[p].some((v) => valuesAgree(value, v))) found = p;
    }
    if (found >= 0) marks.add(found);
    else said.push(`non dit : ${describeWritten(value)}`);
  }
  // The side must be the one said next to the words the sentence shares.
  const sentenceSides = sideSet(reading.sides);
  if (sentenceSides.size > 0) {
    const sharedClauses = new Set<number>();
    for (const p of supporting) {
      for (const item of wanted) for (const key of item.keys) for (const w of index.words[p].get(key) ?? []) sharedClauses.add(w.clause);
    }
    // In each passage, the sides said in the clauses the sentence shares, else all of its sides.
    let sides = [...supporting].flatMap((p) => {
      const shared = index.sides[p].filter((mark) => sharedClauses.has(mark.clause));
      return shared.length > 0 ? shared : index.sides[p];
    });
    if (sides.length === 0) {
      // "Il a mal de quel côté ? À gauche, il se tient l'oreille.": the side
      // may come a few exchanges later, next to a word of the sentence.
      const related = new Set<string>();
      for (const p of supporting) {
        for (const list of index.words[p].values()) {
          for (const w of list) if (wanted.some((item) => item.keys.includes(w.key))) related.add(w.key);
        }
        for (const list of index.words[p].values()) {
          for (const w of list) {
            if (w.part && [...index.words[p].values()].some((l) => l.some((o) => related.has(o.key) && !o.part && o.start <= w.start && w.end <= o.end))) {
              related.add(w.key);
            }
          }
        }
      }
      const holds = (p: number) => [...related].some((key) => index.words[p].has(key));
      for (let distance = 1; distance <= SIDE_NEARBY && sides.length === 0; distance += 1) {
        for (const p of [...supporting].flatMap((s) => [s - distance, s + distance])) {
          if (p < 0 || p >= count || supporting.has(p) || index.sides[p].length === 0) continue;
          if (distance > NEARBY && !holds(p)) continue;
          sides = index.sides[p];
          marks.add(p);
          break;
        }
      }
    }
    // "des deux côtés" said does not support one side written.
    const saidSides = sideSet(sides);
    const missing = [...new Set(reading.sides.map((mark) => mark.side))].filter((side) => !saidSides.has(side));
    if (missing.length > 0) {
      said.push(saidSides.size === 0 ? 'côté non dit' : `dit : ${SIDE_SAID[saidSides.has('deux') ? 'deux' : [...saidSides][0]]}`);
    }
  }
  if (caretPassage !== undefined) marks.add(caretPassage);
  const passages = [...marks].sort((a, b) => a - b);
  return said.length > 0 ? { kind: 'check', passages, said } : { kind: 'found', passages };
}

// The passage holding what the caret is on (a word, a value, a side), the
// one nearest to the passages already chosen.
function passageOfCaret(
  index: TranscriptIndex,
  reading: Reading,
  wanted: Wanted[],
  caret: number,
  chosen: number[],
): number | undefined {
  const on = (span: { start: number; end: number }) => span.start <= caret && caret <= span.end;
  const holding: number[] = [];
  const item = wanted.find((w) => on(w.word)) ?? wanted.find((w) => !w.word.part && reading.words.some((p) => p.part && on(p) && p.start >= w.word.start && p.end <= w.word.end));
  const value = reading.values.find(on);
  const side = reading.sides.find(on);
  for (let p = 0; p < index.passages.length; p += 1) {
    if (item && statusIn(index, p, item).status !== null) holding.push(p);
    else if (value && index.values[p].some((v) => valuesAgree(value, v) || sameKind(value, v))) holding.push(p);
    else if (side && index.sides[p].some((s) => s.side === side.side)) holding.push(p);
  }
  if (holding.length === 0) return undefined;
  if (holding.some((p) => chosen.includes(p))) return holding.find((p) => chosen.includes(p));
  if (chosen.length === 0) return holding[0];
  const distance = (p: number) => Math.min(...chosen.map((c) => Math.abs(c - p)));
  return holding.reduce((best, p) => (distance(p) < distance(best) ? p : best));
}
