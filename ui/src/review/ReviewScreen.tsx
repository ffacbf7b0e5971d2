import { useEffect, useState } from 'react';

import { invoke } from '../ipc';
import { messageOf } from '../storage';
import { paragraphsOf, SECTIONS, type CompteRendu } from './report';

interface Props {
  consultationId: string;
  onBack: () => void;
}

type Loaded = { kind: 'loading' } | { kind: 'report'; report: CompteRendu } | { kind: 'none' } | { kind: 'error'; text: string };

/** The stored report of one consultation, read only (editing comes later). */
export function ReviewScreen({ consultationId, onBack }: Props) {
  const [loaded, setLoaded] = useState<Loaded>({ kind: 'loading' });

  useEffect(() => {
    let live = true;
    invoke<CompteRendu | null>('get_cr', { consultationId }).then(
      (report) => {
        if (live) setLoaded(report ? { kind: 'report', report } : { kind: 'none' });
      },
      (error) => {
        if (live) setLoaded({ kind: 'error', text: messageOf(error) });
      },
    );
    return () => {
      live = false;
    };
  }, [consultationId]);

  return (
    <div className="page">
      <header className="masthead">
        <button type="button" className="back-link" onClick={onBack}>
          <span aria-hidden="true">‹</span> Retour
        </button>
        <p className="brand-line">Compte-rendu</p>
        <h1 className="brand">Revue du compte-rendu</h1>
      </header>
      <main>
        <section className="card" aria-labelledby="report-heading" data-testid="review-card">
          <h2 id="report-heading">Compte-rendu structuré</h2>
          {loaded.kind === 'loading' && <p className="muted">Chargement…</p>}
          {loaded.kind === 'none' && (
            <p className="muted" data-testid="review-empty">
              Aucun compte-rendu n'a encore été rédigé pour cette consultation.
            </p>
          )}
          {loaded.kind === 'report' &&
            SECTIONS.map(({ key, title }) => (
              <section key={key} className="report-section" aria-label={title}>
                <h3>{title}</h3>
                {paragraphsOf(loaded.report[key]).map((paragraph, index) => (
                  <p key={index}>{paragraph}</p>
                ))}
              </section>
            ))}
        </section>
        {loaded.kind === 'error' && (
          <div className="banner banner-error" role="alert">
            <span className="banner-text">{loaded.text}</span>
          </div>
        )}
      </main>
    </div>
  );
}
