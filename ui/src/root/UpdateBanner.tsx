import { useEffect, useState } from 'react';

import { checkForUpdate, installUpdateAndRestart, type AvailableUpdate } from '../updater';

/** Pinned above the working views when the updater offers a new version. */
export function UpdateBanner() {
  const [update, setUpdate] = useState<AvailableUpdate | null>(null);
  const [hidden, setHidden] = useState(false);
  const [installing, setInstalling] = useState(false);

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
    try {
      await installUpdateAndRestart();
    } catch {
      // The buttons come back; the doctor may try again later.
    }
    setInstalling(false);
  };

  return (
    <div className="update-banner" role="status" data-testid="update-banner">
      <span>
        <strong>Mise à jour disponible</strong> · v{update.version}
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
