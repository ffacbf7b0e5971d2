// Numbers and units, written or spoken, read as values: "trente-huit cinq"
// is 38.5 (or 38 and 5), "quatorze huit" a blood pressure of 140/80, "un
// gramme trois fois par jour" 1 g and 3 a day, "J10" ten days. Both the
// report and the transcript are read this way, so that a value of the
// report can be compared with what was said.

/** A word of a text, folded, with its place. */
export interface Token {
  /** Folded text ("°", "%" and "/" are tokens of their own). */
  word: string;
  start: number;
  end: number;
  /** Digits ("38,5" gives 38.5). */
  number?: number;
  /** Clause inside its text: commas, semicolons and sentence ends separate clauses. */
  clause: number;
  /** Joined to the next token by a hyphen ("3-4"). */
  dash?: boolean;
}

export type Dimension =
  | 'mass'
  | 'weight'
  | 'volume'
  | 'time'
  | 'temperature'
  | 'percent'
  | 'rate'
  | 'length'
  | 'count'
  | 'frequency';

interface Unit {
  dimension: Dimension;
  /** In the dimension's smallest unit (mg, ml, minutes). */
  factor: number;
  label: string;
}

const unit = (dimension: Dimension, factor: number, label: string): Unit => ({ dimension, factor, label });
const MG = unit('mass', 1, 'mg');
const G = unit('mass', 1000, 'g');
const UG = unit('mass', 0.001, 'µg');
const KG = unit('weight', 1, 'kg');
const ML = unit('volume', 1, 'ml');
const L = unit('volume', 1000, 'l');
const MIN = unit('time', 1, 'min');
const HOUR = unit('time', 60, 'h');
const DAY = unit('time', 1440, 'j');
const WEEK = unit('time', 10080, 'semaine(s)');
const MONTH = unit('time', 43200, 'mois');
const YEAR = unit('time', 525600, 'an(s)');
const DEGREE = unit('temperature', 1, '°C');
const PERCENT = unit('percent', 1, '%');
const PER_MINUTE = unit('rate', 1, '/min');
const CM = unit('length', 1, 'cm');
const DAILY = unit('frequency', 1, 'fois par jour');
const TIMES = unit('frequency', 1, 'fois');
const WEEKLY = unit('frequency', 1 / 7, 'fois par semaine');

/** Unit words, folded, as written in reports and as said. */
const UNITS: Record<string, Unit> = {
  mg: MG, milligramme: MG, milligrammes: MG,
  g: G, gr: G, gramme: G, grammes: G,
  µg: UG, mcg: UG, ug: UG, microgramme: UG, microgrammes: UG, gamma: UG, gammas: UG,
  kg: KG, kilo: KG, kilos: KG, kilogramme: KG, kilogrammes: KG,
  ml: ML, millilitre: ML, millilitres: ML, cl: unit('volume', 10, 'cl'), l: L, litre: L, litres: L,
  min: MIN, mn: MIN, minute: MIN, minutes: MIN,
  h: HOUR, heure: HOUR, heures: HOUR,
  j: DAY, jr: DAY, jrs: DAY, jour: DAY, jours: DAY, journee: DAY, journees: DAY,
  sem: WEEK, semaine: WEEK, semaines: WEEK,
  mois: MONTH,
  an: YEAR, ans: YEAR, annee: YEAR, annees: YEAR,
  '°': DEGREE, '°c': DEGREE, degre: DEGREE, degres: DEGREE,
  '%': PERCENT,
  bpm: PER_MINUTE, battements: PER_MINUTE, pulsations: PER_MINUTE,
  cm: CM, centimetre: CM, centimetres: CM,
  cp: unit('count', 1, 'cp'), cpr: unit('count', 1, 'cp'), comprime: unit('count', 1, 'cp'), comprimes: unit('count', 1, 'cp'),
  gelule: unit('count', 1, 'gélule(s)'), gelules: unit('count', 1, 'gélule(s)'),
  sachet: unit('count', 1, 'sachet(s)'), sachets: unit('count', 1, 'sachet(s)'),
  goutte: unit('count', 1, 'goutte(s)'), gouttes: unit('count', 1, 'goutte(s)'),
  bouffee: unit('count', 1, 'bouffée(s)'), bouffees: unit('count', 1, 'bouffée(s)'),
  prise: DAILY, prises: DAILY,
  fois: TIMES,
};

