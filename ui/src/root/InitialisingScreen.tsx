interface Props {
  error: string | null;
  onRetry: () => void;
}

/** Shown while the runtime starts; a failure is shown with a way to try again. */
export function InitialisingScreen({ error, onRetry }: Props) {
  if (error === null) {
    return (
      <main className="initialising" aria-busy="true">
        <p>Initialisation…</p>
      </main>
    );
  }
  return (
    <main className="initialising">
      <div className="setup-column">
        <h1>Démarrage impossible</h1>
        <p>Varnel Médical n'a pas pu démarrer son moteur de transcription ou son service de rédaction :</p>
        <p className="setup-error" role="alert" data-testid="init-error">
          {error}
        </p>
        <button type="button" className="button button-primary" onClick={onRetry}>
          Réessayer
        </button>
      </div>
    </main>
  );
}
