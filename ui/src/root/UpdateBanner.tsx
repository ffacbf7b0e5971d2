import { useEffect, useState } from 'react';

import { messageOf } from '../storage';
import { checkForUpdate, installUpdateAndRestart, type AvailableUpdate } from '../updater';

/** Pinned above the working views when the updater offers a new version. */
export function UpdateBanner() {
  const [update, setUpdate] = useState<AvailableUpdate | null>(null);
  const [hidden, setHidden] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);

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

  if (update === null || hidden) return null;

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
  );
}
