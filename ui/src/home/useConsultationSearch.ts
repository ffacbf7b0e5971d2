import { useCallback, useEffect, useRef, useState } from 'react';

import { invoke, listen, type ConsultationSearchAnswerDto, type ConsultationSearchHitDto } from '../ipc';
import { messageOf } from '../storage';
import { SEARCH_DELAY_MS } from './search';

/** What the core answered, and for which query and page size. */
interface Answered {
  query: string;
  limit: number;
  rows: ConsultationSearchHitDto[];
  /** The history is still being indexed: no rows yet, whatever was typed. */
  indexing: boolean;
}

/**
 * The history's search field: asks the core a little after the doctor stops
 * typing, pages with "Afficher plus" like the history, and keeps only the
 * answer to the latest question (an earlier, slower one arriving last is
 * dropped). An empty field means no search: the plain history shows. While
 * the core is still indexing the history it says so instead of answering,
 * and the question is asked again when it tells the index is complete.
 */
export function useConsultationSearch(pageSize: number) {
  const [typed, setTyped] = useState('');
  const [answered, setAnswered] = useState<Answered | null>(null);
  const [error, setError] = useState<string | null>(null);
  const ticket = useRef(0);
  const query = typed.trim();

  const ask = useCallback(async (wanted: string, limit: number) => {
    const mine = ++ticket.current;
    try {
      const answer = await invoke<ConsultationSearchAnswerDto>('search_consultations', { query: wanted, limit });
      if (mine !== ticket.current) return;
      setAnswered({ query: wanted, limit, rows: answer.rows, indexing: answer.indexing });
      setError(null);
    } catch (failure) {
      if (mine === ticket.current) setError(messageOf(failure));
    }
  }, []);

  useEffect(() => {
    if (query === '') {
      // Any answer still on its way is for a search that is over.
      ticket.current += 1;
      setAnswered(null);
      setError(null);
      return undefined;
    }
    const timer = window.setTimeout(() => void ask(query, pageSize), SEARCH_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [query, pageSize, ask]);

  // A report that arrived may change what is found and the rows' status.
  const answeredRef = useRef(answered);
  answeredRef.current = answered;
  useEffect(() => {
    const askAgain = () => {
      const shown = answeredRef.current;
      if (shown) void ask(shown.query, shown.limit);
    };
    const stopReports = listen<string>('cr:ready', askAgain);
    // The history is indexed: the search finds all of it from now on.
    const stopIndexing = listen<null>('search:indexed', askAgain);
    return () => {
      stopReports();
      stopIndexing();
    };
  }, [ask]);

  const more = useCallback(() => {
    if (answered) void ask(answered.query, answered.limit + pageSize);
  }, [answered, ask, pageSize]);

  return {
    typed,
    setTyped,
    /** A search is under way or shown: the field holds more than spaces. */
    active: query !== '',
    /** The rows shown, with the query they answer; null before the first answer. */
    answered,
    /** The answer is for an older text than the field's. */
    pending: answered === null || answered.query !== query,
    full: answered !== null && !answered.indexing && answered.rows.length >= answered.limit,
    /** The core is still indexing the history: nothing can be found yet. */
    indexing: answered?.indexing ?? false,
    error,
    more,
  };
}
