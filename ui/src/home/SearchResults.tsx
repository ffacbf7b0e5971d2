import './search.css';

import { ConsultationList } from './ConsultationList';
import { noMatchMessage } from './search';
import type { useConsultationSearch } from './useConsultationSearch';

interface FieldProps {
  value: string;
  onChange: (value: string) => void;
  /** Id of the list the field filters, when it is on the page. */
  controls?: string;
}

/** The field above the history; Escape empties it. */
export function SearchField({ value, onChange, controls }: FieldProps) {
  return (
    <div className="history-search">
      <input
        type="search"
        className="history-search-input"
        placeholder="Rechercher une consultation"
        aria-label="Rechercher une consultation"
        aria-controls={controls}
        data-testid="history-search"
        spellCheck={false}
        autoComplete="off"
        value={value}
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Escape' && value !== '') {
            event.preventDefault();
            onChange('');
          }
        }}
      />
    </div>
  );
}

interface Props {
  search: ReturnType<typeof useConsultationSearch>;
  now: Date;
  onOpen?: (consultationId: string) => void;
}

/** The consultations found, or why there are none; stands in for the history list. */
export function SearchResults({ search, now, onOpen }: Props) {
  const { answered } = search;
  const count = answered?.rows.length ?? 0;
  const summary =
    answered === null
      ? 'Recherche…'
      : count === 0
        ? noMatchMessage(answered.query)
        : count === 1
          ? '1 consultation trouvée'
          : `${search.full ? 'Au moins ' : ''}${count} consultations trouvées`;
  return (
    <div aria-busy={search.pending}>
      {search.error !== null && (
        <p className="history-search-error" role="alert" data-testid="search-error">
          {search.error}
        </p>
      )}
      <p
        className={count === 0 ? 'history-empty' : 'visually-hidden'}
        role="status"
        data-testid="search-status"
      >
        {summary}
      </p>
      {answered !== null && count > 0 && (
        <ConsultationList consultations={answered.rows} now={now} onOpen={onOpen} query={answered.query} />
      )}
      {search.full && (
        <button type="button" className="button button-quiet more" onClick={search.more}>
          Afficher plus
        </button>
      )}
    </div>
  );
}
