import { describe, expect, it } from 'vitest';

import { indexTranscript, matchSentence } from './transcriptMatch';
import { readNumberWords } from './spokenValues';

describe('reading spoken numbers', () => {
  it.each([
    [['trente', 'huit'], [38]],
    [['trente', 'huit', 'cinq'], [38, 5]],
    [['quatorze', 'huit'], [14, 8]],
    [['soixante', 'dix', 'sept'], [77]],
    [['quatre', 'vingt', 'douze'], [92]],
    [['quatre', 'vingts'], [80]],
    [['quatre', 'vingt', 'dix', 'neuf'], [99]],
    [['vingt', 'et', 'un'], [21]],
    [['soixante', 'et', 'onze'], [71]],
    [['deux', 'cent', 'cinquante'], [250]],
    [['cent', 'quarante'], [140]],
    [['mille'], [1000]],
    [['dix', 'huit'], [18]],
    [['une', 'dizaine'], [1, 10]],
    [['cinq', 'cinq'], [5, 5]],
  ])('%j → %j', (words, numbers) => {
    expect(readNumberWords(words)).toEqual(numbers);
  });
});

// One spoken passage, one written sentence: the verdict, and what was said when it differs.
function check(said: string, written: string) {
  const match = matchSentence(indexTranscript(said), written);
  return match.kind === 'check' ? `check: ${match.said.join(' ; ')}` : match.kind;
}

describe('values said and written', () => {
  it.each([
    { said: "J'ai eu de la fièvre à trente-huit cinq hier.", written: 'Fièvre à 38,5 °C hier.' },
    { said: "J'ai eu de la fièvre à trente-huit virgule cinq.", written: 'Fièvre à 38,5 °C.' },
    { said: 'La tension est à quatorze huit.', written: 'TA 140/80 mmHg.' },
    { said: 'La tension est à quatorze huit.', written: 'TA 14/8.' },
    { said: 'La tension, cent cinquante sur quatre-vingt-dix.', written: 'TA 150/90.' },
    { said: "Je vous mets de l'amoxicilline, un gramme trois fois par jour.", written: 'Amoxicilline 1 g x 3/j.' },
    { said: "Je vous mets de l'amoxicilline, mille milligrammes trois fois par jour.", written: 'Amoxicilline 1 g 3 fois/j.' },
    { said: 'Il pèse dix-huit kilos.', written: 'Poids 18 kg.' },
    { said: 'On se revoit dans un mois.', written: 'Revoir dans 1 mois.' },
    { said: 'On se revoit dans dix jours.', written: 'Revoir à J10.' },
    { said: 'On se revoit dans deux jours.', written: 'Revoir dans 48 h.' },
    { said: 'On se revoit dans une semaine.', written: 'Revoir dans 7 jours.' },
    { said: 'Buvez au moins un litre et demi par jour.', written: 'Boire au moins 1,5 l par jour.' },
    { said: 'Marchez une demi-heure par jour.', written: 'Marche 30 min par jour.' },
    { said: 'La saturation est à quatre-vingt-quinze pour cent.', written: 'Saturation 95 %.' },
    { said: "L'hémoglobine glyquée est à sept deux.", written: 'HbA1c 7,2 %.' },
    { said: 'Le LDL est à un gramme trente.', written: 'LDL 1,30 g/l.' },
    { said: 'Ça tousse depuis trois, quatre jours.', written: 'Toux depuis 3-4 jours.' },
  ])('"$written" agrees with "$said"', ({ said, written }) => {
    expect(check(said, written)).toBe('found');
  });

  it.each([
    { said: "Vous prenez toujours l'amlodipine, cinq milligrammes ?", written: 'Amlodipine 10 mg.', detail: 'dit : 5 mg' },
    { said: "Je vous mets de l'amoxicilline pendant cinq jours.", written: 'Amoxicilline pendant 10 j.', detail: 'dit : 5 j' },
    { said: 'La tension est à quinze neuf.', written: 'TA 170/100.', detail: 'dit : 150/90' },
    { said: 'La saturation est à quatre-vingt-quinze pour cent.', written: 'Saturation 92 %.', detail: 'dit : 95 %' },
    { said: "Je vous mets de l'amoxicilline trois fois par jour.", written: 'Amoxicilline 1 g x 3/j.', detail: 'non dit : 1 g' },
  ])('"$written" is to check where "$said": $detail', ({ said, written, detail }) => {
    expect(check(said, written)).toBe(`check: ${detail}`);
  });

  it('does not take a dose for a duration said nearby, nor a weight for a duration', () => {
    const said = "Je vous mets de l'amlodipine, cinq milligrammes. On se revoit dans dix jours.";
    expect(check(said, 'Amlodipine 10 mg.')).toBe('check: dit : 5 mg');
    expect(check("Il pèse dix-huit kilos. Je vous mets de l'amoxicilline.", 'Amoxicilline pendant 10 j.')).toBe(
      'check: non dit : 10 j',
    );
  });
});

