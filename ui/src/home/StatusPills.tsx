import { useCallback, useEffect, useRef, useState } from 'react';

import { invoke, listen } from '../ipc';

export const PENDING_POLL_MS = 30_000;

// The core reports reachability only when it changes: the last report is
// kept for the whole page, so that a home view opened after it (back from a
// review, or after the first-use guide) still shows it.
let lastOnline = true;
const watchers = new Set<(online: boolean) => void>();
let following = false;

/** Starts following "network:status" for the page's lifetime; the root calls it at start. */
export function followReachability(): void {
  if (following) return;
  following = true;
  listen<boolean>('network:status', (payload) => {
    lastOnline = payload !== false;
    for (const watcher of [...watchers]) watcher(lastOnline);
  });
}

/** Reachability of the report service, from "network:status"; online until told otherwise. */
export function useOnline(): boolean {
  const [online, setOnline] = useState(() => lastOnline);
  useEffect(() => {
    followReachability();
    setOnline(lastOnline);
    watchers.add(setOnline);
    return () => {
      watchers.delete(setOnline);
    };
  }, []);
  return online;
}

/** What `retry_queue_status` answers. */
export interface RetryQueueStatus {
  paused_for_key: boolean;
  /** Why the queue waits, for the doctor; null unless paused. */
  message: string | null;
}

export interface PendingReports {
  count: number;
  /** Set while the queue is paused (the service refused the key). */
  pausedMessage: string | null;
}

/** Reports waiting in the retry queue: at once, every 30 s and on "cr:ready". */
export function usePendingCount(): PendingReports {
  const [pending, setPending] = useState<PendingReports>({ count: 0, pausedMessage: null });
  const ticket = useRef(0);

  const reload = useCallback(async () => {
    const mine = ++ticket.current;
    try {
      const value = await invoke<number>('count_pending_crs');
      if (mine !== ticket.current || typeof value !== 'number') return;
      let pausedMessage: string | null = null;
      if (value > 0) {
        try {
          const status = await invoke<RetryQueueStatus>('retry_queue_status');
          if (status?.paused_for_key) pausedMessage = status.message;
        } catch {
          // Without the status the pill still shows the count.
        }
      }
      if (mine === ticket.current) setPending({ count: value, pausedMessage });
    } catch {
      // A failed count keeps the last one: the indicator is only a hint.
    }
  }, []);

  useEffect(() => {
    void reload();
    const timer = window.setInterval(() => void reload(), PENDING_POLL_MS);
    const stop = listen<string>('cr:ready', () => void reload());
    return () => {
      window.clearInterval(timer);
      stop();
    };
  }, [reload]);

  return pending;
}

export function StatusPills() {
  const online = useOnline();
  const { count: pending, pausedMessage } = usePendingCount();
  return (
    <>
      {!online && (
        <span className="pill pill-offline" data-testid="offline-pill" role="status">
          <svg className="pill-icon" viewBox="0 0 24 24" aria-hidden="true">
            <path
              d="M7 18h10a4 4 0 0 0 .6-7.95A6 6 0 0 0 6.2 9.1 4.5 4.5 0 0 0 7 18z"
              fill="none"
              stroke="currentColor"
              strokeWidth="1.8"
              strokeLinejoin="round"
            />
            <path d="M4 4l16 16" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" />
          </svg>
          hors ligne
        </span>
      )}
      {pending > 0 && (
        <span
          className="pill pill-pending"
          data-testid="pending-count"
          role="status"
          title={pausedMessage ?? undefined}
        >
          <span className="spinner" aria-hidden="true" />
          {pending} CR en attente
        </span>
      )}
    </>
  );
}
