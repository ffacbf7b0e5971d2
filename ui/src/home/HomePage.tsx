import { useCallback, useEffect, useRef, useState } from 'react';

import { invoke, listen, type ConsultationSummaryDto } from '../ipc';
import { ConsultationList } from './ConsultationList';

export const HISTORY_LIMIT = 20;
export const PENDING_POLL_MS = 30_000;

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * Keeps only the answer of the latest call: a slow answer that arrives after a
 * newer one must not overwrite it.
 */
function useLatest() {
  const counter = useRef(0);
  return useCallback(() => {
    const ticket = ++counter.current;
    return () => ticket === counter.current;
  }, []);
}

function useHistory() {
  const [consultations, setConsultations] = useState<ConsultationSummaryDto[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const take = useLatest();

  const reload = useCallback(async () => {
    const isLatest = take();
    try {
      const rows = await invoke<ConsultationSummaryDto[]>('list_consultations', { limit: HISTORY_LIMIT });
      if (!isLatest()) return;
      setConsultations(rows);
      setError(null);
    } catch (failure) {
      // The previous list stays on screen under the banner.
      if (isLatest()) setError(messageOf(failure));
    }
  }, [take]);

  return { consultations, error, reload };
}

function usePendingCount() {
  const [count, setCount] = useState(0);
  const take = useLatest();

  const reload = useCallback(async () => {
    const isLatest = take();
    try {
      const value = await invoke<number>('count_pending_crs');
      if (isLatest() && typeof value === 'number') setCount(value);
    } catch {
      // A failed count keeps the last one: the indicator is only a hint.
    }
  }, [take]);

  useEffect(() => {
    const timer = window.setInterval(() => void reload(), PENDING_POLL_MS);
    return () => window.clearInterval(timer);
  }, [reload]);

  return { count, reload };
}

export function HomePage() {
  const history = useHistory();
  const pending = usePendingCount();
  const { reload: reloadHistory } = history;
  const { reload: reloadPending } = pending;

  useEffect(() => {
    void reloadHistory();
    void reloadPending();
    return listen<string>('cr:ready', () => {
      void reloadHistory();
      void reloadPending();
    });
  }, [reloadHistory, reloadPending]);

  return (
    <div className="page">
      <header className="masthead">
        <h1 className="brand">Varnel Médical</h1>
        <div className="status-row">
          {pending.count > 0 && (
            <span className="pill pill-pending" data-testid="pending-count" role="status">
              <span className="spinner" aria-hidden="true" />
              {pending.count} CR en attente
            </span>
          )}
        </div>
      </header>

      <main>
        {history.error !== null && (
          <div className="banner banner-error" role="alert" data-testid="error-banner">
            <strong className="banner-lead">Impossible de charger les consultations.</strong>
            <span className="banner-text" data-testid="error-message">
              {history.error}
            </span>
          </div>
        )}

        {/* With nothing loaded yet and the banner up, an empty card would only add noise. */}
        {(history.consultations !== null || history.error === null) && (
          <section className="card" aria-labelledby="history-heading">
            <h2 id="history-heading">Consultations récentes</h2>
            {history.consultations !== null ? (
              <ConsultationList consultations={history.consultations} now={new Date()} />
            ) : (
              <p className="history-loading" aria-busy="true">
                Chargement…
              </p>
            )}
          </section>
        )}
      </main>
    </div>
  );
}
