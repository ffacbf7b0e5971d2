import type { KeyboardEvent } from 'react';

import type { ConsultationSummaryDto } from '../ipc';
import { dayLabel, rowSubtitle, rowTitle, statusLabel, statusTone, timeLabel } from './history';

interface Props {
  consultations: ConsultationSummaryDto[];
  now: Date;
  onOpen?: (consultationId: string) => void;
}

export function ConsultationList({ consultations, now, onOpen }: Props) {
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
              <span className="history-title">{title}</span>
              {subtitle && <span className="history-subtitle">{subtitle}</span>}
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
