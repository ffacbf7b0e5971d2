// Starts WebKitWebDriver and opens a session on the real program, and the
// small helpers every end-to-end test uses.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder, By, until } from 'selenium-webdriver';

/** A TCP port free on 127.0.0.1 now. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

/** Waits until something listens on `port` of 127.0.0.1, until `deadline` (ms since the epoch). */
export async function waitForPort(port, deadline) {
  while (Date.now() < deadline) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

/**
 * Starts the program under WebKitWebDriver. Its output (the program's log
 * comes through the driver) is kept in memory and in <out>/<logName>, so a
 * failing test can show it.
 */
export async function startApp({ logName = 'app.log' } = {}) {
  const port = await freePort();
  const server = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log = [];
  for (const stream of [server.stdout, server.stderr]) {
    stream.setEncoding('utf8');
    stream.on('data', (text) => log.push(text));
  }
  const logFile = path.join(process.env.VARNEL_E2E_OUT, logName);
  const saveLog = () => writeFileSync(logFile, log.join(''));
  await waitForPort(port, Date.now() + 15000);
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: 'varnel-medical',
      'webkitgtk:browserOptions': { binary: process.env.VARNEL_BINARY, args: ['--automation'] },
    })
    .build();
  return {
    driver,
    /** Everything the program and the driver printed so far. */
    log: () => log.join(''),
    async stop() {
      try { await driver.quit(); } finally { server.kill(); saveLog(); }
    },
  };
}

/**
 * Runs one step of a test; on failure the program's log (its last lines)
 * goes to the output with the error, so the reason is not lost.
 */
export function withLog(app, body) {
  return async (t) => {
    try {
      await body(t);
    } catch (error) {
      const lines = app?.log().split('\n') ?? [];
      console.error(`--- program log (last ${Math.min(lines.length, 200)} lines) ---\n${lines.slice(-200).join('\n')}\n---`);
      throw error;
    }
  };
}

/** Opens a consultation of the history by its patient reference, up to its review's title. */
export async function openReview(driver, patientRef) {
  const row = await driver.wait(
    until.elementLocated(By.xpath(`//*[@data-testid='consultation-row'][contains(., '${patientRef}')]`)), 15000);
  await row.click();
  await driver.wait(until.elementLocated(byText('Revue du compte-rendu', 'h1')), 15000);
}

export const byTestId = (id) => By.css(`[data-testid="${id}"]`);

/** An element whose whole visible text is `text` (XPath string literal safe for apostrophes). */
export function byText(text, tag = '*') {
  const literal = text.includes("'") ? `concat('${text.split("'").join(`', "'", '`)}')` : `'${text}'`;
  return By.xpath(`//${tag}[normalize-space(.)=${literal}]`);
}

/** Saves the window's picture; `subject` (an element or locator) is brought into sight first. */
// Names of another platform's things, false on this computer: Apple's
// product names, the Mac command key, the engine's internal name.
const FOREIGN_WORDS = /\bMac\b|macOS|[Kk]eychain|Trousseau|⌘|\b[Ss]idecar\b/;

