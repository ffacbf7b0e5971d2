import { useCoreNotice } from './useCoreNotice';

/**
 * Pinned above the working views when the restore staged during the last run
 * was not applied at this start: why, and where the file was set aside.
 */
export function RestoreNotice() {
  const [notice, setNotice] = useCoreNotice('import_notice');

  if (notice === null) return null;
  return (
    <div className="update-banner" role="alert" data-testid="restore-notice">
      <span className="update-text">{notice}</span>
      <span className="update-actions">
        <button type="button" className="strip-close" aria-label="Fermer" onClick={() => setNotice(null)}>
          ×
        </button>
      </span>
    </div>
  );
}
