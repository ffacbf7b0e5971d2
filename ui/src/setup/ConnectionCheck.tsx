import { useState } from 'react';

import { invoke } from '../ipc';
import { messageOf } from '../storage';

interface CheckResult {
  ok: boolean;
  status: number | null;
  message: string;
}

/** "Tester la connexion": asks the report service with the stored key and shows the diagnosis. */
export function ConnectionCheck() {
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);

  const run = async () => {
    setRunning(true);
    setResult(null);
    try {
      const answer = await invoke<CheckResult>('check_llm_connection');
      setResult({ ok: answer.ok, text: answer.message });
    } catch (error) {
      setResult({ ok: false, text: messageOf(error) });
    }
    setRunning(false);
  };

  return (
    <div className="connection-check">
      <button type="button" className="button button-quiet" disabled={running} onClick={() => void run()}>
        {running ? 'Test en cours…' : 'Tester la connexion'}
      </button>
      {result && (
        <span className={result.ok ? 'check-ok' : 'check-error'} role="status" data-testid="connection-result">
          {result.text}
        </span>
      )}
    </div>
  );
}
