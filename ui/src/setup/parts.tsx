// Pieces shared by the configuration screen and the settings view.
import './engine.css';
import { useEffect, useState, type FormEvent } from 'react';

import { invoke, listen } from '../ipc';
import { messageOf } from '../storage';
import { fetchEngineStatus, LIGHT_MODEL_OFFER, modelLabel, readinessText, SLOW_MACHINE_TEXT, type EngineStatus, type ModelVariant } from './engineStatus';
import { installStepLabel, type InstallDiagnosis, type InstallProgress } from './installSteps';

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

/** Runs `install_sidecar` and follows its progress and failure events. */
export function useEngineInstall(afterwards: () => Promise<void> | void) {
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [diagnosis, setDiagnosis] = useState<InstallDiagnosis | null>(null);

  useEffect(() => listen<InstallProgress>('sidecar-install-progress', (payload) => setProgress(payload)), []);
  useEffect(() => listen<InstallDiagnosis>('sidecar-install-failure', (payload) => setDiagnosis(payload)), []);

  /** `model` absent: the standard model. */
  const install = async (model?: ModelVariant) => {
    setInstalling(true);
    setError(null);
    setDiagnosis(null);
    setProgress(null);
    let ok = true;
    try {
      await invoke<null>('install_sidecar', model === undefined ? undefined : { model });
    } catch (failure) {
      ok = false;
      setError(messageOf(failure));
    }
    await afterwards();
    setInstalling(false);
    return ok;
  };

  return { installing, progress, error, diagnosis, install };
}

/** `engine_status`, asked when mounted and again whenever `version` changes. */
export function useEngineStatus(version: unknown = 0) {
  const [status, setStatus] = useState<EngineStatus | null>(null);
  useEffect(() => {
    let live = true;
    fetchEngineStatus().then(
      (answer) => {
        if (live) setStatus(answer);
      },
      // Nothing to add to the screen: the engine's state is told elsewhere.
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [version]);
  return status;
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
      {engine.error !== null && <InstallFailure error={engine.error} diagnosis={engine.diagnosis} />}
    </>
  );
}

/** The diagnosis first, then the core's error and the tools' output folded away. */
export function InstallFailure({ error, diagnosis }: { error: string; diagnosis: InstallDiagnosis | null }) {
  if (diagnosis === null) {
    return (
      <p className="setup-error" role="alert" data-testid="install-error">
        {error}
      </p>
    );
  }
  const details = diagnosis.details.trim();
  return (
    <div className="install-failure" role="alert" data-testid="install-diagnosis">
      <p className="setup-error">
        <strong>{diagnosis.title}</strong>
      </p>
      <p>{diagnosis.advice}</p>
      <details className="install-details">
        <summary>Détails techniques</summary>
        <p className="mono" data-testid="install-error">
          {error}
        </p>
        {details !== '' && details !== error.trim() && <pre data-testid="install-details">{details}</pre>}
      </details>
    </div>
  );
}

/**
 * The self-test's figure of the installed engine, and for a machine slower
 * than speech, the plain words and the lighter model when one can be
 * installed (`onLightModel` absent: it is only mentioned).
 */
export function EngineReport({
  status,
  showModel = false,
  onLightModel,
  disabled = false,
}: {
  status: EngineStatus | null;
  showModel?: boolean;
  onLightModel?: () => void;
  disabled?: boolean;
}) {
  if (status === null || !status.installed) return null;
  const test = status.self_test;
  const variant = status.model?.variant ?? 'standard';
  const offerLight = test !== null && test.slower_than_speech && status.light_model_available && variant !== 'light';
  return (
    <div className="engine-report" data-testid="engine-report">
      {test !== null && (
        <p className="setup-done" data-testid="engine-ready">
          {readinessText(test.seconds_per_second)}
        </p>
      )}
      {showModel && status.model !== null && (
        <p data-testid="engine-model">
          Modèle de reconnaissance : {modelLabel(variant)} <span className="mono">{status.model.repo}</span>
        </p>
      )}
      {test !== null && test.slower_than_speech && (
        <p className="engine-slow" data-testid="engine-slow">
          {SLOW_MACHINE_TEXT}
        </p>
      )}
      {offerLight && (
        <div className="engine-light-offer">
          <p>{LIGHT_MODEL_OFFER}</p>
          {onLightModel ? (
            <button type="button" className="button" disabled={disabled} onClick={onLightModel}>
              Installer le modèle léger
            </button>
          ) : (
            <p>Vous pourrez l'installer depuis les paramètres.</p>
          )}
        </div>
      )}
    </div>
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
