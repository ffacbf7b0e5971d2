// Letters to colleagues and the patient's instructions, as the core stores
// them beside a consultation's report.

/** The specialties a letter may be addressed to, as the doctor reads them. */
export const SPECIALTIES = [
  'cardiologue',
  'pneumologue',
  'dermatologue',
  'gastro-entérologue',
  'rhumatologue',
  'ORL',
  'ophtalmologue',
  'psychiatre',
  'gynécologue',
  'endocrinologue',
  'neurologue',
  'urologue',
  'néphrologue',
  'kinésithérapeute',
  'infirmier·e',
  'autre',
] as const;

export const URGENCIES = ['habituel', 'rapide', 'urgent'] as const;
export type Urgency = (typeof URGENCIES)[number];

/** A letter as `generate_letter`, `update_letter` and `list_documents` return it. */
export interface Letter {
  id: string;
  consultationId: string;
  specialty: string;
  recipientName: string | null;
  question: string;
  urgency: Urgency;
  body: string;
  model: string | null;
  generatedAt: string;
  editedAt: string | null;
}

/** The patient's instructions, one per consultation. */
export interface Instructions {
  consultationId: string;
  body: string;
  model: string | null;
  generatedAt: string;
  editedAt: string | null;
}

export interface ConsultationDocuments {
  letters: Letter[];
  instructions: Instructions | null;
}

/** What the doctor asks for in "Rédiger un courrier". */
export interface LetterRequest {
  specialty: string;
  recipientName: string;
  question: string;
  urgency: Urgency;
}

/** The arguments of `generate_letter`: the name only when one was typed. */
export function letterArgs(consultationId: string, request: LetterRequest): Record<string, string> {
  const args: Record<string, string> = {
    consultationId,
    specialty: request.specialty,
    question: request.question.trim(),
    urgency: request.urgency,
  };
  const name = request.recipientName.trim();
  if (name !== '') args.recipientName = name;
  return args;
}

const dateTime = new Intl.DateTimeFormat('fr-FR', {
  day: '2-digit',
  month: '2-digit',
  year: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
});

/** "12/03/2026 14:05" in local time; an unreadable time is shown as received. */
export function writtenAt(iso: string): string {
  const when = new Date(iso);
  return Number.isNaN(when.getTime()) ? iso : dateTime.format(when);
}

/** A letter's title: its specialty, and the recipient's name when there is one. */
export function letterTitle(letter: Pick<Letter, 'specialty' | 'recipientName'>): string {
  const name = letter.recipientName?.trim();
  return name ? `Courrier — ${letter.specialty}, ${name}` : `Courrier — ${letter.specialty}`;
}

/** The signature block's fields, as `get_writing_profile` gives them ("" when unset). */
export interface SignatureFields {
  signatureName: string;
  signatureTitle: string;
  signatureRpps: string;
  signatureAddress: string;
  signaturePhone: string;
}

/** The signature block as the core adds it under a letter. */
export function signatureTextOf(profile: SignatureFields): string {
  return [
    profile.signatureName,
    profile.signatureTitle,
    profile.signatureRpps.trim() === '' ? '' : `RPPS : ${profile.signatureRpps.trim()}`,
    profile.signatureAddress,
    profile.signaturePhone.trim() === '' ? '' : `Tél. : ${profile.signaturePhone.trim()}`,
  ]
    .flatMap((field) => field.split('\n'))
    .map((line) => line.trim())
    .filter((line) => line !== '')
    .join('\n');
}

/**
 * Whether a sentence of a letter is (a piece of) the doctor's signature
 * block: the transcript check has nothing to say of it, so it is not
 * checked. Every line of the sentence must stand in the block.
 */
export function isSignatureSentence(sentence: string, signature: string): boolean {
  const lines = sentence
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');
  return signature !== '' && lines.length > 0 && lines.every((line) => signature.includes(line));
}
