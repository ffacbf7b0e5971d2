import { useEffect, useState } from 'react';

import { messageOf } from '../storage';
import { checkForUpdate, installUpdateAndRestart, type AvailableUpdate } from '../updater';
import { useCoreNotice } from './useCoreNotice';

/** Pinned above the working views when the updater offers a new version. */
export function UpdateBanner() {
  const [update, setUpdate] = useState<AvailableUpdate | null>(null);
  const [hidden, setHidden] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Said once after a new version failed to start and the one before it was put back.
  const [rollback, setRollback] = useCoreNotice('update_rollback_notice');

  useEffect(() => {
    let live = true;
    checkForUpdate().then(
      (found) => {
        if (live) setUpdate(found);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const notice = rollback !== null && (
    <div className="update-banner" role="alert" data-testid="update-rollback">
      <span className="update-text">{rollback}</span>
      <span className="update-actions">
        <button type="button" className="strip-close" aria-label="Fermer" onClick={() => setRollback(null)}>
          ×
        </button>
      </span>
    </div>
  );
  if (update === null || hidden) return notice || null;

  const install = async () => {
    setInstalling(true);
    setError(null);
    try {
      await installUpdateAndRestart();
    } catch (failure) {
      // The doctor must know the update did not happen, and why.
      setError(messageOf(failure));
    }
    setInstalling(false);
  };

  return (
    <>
      {notice}
      <div className="update-banner" role="status" data-testid="update-banner">
      <span className="update-text">
        <span>
          <strong>Mise à jour disponible</strong> · v{update.version}
        </span>
        {error !== null && (
          <span className="update-error" role="alert" data-testid="update-error">
            {error}
          </span>
        )}
      </span>
      <span className="update-actions">
        <button type="button" className="button button-quiet" disabled={installing} onClick={() => setHidden(true)}>
          Plus tard
        </button>
        <button type="button" className="button button-gold" disabled={installing} onClick={() => void install()}>
          {installing ? 'Installation…' : 'Installer et redémarrer'}
        </button>
      </span>
      </div>
    </>
  );
}
