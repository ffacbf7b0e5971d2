// Shown on the review of a consultation whose report the retry queue gave
// up on (a refused request, an empty transcript, unreadable answers): the
// reason, and "Réessayer" to queue it again. Renders nothing otherwise.
import { useEffect, useState } from 'react';

import { invoke } from '../ipc';
import { messageOf } from '../storage';

interface Props {
  consultationId: string;
  /** Called once the report is queued again. */
  onRetried?: () => void;
}

export function RetryFailedReport({ consultationId, onRetried }: Props) {
  const [reason, setReason] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [queued, setQueued] = useState(false);

  useEffect(() => {
    let live = true;
    setReason(null);
    setQueued(false);
    invoke<string | null>('cr_failure', { consultationId }).then(
      (answer) => {
        if (live) setReason(typeof answer === 'string' ? answer : null);
      },
      () => {
        // Without the reason there is nothing to offer here.
      },
    );
    return () => {
      live = false;
    };
  }, [consultationId]);

  const retry = async () => {
    setRunning(true);
    setError(null);
    try {
      await invoke('retry_cr', { consultationId });
      setReason(null);
      setQueued(true);
      onRetried?.();
    } catch (failure) {
      setError(messageOf(failure));
    } finally {
      setRunning(false);
    }
  };

  if (queued) {
    return (
      <p className="retry-failed-queued" role="status" data-testid="retry-failed-queued">
        Compte-rendu remis en file : il sera rédigé dès que le service répondra.
      </p>
    );
  }
  if (reason === null) return null;
  return (
    <div className="strip strip-error" role="alert" data-testid="retry-failed-report">
      <div className="strip-body">
        <strong>Échec</strong>
        <span data-testid="retry-failed-reason">{reason}</span>
        {error && <span className="strip-help">{error}</span>}
      </div>
      <button type="button" className="button button-quiet" disabled={running} onClick={() => void retry()}>
        Réessayer
      </button>
    </div>
  );
}
