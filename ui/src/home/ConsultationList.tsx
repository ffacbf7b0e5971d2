import type { KeyboardEvent } from 'react';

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

export function ConsultationList({ consultations, now, onOpen, query }: Props) {
  if (consultations.length === 0) {
    return (
      <p className="history-empty" data-testid="consultation-empty">
        Aucune consultation pour l'instant.
      </p>
    );
  }
  const open = (id: string) => onOpen?.(id);
  const onKey = (event: KeyboardEvent, id: string) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      open(id);
    }
  };
  return (
    <ol className="history" data-testid="consultation-list">
      {consultations.map((row) => {
        const subtitle = rowSubtitle(row);
        const title = rowTitle(row);
        const status = statusLabel(row);
        const day = dayLabel(row.startedAt, now);
        const time = timeLabel(row.startedAt);
        return (
          <li
            key={row.id}
            className="history-row"
            data-testid="consultation-row"
            data-consultation-id={row.id}
            role="button"
            tabIndex={0}
            aria-label={`${title}, ${day} ${time}, ${status}${status === 'Échec' ? ` : ${row.crFailure}` : ''}`}
            onClick={() => open(row.id)}
            onKeyDown={(event) => onKey(event, row.id)}
          >
            <time className="history-when" dateTime={row.startedAt}>
              <span className="history-day">{day}</span>
              <span className="history-time">{time}</span>
            </time>
            <div className="history-what">
              <span className="history-title">
                <Marked text={title} query={query} />
              </span>
              {subtitle && (
                <span className="history-subtitle">
                  <Marked text={subtitle} query={query} />
                </span>
              )}
              {row.excerpt && (
                <span className="history-excerpt" data-testid="consultation-excerpt">
                  <Marked text={row.excerpt} query={query} />
                </span>
              )}
              {status === 'Échec' && (
                <span className="history-failure" data-testid="consultation-failure">
                  {row.crFailure}
                </span>
              )}
            </div>
            <span
              className={`badge badge-${statusTone(row)}`}
              data-testid="consultation-status"
              title={status === 'Échec' ? (row.crFailure ?? undefined) : undefined}
            >
              {status}
            </span>
          </li>
        );
      })}
    </ol>
  );
}
