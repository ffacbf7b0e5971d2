import { describe, expect, it } from 'vitest';

import { isSignatureSentence, signatureTextOf } from './documents';

const SIGNATURE = signatureTextOf({
  signatureName: 'Dr Claire Varnel',
  signatureTitle: 'Médecin généraliste',
  signatureRpps: '10101010101',
  signatureAddress: '12 rue des Tilleuls\n69003 Lyon',
  signaturePhone: '04 72 00 00 00',
});

describe('the signature block of a letter', () => {
  it('is written as the core adds it', () => {
    expect(SIGNATURE).toBe('Dr Claire Varnel\nMédecin généraliste\nRPPS : 10101010101\n12 rue des Tilleuls\n69003 Lyon\nTél. : 04 72 00 00 00');
    expect(signatureTextOf({ signatureName: ' ', signatureTitle: '', signatureRpps: '', signatureAddress: '', signaturePhone: '' })).toBe('');
  });

  it.each([
    ['the whole block up to "Tél."', 'Dr Claire Varnel\nMédecin généraliste\nRPPS : 10101010101\n12 rue des Tilleuls\n69003 Lyon\nTél.', true],
    ['the telephone after "Tél."', ': 04 72 00 00 00', true],
    ['a sentence of the letter', 'Il présente une toux sèche depuis dix jours.', false],
    ['the telephone with a sentence the doctor added', ': 04 72 00 00 00\nMerci de votre retour.', false],
    ['an empty sentence', '  ', false],
  ])('%s: %s', (_, sentence, expected) => {
    expect(isSignatureSentence(sentence, SIGNATURE)).toBe(expected);
  });

  it('leaves every sentence checked when there is no signature', () => {
    expect(isSignatureSentence('Dr Claire Varnel', '')).toBe(false);
  });
});
