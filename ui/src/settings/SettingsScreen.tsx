import { RetentionCard } from './RetentionCard';
import { useEffect, useRef, useState } from 'react';

import { invoke } from '../ipc';
import type { RetryQueueStatus } from '../home/StatusPills';
import { pickExportPath, pickImportPath, restartApp } from '../shell';
import { ConnectionCheck } from '../setup/ConnectionCheck';
import { EngineInstallButton, EngineReport, KeyForm, useEngineInstall, useEngineStatus } from '../setup/parts';
import type { ModelVariant } from '../setup/engineStatus';
import { LAST_EXPORT_KEY, messageOf, readItem, writeItem } from '../storage';
import { backupHelp } from './backupHelp';
import { relativeExportTime } from './relativeTime';

interface Props {
  version: string | null;
  /** Configured report service, as `bootstrap_status` names it. */
  provider: string;
  onBack: () => void;
}

interface Stats {
  consultationCount: number;
  dbPath: string;
}

type Activity = 'idle' | 'exporting' | 'importing';
type Message = { kind: 'ok' | 'error'; text: string; help?: string | null; restart?: boolean };

export function SettingsScreen({ version, provider, onBack }: Props) {
  const [stats, setStats] = useState<Stats | null>(null);
  const [lastExport, setLastExport] = useState<string | null>(() => readItem(LAST_EXPORT_KEY));
  const [activity, setActivity] = useState<Activity>('idle');
  const [message, setMessage] = useState<Message | null>(null);
  const strip = useRef<HTMLDivElement>(null);
  // Set while the retry queue waits for another key (the service refused this one).
  const [queuePaused, setQueuePaused] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    invoke<RetryQueueStatus>('retry_queue_status').then(
      (status) => {
        if (live && status?.paused_for_key) setQueuePaused(status.message);
      },
      () => {
        // Before the runtime is up, or on failure: nothing to say.
      },
    );
    return () => {
      live = false;
    };
  }, []);

  // The strip sits under the backup cards: bring it into sight when it changes.
  useEffect(() => {
    if (message !== null) strip.current?.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' });
  }, [message]);

  useEffect(() => {
    let live = true;
    invoke<{ consultation_count: number; db_path: string }>('backup_stats').then(
      (answer) => {
        if (live) setStats({ consultationCount: answer.consultation_count, dbPath: answer.db_path });
      },
      (error) => {
        if (!live) return;
        setStats(null);
        setMessage({ kind: 'error', text: `stats indisponibles : ${messageOf(error)}` });
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const exportDb = async () => {
    setMessage(null);
    setActivity('exporting');
    try {
      const path = await pickExportPath();
      if (path !== null) {
        await invoke<string>('export_db', { targetPath: path });
        const now = new Date().toISOString();
        writeItem(LAST_EXPORT_KEY, now);
        setLastExport(now);
        setMessage({ kind: 'ok', text: `Sauvegarde écrite : ${path}` });
      }
    } catch (error) {
      const text = messageOf(error);
      setMessage({ kind: 'error', text: `export échoué : ${text}`, help: backupHelp(text) });
    }
    setActivity('idle');
  };

  const importDb = async () => {
    setMessage(null);
    setActivity('importing');
    try {
      const path = await pickImportPath();
      if (path !== null) {
        await invoke<null>('import_db', { sourcePath: path });
        setMessage({ kind: 'ok', text: "Import enregistré. Quittez et relancez l'app pour appliquer.", restart: true });
      }
    } catch (error) {
      const text = messageOf(error);
      setMessage({ kind: 'error', text: `import refusé : ${text}`, help: backupHelp(text) });
    }
    setActivity('idle');
  };

  const restart = async () => {
    try {
      await restartApp();
    } catch (error) {
      setMessage({ kind: 'error', text: messageOf(error) });
    }
  };

  // Bumped after each installation, so that the engine's figures are asked again.
  const [installs, setInstalls] = useState(0);
  const engine = useEngineInstall(() => setInstalls((count) => count + 1));
  const engineStatus = useEngineStatus(installs);
  const variant: ModelVariant = engineStatus?.model?.variant ?? 'standard';
  // A reinstall keeps the model chosen before; `model` changes it.
  const reinstall = async (model: ModelVariant = variant) => {
    setMessage(null);
    if (await engine.install(model === 'light' ? 'light' : undefined)) {
      setMessage({ kind: 'ok', text: 'Moteur de transcription réinstallé. Redémarrez l’app pour l’utiliser.', restart: true });
    }
  };

  const idle = activity === 'idle' && !engine.installing;

  return (
    <div className="page">
      <header className="masthead">
        <p className="brand-line">Paramètres</p>
        <h1 className="brand">Sauvegarde de la base</h1>
        <p className="lede">
          Exportez régulièrement la base chiffrée pour vous prémunir contre une panne matérielle ou une suppression
          accidentelle.
        </p>
      </header>

      <main className="settings">
        <section className="card" aria-labelledby="db-state">
          <h2 id="db-state">État de la base</h2>
          <dl className="facts">
            <div>
              <dt>Consultations enregistrées</dt>
              <dd data-testid="stat-count">{stats ? stats.consultationCount : '—'}</dd>
            </div>
            <div>
              <dt>Dernière sauvegarde</dt>
              <dd data-testid="stat-last-export">{relativeExportTime(lastExport, new Date())}</dd>
            </div>
            <div>
              <dt>Emplacement local</dt>
              <dd className="mono path" data-testid="stat-path">
                {stats ? stats.dbPath : '—'}
              </dd>
            </div>
            {version !== null && (
              <div>
                <dt>Version de l'app</dt>
                <dd data-testid="stat-version">v{version}</dd>
              </div>
            )}
          </dl>
        </section>

        <section className="card" aria-labelledby="export-heading">
          <h2 id="export-heading">Exporter</h2>
          <p>
            Crée un fichier <code>.db</code> chiffré (même clé que la base courante). Conservez-le sur un disque externe
            chiffré pour bénéficier d'une vraie sauvegarde.
          </p>
          <div className="card-actions">
            <button type="button" className="button button-primary" disabled={!idle} onClick={() => void exportDb()}>
              {activity === 'exporting' ? 'Export en cours…' : 'Exporter la base chiffrée'}
            </button>
          </div>
        </section>

        <section className="card card-warning" aria-labelledby="import-heading">
          <h2 id="import-heading">Importer</h2>
          <p>
            <strong>Attention.</strong> L'import remplace la base courante au prochain démarrage de l'app. La base
            actuelle est conservée sous le nom <code>varnel.db.bak-AAAAMMJJ.db</code>. La base importée doit avoir été
            créée par <em>cette même</em> installation (clé Keychain identique).
          </p>
          <div className="card-actions">
            <button type="button" className="button" disabled={!idle} onClick={() => void importDb()}>
              {activity === 'importing' ? 'Validation…' : 'Importer une sauvegarde…'}
            </button>
          </div>
        </section>

        {message !== null && (
          <div
            ref={strip}
            className={`strip strip-${message.kind}`}
            role={message.kind === 'error' ? 'alert' : 'status'}
            data-testid="settings-message"
          >
            <div className="strip-body">
              <span data-testid="settings-message-text">{message.text}</span>
              {message.help && <span className="strip-help">{message.help}</span>}
              {message.restart && (
                <button type="button" className="button button-quiet" onClick={() => void restart()}>
                  Redémarrer maintenant
                </button>
              )}
            </div>
            <button type="button" className="strip-close" aria-label="Fermer" onClick={() => setMessage(null)}>
              ×
            </button>
          </div>
        )}

        <RetentionCard />

        <section className="card" aria-labelledby="runtime-heading">
          <h2 id="runtime-heading">Service de rédaction et transcription</h2>
          <h3 className="card-subheading">Clé API LLM ({provider.toUpperCase()})</h3>
          <p>Remplace la clé enregistrée dans le Trousseau. La nouvelle clé est utilisée aussitôt.</p>
          {queuePaused && (
            <p className="settings-warning" role="alert" data-testid="queue-paused">
              {queuePaused}
            </p>
          )}
          <KeyForm
            provider={provider}
            submitLabel="Remplacer la clé"
            onSaved={() => {
              setQueuePaused(null);
              setMessage({
                kind: 'ok',
                text: 'Nouvelle clé enregistrée et utilisée dès maintenant.',
              });
            }}
            onError={(text) => (text === null ? setMessage(null) : setMessage({ kind: 'error', text }))}
          />
          <ConnectionCheck />
          <h3 className="card-subheading">Moteur de transcription</h3>
          <EngineReport
            status={engineStatus}
            showModel
            disabled={!idle}
            onLightModel={() => void reinstall('light')}
          />
          <p>
            Relance l'installation du moteur (environ 1 GB) si la transcription ne fonctionne plus. Le moteur en service
            le reste jusqu'à ce que le nouveau ait réussi son essai.
          </p>
          <div className="card-actions">
            <EngineInstallButton
              engine={engine}
              label="Réinstaller le moteur"
              disabled={!idle}
              onClick={() => void reinstall()}
            />
            {variant === 'light' && (
              <button type="button" className="button button-quiet" disabled={!idle} onClick={() => void reinstall('standard')}>
                Revenir au modèle standard
              </button>
            )}
          </div>
        </section>
      </main>

      <footer className="footer">
        <button type="button" className="back-link" onClick={onBack}>
          ← Retour
        </button>
      </footer>
    </div>
  );
}
