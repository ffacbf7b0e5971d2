import type { ConsultationSummaryDto } from '../ipc';
import { dayLabel, rowSubtitle, rowTitle, statusLabel, statusTone, timeLabel } from './history';

interface Props {
  consultations: ConsultationSummaryDto[];
  now: Date;
}

export function ConsultationList({ consultations, now }: Props) {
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
        return (
          <li key={row.id} className="history-row" data-testid="consultation-row" data-consultation-id={row.id}>
            <time className="history-when" dateTime={row.startedAt}>
              <span className="history-day">{dayLabel(row.startedAt, now)}</span>
              <span className="history-time">{timeLabel(row.startedAt)}</span>
            </time>
            <div className="history-what">
              <span className="history-title">{rowTitle(row)}</span>
              {subtitle && <span className="history-subtitle">{subtitle}</span>}
            </div>
            <span className={`badge badge-${statusTone(row)}`} data-testid="consultation-status">
              {statusLabel(row)}
            </span>
          </li>
        );
      })}
    </ol>
  );
}
