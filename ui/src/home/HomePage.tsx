import { useCallback, useEffect, useRef, useState } from 'react';

import { useTitleFocus } from '../focus';
import { invoke, listen, type ConsultationSummaryDto } from '../ipc';
import { LiveTranscript, RecordingActions, RecordingForm } from '../recording/RecordingPanel';
import { useRecording } from '../recording/useRecording';
import { messageOf } from '../storage';
import { words } from '../words';
import { ConsultationList } from './ConsultationList';
import { isSearchShortcut, SearchField, SearchResults } from './SearchResults';
import { StatusPills } from './StatusPills';
import { useConsultationSearch } from './useConsultationSearch';

export const HISTORY_PAGE = 20;
export { PENDING_POLL_MS } from './StatusPills';

/** The recent consultations; "Afficher plus" asks for one more page. */
function useHistory() {
  const [consultations, setConsultations] = useState<ConsultationSummaryDto[] | null>(null);
  const [limit, setLimit] = useState(HISTORY_PAGE);
  const [error, setError] = useState<string | null>(null);
  const ticket = useRef(0);

  const load = useCallback(async (wanted: number) => {
    const mine = ++ticket.current;
    try {
      const rows = await invoke<ConsultationSummaryDto[]>('list_consultations', { limit: wanted });
      if (mine !== ticket.current) return;
      setConsultations(rows);
      setLimit(wanted);
      setError(null);
    } catch (failure) {
      // The previous list stays on screen under the banner.
      if (mine === ticket.current) setError(messageOf(failure));
    }
  }, []);

  const limitRef = useRef(limit);
  limitRef.current = limit;
  const reload = useCallback(() => load(limitRef.current), [load]);
  const more = useCallback(() => load(limitRef.current + HISTORY_PAGE), [load]);
  const full = consultations !== null && consultations.length >= limit;

  return { consultations, error, reload, more, full };
}

interface Props {
  /** Configured report service; the French hosting claim holds only for "ovh". */
  provider?: string;
  onOpenReview?: (consultationId: string, stopFailure?: string | null) => void;
  onOpenSettings?: () => void;
}

export function HomePage({ provider = 'ovh', onOpenReview, onOpenSettings }: Props) {
  const title = useTitleFocus<HTMLHeadingElement>();
  const history = useHistory();
  const search = useConsultationSearch(HISTORY_PAGE);
  const { reload } = history;

  useEffect(() => {
    void reload();
    return listen<string>('cr:ready', () => void reload());
  }, [reload]);

  const recording = useRecording({
    onStopped: (consultationId, failure) => {
      void reload();
      if (consultationId !== null) onOpenReview?.(consultationId, failure);
    },
  });

  const rows = history.consultations;
  // Searching needs a history; while it runs, the answer shows under the
  // field, where the doctor looks, whether or not a recording runs.
  const searchable = rows !== null && rows.length > 0;
  const searching = searchable && search.active;
  const listShown = searching || (searchable && !recording.recording);

  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!isSearchShortcut(event) || field.current === null) return;
      event.preventDefault();
      field.current.focus();
      field.current.select();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, []);

  const historyCard = listShown && (
    <section className="card" aria-labelledby="history-heading" data-testid="history-card">
      <div className="card-header">
        <h2 id="history-heading">{searching ? 'Résultats de la recherche' : 'Consultations récentes'}</h2>
        <span className="card-count" data-testid="history-count">
          {searching ? (search.indexing ? '…' : (search.answered?.rows.length ?? '…')) : rows!.length}
        </span>
      </div>
      <div id="history-results">
        {searching ? (
          <SearchResults search={search} now={new Date()} onOpen={onOpenReview} />
        ) : (
          <>
            <ConsultationList consultations={rows!} now={new Date()} onOpen={onOpenReview} />
            {history.full && (
              <button type="button" className="button button-quiet more" onClick={() => void history.more()}>
                Afficher plus
              </button>
            )}
          </>
        )}
      </div>
    </section>
  );

  return (
    <div className="page">
      <header className="masthead masthead-search">
        <div className="masthead-text">
          <p className="brand-line">Cabinet médical · Assistant IA local</p>
          <h1 className="brand" ref={title} tabIndex={-1}>
            Varnel Médical
          </h1>
          <p className="lede">
            Transcription <em>locale</em> de la consultation, compte-rendu structuré et stockage chiffré sur{' '}
            {words.onThisComputer}. <em>Audio jamais transmis</em>.
          </p>
        </div>
        {searchable && (
          <SearchField
            ref={field}
            value={search.typed}
            onChange={search.setTyped}
            controls={listShown ? 'history-results' : undefined}
          />
        )}
      </header>

      <main>
        {searching && historyCard}
        <RecordingForm rec={recording} />
        <RecordingActions rec={recording} />
        <LiveTranscript rec={recording} />

        {history.error !== null && (
          <div className="banner banner-error" role="alert" data-testid="error-banner">
            <strong className="banner-lead">Impossible de charger les consultations.</strong>
            <span className="banner-text" data-testid="error-message">
              {history.error}
            </span>
          </div>
        )}

        {!searching && historyCard}
      </main>

      <footer className="footer">
        <div className="status-row">
          <StatusPills />
          <button
            type="button"
            className="button button-quiet"
            title="Paramètres et sauvegarde"
            disabled={recording.recording}
            onClick={() => onOpenSettings?.()}
          >
            Paramètres
          </button>
        </div>
        <ul className="assurances">
          <li>Audio local</li>
          <li>Stockage chiffré AES-256</li>
          {provider === 'ovh' && <li>Compte-rendu hébergé HDS France</li>}
        </ul>
      </footer>
    </div>
  );
}
