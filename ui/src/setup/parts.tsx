// Pieces shared by the configuration screen and the settings view.
import { useEffect, useState, type FormEvent } from 'react';

import { invoke, listen } from '../ipc';
import { messageOf } from '../storage';
import { installStepLabel, type InstallProgress } from './installSteps';

interface KeyFormProps {
  provider: string;
  /** Called after the key was stored; its failure is shown like a refusal. */
  onSaved: () => Promise<void> | void;
  onError: (message: string | null) => void;
  submitLabel?: string;
}

/** The password field and its button; the key is sent as typed, the core trims it. */
export function KeyForm({ provider, onSaved, onError, submitLabel = 'Enregistrer' }: KeyFormProps) {
  const [key, setKey] = useState('');
  const [saving, setSaving] = useState(false);

  const save = async (event: FormEvent) => {
    event.preventDefault();
    setSaving(true);
    onError(null);
    try {
      await invoke<null>('set_llm_key', { provider, key });
      await onSaved();
      setKey('');
    } catch (failure) {
      onError(messageOf(failure));
    }
    setSaving(false);
  };

  return (
    <form onSubmit={(event) => void save(event)} data-testid="key-form">
      <label htmlFor="llm-key">Coller votre clé {provider} :</label>
      <div className="setup-row">
        <input
          id="llm-key"
          type="password"
          autoComplete="off"
          spellCheck={false}
          value={key}
          onChange={(event) => setKey(event.target.value)}
        />
        <button type="submit" className="button" disabled={saving || key.trim() === ''}>
          {saving ? 'Enregistrement…' : submitLabel}
        </button>
      </div>
    </form>
  );
}

/** Runs `install_sidecar` and follows its progress events. */
export function useEngineInstall(afterwards: () => Promise<void> | void) {
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => listen<InstallProgress>('sidecar-install-progress', (payload) => setProgress(payload)), []);

  const install = async () => {
    setInstalling(true);
    setError(null);
    setProgress(null);
    let ok = true;
    try {
      await invoke<null>('install_sidecar');
    } catch (failure) {
      ok = false;
      setError(messageOf(failure));
    }
    await afterwards();
    setInstalling(false);
    return ok;
  };

  return { installing, progress, error, install };
}

type EngineInstall = ReturnType<typeof useEngineInstall>;

/** The install button with the running step and the failure under it. */
export function EngineInstallButton({
  engine,
  label,
  disabled,
  onClick,
}: {
  engine: EngineInstall;
  label: string;
  disabled: boolean;
  onClick: () => void;
}) {
  return (
    <>
      <button type="button" className="button" disabled={disabled} onClick={onClick}>
        {engine.installing ? 'Installation en cours…' : label}
      </button>
      {engine.installing && <InstallProgressLine progress={engine.progress} />}
      {engine.error !== null && (
        <p className="setup-error" role="alert" data-testid="install-error">
          {engine.error}
        </p>
      )}
    </>
  );
}

export function InstallProgressLine({ progress }: { progress: InstallProgress | null }) {
  if (progress === null) return null;
  return (
    <p className="setup-progress" role="status" data-testid="install-progress">
      <strong>{installStepLabel(progress.step)}</strong> — {progress.message}
    </p>
  );
}
