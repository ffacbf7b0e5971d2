import { useEffect, useId, useState } from 'react';

import { invoke } from '../ipc';
import { formatElapsed } from '../recording/useRecording';

/** `recording_gaps`: a stretch of the recording without a microphone. */
export interface RecordingGap {
  /** Seconds from the recording's start, as its timer showed them. */
  from_seconds: number;
  to_seconds: number;
  /** The recording was stopped before a microphone came back. */
  until_stop: boolean;
}

/** "Micro perdu de 04:12 à 04:40". */
export function gapLine(gap: RecordingGap): string {
  const line = `Micro perdu de ${formatElapsed(gap.from_seconds)} à ${formatElapsed(gap.to_seconds)}`;
  return gap.until_stop ? `${line}, jusqu'à l'arrêt de l'enregistrement` : line;
}

/** The consultation's gaps; none while unknown or when they cannot be read. */
export function useRecordingGaps(consultationId: string): RecordingGap[] {
  const [gaps, setGaps] = useState<RecordingGap[]>([]);
  useEffect(() => {
    let current = true;
    setGaps([]);
    invoke<RecordingGap[]>('recording_gaps', { consultationId }).then(
      (read) => {
        if (current && Array.isArray(read)) setGaps(read);
      },
      (failure) => console.error('recording_gaps failed:', failure),
    );
    return () => {
      current = false;
    };
  }, [consultationId]);
  return gaps;
}

/** Says, above the report, when the recording is missing part of the consultation. */
export function RecordingGaps({ gaps }: { gaps: RecordingGap[] }) {
  const headingId = useId();
  if (gaps.length === 0) return null;
  return (
    <section className="card recording-gaps" aria-labelledby={headingId} data-testid="recording-gaps">
      <h2 className="recording-gaps-title" id={headingId}>
        Enregistrement incomplet
      </h2>
      <ul className="recording-gaps-list">
        {gaps.map((gap) => (
          <li key={`${gap.from_seconds}-${gap.to_seconds}`}>{gapLine(gap)}</li>
        ))}
      </ul>
      <p className="recording-gaps-note">
        {gaps.length === 1 ? "Rien n'a été enregistré pendant ce temps" : "Rien n'a été enregistré pendant ces moments"} :
        ce qui a été dit manque à la transcription et au compte-rendu.
      </p>
    </section>
  );
}
