import './search.css';

import type { Ref } from 'react';

import { ConsultationList } from './ConsultationList';
import { noMatchMessage } from './search';
import type { useConsultationSearch } from './useConsultationSearch';
import { words } from '../words';

/** Command or Control and F, alone: the shortcut to the search field. */
export function isSearchShortcut(event: KeyboardEvent): boolean {
  return (event.metaKey || event.ctrlKey) && !event.shiftKey && !event.altKey && event.key.toLowerCase() === 'f';
}

interface FieldProps {
  value: string;
  onChange: (value: string) => void;
  /** Id of the list the field filters, when it is on the page. */
  controls?: string;
  ref?: Ref<HTMLInputElement>;
}

/** The field that searches the history; Escape empties it. */
export function SearchField({ value, onChange, controls, ref }: FieldProps) {
  return (
    <div className="history-search">
      <input
        ref={ref}
        type="search"
        className="history-search-input"
        placeholder="Rechercher une consultation"
        aria-label="Rechercher une consultation"
        aria-controls={controls}
        aria-keyshortcuts={words.searchShortcutKeys}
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
      : answered.indexing
        ? "Indexation de l'historique…"
        : count === 0
        ? noMatchMessage(answered.query)
        : count === 1
          ? '1 consultation trouvée'
          : `${search.full ? 'Au moins ' : ''}${count} consultations trouvées`;
  return (
    <div aria-busy={search.pending || search.indexing}>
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
