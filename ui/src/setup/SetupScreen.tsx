import { useState } from 'react';

import { invoke } from '../ipc';
import type { BootstrapStatus } from '../root/readiness';
import { messageOf } from '../storage';
import { words } from '../words';
import { ConnectionCheck } from './ConnectionCheck';
import {
  EngineInstallButton,
  EngineReport,
  InstallFailure,
  InstallProgressLine,
  KeyForm,
  useEngineInstall,
  useEngineStatus,
} from './parts';

interface Props {
  status: BootstrapStatus;
  refreshStatus: () => Promise<void>;
  onRuntimeReady: () => void;
}

/** Initial configuration: the LLM key and the speech engine, then "Continuer". */
export function SetupScreen({ status, refreshStatus, onRuntimeReady }: Props) {
  const provider = status.llm_provider;
  const [error, setError] = useState<string | null>(null);
  const [continuing, setContinuing] = useState(false);
  // Bumped after each installation, so that its self-test figure is asked again.
  const [installs, setInstalls] = useState(0);
  const engine = useEngineInstall(async () => {
    await refreshStatus();
    setInstalls((count) => count + 1);
  });
  const engineStatus = useEngineStatus(`${status.sidecar_installed}-${installs}`);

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
              <p className="setup-done">✓ Clé enregistrée dans {words.inKeyStore}.</p>
              <ConnectionCheck />
            </>
          ) : (
            <KeyForm provider={provider} onSaved={refreshStatus} onError={setError} />
          )}
        </section>

        <section className="setup-block" aria-labelledby="setup-engine">
          <h2 id="setup-engine">2. {words.engineStepTitle}</h2>
          {status.sidecar_installed ? (
            <>
              <p className="setup-done">{words.engineInstalled}</p>
              <EngineReport
                status={engineStatus}
                disabled={engine.installing}
                onLightModel={() => void engine.install('light')}
              />
              {engine.installing && <InstallProgressLine progress={engine.progress} />}
              {engine.error !== null && <InstallFailure error={engine.error} diagnosis={engine.diagnosis} />}
            </>
          ) : (
            <>
              <p>Installation requise (~1 GB, première fois uniquement).</p>
              <EngineInstallButton
                engine={engine}
                label={words.installEngine}
                disabled={engine.installing}
                onClick={() => void engine.install()}
              />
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
