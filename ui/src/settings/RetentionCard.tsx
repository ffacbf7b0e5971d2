import { useEffect, useState } from 'react';

import { invoke } from '../ipc';

interface RetentionStatus {
  audio_consultations: number;
  audio_bytes: number;
}

/** "12,4 Mo", "850 Ko". */
export function formatBytes(bytes: number): string {
  if (bytes < 1_000_000) return `${Math.max(0, Math.round(bytes / 1000))} Ko`;
  const megabytes = bytes / 1_000_000;
  return `${megabytes.toLocaleString('fr-FR', { maximumFractionDigits: megabytes < 100 ? 1 : 0 })} Mo`;
}

/** What is kept on this computer, for how long, and how much audio there is now. */
export function RetentionCard() {
  const [status, setStatus] = useState<RetentionStatus | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    invoke<RetentionStatus>('retention_status', {}).then(setStatus, (failure) => {
      console.error('retention_status failed:', failure);
      setFailed(true);
    });
  }, []);

  let kept = '—';
  if (status !== null) {
    kept =
      status.audio_consultations === 0
        ? 'Aucun audio conservé'
        : `${status.audio_consultations} consultation${status.audio_consultations > 1 ? 's' : ''} · ${formatBytes(status.audio_bytes)}`;
  }
  if (failed) kept = 'Inconnu';

  return (
    <section className="card" aria-labelledby="retention-heading" data-testid="retention-card">
      <h2 id="retention-heading">Durées de conservation</h2>
      <ul className="retention-rules">
        <li>L'audio d'une consultation est supprimé 3 jours après l'enregistrement, une fois sa transcription terminée.</li>
        <li>
          Le texte de la transcription est supprimé 30 jours après l'enregistrement, une fois le compte-rendu finalisé ;
          il est gardé jusque-là.
        </li>
        <li>Les comptes-rendus et la liste des consultations restent tant que vous ne les supprimez pas.</li>
      </ul>
      <dl className="facts">
        <div>
          <dt>Audio conservé sur cet ordinateur</dt>
          <dd data-testid="retention-audio">{kept}</dd>
        </div>
      </dl>
    </section>
  );
}
