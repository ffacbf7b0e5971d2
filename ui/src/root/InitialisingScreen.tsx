import { useState } from 'react';

import { EngineInstallButton, KeyForm, useEngineInstall } from '../setup/parts';
import { words } from '../words';

/** What the doctor can do about a failed start-up, beyond trying again. */
export type NextStep = 'engine' | 'key' | 'azure-endpoint' | 'retry';

/**
 * Sorts the core's `init_runtime` refusals: those "Réessayer" alone cannot
 * mend lead somewhere (the engine to install again, a setting to give, the
 * key to type again).
 */
export function nextStepFor(error: string): NextStep {
  if (error.startsWith(words.engineNotInstalledStart) || error.startsWith('Moteur de transcription refusé')) return 'engine';
  if (error.startsWith('Clé OVH') || error.startsWith('Clé Azure')) return 'key';
  if (error.includes('AZURE_OPENAI_ENDPOINT')) return 'azure-endpoint';
  return 'retry';
}

interface Props {
  error: string | null;
  onRetry: () => void;
  /** Configured report service, as `bootstrap_status` names it. */
  provider?: string;
  /** After the engine was installed again or a key stored: read the status again. */
  refreshStatus?: () => Promise<void> | void;
}

/** Shown while the runtime starts; a failure is shown with the way forward. */
export function InitialisingScreen({ error, onRetry, provider = 'ovh', refreshStatus }: Props) {
  const [keyError, setKeyError] = useState<string | null>(null);
  const engine = useEngineInstall(async () => {
    await refreshStatus?.();
  });

  if (error === null) {
    return (
      <main className="initialising" aria-busy="true">
        <p>Initialisation…</p>
      </main>
    );
  }
  const step = nextStepFor(error);
  const reinstall = async () => {
    if (await engine.install()) onRetry();
  };
  return (
    <main className="initialising">
      <div className="setup-column">
        <h1>Démarrage impossible</h1>
        <p>Varnel Médical n'a pas pu démarrer son moteur de transcription ou son service de rédaction :</p>
        <p className="setup-error" role="alert" data-testid="init-error">
          {error}
        </p>
        {step === 'engine' && (
          <section data-testid="init-next-engine">
            <p>Le moteur de transcription doit être installé à nouveau (environ 1 GB).</p>
            <EngineInstallButton
              engine={engine}
              label="Réinstaller le moteur"
              disabled={engine.installing}
              onClick={() => void reinstall()}
            />
          </section>
        )}
        {step === 'key' && (
          <section data-testid="init-next-key">
            <p>Enregistrez à nouveau la clé API du service de rédaction ({provider.toUpperCase()}).</p>
            <KeyForm
              provider={provider}
              onSaved={async () => {
                await refreshStatus?.();
                onRetry();
              }}
              onError={setKeyError}
            />
            {keyError !== null && (
              <p className="setup-error" role="alert">
                {keyError}
              </p>
            )}
          </section>
        )}
        {step === 'azure-endpoint' && (
          <p data-testid="init-next-setting">
            Réglage manquant : <code>AZURE_OPENAI_ENDPOINT</code>, l'adresse de votre ressource Azure OpenAI. Il se
            définit dans l'environnement de la session (par exemple une ligne{' '}
            <code>AZURE_OPENAI_ENDPOINT=https://…</code> dans <code>~/.config/environment.d/varnel.conf</code>) ; ouvrez
            ensuite une nouvelle session et relancez Varnel Médical.
          </p>
        )}
        <button type="button" className="button button-primary" disabled={engine.installing} onClick={onRetry}>
          Réessayer
        </button>
      </div>
    </main>
  );
}
