// Start-up timed the way a WebDriver client sees it: from asking for a
// session (WebKitWebDriver launches the program) until the page reports
// `document.readyState === 'complete'`, for the app and for the minimal
// GTK + WebKit baseline, in turns. Prints both series and the ratio of
// their medians. Run by bench/shell/run.sh, under the keyring and xvfb.
//   VARNEL_BINARY=<varnel-medical> VARNEL_BASELINE=<baseline> node startup_webdriver.js [runs]
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitForPort } from '../../tests/e2e/driver.js';

// The end-to-end tests' copy of the WebDriver client.
const { Builder } = createRequire(new URL('../../tests/e2e/package.json', import.meta.url))('selenium-webdriver');

const runs = Number(process.argv[2] ?? 10);

// One launch: milliseconds from the session request to a complete page.
async function launch(port, binary, browserName) {
  const start = performance.now();
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName,
      'webkitgtk:browserOptions': { binary, args: ['--automation'] },
    })
    .build();
  try {
    // Asked again at once (each question is a round trip to the page):
    // the driver's own wait polls every 200 ms, too coarse for this.
    const deadline = start + 20000;
    while ((await driver.executeScript('return document.readyState')) !== 'complete') {
      if (performance.now() > deadline) throw new Error(`${binary}: the page did not load in 20 s`);
    }
    return performance.now() - start;
  } finally {
    await driver.quit();
    // Let this run's web processes go before the next start.
    await new Promise((r) => setTimeout(r, 1000));
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const home = mkdtempSync(path.join(os.tmpdir(), 'varnel-startup-'));
process.env.HOME = home;
delete process.env.XDG_DATA_HOME;
const port = await freePort();
const server = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { stdio: 'ignore' });
try {
  await waitForPort(port, Date.now() + 15000);
  const app = () => launch(port, process.env.VARNEL_BINARY, 'varnel-medical');
  const baseline = () => launch(port, process.env.VARNEL_BASELINE, 'varnel-startup-baseline');
  // The first of each creates the keys and the database and warms the caches.
  await app();
  await baseline();
  const appTimes = [];
  const baseTimes = [];
  for (let i = 0; i < runs; i++) {
    appTimes.push(await app());
    baseTimes.push(await baseline());
  }
  const list = (values) => [...values].sort((a, b) => a - b).map((v) => v.toFixed(0)).join(' ');
  console.log(`WebDriver, session request -> document complete (ms), app:      ${list(appTimes)}`);
  console.log(`WebDriver, session request -> document complete (ms), baseline: ${list(baseTimes)}`);
  const [a, b] = [median(appTimes), median(baseTimes)];
  console.log(`median app ${a.toFixed(0)} ms, median baseline ${b.toFixed(0)} ms`);
  console.log(`ratio app / baseline (WebDriver): ${(a / b).toFixed(2)} (target <= 1.10)`);
} finally {
  server.kill();
  rmSync(home, { recursive: true, force: true });
}
