// Scores the check of report sentences against the table of consultations.

import type { Label, TableConsultation } from './checkTable';
import { indexTranscript, matchSentence, type SentenceMatch } from './transcriptMatch';

export interface TableRow {
  consultation: string;
  label: Label;
  sentence: string;
  match: SentenceMatch;
}

export interface TableScore {
  rows: TableRow[];
  supported: number;
  /** Supported sentences found ("retrouvé"). */
  supportedFound: number;
  /** Invented sentences and near-misses. */
  unsupported: number;
  /** Invented sentences and near-misses wrongly found ("retrouvé"). */
  unsupportedFound: number;
  /** Near-misses wrongly found. */
  nearMissesFound: TableRow[];
  /** Milliseconds per sentence, transcript indexing included once per consultation. */
  msPerSentence: number;
}

export function scoreTable(table: readonly TableConsultation[], rounds = 1): TableScore {
  const rows: TableRow[] = [];
  let sentences = 0;
  const began = performance.now();
  for (let round = 0; round < rounds; round += 1) {
    for (const consultation of table) {
      const index = indexTranscript(consultation.transcript);
      for (const [label, sentence] of consultation.sentences) {
        // The caret at the start of the sentence, as when the doctor clicks into it.
        const match = matchSentence(index, sentence, 0);
        sentences += 1;
        if (round === 0) rows.push({ consultation: consultation.name, label, sentence, match });
      }
    }
  }
  const msPerSentence = (performance.now() - began) / sentences;
  const supportedRows = rows.filter((row) => row.label === 'supported');
  const unsupportedRows = rows.filter((row) => row.label !== 'supported');
  const nearMissesFound = unsupportedRows.filter((row) => row.label !== 'invented' && row.match.kind === 'found');
  return {
    rows,
    supported: supportedRows.length,
    supportedFound: supportedRows.filter((row) => row.match.kind === 'found').length,
    unsupported: unsupportedRows.length,
    unsupportedFound: unsupportedRows.filter((row) => row.match.kind === 'found').length,
    nearMissesFound,
    msPerSentence,
  };
}