const DIGIT_WORDS: Record<string, number> = {
  zero: 0, un: 1, une: 1, deux: 2, trois: 3, quatre: 4, cinq: 5, six: 6, sept: 7, huit: 8, neuf: 9,
};
const TEENS: Record<string, number> = { dix: 10, onze: 11, douze: 12, treize: 13, quatorze: 14, quinze: 15, seize: 16 };
const TENS: Record<string, number> = { vingt: 20, vingts: 20, trente: 30, quarante: 40, cinquante: 50, soixante: 60 };
/** "une dizaine de jours" is about ten days. */
const ROUND: Record<string, number> = {
  dizaine: 10, douzaine: 12, quinzaine: 15, vingtaine: 20, trentaine: 30, quarantaine: 40, cinquantaine: 50, centaine: 100,
};

export function isNumberWord(word: string): boolean {
  return (
    word in DIGIT_WORDS || word in TEENS || word in TENS || word in ROUND ||
    word === 'cent' || word === 'cents' || word === 'mille'
  );
}

/**
 * The numbers of a run of number words, each as long as French allows:
 * ["trente", "huit", "cinq"] → [38, 5]; ["quatre", "vingt", "douze"] → [92];
 * ["deux", "cent", "cinquante"] → [250]; ["quatorze", "huit"] → [14, 8].
 */
export function readNumberWords(words: readonly string[]): number[] {
  const numbers: number[] = [];
  let current: number | null = null;
  let last = '';
  for (const word of words) {
    // "vingt et un", "soixante et onze".
    if (word === 'et') continue;
    let next = extendNumber(current, last, word);
    if (next === null) {
      if (current !== null) numbers.push(current);
      next = extendNumber(null, '', word);
    }
    current = next;
    last = word;
  }
  if (current !== null) numbers.push(current);
  return numbers;
}

// `current` followed by `word`, or null when the word starts another number.
function extendNumber(current: number | null, last: string, word: string): number | null {
  const below = current === null ? 0 : current % 100;
  const round = current !== null && current >= 100 && below === 0;
  if (word in ROUND) return current === null ? ROUND[word] : null;
  if (word === 'cent' || word === 'cents') {
    if (current === null) return 100;
    return current < 10 ? current * 100 : null;
  }
  if (word === 'mille') {
    if (current === null) return 1000;
    return current < 1000 ? current * 1000 : null;
  }
  if (word in TENS) {
    if (word.startsWith('vingt') && last === 'quatre' && current !== null && below % 10 === 4) return current - 4 + 80;
    if (current === null) return TENS[word];
    return round ? current + TENS[word] : null;
  }
  if (word in TEENS) {
    if (current === null) return TEENS[word];
    if (round) return current + TEENS[word];
    return (below === 60 || below === 80) && last !== 'un' ? current + TEENS[word] : null;
  }
  if (word in DIGIT_WORDS) {
    const digit = DIGIT_WORDS[word];
    if (current === null) return digit;
    if (digit === 0) return null;
    if (round) return current + digit;
    if (below >= 20 && below % 10 === 0) return current + digit;
    if (last === 'dix' && (below === 10 || below === 70 || below === 90) && digit >= 7) return current + digit;
    return null;
  }
  return null;
}

/** A value read in a text: its possible readings, a unit when one was given. */
export interface Value {
  /** The readings: "trente-huit cinq" may be 38, 5 or 38.5; "3 à 4 jours" is 3 or 4. */
  readings: number[];
  unit: Unit | null;
  /** Blood pressure readings, in mmHg ("14/8" and "quatorze huit" give 140/80). */
  pressures: Array<[number, number]>;
  start: number;
  end: number;
}

const decimal = (whole: number, part: number) => whole + part / 10 ** String(part).length;

function pressure(high: number, low: number): [number, number] | null {
  if (high >= 8 && high <= 30 && low >= 4 && low <= 20 && high > low) return [high * 10, low * 10];
  if (high >= 70 && high <= 300 && low >= 30 && low <= 200 && high > low) return [high, low];
  return null;
}

// Words that, after "un" or "une", make it the number one: "un mois", "une fois".
function startsUnit(word: string | undefined): boolean {
  return word !== undefined && (word in UNITS || word === 'demi' || word === 'demie' || word === 'virgule');
}

/**
 * The values of a text. `used` receives the index of every token that is
 * part of a value, so that these words are not compared as words.
 */
