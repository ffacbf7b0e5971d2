import { describe, expect, it } from 'vitest';

import { contentWords, indexTranscript, matchSentence, sentenceAt, sentenceSpans } from './transcriptMatch';

// A short consultation as the engine writes it; one passage per sentence.
const PASSAGES = [
  'Bonjour docteur.',
  "Bonjour, qu'est-ce qui vous amène ?",
  "J'ai une toux sèche depuis trois jours, surtout la nuit.",
  'Vous avez de la fièvre ?',
  'Oui, 38,5 hier soir.',
  'Vous avez des antécédents ?',
  "J'ai de l'hypertension, je prends de l'amlodipine.",
  'Des allergies ?',
  'Non, aucune.',
  'On va prendre la tension.',
  "Alors 140/90, c'est un peu élevé.",
  "J'écoute les poumons, c'est clair, pas de crépitants.",
  'Je vous prescris du paracétamol et on se revoit dans une semaine si ça ne passe pas.',
];
const TRANSCRIPT = PASSAGES.join(' ');

function passagesOf(sentence: string): string[] | 'not-found' | 'nothing' | 'check' {
  const index = indexTranscript(TRANSCRIPT);
  const match = matchSentence(index, sentence);
  if (match.kind !== 'found') return match.kind;
  return match.passages.map((i) => TRANSCRIPT.slice(index.passages[i].start, index.passages[i].end));
}

describe('matching a sentence of the report to the transcript', () => {
  it('cuts the transcript at its sentences', () => {
    const index = indexTranscript(TRANSCRIPT);
    expect(index.passages.map(({ start, end }) => TRANSCRIPT.slice(start, end))).toEqual(PASSAGES);
  });

  it.each([
    { case: 'paraphrase, accents dropped, number written as digits', sentence: 'Toux seche depuis 3 jours.', expected: [PASSAGES[2]] },
    // A question comes with its answer.
    { case: 'capitals and accents', sentence: 'FIÈVRE', expected: [PASSAGES[3], PASSAGES[4]] },
    { case: 'two things said apart, a decimal number', sentence: 'Fièvre à 38,5 °C la veille.', expected: [PASSAGES[3], PASSAGES[4]] },
    { case: 'an elision, a question and its answer', sentence: "Antécédent d'hypertension sous amlodipine.", expected: [PASSAGES[5], PASSAGES[6]] },
    { case: 'an abbreviation', sentence: 'HTA sous amlodipine.', expected: [PASSAGES[6]] },
    { case: 'blood pressure figures', sentence: 'TA 140/90 mmHg.', expected: [PASSAGES[9], PASSAGES[10]] },
    { case: 'plurals', sentence: 'Auscultation : poumons clairs, pas de crépitant.', expected: [PASSAGES[11]] },
    { case: 'plan', sentence: 'Paracétamol ; contrôle dans une semaine.', expected: [PASSAGES[12]] },
    { case: 'a very short sentence', sentence: 'Toux.', expected: [PASSAGES[2]] },
    { case: 'a selected fragment', sentence: 'toux sèche', expected: [PASSAGES[2]] },
  ])('finds the source of $case', ({ sentence, expected }) => {
    expect(passagesOf(sentence)).toEqual(expected);
  });

  it.each([
    { case: 'an invented finding', sentence: 'Vaccin antitétanique à jour.' },
    // One of its two words was said ("des allergies ?"), the drug never was.
    { case: 'half of it said, the rest invented', sentence: 'Allergie à la pénicilline.' },
    { case: 'an invented figure', sentence: 'Saturation à 92 %.' },
  ])('says $case is not in the transcript', ({ sentence }) => {
    expect(passagesOf(sentence)).toBe('not-found');
  });

  it('never vouches for a sentence whose true half comes with something added', () => {
    expect(passagesOf("HTA sous amlodipine, traitée depuis l'an dernier.")).not.toEqual(expect.any(Array));
  });

  it.each(['Non renseigné.', 'Oui.', '', '  '])('has nothing to look for in %j', (sentence) => {
    expect(passagesOf(sentence)).toBe('nothing');
  });

  it('finds nothing in an empty transcript', () => {
    expect(matchSentence(indexTranscript(''), 'Toux sèche.')).toEqual({ kind: 'not-found', passages: [] });
  });

  it('keeps the words that matter, folded and stemmed', () => {
    const words = contentWords("L'œdème des membres inférieurs, d'après le patient");
    expect(words).toHaveLength(2);
    expect(contentWords('OEDEME DES MEMBRES INFERIEURS')).toEqual(words);
    // The everyday words for the same things.
    expect(contentWords('les jambes gonflées')).toEqual([...words].reverse());
    expect(contentWords('toux sèches')).toEqual(contentWords('tousse sec'));
    // Numbers are values, not words.
    expect(contentWords('trois 03 Trois')).toEqual([]);
  });
});

