import { useEffect, useState, type FormEvent } from 'react';

import { invoke, listen } from '../ipc';
import type { BootstrapStatus } from '../root/readiness';
import { messageOf } from '../storage';
import { ConnectionCheck } from './ConnectionCheck';
import { installStepLabel, type InstallProgress } from './installSteps';

interface Props {
  status: BootstrapStatus;
  refreshStatus: () => Promise<void>;
  onRuntimeReady: () => void;
}

/** Initial configuration: the LLM key and the speech engine, then "Continuer". */
export function SetupScreen({ status, refreshStatus, onRuntimeReady }: Props) {
  const provider = status.llm_provider;
  const [key, setKey] = useState('');
  const [saving, setSaving] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [installError, setInstallError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [continuing, setContinuing] = useState(false);

  useEffect(() => listen<InstallProgress>('sidecar-install-progress', (payload) => setProgress(payload)), []);

  const saveKey = async (event: FormEvent) => {
    event.preventDefault();
    setSaving(true);
    setError(null);
    try {
      await invoke<null>('set_llm_key', { provider, key });
      await refreshStatus();
      setKey('');
    } catch (failure) {
      setError(messageOf(failure));
    }
    setSaving(false);
  };

  const install = async () => {
    setInstalling(true);
    setInstallError(null);
    setProgress(null);
    try {
      await invoke<null>('install_sidecar');
    } catch (failure) {
      setInstallError(messageOf(failure));
    }
    await refreshStatus();
    setInstalling(false);
  };

  const proceed = async () => {
    setContinuing(true);
    setError(null);
    try {
      await invoke<null>('init_runtime');
      await refreshStatus();
      onRuntimeReady();
    } catch (failure) {
      setError(messageOf(failure));
    }
    setContinuing(false);
  };

  const canContinue = status.llm_key_present && status.sidecar_installed && !continuing;

  return (
    <main className="setup">
      <div className="setup-column">
        <h1>Configuration initiale</h1>
        <p>Quelques étapes avant de pouvoir utiliser Varnel Médical.</p>

        <section className="setup-block" aria-labelledby="setup-key">
          <h2 id="setup-key">1. Clé API LLM ({provider.toUpperCase()})</h2>
          {status.llm_key_present ? (
            <>
              <p className="setup-done">✓ Clé enregistrée dans le Trousseau.</p>
              <ConnectionCheck />
            </>
          ) : (
            <form onSubmit={(event) => void saveKey(event)} data-testid="key-form">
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
                  {saving ? 'Enregistrement…' : 'Enregistrer'}
                </button>
              </div>
            </form>
          )}
        </section>

        <section className="setup-block" aria-labelledby="setup-engine">
          <h2 id="setup-engine">2. Moteur de transcription (sidecar Python)</h2>
          {status.sidecar_installed ? (
            <p className="setup-done">✓ Sidecar installé.</p>
          ) : (
            <>
              <p>Installation requise (~1 GB, première fois uniquement).</p>
              <button type="button" className="button" disabled={installing} onClick={() => void install()}>
                {installing ? 'Installation en cours…' : 'Installer le sidecar'}
              </button>
              {installing && progress && (
                <p className="setup-progress" role="status" data-testid="install-progress">
                  <strong>{installStepLabel(progress.step)}</strong> — {progress.message}
                </p>
              )}
              {installError !== null && (
                <p className="setup-error" role="alert" data-testid="install-error">
                  {installError}
                </p>
              )}
            </>
          )}
        </section>

        <button type="button" className="button button-primary" disabled={!canContinue} onClick={() => void proceed()}>
          Continuer
        </button>

        {error !== null && (
          <p className="setup-error" role="alert" data-testid="setup-error">
            {error}
          </p>
        )}
      </div>
    </main>
  );
}
