/**
 * Text compared without accents or case: lower case, accents dropped, "œ" and
 * "æ" written "oe" and "ae" ("Œdème" → "oedeme", "diabète" → "diabete").
 */
export function fold(text: string): string {
  return text
    .normalize('NFD')
    .replace(/\p{M}/gu, '')
    .toLowerCase()
    .replace(/œ/g, 'oe')
    .replace(/æ/g, 'ae');
}