describe('a report drafted from a consultation, sentence by sentence', () => {
  // What the patient and the doctor said, and the report as a model words it:
  // medical words for everyday ones, and one sentence never said.
  const SAID = [
    'Bonjour docteur.',
    "Bonjour madame, qu'est-ce qui vous amène aujourd'hui ?",
    "J'ai une toux sèche depuis une dizaine de jours, surtout la nuit, ça m'empêche de dormir.",
    'Vous avez eu de la fièvre ?',
    'Un peu au début, 38 le premier soir, plus depuis.',
    'Vous fumez ?',
    "Non, j'ai arrêté il y a cinq ans.",
    'Vous prenez des médicaments en ce moment ?',
    "Du Kardégic et de l'amlodipine pour la tension.",
    'Des allergies ?',
    'Non, pas que je sache.',
    'Je vais vous examiner.',
    'La tension est à 135/80.',
    "J'écoute les poumons : quelques sibilants aux deux bases, pas de crépitants.",
    'La gorge est un peu rouge.',
    'Bon, ça ressemble à une toux post-virale.',
    "Je vous prescris un sirop et on fait une radio des poumons si ça ne passe pas d'ici trois semaines.",
    'Très bien, merci docteur.',
  ];
  const index = indexTranscript(SAID.join(' '));
  const sourcesOf = (sentence: string) => {
    const match = matchSentence(index, sentence);
    return match.kind === 'found' ? match.passages.map((i) => SAID[i]) : match.kind;
  };

  it.each([
    { sentence: 'Toux sèche évoluant depuis une dizaine de jours, à prédominance nocturne, gênant le sommeil.', from: [2] },
    { sentence: 'Fièvre à 38 °C le premier soir, apyrexie depuis.', from: [3, 4] },
    { sentence: 'Hypertension artérielle traitée par amlodipine.', from: [7, 8] },
    { sentence: 'Ancienne fumeuse, sevrée depuis 5 ans.', from: [5, 6] },
    { sentence: "Pas d'allergie connue.", from: [9, 10] },
    { sentence: 'TA 135/80.', from: [12] },
    { sentence: 'Auscultation pulmonaire : sibilants aux deux bases, pas de crépitants.', from: [13] },
    { sentence: 'Gorge érythémateuse.', from: [14] },
    { sentence: 'Radiographie pulmonaire si persistance au-delà de trois semaines.', from: [16] },
  ])('finds "$sentence" in what was said', ({ sentence, from }) => {
    expect(sourcesOf(sentence)).toEqual(from.map((i) => SAID[i]));
  });

  it.each(['Notion de contage familial.', 'Vaccination antigrippale à jour.', 'Prescription de ventoline.'])(
    'flags "%s", never said',
    (sentence) => {
      expect(sourcesOf(sentence)).toBe('not-found');
    },
  );
});

describe('sentences', () => {
  it('ends a sentence at a stop followed by a space or a line, never inside a number', () => {
    const text = 'T° à 38.5 ce matin. Toux…  Puis rien ?\nFin sans point';
    expect(sentenceSpans(text).map(({ start, end }) => text.slice(start, end))).toEqual([
      'T° à 38.5 ce matin.',
      'Toux…',
      'Puis rien ?',
      'Fin sans point',
    ]);
  });

  it('cuts a transcript without punctuation into readable passages', () => {
    const words = Array.from({ length: 100 }, (_, i) => `mot${i}`);
    const text = words.join(' ');
    const { passages } = indexTranscript(text);
    expect(passages.length).toBeGreaterThanOrEqual(4);
    expect(passages.map(({ start, end }) => text.slice(start, end)).join(' ')).toBe(text);
    for (const { start, end } of passages) expect(text.slice(start, end).split(' ').length).toBeLessThanOrEqual(25);
  });

  it('takes the sentence around the caret; a caret just after a sentence belongs to it', () => {
    const text = 'Toux depuis 3 jours. Pas de fièvre.';
    const at = (offset: number) => {
      const span = sentenceAt(text, offset);
      return span && text.slice(span.start, span.end);
    };
    expect(at(0)).toBe('Toux depuis 3 jours.');
    expect(at(20)).toBe('Toux depuis 3 jours.');
    expect(at(21)).toBe('Pas de fièvre.');
    expect(at(text.length)).toBe('Pas de fièvre.');
    expect(sentenceAt('   ', 1)).toBeNull();
  });
});
