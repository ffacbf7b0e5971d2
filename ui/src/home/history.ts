// How one history row reads: date column, title, subtitle and status label.
import type { ConsultationSummaryDto } from '../ipc';

// Made when a first row is shown, not when the page's script starts: the
// first Intl object loads the locale data, a noticeable part of a start.
let dayMonth: Intl.DateTimeFormat | undefined;
let hourMinute: Intl.DateTimeFormat | undefined;

function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** "Aujourd'hui", "Hier", or the day and abbreviated month ("05 mars"), in local time. */
export function dayLabel(startedAt: string, now: Date): string {
  const start = new Date(startedAt);
  // An unreadable time is shown as received rather than hidden.
  if (Number.isNaN(start.getTime())) return startedAt;
  if (sameLocalDay(start, now)) return "Aujourd'hui";
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameLocalDay(start, yesterday)) return 'Hier';
  dayMonth ??= new Intl.DateTimeFormat('fr-FR', { day: '2-digit', month: 'short' });
  return dayMonth.format(start);
}

/** Local time of the start, "09:05". Empty when the time is unreadable. */
export function timeLabel(startedAt: string): string {
  const start = new Date(startedAt);
  if (Number.isNaN(start.getTime())) return '';
  hourMinute ??= new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit' });
  return hourMinute.format(start);
}

export function rowTitle(row: ConsultationSummaryDto): string {
  return row.motif || row.patientRef || 'Consultation';
}

/**
 * The reference under the title: "reference · motif" when both are known, the
 * reference again when it is the only one, nothing otherwise.
 */
export function rowSubtitle(row: ConsultationSummaryDto): string | null {
  if (!row.patientRef) return null;
  return row.motif ? `${row.patientRef} · ${row.motif}` : row.patientRef;
}

export type StatusTone = 'review' | 'finalized' | 'neutral';

export function statusLabel(row: ConsultationSummaryDto): string {
  if (row.crFinalized) return '✓ Finalisé';
  if (row.hasCr) return 'À relire';
  if (row.crFailure != null) return 'Échec';
  if (row.state === 'review') return 'À générer';
  if (row.state === 'generating') return 'Génération…';
  return row.state;
}

/** The badge colour follows the state word, except a report that could not be made. */
export function statusTone(row: ConsultationSummaryDto): StatusTone | 'failed' {
  if (!row.crFinalized && !row.hasCr && row.crFailure != null) return 'failed';
  if (row.state === 'review') return 'review';
  if (row.state === 'finalized') return 'finalized';
  return 'neutral';
}