describe('negations and sides', () => {
  it.each([
    { said: 'Les mollets sont souples, pas douloureux.', written: 'Mollets souples et indolores.', verdict: 'found' },
    { said: 'Les mollets sont souples, pas douloureux.', written: 'Mollet douloureux.', verdict: 'check: dit : pas douloureux' },
    { said: "Je n'ai pas de fièvre.", written: 'Apyrexie.', verdict: 'found' },
    { said: "Je n'ai pas de fièvre.", written: 'Fièvre.', verdict: "check: dit : n'ai pas de fièvre" },
    { said: 'Vous avez de la fièvre ? Non.', written: 'Pas de fièvre.', verdict: 'found' },
    { said: 'Vous avez de la fièvre ? Oui, un peu.', written: 'Pas de fièvre.', verdict: 'check: dit : fièvre' },
    { said: 'Je ne fume plus.', written: 'Ne fume plus.', verdict: 'found' },
    { said: "J'ai mal au dos, ça descend pas dans la jambe.", written: 'Lombalgie sans irradiation dans la jambe.', verdict: 'found' },
    { said: "J'ai mal au dos, ça descend pas dans la jambe.", written: 'Lombalgie irradiant dans la jambe.', verdict: 'check: dit : descend pas ; dit : pas dans la jambe' },
    { said: 'Ni toux ni fièvre.', written: 'Pas de toux.', verdict: 'found' },
    { said: "Je n'ai jamais eu d'asthme.", written: 'Asthme.', verdict: "check: dit : n'ai jamais eu d'asthme" },
    { said: 'Sans fièvre, une toux grasse.', written: 'Toux grasse sans fièvre.', verdict: 'found' },
    { said: 'Si vous voyez flou, allez aux urgences.', written: 'Vision floue.', verdict: 'check: dit : voyez flou (évoqué comme éventualité)' },
  ])('"$written" where "$said": $verdict', ({ said, written, verdict }) => {
    expect(check(said, written)).toBe(verdict);
  });

  it.each([
    { said: "À la base droite j'entends des crépitants. À gauche c'est normal.", written: 'Crépitants de la base droite.', verdict: 'found' },
    { said: "À la base droite j'entends des crépitants. À gauche c'est normal.", written: 'Crépitants de la base gauche.', verdict: 'check: dit : côté droit' },
    { said: "J'ai mal au mollet. Quel mollet ? Le gauche.", written: 'Douleur du mollet gauche.', verdict: 'found' },
    { said: "J'ai mal au mollet. Quel mollet ? Le gauche.", written: 'Douleur du mollet droit.', verdict: 'check: dit : côté gauche' },
    { said: 'Des ganglions dans le cou, des deux côtés.', written: 'Adénopathies cervicales bilatérales.', verdict: 'found' },
    { said: 'Des ganglions dans le cou, des deux côtés.', written: 'Adénopathie cervicale droite.', verdict: 'check: dit : des deux côtés' },
    { said: "L'œil droit est rouge.", written: 'Œil rouge des deux côtés.', verdict: 'check: dit : côté droit' },
    { said: "L'œil est rouge.", written: 'Œil gauche rouge.', verdict: 'check: côté non dit' },
  ])('"$written" where "$said": $verdict', ({ said, written, verdict }) => {
    expect(check(said, written)).toBe(verdict);
  });

  it('names a drug of the sentence that was never said', () => {
    expect(check('Pour la douleur, du paracétamol, un gramme.', 'Paracétamol 1 g pour la douleur, et ibuprofène.')).toBe(
      'check: non dit : ibuprofène',
    );
  });
});

describe('the passage under the caret', () => {
  const said = [
    "J'ai une toux sèche depuis trois jours.",
    'Vous fumez ?',
    "Non, jamais. Mais mon mari fume beaucoup à la maison et on a un chat.",
    'Je vous prescris du paracétamol.',
  ].join(' ');
  const index = indexTranscript(said);
  const text = (p: number) => said.slice(index.passages[p].start, index.passages[p].end);

  it('always marks the passage holding the word the caret is on', () => {
    const sentence = 'Toux sèche depuis 3 jours, paracétamol.';
    const match = matchSentence(index, sentence, sentence.indexOf('paracétamol') + 2);
    expect(match.kind).not.toBe('nothing');
    if (match.kind === 'nothing') return;
    expect(match.passages.map(text)).toContain('Je vous prescris du paracétamol.');
  });

  it('marks that passage even when the sentence as a whole was not said', () => {
    const sentence = 'Chat au domicile, allergie aux acariens, asthme.';
    const match = matchSentence(index, sentence, 1);
    expect(match.kind).toBe('not-found');
    if (match.kind !== 'not-found') return;
    expect(match.passages.map(text)).toEqual(['Mais mon mari fume beaucoup à la maison et on a un chat.']);
  });
});
