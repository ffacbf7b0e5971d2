import { type FormEvent, useEffect, useRef, useState } from 'react';

import { invoke } from '../ipc';
import type { RetryQueueStatus } from '../home/StatusPills';
import { pickExportPath, pickImportPath, restartApp } from '../shell';
import { ConnectionCheck } from '../setup/ConnectionCheck';
import { EngineInstallButton, EngineReport, KeyForm, useEngineInstall, useEngineStatus } from '../setup/parts';
import type { ModelVariant } from '../setup/engineStatus';
import { LAST_EXPORT_KEY, messageOf, readItem, writeItem } from '../storage';
import { words } from '../words';
import { type DocumentName, openDocument } from '../guide/documents';
import { backupHelp } from './backupHelp';
import { useTitleFocus } from '../focus';
import { relativeExportTime } from './relativeTime';
import { RetentionCard } from './RetentionCard';
import { WritingProfileCard } from './WritingProfileCard';
import { estimateText, usePassphraseEstimate } from './usePassphraseEstimate';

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

type Activity = 'idle' | 'exporting' | 'exporting-phrase' | 'importing';
type Message = { kind: 'ok' | 'error'; text: string; help?: string | null; restart?: boolean };

export function SettingsScreen({ version, provider, onBack }: Props) {
  const title = useTitleFocus<HTMLHeadingElement>();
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

  // Recovery passphrase of the next protected export; never stored.
  const [phrase, setPhrase] = useState('');
  const [phraseNoted, setPhraseNoted] = useState(false);
  const estimate = usePassphraseEstimate(phrase);
  const estimateLine = estimateText(estimate);
  // Known to be refused: the core says why under the field.
  const phraseWeak =
    estimate.kind !== 'none' && estimate.phrase === phrase && (estimate.kind === 'error' || !estimate.estimate.strong);

  const suggestPhrase = async () => {
    try {
      setPhrase(await invoke<string>('suggest_passphrase'));
      setPhraseNoted(false);
    } catch (error) {
      setMessage({ kind: 'error', text: messageOf(error) });
    }
  };

  const exportWithPhrase = async () => {
    setMessage(null);
    setActivity('exporting-phrase');
    try {
      // A weak phrase is refused before the doctor picks a file.
      await invoke<null>('check_passphrase', { passphrase: phrase });
      const path = await pickExportPath();
      if (path !== null) {
        await invoke<string>('export_db', { targetPath: path, passphrase: phrase });
        const now = new Date().toISOString();
        writeItem(LAST_EXPORT_KEY, now);
        setLastExport(now);
        setPhrase('');
        setPhraseNoted(false);
        setMessage({ kind: 'ok', text: `Sauvegarde avec phrase de récupération écrite : ${path}` });
      }
    } catch (error) {
      const text = messageOf(error);
      setMessage({ kind: 'error', text: `export échoué : ${text}`, help: backupHelp(text) });
    }
    setActivity('idle');
  };

  // The file chosen for import when it asks for its passphrase.
  const [protectedSource, setProtectedSource] = useState<string | null>(null);
  const [importPhrase, setImportPhrase] = useState('');

  const stage = async (sourcePath: string, passphrase?: string) => {
    try {
      await invoke<null>('import_db', passphrase === undefined ? { sourcePath } : { sourcePath, passphrase });
      setProtectedSource(null);
      setImportPhrase('');
      setMessage({
        kind: 'ok',
        text: "Import enregistré. Quittez et relancez l'app pour appliquer ; d'ici là, rien ne peut être modifié.",
        restart: true,
      });
    } catch (error) {
      const text = messageOf(error);
      setMessage({ kind: 'error', text: `import refusé : ${text}`, help: backupHelp(text) });
    }
  };

  const importDb = async () => {
    setMessage(null);
    setProtectedSource(null);
    setImportPhrase('');
    setActivity('importing');
    try {
      const path = await pickImportPath();
      if (path !== null) {
        const protection = await invoke<'passphrase' | 'installation'>('backup_protection', { sourcePath: path });
        if (protection === 'passphrase') setProtectedSource(path);
        else await stage(path);
      }
    } catch (error) {
      const text = messageOf(error);
      setMessage({ kind: 'error', text: `import refusé : ${text}`, help: backupHelp(text) });
    }
    setActivity('idle');
  };

  const importWithPhrase = async (event: FormEvent) => {
    event.preventDefault();
    if (protectedSource === null) return;
    setMessage(null);
    setActivity('importing');
    await stage(protectedSource, importPhrase);
    setActivity('idle');
  };

  const reportService = provider === 'azure' ? 'Azure OpenAI' : 'OVH AI Endpoints';
  const open = async (name: DocumentName) => {
    try {
      await openDocument(name);
    } catch (error) {
      setMessage({ kind: 'error', text: messageOf(error) });
    }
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
        <h1 className="brand" ref={title} tabIndex={-1}>
          Sauvegarde de la base
        </h1>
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
          <p>Deux sortes de sauvegarde, qui ne protègent pas contre les mêmes risques.</p>
          <h3 className="card-subheading">Sauvegarde de cette installation</h3>
          <p>
            Crée un fichier <code>.db</code> chiffré (même clé que la base courante). Elle protège contre une
            suppression accidentelle ou une base abîmée, mais ne s'ouvre que sur cet ordinateur : s'il est perdu, volé
            ou si son disque tombe en panne, elle devient illisible.
          </p>
          <div className="card-actions">
            <button type="button" className="button button-primary" disabled={!idle} onClick={() => void exportDb()}>
              {activity === 'exporting' ? 'Export en cours…' : 'Exporter la base chiffrée'}
            </button>
          </div>
          <h3 className="card-subheading">Sauvegarde avec phrase de récupération</h3>
          <p>
            Chiffrée avec une phrase que vous notez sur papier, elle s'ouvre sur n'importe quel ordinateur où Varnel
            Médical est installé : c'est elle qui protège contre la perte, le vol ou la panne de cet ordinateur. Sans la
            phrase, personne ne peut l'ouvrir, pas même vous. Conservez le fichier sur un disque externe chiffré et la
            phrase ailleurs.
          </p>
          <form
            className="recovery-form"
            onSubmit={(event) => {
              event.preventDefault();
              void exportWithPhrase();
            }}
          >
            <label htmlFor="recovery-phrase">Phrase de récupération (plusieurs mots pris au hasard)</label>
            <div className="setup-row">
              <input
                id="recovery-phrase"
                type="text"
                className="mono"
                autoComplete="off"
                spellCheck={false}
                value={phrase}
                aria-describedby="recovery-phrase-estimate"
                onChange={(event) => {
                  setPhrase(event.target.value);
                  setPhraseNoted(false);
                }}
              />
              <button type="button" className="button button-quiet" disabled={!idle} onClick={() => void suggestPhrase()}>
                Proposer une phrase
              </button>
            </div>
            <p
              id="recovery-phrase-estimate"
              className={phraseWeak ? 'phrase-estimate phrase-estimate-weak' : 'phrase-estimate'}
              aria-live="polite"
              data-testid="phrase-estimate"
            >
              {estimateLine}
            </p>
            <label className="guide-consent">
              <input type="checkbox" checked={phraseNoted} onChange={(event) => setPhraseNoted(event.target.checked)} />
              <span>J'ai noté cette phrase sur papier et je la range à part de la sauvegarde.</span>
            </label>
            <div className="card-actions">
              <button
                type="submit"
                className="button"
                disabled={!idle || !phraseNoted || phrase.trim() === '' || phraseWeak}
              >
                {activity === 'exporting-phrase' ? 'Export en cours…' : 'Exporter avec la phrase'}
              </button>
            </div>
          </form>
        </section>

        <section className="card card-warning" aria-labelledby="import-heading">
          <h2 id="import-heading">Importer</h2>
          <p>
            <strong>Attention.</strong> L'import remplace la base courante au prochain démarrage de l'app. La base
            actuelle est conservée sous le nom <code>varnel.db.bak-AAAAMMJJ.db</code>. Une sauvegarde de cette
            installation ne s'ouvre qu'ici ; une sauvegarde avec phrase de récupération s'ouvre sur n'importe quel
            ordinateur, une fois sa phrase saisie.
          </p>
          <div className="card-actions">
            <button type="button" className="button" disabled={!idle} onClick={() => void importDb()}>
              {activity === 'importing' && protectedSource === null ? 'Validation…' : 'Importer une sauvegarde…'}
            </button>
          </div>
          {protectedSource !== null && (
            <form className="recovery-form" onSubmit={(event) => void importWithPhrase(event)}>
              <p>
                <code>{protectedSource}</code> est protégée par une phrase de récupération.
              </p>
              <label htmlFor="import-phrase">Phrase de récupération de cette sauvegarde</label>
              <div className="setup-row">
                <input
                  id="import-phrase"
                  type="text"
                  className="mono"
                  autoComplete="off"
                  spellCheck={false}
                  value={importPhrase}
                  onChange={(event) => setImportPhrase(event.target.value)}
                />
              </div>
              <div className="card-actions">
                <button type="submit" className="button button-primary" disabled={!idle || importPhrase.trim() === ''}>
                  {activity === 'importing' ? 'Validation…' : 'Importer avec cette phrase'}
                </button>
                <button
                  type="button"
                  className="button button-quiet"
                  disabled={!idle}
                  onClick={() => {
                    setProtectedSource(null);
                    setImportPhrase('');
                  }}
                >
                  Annuler
                </button>
              </div>
            </form>
          )}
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
          <p>Remplace la clé enregistrée dans {words.inKeyStore}. La nouvelle clé est utilisée aussitôt.</p>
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

        <WritingProfileCard />

        <section className="card" aria-labelledby="documents-heading">
          <h2 id="documents-heading">Documents RGPD</h2>
          <p>
            Pour votre salle d'attente et le dossier de protection des données du cabinet : l'affichette d'information
            des patients, la fiche du registre des traitements et le plan d'analyse d'impact (AIPD), pré-remplis avec ce
            que l'application sait (service de rédaction {reportService}, chiffrement, durées de conservation). Ils
            s'ouvrent dans votre navigateur : complétez les pointillés, puis imprimez-les.
          </p>
          <div className="card-actions">
            <button type="button" className="button" onClick={() => void open('affichette-patient')}>
              Ouvrir l'affichette
            </button>
            <button type="button" className="button button-quiet" onClick={() => void open('registre-traitement')}>
              Ouvrir le registre des traitements
            </button>
            <button type="button" className="button button-quiet" onClick={() => void open('aipd')}>
              Ouvrir l'AIPD
            </button>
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
