// The window as the doctor opens it: the home page lists the consultations
// of the database, and the page runs under our security rules.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { By, until } from 'selenium-webdriver';
import { startApp } from './driver.js';

let app;

before(async () => {
  const dataDir = path.join(process.env.HOME, '.local', 'share', 'VarnelMedical');
  execFileSync(process.env.VARNEL_CLI, ['seed', '3', '--data-dir', dataDir], { stdio: 'inherit' });
  app = await startApp();
});

after(async () => {
  await app?.stop();
});

test('the home page lists the consultations of the database', async () => {
  const { driver } = app;
  assert.equal(await driver.getTitle(), 'Varnel Médical');
  assert.match(await driver.getCurrentUrl(), /^varnel:\/\/app\//);
  await driver.wait(until.elementLocated(By.css('[data-testid="consultation-row"]')), 15000);
  const rows = await driver.findElements(By.css('[data-testid="consultation-row"]'));
  assert.equal(rows.length, 3);
  const text = await driver.findElement(By.css('[data-testid="consultation-list"]')).getText();
  assert.match(text, /DEMO-3/);
  assert.match(text, /DEMO-1/);
  // Let the rows be painted (two frames) before taking the picture.
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
  const image = await driver.takeScreenshot();
  writeFileSync(path.join(process.env.VARNEL_E2E_OUT, 'home.png'), image, 'base64');
});

test('commands answer the page and refuse bad arguments', async () => {
  const reply = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const call = (name, body) => fetch('ipc://localhost/' + name, { method: 'POST', body })
      .then(async (r) => ({ status: r.status, body: await r.json() }));
    Promise.all([call('count_pending_crs', '{}'), call('list_consultations', '{"limit": -1}'),
                 call('no_such_command', '{}')])
      .then(done, (e) => done({ error: String(e) }));`);
  assert.deepEqual(reply[0], { status: 200, body: 0 });
  assert.equal(reply[1].status, 400);
  assert.match(reply[1].body, /list_consultations.*limit/);
  assert.match(reply[2].body, /commande inconnue : no_such_command/);
});

test('inline scripts and eval are refused by the page policy', async () => {
  const result = await app.driver.executeScript(`
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(script);
    let evalResult;
    try { evalResult = eval('1 + 1'); } catch (e) { evalResult = e.name; }
    return { inline: window.__inlineRan === true, eval: evalResult };`);
  assert.equal(result.inline, false);
  assert.equal(result.eval, 'EvalError');
});

test('the view refuses to navigate away from the app', async () => {
  const { driver } = app;
  await driver.executeScript(`window.location.href = 'https://example.invalid/';`);
  await new Promise((r) => setTimeout(r, 500));
  assert.match(await driver.getCurrentUrl(), /^varnel:\/\/app\//);
});

test('a request from another origin is refused before any command runs', async () => {
  const { driver } = app;
  const target = path.join(process.env.VARNEL_E2E_OUT, `foreign-export-${process.pid}.db`);
  rmSync(target, { force: true });
  // A sandboxed frame has an opaque origin ("null"). Its request asks for a
  // backup: had the command run, the file would exist.
  await driver.executeScript(`
    const frame = document.createElement('iframe');
    frame.id = 'foreign';
    frame.setAttribute('sandbox', 'allow-scripts');
    document.body.appendChild(frame);`);
  await driver.switchTo().frame(await driver.findElement(By.id('foreign')));
  let seen;
  try {
    seen = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      fetch('ipc://localhost/export_db', { method: 'POST', body: JSON.stringify({ targetPath: arguments[0] }) })
        .then((r) => done('status ' + r.status), (e) => done('network error'));`, target);
  } finally {
    await driver.switchTo().defaultContent();
  }
  assert.notEqual(seen, 'status 200');
  assert.equal(existsSync(target), false, `the command ran (${seen})`);

  // The same request from our page does run: the check above can fail.
  const ours = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    fetch('ipc://localhost/export_db', { method: 'POST', body: JSON.stringify({ targetPath: arguments[0] }) })
      .then((r) => done(r.status), (e) => done(String(e)));`, target);
  assert.equal(ours, 200);
  assert.equal(existsSync(target), true);
  rmSync(target, { force: true });
});
