import type { ConsultationSummaryDto } from '../ipc';
import { dayLabel, rowSubtitle, rowTitle, statusLabel, statusTone, timeLabel } from './history';
import { markSegments } from './search';

interface Props {
  consultations: Array<ConsultationSummaryDto & { excerpt?: string | null }>;
  now: Date;
  onOpen?: (consultationId: string) => void;
  /** The search these rows answer: its words are marked. */
  query?: string;
}

/** `text` with the words answering `query` in <mark>. */
function Marked({ text, query }: { text: string; query?: string }) {
  if (!query) return <>{text}</>;
  return (
    <>
      {markSegments(text, query).map((segment, index) =>
        segment.marked ? <mark key={index}>{segment.text}</mark> : segment.text,
      )}
    </>
  );
}

/** A comma heard, not seen, between the parts of a row's name. */
function Comma() {
  return (
    <>
      <span className="visually-hidden">,</span>{' '}
    </>
  );
}

export function ConsultationList({ consultations, now, onOpen, query }: Props) {
  if (consultations.length === 0) {
    return (
      <p className="history-empty" data-testid="consultation-empty">
        Aucune consultation pour l'instant.
      </p>
    );
  }
  return (
    <ol className="history" data-testid="consultation-list">
      {consultations.map((row) => {
        const subtitle = rowSubtitle(row);
        const title = rowTitle(row);
        const status = statusLabel(row);
        const day = dayLabel(row.startedAt, now);
        const time = timeLabel(row.startedAt);
        return (
          <li key={row.id} className="history-item" data-testid="consultation-row" data-consultation-id={row.id}>
            {/* The button is named by what it shows, in reading order; the
                hidden commas make a screen reader pause between the parts. */}
            <button type="button" className="history-row" onClick={() => onOpen?.(row.id)}>
              <time className="history-when" dateTime={row.startedAt}>
                <span className="history-day">{day}</span> <span className="history-time">{time}</span>
              </time>
              <Comma />
              <span className="history-what">
                <span className="history-title">
                  <Marked text={title} query={query} />
                </span>
                {subtitle && (
                  <>
                    <Comma />
                    <span className="history-subtitle">
                      <Marked text={subtitle} query={query} />
                    </span>
                  </>
                )}
                {row.excerpt && (
                  <>
                    <Comma />
                    <span className="history-excerpt" data-testid="consultation-excerpt">
                      <Marked text={row.excerpt} query={query} />
                    </span>
                  </>
                )}
                {status === 'Échec' && (
                  <>
                    <Comma />
                    <span className="history-failure" data-testid="consultation-failure">
                      {row.crFailure}
                    </span>
                  </>
                )}
              </span>
              <Comma />
              <span
                className={`badge badge-${statusTone(row)}`}
                data-testid="consultation-status"
                title={status === 'Échec' ? (row.crFailure ?? undefined) : undefined}
              >
                {status}
              </span>
            </button>
          </li>
        );
      })}
    </ol>
  );
}
