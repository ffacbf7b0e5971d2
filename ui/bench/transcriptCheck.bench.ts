// Prints how well the report check does on the table of consultations, and how fast.
import { test } from 'vitest';

import { CHECK_TABLE } from '../src/review/checkTable';
import { scoreTable } from '../src/review/checkScore';

const percent = (part: number, whole: number) => `${((100 * part) / whole).toFixed(1)} %`;

test('transcript check on the table', () => {
  const verbose = process.env.VERBOSE === '1';
  const score = scoreTable(CHECK_TABLE, 20);
  if (verbose) {
    for (const row of score.rows) {
      const wrong = (row.label === 'supported') !== (row.match.kind === 'found');
      if (!wrong) continue;
      const detail = row.match.kind === 'check' ? ` [${row.match.said.join(' ; ')}]` : '';
      console.log(`${row.consultation} | ${row.label} | ${row.match.kind}${detail} | ${row.sentence}`);
    }
  }
  const nearMisses = score.rows.filter((row) => row.label !== 'supported' && row.label !== 'invented').length;
  const consultations = CHECK_TABLE.length;
  console.log(
    [
      `table: ${score.rows.length} sentences from ${consultations} consultations (${score.supported} supported, ${score.unsupported - nearMisses} invented, ${nearMisses} near-misses)`,
      `supported found ("retrouvé"): ${score.supportedFound}/${score.supported} = ${percent(score.supportedFound, score.supported)}`,
      `invented or near-miss marked "retrouvé": ${score.unsupportedFound}/${score.unsupported} = ${percent(score.unsupportedFound, score.unsupported)}`,
      `near-misses shown as "à vérifier" or "non retrouvé": ${nearMisses - score.nearMissesFound.length}/${nearMisses}`,
      `time: ${(score.msPerSentence * 1000).toFixed(0)} µs per sentence (transcript indexed once per consultation)`,
    ].join('\n'),
  );
});
