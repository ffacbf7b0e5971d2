import type { WritingProfile } from '../settings/WritingProfileCard';

/** A doctor's stored preferences and signature block, as the core returns them. */
export const STORED_PROFILE: WritingProfile = {
  preferences: 'TA en mmHg',
  signatureName: 'Dr Claire Dupont',
  signatureTitle: 'Médecin généraliste',
  signatureRpps: '10101010101',
  signatureAddress: '3 rue des Lilas\n69003 Lyon',
  signaturePhone: '04 78 00 00 00',
};