export function readValues(tokens: readonly Token[], used: Set<number>): Value[] {
  const values: Value[] = [];
  const at = (i: number) => tokens[i]?.word;
  const sameClause = (a: number, b: number) => tokens[a] && tokens[b] && tokens[a].clause === tokens[b].clause;
  let i = 0;
  while (i < tokens.length) {
    const token = tokens[i];
    if (used.has(i)) {
      i += 1;
      continue;
    }
    let readings: number[] = [];
    let pressures: Array<[number, number]> = [];
    let first = i;
    let last = i;
    // "l'an dernier", "l'année dernière", "avant-hier": durations said without a number.
    const next = at(i + 1);
    const past =
      (token.word === 'an' || token.word === 'annee') && (next === 'dernier' || next === 'derniere')
        ? { readings: [1], unit: YEAR }
        : token.word === 'avant' && next === 'hier'
          ? { readings: [2], unit: DAY }
          : null;
    if (past && sameClause(i, i + 1)) {
      values.push({ ...past, pressures: [], start: token.start, end: tokens[i + 1].end });
      used.add(i);
      used.add(i + 1);
      i += 2;
      continue;
    }
    if (/^j\+?\d+$/.test(token.word)) {
      // "J10": the tenth day.
      values.push({ readings: [Number(token.word.replace(/\D/g, ''))], unit: DAY, pressures: [], start: token.start, end: token.end });
      used.add(i);
      i += 1;
      continue;
    }
    if (token.number !== undefined) {
      readings = [token.number];
      // "140/80", "14/8": a blood pressure; "3-4 jours", "6 à 7": a range.
      if (at(i + 1) === '/' && tokens[i + 2]?.number !== undefined) {
        const read = pressure(token.number, tokens[i + 2].number!);
        if (read) {
          pressures = [read];
          last = i + 2;
        }
      } else if (token.dash && tokens[i + 1]?.number !== undefined) {
        readings.push(tokens[i + 1].number!);
        last = i + 1;
      } else if ((at(i + 1) === 'a' || at(i + 1) === 'ou') && tokens[i + 2]?.number !== undefined && sameClause(i, i + 2)) {
        readings.push(tokens[i + 2].number!);
        last = i + 2;
      }
    } else if (isNumberWord(token.word) || ((token.word === 'un' || token.word === 'une') && startsUnit(at(i + 1)))) {
      const words: string[] = [];
      let j = i;
      while (j < tokens.length && sameClause(i, j)) {
        const word = tokens[j].word;
        const one = word === 'un' || word === 'une';
        if (isNumberWord(word) && (!one || j > i || startsUnit(at(j + 1)) || isNumberWord(at(j + 1) ?? ''))) {
          words.push(word);
        } else if (word === 'et' && j > i && (at(j + 1) === 'un' || at(j + 1) === 'une' || at(j + 1) === 'onze')) {
          words.push(word);
        } else break;
        j += 1;
      }
      if (words.length === 0) {
        i += 1;
        continue;
      }
      last = j - 1;
      const numbers = readNumberWords(words);
      readings = [...numbers];
      if (at(j) === 'virgule' && isNumberWord(at(j + 1) ?? '')) {
        const part = readNumberWords([at(j + 1)!])[0];
        readings.push(decimal(numbers[numbers.length - 1], part));
        last = j + 1;
      }
      if (numbers.length === 2) {
        const [high, low] = numbers;
        if (low < 100) readings.push(decimal(high, low));
        const read = pressure(high, low);
        if (read) pressures.push(read);
      } else if (at(j) === 'sur' && isNumberWord(at(j + 1) ?? '')) {
        // "cent quarante sur quatre-vingts".
        let k = j + 1;
        const lows: string[] = [];
        while (k < tokens.length && isNumberWord(tokens[k].word)) lows.push(tokens[k++].word);
        const read = pressure(numbers[0], readNumberWords(lows)[0]);
        if (read) {
          pressures.push(read);
          last = k - 1;
        }
      }
    } else {
      i += 1;
      continue;
    }
    // "un demi", "une demi-heure".
    if ((at(last + 1) === 'demi' || at(last + 1) === 'demie') && readings.length === 1 && readings[0] === 1 && first === last) {
      readings = [0.5];
      last += 1;
    }
    let read: Unit | null = null;
    const u = last + 1;
    const word = at(u);
    if (word === 'pour' && at(u + 1) === 'cent') {
      read = PERCENT;
      last = u + 1;
    } else if (word === '/' && (at(u + 1) === 'j' || at(u + 1) === 'jour' || at(u + 1) === 'jours')) {
      read = DAILY;
      last = u + 1;
    } else if (word === '/' && (at(u + 1) === 'min' || at(u + 1) === 'mn')) {
      read = PER_MINUTE;
      last = u + 1;
    } else if (word === 'x' && at(u + 1) === '/' && at(u + 2) === 'j') {
      read = DAILY;
      last = u + 2;
    } else if (word !== undefined && word in UNITS && sameClause(last, u)) {
      read = UNITS[word];
      last = u;
      if (read === TIMES || read === DAILY) {
        if ((at(u + 1) === 'par' && /^jours?$/.test(at(u + 2) ?? '')) || (at(u + 1) === '/' && at(u + 2) === 'j')) {
          read = DAILY;
          last = u + 2;
        } else if (at(u + 1) === 'par' && /^semaines?$/.test(at(u + 2) ?? '')) {
          read = WEEKLY;
          last = u + 2;
        }
      }
    }
    if (read !== null) {
      // "1 g/j", "1,30 g/l", "deux comprimés par jour": the rate of a dose is the dose.
      if (read.dimension !== 'frequency' && at(last + 1) === '/' && at(last + 2) !== undefined && at(last + 2)! in UNITS) last += 2;
      // "un litre et demi", "trois heures et demie".
      if (at(last + 1) === 'et' && (at(last + 2) === 'demi' || at(last + 2) === 'demie')) {
        readings = readings.map((n) => n + 0.5);
        last += 2;
      }
      // "un gramme trente", "un kilo cinq".
      if ((read === G || read === KG || read === L) && readings.length === 1 && isNumberWord(at(last + 1) ?? '') && sameClause(last, last + 1)) {
        const part = readNumberWords([at(last + 1)!]);
        if (part.length === 1 && part[0] < 100 && part[0] > 0 && !startsUnit(at(last + 2))) {
          readings.push(decimal(readings[0], part[0]));
          last += 1;
        }
      }
    }
    for (let k = first; k <= last; k += 1) used.add(k);
    values.push({ readings, unit: read, pressures, start: tokens[first].start, end: tokens[last].end });
    i = last + 1;
  }
  return values;
}

