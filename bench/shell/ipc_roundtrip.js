// IPC round trip of list_consultations (20 rows out of 10,000), measured
// from the page itself. Run by bench/shell/run.sh.
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp } from '../../tests/e2e/driver.js';

// The page's clock is coarse (about 1 ms), so calls are timed in batches of
// ten sequential calls and each batch gives one per-call figure.
const batches = Number(process.env.VARNEL_BENCH_BATCHES ?? 100);
const batchSize = 10;
// The driver keeps the program's log there (run.sh names a folder).
process.env.VARNEL_E2E_OUT ??= mkdtempSync(path.join(os.tmpdir(), 'varnel-bench-'));
// The folder the app itself uses: XDG_DATA_HOME when absolute (the keyring
// wrapper sets one), else HOME's.
const xdg = process.env.XDG_DATA_HOME;
const dataHome = xdg && path.isAbsolute(xdg) ? xdg : path.join(process.env.HOME, '.local', 'share');
execFileSync(process.env.VARNEL_CLI, ['seed', '10000', '--data-dir', path.join(dataHome, 'VarnelMedical')], { stdio: 'inherit' });
const app = await startApp();
try {
  const result = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const [batches, batchSize] = [arguments[0], arguments[1]];
    const call = () => fetch('ipc://localhost/list_consultations',
                             { method: 'POST', body: '{"limit": 20}' }).then((r) => r.json());
    (async () => {
      for (let i = 0; i < 20; i++) await call();  // warm-up
      const times = [];
      let rows = 0;
      for (let b = 0; b < batches; b++) {
        const t0 = performance.now();
        for (let i = 0; i < batchSize; i++) rows = (await call()).length;
        times.push((performance.now() - t0) / batchSize);
      }
      times.sort((a, b) => a - b);
      const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
      return { rows, p50: at(0.5), p90: at(0.9), p99: at(0.99), max: times[times.length - 1] };
    })().then(done, (e) => done({ error: String(e) }));`, batches, batchSize);
  if (result.error) throw new Error(result.error);
  // A figure over an empty list would measure nothing.
  if (result.rows !== 20) throw new Error(`list_consultations returned ${result.rows} rows, 20 expected`);
  const f = (v) => v.toFixed(2);
  console.log(`list_consultations (${result.rows} rows of 10,000) round trip from the page, ${batches} batches of ${batchSize} calls:`);
  console.log(`p50 ${f(result.p50)} ms, p90 ${f(result.p90)} ms, p99 ${f(result.p99)} ms, max ${f(result.max)} ms (target p50 <= 2 ms)`);
} finally {
  await app.stop();
}
