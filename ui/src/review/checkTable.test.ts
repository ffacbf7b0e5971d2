import { describe, expect, it } from 'vitest';

import pairs from './medicalPairs.json';
import { scoreTable } from './checkScore';
import { CHECK_TABLE } from './checkTable';
import { pairConflicts } from './transcriptMatch';

describe('the check on the table of consultations', () => {
  const score = scoreTable(CHECK_TABLE);
  const wrong = (rows: typeof score.rows) => rows.map((row) => `${row.consultation}: ${row.sentence} → ${row.match.kind}`);

  it('is a table of at least 120 sentences from at least 12 consultations, of every kind', () => {
    expect(CHECK_TABLE.length).toBeGreaterThanOrEqual(12);
    expect(score.rows.length).toBeGreaterThanOrEqual(120);
    const labels = new Set(score.rows.map((row) => row.label));
    for (const label of ['supported', 'invented', 'side', 'negated', 'dose', 'duration', 'drug'] as const) {
      expect(labels).toContain(label);
    }
  });

  it('finds at least 90 % of the supported sentences', () => {
    const missed = score.rows.filter((row) => row.label === 'supported' && row.match.kind !== 'found');
    expect(score.supportedFound / score.supported, wrong(missed).join('\n')).toBeGreaterThanOrEqual(0.9);
  });

  it('finds at most 2 % of the invented sentences and near-misses, and no near-miss', () => {
    const found = score.rows.filter((row) => row.label !== 'supported' && row.match.kind === 'found');
    expect(score.unsupportedFound / score.unsupported, wrong(found).join('\n')).toBeLessThanOrEqual(0.02);
    expect(wrong(score.nearMissesFound)).toEqual([]);
  });
});

describe('the everyday and medical words', () => {
  it('holds several hundred pairs, none of whose words two groups claim', () => {
    const pairCount = pairs.groups.reduce((sum, group) => sum + group.length - 1, 0);
    expect(pairCount).toBeGreaterThanOrEqual(300);
    expect(pairConflicts()).toEqual([]);
  });
});
