import { useEffect, useRef, useState } from 'react';

import { MicrophoneError, type Microphone, type StopLevels } from '../microphone';
import { EngineReport, useEngineStatus } from '../setup/parts';
import { messageOf } from '../storage';
import { words } from '../words';
import { openDocument } from './documents';
import { PosterPreview } from './PosterPreview';

/** Length of the microphone test, in seconds. */
export const TEST_SECONDS = 5;
/** Highest level above which the test passes. */
export const VOICE_THRESHOLD = 0.04;

interface Props {
  microphone: Microphone;
  /** Configured report service: the French hosting claim holds only for "ovh". */
  provider: string;
  onDone: () => void;
}

function Dots({ step }: { step: number }) {
  return (
    <ol className="guide-dots" aria-label={`Étape ${step} sur 4`}>
      {[1, 2, 3, 4].map((n) => (
        <li
          key={n}
          className={n === step ? 'guide-dot current' : n < step ? 'guide-dot done' : 'guide-dot'}
          aria-current={n === step ? 'step' : undefined}
        >
          {n < step ? '✓' : n}
        </li>
      ))}
    </ol>
  );
}

function Intro({ french, onNext }: { french: boolean; onNext: () => void }) {
  const engine = useEngineStatus();
  return (
    <>
      <h2>Un assistant local pour vos comptes-rendus</h2>
      <ul className="guide-points">
        <li>
          <strong>Audio jamais transmis.</strong> L'enregistrement reste sur {words.onThisComputer}, chiffré. Seul le texte transcrit
          est envoyé pour structurer le compte-rendu.
        </li>
        <li>
          <strong>Compte-rendu en quelques secondes.</strong> À la fin de la consultation, une trame structurée vous
          attend, prête à être relue et corrigée.
        </li>
        <li>
          <strong>Conforme RGPD.</strong>{' '}
          {french ? 'Hébergement français certifié HDS, AIPD et registre fournis dans le dossier ' : 'AIPD et registre fournis dans le dossier '}
          <code>legal/</code>.
        </li>
      </ul>
      <p className="guide-note">
        Cette installation prend environ 3 minutes. Vous pourrez la relancer plus tard depuis les paramètres si besoin.
      </p>
      <EngineReport status={engine} />
      <div className="guide-actions">
        <span />
        <button type="button" className="button button-primary" onClick={onNext}>
          Commencer
        </button>
      </div>
    </>
  );
}

function MicrophoneAccess({ microphone, onBack, onNext }: { microphone: Microphone; onBack: () => void; onNext: () => void }) {
  const [asking, setAsking] = useState(false);
  const [granted, setGranted] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const ask = async () => {
    setAsking(true);
    setError(null);
    try {
      await microphone.requestAccess();
      setGranted(true);
    } catch (failure) {
      setError(
        failure instanceof MicrophoneError && failure.kind === 'denied'
          ? words.microphoneDenied
          : "Impossible d'accéder au micro. Vérifiez qu'un micro est bien branché.",
      );
    }
    setAsking(false);
  };

  return (
    <>
      <h2>Autoriser le microphone</h2>
      <p>{words.microphoneRequest}</p>
      <p>L'audio est ensuite chiffré sur place et n'est jamais transmis sur internet.</p>
      {granted && (
        <p className="guide-ok" role="status">
          ✓ Micro autorisé
        </p>
      )}
      {error !== null && (
        <p className="guide-error" role="alert">
          {error}
        </p>
      )}
      <div className="guide-actions">
        <button type="button" className="button button-quiet" onClick={onBack}>
          Retour
        </button>
        {granted ? (
          <button type="button" className="button button-primary" onClick={onNext}>
            Suivant
          </button>
        ) : (
          <button type="button" className="button button-primary" disabled={asking} onClick={() => void ask()}>
            {asking ? 'Demande en cours…' : 'Autoriser le micro'}
          </button>
        )}
      </div>
    </>
  );
}

function PatientInformation({ provider, onBack, onNext }: { provider: string; onBack: () => void; onNext: () => void }) {
  const [acknowledged, setAcknowledged] = useState(false);
  const [openError, setOpenError] = useState<string | null>(null);
  const openPoster = async () => {
    setOpenError(null);
    try {
      await openDocument('affichette-patient');
    } catch (failure) {
      setOpenError(messageOf(failure));
    }
  };
  return (
    <>
      <h2>Information patient</h2>
      <p>
        Une affichette A4 à imprimer est fournie avec l'application (<code>legal/affichette-patient.html</code>).
        Ouvrez-la, complétez-la avec les coordonnées de votre cabinet et affichez-la dans votre salle d'attente. Le
        registre des traitements et l'analyse d'impact (AIPD) pré-remplis sont dans Paramètres, « Documents RGPD ».
      </p>
      <PosterPreview provider={provider} />
      <div className="card-actions">
        <button type="button" className="button button-quiet" onClick={() => void openPoster()}>
          Ouvrir l'affichette
        </button>
      </div>
      {openError !== null && (
        <p className="guide-error" role="alert">
          {openError}
        </p>
      )}
      <label className="guide-consent">
        <input type="checkbox" checked={acknowledged} onChange={(event) => setAcknowledged(event.target.checked)} />
        <span>J'ai pris connaissance de l'affichette et m'engage à informer mes patients.</span>
      </label>
      <div className="guide-actions">
        <button type="button" className="button button-quiet" onClick={onBack}>
          Retour
        </button>
        <button type="button" className="button button-primary" disabled={!acknowledged} onClick={onNext}>
          Suivant
        </button>
      </div>
    </>
  );
}

