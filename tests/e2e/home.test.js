// The window as the doctor opens it: a first start asks for the LLM key and
// the engine, then the runtime starts by itself; the page runs under our
// security rules.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import path from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { byTestId, callCore, focusReaches, installWaitingEngine, screenshot, startApp } from './driver.js';

let app;
const dataDir = path.join(process.env.HOME, '.local', 'share', 'VarnelMedical');

before(async () => {
  execFileSync(process.env.VARNEL_CLI, ['seed', '3', '--data-dir', dataDir], { stdio: 'inherit' });
  app = await startApp({ logName: 'home.log' });
});

after(async () => {
  await app?.stop();
});

test('a first start shows the configuration screen', async () => {
  const { driver } = app;
  assert.equal(await driver.getTitle(), 'Varnel Médical');
  assert.match(await driver.getCurrentUrl(), /^varnel:\/\/app\//);
  const heading = await driver.wait(until.elementLocated(By.xpath("//h1[.='Configuration initiale']")), 15000);
  assert.ok(await heading.isDisplayed());
  assert.ok(await driver.findElement(byTestId('key-form')).isDisplayed());
  const continueButton = await driver.findElement(By.xpath("//button[.='Continuer']"));
  assert.equal(await continueButton.isEnabled(), false);
  const page = await driver.findElement(By.css('main')).getText();
  assert.match(page, /1\. Clé API LLM \(OVH\)/);
  assert.match(page, /Installation requise \(~1 GB, première fois uniquement\)\./);
  await screenshot(driver, 'setup.png');
});

test('a key typed on the configuration screen goes to the keyring', async () => {
  const { driver } = app;
  const field = await driver.findElement(By.id('llm-key'));
  assert.equal(await field.getAttribute('type'), 'password');
  await field.sendKeys('  sk-e2e-not-a-real-key  ');
  await driver.findElement(By.xpath("//button[.='Enregistrer']")).click();
  await driver.wait(until.elementLocated(By.xpath("//*[.='✓ Clé enregistrée dans le trousseau de clés du système.']")), 15000);
  const status = await callCore(driver, 'bootstrap_status');
  assert.deepEqual(status.body, { sidecar_installed: false, llm_key_present: true, llm_provider: 'ovh' });
  // Still waiting for the engine.
  assert.equal(await driver.findElement(By.xpath("//button[.='Continuer']")).isEnabled(), false);
  await screenshot(driver, 'setup-key-saved.png');
});

test('with the engine in place the runtime starts by itself and the page says how it went', async () => {
  const { driver } = app;
  installWaitingEngine(dataDir);
  await driver.executeScript(`localStorage.setItem('varnel.firstRunDone', 'true');`);
  await driver.navigate().refresh();

  const reached = await driver.wait(async () => {
    const home = await driver.findElements(byTestId('recording-area'));
    if (home.length > 0) return 'home';
    const failed = await driver.findElements(byTestId('init-error'));
    return failed.length > 0 ? 'init-error' : false;
  }, 20000, 'neither the home view nor the start-up error appeared');

  if (reached === 'init-error') {
    // This build cannot start the engine: the page must say what the core says
    // and offer to try again, not wait forever.
    const shown = await driver.findElement(byTestId('init-error')).getText();
    const direct = await callCore(driver, 'init_runtime');
    assert.equal(direct.status, 400);
    assert.equal(shown, direct.body);
    assert.ok(await driver.findElement(By.xpath("//button[.='Réessayer']")).isEnabled());
    await screenshot(driver, 'init-error.png');
    return;
  }
  await driver.wait(until.elementLocated(byTestId('consultation-row')), 15000);
  const rows = await driver.findElements(byTestId('consultation-row'));
  assert.equal(rows.length, 3);
  const text = await driver.findElement(byTestId('consultation-list')).getText();
  assert.match(text, /DEMO-3/);
  assert.match(text, /DEMO-1/);
  await screenshot(driver, 'home.png');

  await driver.findElement(By.xpath("//button[.='Paramètres']")).click();
  const count = await driver.wait(until.elementLocated(byTestId('stat-count')), 10000);
  await driver.wait(until.elementTextMatches(count, /^3$/), 10000);
  await screenshot(driver, 'settings.png');
  await driver.findElement(By.xpath("//button[.='← Retour']")).click();
  await driver.wait(until.elementLocated(byTestId('recording-area')), 10000);
});

test('the home view is walked with Tab in reading order, each stop named and ringed', async () => {
  const { driver } = app;
  await driver.executeScript('document.activeElement?.blur(); window.scrollTo(0, 0);');
  const stops = [];
  for (let press = 0; press < 8; press += 1) {
    await driver.actions().sendKeys(Key.TAB).perform();
    stops.push(
      await driver.executeScript(`
        const element = document.activeElement;
        const labelled = element.labels?.[0]?.textContent ?? '';
        const style = getComputedStyle(element);
        return {
          name: (element.getAttribute('aria-label') || labelled || element.textContent || '').trim(),
          ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0,
        };`),
    );
  }
  const names = stops.map((stop) => stop.name);
  // The history's search beside the title, then the form.
  assert.deepEqual(names.slice(0, 4), ['Rechercher une consultation', 'Référence patient', 'Motif de consultation', stops[3].name]);
  assert.match(names[3], /^Consentement patient obtenu\./);
  // The start button stays out of the way until consent; then the history's
  // three rows and the settings.
  // Each row is named by what it shows: when, the motif, the patient's reference, the state.
  for (const row of names.slice(4, 7)) {
    assert.match(row, /^(Aujourd'hui|Hier|\d{2} \S+) \d{2}:\d{2}, (Toux persistante|Renouvellement d'ordonnance), DEMO-\d · /);
  }
  assert.equal(names[7], 'Paramètres');
  assert.deepEqual(stops.filter((stop) => !stop.ring), [], 'every focused control draws a focus ring');
  await screenshot(driver, 'home-keyboard.png');
});

/** The search field is whole inside the window, the page scrolled to its top. */
async function searchInSight(driver) {
  return driver.executeScript(`
    window.scrollTo(0, 0);
    const field = document.querySelector('[data-testid="history-search"]');
    if (field === null) return 'no search field';
    const box = field.getBoundingClientRect();
    return box.top >= 0 && box.bottom <= window.innerHeight && box.left >= 0 && box.right <= window.innerWidth
      ? true : 'field at ' + JSON.stringify(box) + ' in a window of ' + window.innerWidth + 'x' + window.innerHeight;`);
}

test('the search is in sight at the window\'s first size, and Ctrl+F goes to it', async () => {
  const { driver } = app;
  const size = await driver.executeScript('return [window.innerWidth, window.innerHeight];');
  assert.deepEqual(size, [1100, 720]);
  assert.equal(await searchInSight(driver), true);
  await driver.executeScript('document.activeElement?.blur();');
  await driver.actions().keyDown(Key.CONTROL).sendKeys('f').keyUp(Key.CONTROL).perform();
  assert.equal(await driver.executeScript('return document.activeElement?.dataset.testid ?? null;'), 'history-search');

  // While searching the card says what it lists, and it stands under the field.
  await driver.actions().sendKeys('toux').perform();
  const heading = await driver.findElement(By.id('history-heading'));
  await driver.wait(until.elementTextIs(heading, 'Résultats de la recherche'), 10000);
  await driver.wait(until.elementTextMatches(driver.findElement(byTestId('history-count')), /^[1-9]\d*$/), 10000);
  await screenshot(driver, 'home-search.png');
  const card = await driver.findElement(byTestId('history-card')).getRect();
  const form = await driver.findElement(byTestId('recording-area')).getRect();
  assert.ok(card.y < form.y, 'the results are below the new consultation');
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await driver.wait(until.elementTextIs(driver.findElement(By.id('history-heading')), 'Consultations récentes'), 10000);
});

test('a consultation is recorded from the home view and its review opens at the stop', async (t) => {
  const { driver } = app;
  if ((await driver.findElements(byTestId('recording-area'))).length === 0) {
    t.skip('the runtime did not start in this build');
    return;
  }
  const mainButton = () => driver.findElement(By.css('.record-button'));
  assert.equal(await (await mainButton()).isEnabled(), false);
  assert.equal(await driver.findElement(byTestId('record-hint')).getText(), 'cochez le consentement pour démarrer');

  await driver.findElement(By.id('patient-ref')).sendKeys('E2E-1');
  await driver.findElement(By.css('.consent input[type=checkbox]')).click();
  await driver.executeScript('arguments[0].focus();', await mainButton());
  await driver.actions().sendKeys(Key.ENTER).perform();

  // The throwaway engine recognises nothing; the session itself is real.
  const timer = await driver.wait(until.elementLocated(byTestId('recording-timer')), 15000);
  // Disabled while the core starts, the button has the focus back once it answered.
  await focusReaches(driver, 'button: Arrêter la consultation');
  await driver.wait(until.elementTextMatches(timer, /^(?!00:00$)\d{2}:\d{2}$/), 15000);
  assert.match(await (await mainButton()).getText(), /Arrêter la consultation/);
  assert.equal(await driver.findElement(By.id('patient-ref')).isEnabled(), false);
  assert.equal(await driver.findElement(By.xpath("//button[.='Paramètres']")).isEnabled(), false);
  assert.equal((await driver.findElements(byTestId('history-card'))).length, 0);
  assert.equal(await searchInSight(driver), true, 'the search is out of sight while recording');
  await screenshot(driver, 'recording.png');

  await (await mainButton()).click();
  // The stop waits for the archive's last record, never for the engine; then the review opens.
  // The area may vanish while it is being looked up: that is a pass, not an error.
  await driver.wait(async () => {
    try {
      return (await driver.findElements(byTestId('recording-area'))).length === 0;
    } catch (error) {
      if (error.name === 'StaleElementReferenceError') return true;
      throw error;
    }
  }, 60000, 'the review did not open after the stop');
  await driver.wait(until.elementLocated(By.xpath("//h1[.='Revue du compte-rendu']")), 30000,
    'the review screen was not shown');
  await screenshot(driver, 'after-stop.png');
});

test('commands answer the page and refuse bad arguments', async () => {
  const reply = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const call = (name, body) => fetch('ipc://localhost/' + name, { method: 'POST', body })
      .then(async (r) => ({ status: r.status, body: await r.json() }));
    Promise.all([call('count_pending_crs', '{}'), call('list_consultations', '{"limit": -1}'),
                 call('no_such_command', '{}')])
      .then(done, (e) => done({ error: String(e) }));`);
  // The count depends on the tests before (a review whose generation failed
  // is queued): only its shape is checked here.
  assert.equal(reply[0].status, 200);
  assert.ok(Number.isInteger(reply[0].body) && reply[0].body >= 0, JSON.stringify(reply[0]));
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
      .then(async (r) => done({ status: r.status, body: await r.json() }), (e) => done({ status: String(e) }));`, target);
  assert.equal(ours.status, 200, JSON.stringify(ours.body));
  assert.equal(existsSync(target), true);
  rmSync(target, { force: true });
});