/** Fails when the page shows, or reads out to a screen reader, a word that is false on Linux. */
export async function assertTrueWords(driver, view) {
  const texts = await driver.executeScript(`
    const named = [...document.querySelectorAll('[aria-label], [title], [placeholder], [alt]')];
    const attributes = named.flatMap((element) =>
      ['aria-label', 'title', 'placeholder', 'alt'].map((name) => element.getAttribute(name) ?? ''));
    return [document.title, document.body.innerText, ...attributes];`);
  for (const text of texts) {
    const found = text.match(FOREIGN_WORDS);
    if (found === null) continue;
    const start = Math.max(0, found.index - 60);
    throw new Error(`${view}: « ${found[0]} » is shown on Linux, in: …${text.slice(start, found.index + 60)}…`);
  }
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/** The WCAG 2.1 A and AA rules; what a doctor using a screen reader, a keyboard or tired eyes meets. */
const WCAG_21_AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

/**
 * Runs axe-core on the page as it stands (its source is put in the page once
 * per load) and fails on every serious or critical violation, naming the
 * rule, the elements and what axe says is wrong with each.
 */
export async function assertAccessible(driver, view) {
  const loaded = await driver.executeScript('return typeof window.axe === "object";');
  if (!loaded) await driver.executeScript(`${axeSource}\nreturn true;`);
  const result = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.axe
      .run(document, { runOnly: { type: 'tag', values: arguments[0] }, resultTypes: ['violations'] })
      .then((found) => done({ violations: found.violations.map((v) => ({
              id: v.id, impact: v.impact, help: v.help,
              nodes: v.nodes.map((n) => ({ impact: n.impact, target: n.target.join(' '), summary: n.failureSummary })),
            })) }),
            (error) => done({ error: String(error) }));`, WCAG_21_AA);
  if (result.error) throw new Error(`${view}: axe-core could not run: ${result.error}`);
  const grave = result.violations
    .map((violation) => ({ ...violation, nodes: violation.nodes.filter((node) => ['serious', 'critical'].includes(node.impact)) }))
    .filter((violation) => violation.nodes.length > 0);
  if (grave.length === 0) return;
  const told = grave.map((violation) => `${violation.impact} ${violation.id} (${violation.help}):\n${violation.nodes
    .map((node) => `  ${node.target}\n    ${node.summary.replaceAll('\n', '\n    ')}`).join('\n')}`);
  throw new Error(`${view}: accessibility violations (WCAG 2.1 AA):\n${told.join('\n')}`);
}

/**
 * Saves a picture of the window for a person to look at, after checking that
 * the view speaks this computer's words and that axe-core finds no serious
 * or critical accessibility fault in it: every view a test looks at is checked.
 */
export async function screenshot(driver, name, subject = null) {
  if (subject !== null) {
    const element = subject instanceof By ? await driver.findElement(subject) : subject;
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", element);
  }
  // Let the screen be painted (two frames) before taking the picture.
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
  writeFileSync(path.join(process.env.VARNEL_E2E_OUT, name), await driver.takeScreenshot(), 'base64');
  await assertTrueWords(driver, name);
  await assertAccessible(driver, name);
}

/** Calls a core command as the page does; the reply's status and JSON body. */
export async function callCore(driver, name, args = {}) {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    fetch('ipc://localhost/' + arguments[0], { method: 'POST', body: JSON.stringify(arguments[1]) })
      .then(async (r) => done({ status: r.status, body: await r.json() }), (e) => done({ error: String(e) }));`,
  name, args);
}

/** What has the keyboard focus: its tag and its text (trimmed), or 'body' when nothing does. */
export async function focused(driver) {
  return driver.executeScript(`
    const element = document.activeElement;
    if (element === null || element === document.body) return 'body';
    return element.tagName.toLowerCase() + ': ' + element.textContent.trim();`);
}

/** Waits until the focus is on `expected` ("button: Annuler"); fails saying where it is. */
export async function focusReaches(driver, expected, timeout = 5000) {
  await eventually(async () => (await focused(driver)) === expected, {
    timeout, message: `the focus did not reach « ${expected} » (it is on « ${await focused(driver)} »)`,
  });
}

/** Polls `check` (sync or async) until it returns a truthy value; that value. */
export async function eventually(check, { timeout = 15000, interval = 100, message = 'condition not met' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
      last = value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`${message} (after ${timeout} ms; last: ${last})`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

/** Lays out an installed speech engine whose interpreter only waits: for views that need no speech. */
/** An installed engine: the scripted engine behind the venv's interpreter. */
export function installScriptedEngine(dataDir) {
  const engine = path.join(dataDir, 'sidecar');
  mkdirSync(path.join(engine, '.venv', 'bin'), { recursive: true });
  const python = execFileSync('python3', ['-c', 'import os, sys; print(os.path.realpath(sys.executable))'])
    .toString().trim();
  symlinkSync(python, path.join(engine, '.venv', 'bin', 'python'));
  copyFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fakes', 'fake_engine.py'),
    path.join(engine, 'main.py'));
  writeFileSync(path.join(engine, '.install-complete'), '');
}

export function installWaitingEngine(dataDir) {
  const engine = path.join(dataDir, 'sidecar');
  mkdirSync(path.join(engine, '.venv', 'bin'), { recursive: true });
  const python = path.join(engine, '.venv', 'bin', 'python');
  writeFileSync(python, '#!/bin/sh\nexec cat >/dev/null\n');
  chmodSync(python, 0o755);
  writeFileSync(path.join(engine, 'main.py'), '');
  writeFileSync(path.join(engine, '.install-complete'), '');
}

/**
 * From the first screen to the history, for tests of stored consultations
 * that need no speech: the model's key is saved, an engine that only waits
 * is installed, the first-run guide is passed.
 */
export async function reachHistory(driver, dataDir, key) {
  await driver.wait(until.elementLocated(By.id('llm-key')), 15000);
  await driver.findElement(By.id('llm-key')).sendKeys(key);
  await driver.findElement(By.xpath("//button[.='Enregistrer']")).click();
  await driver.wait(until.elementLocated(byText('✓ Clé enregistrée dans le trousseau de clés du système.')), 15000);
  installWaitingEngine(dataDir);
  await driver.executeScript(`localStorage.setItem('varnel.firstRunDone', 'true');`);
  await driver.navigate().refresh();
  await driver.wait(until.elementLocated(byTestId('consultation-row')), 20000);
}