type TestOutcome = 'passed' | 'silent' | 'no-access' | null;

function MicrophoneTest({ microphone, onBack, onDone }: { microphone: Microphone; onBack: () => void; onDone: () => void }) {
  const [listening, setListening] = useState(false);
  const [remaining, setRemaining] = useState(TEST_SECONDS);
  const [level, setLevel] = useState(0);
  const [outcome, setOutcome] = useState<TestOutcome>(null);
  const cleanup = useRef<(() => void) | null>(null);

  // Leaving the guide in the middle of a test releases the microphone.
  useEffect(() => () => cleanup.current?.(), []);

  const start = async () => {
    setOutcome(null);
    setLevel(0);
    setRemaining(TEST_SECONDS);
    setListening(true);
    let highest = 0;
    let stopLevels: StopLevels;
    try {
      stopLevels = await microphone.startLevels((value) => {
        highest = Math.max(highest, value);
        setLevel(value);
      });
    } catch {
      setListening(false);
      setOutcome('no-access');
      return;
    }
    let left = TEST_SECONDS;
    const timer = window.setInterval(() => {
      left -= 1;
      setRemaining(left);
      if (left > 0) return;
      finish();
      setOutcome(highest > VOICE_THRESHOLD ? 'passed' : 'silent');
    }, 1000);
    const finish = () => {
      window.clearInterval(timer);
      stopLevels();
      cleanup.current = null;
      setListening(false);
    };
    cleanup.current = finish;
  };

  const percent = Math.min(100, Math.round(level * 400));

  return (
    <>
      <h2>Test rapide du micro</h2>
      <p>
        Quand vous cliquez sur <strong>Démarrer le test</strong>, dites par exemple : « Ceci est un test, un, deux, trois
        ». L'app vérifie que votre voix est bien captée.
      </p>
      <div
        className="level-bar"
        role="meter"
        aria-label="Niveau du micro"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div className="level-fill" style={{ width: `${percent}%` }} data-testid="level-fill" />
      </div>
      {listening && (
        <p className="guide-countdown" role="status">
          Parlez maintenant… {remaining}s
        </p>
      )}
      {outcome === 'passed' && (
        <p className="guide-ok" role="status">
          ✓ Micro fonctionnel — vous êtes prêt·e.
        </p>
      )}
      {outcome === 'silent' && (
        <p className="guide-error" role="alert">
          Aucun son détecté. Vérifiez votre micro et réessayez en parlant un peu plus fort.
        </p>
      )}
      {outcome === 'no-access' && (
        <p className="guide-error" role="alert">
          Impossible d'accéder au micro. Réessayez l'étape précédente.
        </p>
      )}
      <div className="guide-actions">
        <button type="button" className="button button-quiet" disabled={listening} onClick={onBack}>
          Retour
        </button>
        {outcome === 'passed' ? (
          <button type="button" className="button button-primary" onClick={onDone}>
            C'est parti
          </button>
        ) : (
          <button type="button" className="button button-primary" disabled={listening} onClick={() => void start()}>
            {listening ? 'Écoute en cours…' : 'Démarrer le test'}
          </button>
        )}
      </div>
    </>
  );
}

/** Shown once, after the runtime first comes up. */
export function FirstRunGuide({ microphone, provider, onDone }: Props) {
  const [step, setStep] = useState(1);
  const french = provider === 'ovh';
  return (
    <main className="guide">
      <p className="brand-line">Première utilisation</p>
      <h1>Bienvenue dans Varnel Médical</h1>
      <Dots step={step} />
      <section className="card guide-card">
        {step === 1 && <Intro french={french} onNext={() => setStep(2)} />}
        {step === 2 && <MicrophoneAccess microphone={microphone} onBack={() => setStep(1)} onNext={() => setStep(3)} />}
        {step === 3 && <PatientInformation provider={provider} onBack={() => setStep(2)} onNext={() => setStep(4)} />}
        {step === 4 && <MicrophoneTest microphone={microphone} onBack={() => setStep(3)} onDone={onDone} />}
      </section>
    </main>
  );
}