const close = (a: number, b: number, dimension: Dimension | null) =>
  dimension === 'time' ? Math.abs(a - b) <= 0.08 * Math.max(a, b) : Math.abs(a - b) < 1e-6;

/** Whether `said` can be read as `written`: one reading in common, in the same unit when both have one. */
export function valuesAgree(written: Value, said: Value): boolean {
  if (written.pressures.length > 0) {
    return written.pressures.some(([h, l]) => said.pressures.some(([sh, sl]) => sh === h && sl === l));
  }
  if (written.unit && said.unit) {
    if (written.unit.dimension !== said.unit.dimension) return false;
    return written.readings.some((w) =>
      said.readings.some((s) => close(w * written.unit!.factor, s * said.unit!.factor, written.unit!.dimension)),
    );
  }
  return written.readings.some((w) => said.readings.some((s) => close(w, s, null)));
}

/** Whether `said` is a value of the same kind as `written` (same unit dimension, or both blood pressures). */
export function sameKind(written: Value, said: Value): boolean {
  if (written.pressures.length > 0) return said.pressures.length > 0;
  return written.unit !== null && said.unit !== null && written.unit.dimension === said.unit.dimension;
}

function frenchNumber(n: number): string {
  return String(Math.round(n * 100) / 100).replace('.', ',');
}

/** How a value is shown: "140/80", "38,5 °C"; the reading of `said` closest to `written`. */
export function describeValue(said: Value, written?: Value): string {
  if (said.pressures.length > 0 && (!written || written.pressures.length > 0)) {
    const [h, l] = said.pressures[0];
    return `${h}/${l}`;
  }
  let reading = said.readings[said.readings.length - 1];
  if (written && written.readings.length > 0) {
    const target = written.readings[0] * (written.unit?.factor ?? 1);
    let best = Infinity;
    for (const r of said.readings) {
      const distance = Math.abs(r * (said.unit?.factor ?? 1) - target);
      if (distance < best) {
        best = distance;
        reading = r;
      }
    }
  }
  return said.unit ? `${frenchNumber(reading)} ${said.unit.label}` : frenchNumber(reading);
}

/** The value as written in the report, for "non dit : 10 j". */
export function describeWritten(value: Value): string {
  if (value.pressures.length > 0) return `${value.pressures[0][0]}/${value.pressures[0][1]}`;
  const numbers = value.readings.map(frenchNumber).join(' à ');
  return value.unit ? `${numbers} ${value.unit.label}` : numbers;
}

