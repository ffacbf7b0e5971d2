// The doctor's whole road in the real window: first start (key, connection
// check, engine, first-use guide with the real microphone), a recorded
// consultation whose report the model writes, corrections, regeneration,
// copy and finalization, the history, a network outage with a deferred
// report, and a backup exported and imported again.
//
// Real parts: the program, its Secret Service (with-keyring.sh), a PulseAudio
// microphone fed with espeak-ng speech (with-pulse.sh), the scripted speech
// engine of tests/fakes, and a local OpenAI-style service (fake_llm.js).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import {
  copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync,
} from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, Key, until } from 'selenium-webdriver';
import { byTestId, byText, callCore, eventually, focusReaches, installScriptedEngine, screenshot, startApp, withLog } from './driver.js';
import { FakeLlm, regeneratedText, reportFor } from './fake_llm.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = process.env.VARNEL_E2E_OUT;
const dataDir = path.join(process.env.HOME, '.local', 'share', 'VarnelMedical');
const dialogs = mkdtempSync(path.join(process.env.HOME, 'dialogs-'));
const speech = path.join(process.env.HOME, 'speech.wav');
const KEY = 'sk-e2e-journey';
const HINT = 'ajouter TA 140/85';
const EDIT = ' Patient vu en urgence.';

const llm = new FakeLlm();
let app;

before(async () => {
  execFileSync('espeak-ng', ['-v', 'fr', '-w', speech,
    "Bonjour docteur, j'ai mal à la gorge depuis trois jours et un peu de fièvre le soir."]);
  await llm.start();
  Object.assign(process.env, {
    OVH_AI_BASE_URL: llm.baseUrl,
    OVH_AI_MODEL: 'modele-e2e',
    // Automation-only settings of the program (see main.cpp).
    VARNEL_AUTOMATION_RETRY_CYCLE_MS: '500',
    VARNEL_AUTOMATION_DIALOGS: dialogs,
  });
  app = await startApp({ logName: 'journey.log' });
});

after(async () => {
  llm.release();
  await app?.stop();
  await llm.stop();
});

/** Plays the French sentence into the microphone; resolves when it has been played. */
function speak() {
  return new Promise((resolve, reject) => {
    execFile('paplay', ['-d', 'vsink', speech], (error) => (error ? reject(error) : resolve()));
  });
}

// `app` exists only once `before` ran: read it when the step runs.
const journeyStep = (name, body) => test(name, (t) => withLog(app, body)(t));

async function click(driver, locator, timeout = 10000) {
  const element = await driver.wait(until.elementLocated(locator), timeout);
  await driver.wait(until.elementIsEnabled(element), timeout);
  await element.click();
  return element;
}

async function waitText(driver, locator, pattern, timeout = 15000) {
  const element = await driver.wait(until.elementLocated(locator), timeout);
  await driver.wait(until.elementTextMatches(element, pattern), timeout);
  return element;
}

/** True once nothing matches; an element vanishing during the lookup counts as not yet. */
async function isGone(driver, locator) {
  try {
    return (await driver.findElements(locator)).length === 0;
  } catch {
    return false;
  }
}

// Sections are found by their visible title, which the review always shows.
const sectionXPath = (title) => `//section[contains(@class,'report-section')][.//button[contains(@class,'section-toggle')][normalize-space(.)='${title}']]`;
const sectionOf = (title) => By.xpath(sectionXPath(title));
const editorOf = (title) => By.xpath(`${sectionXPath(title)}//*[contains(@class,'section-editor')]`);

async function recordingTimerPaused(driver) {
  const timer = await driver.findElement(byTestId('recording-timer'));
  return (await timer.getAttribute('class')).includes('is-paused');
}

journeyStep('first start: the key is saved and the connection check reaches the service', async () => {
  const { driver } = app;
  await driver.wait(until.elementLocated(byText('Configuration initiale', 'h1')), 15000);
  await screenshot(driver, '01-setup.png');

  await driver.findElement(By.id('llm-key')).sendKeys(KEY);
  await click(driver, byText('Enregistrer', 'button'));
  await driver.wait(until.elementLocated(byText('✓ Clé enregistrée dans le trousseau de clés du système.')), 15000);
  // The engine is still missing.
  assert.equal(await driver.findElement(byText('Continuer', 'button')).isEnabled(), false);

  await click(driver, byText('Tester la connexion', 'button'));
  await waitText(driver, byTestId('connection-result'), /^Connexion au service de rédaction réussie$/);
  const checks = llm.requestsOf('other');
  assert.equal(checks.length, 1);
  assert.equal(checks[0].authorization, `Bearer ${KEY}`);
  assert.equal(checks[0].body.model, 'modele-e2e');
  await screenshot(driver, '02-setup-connection-checked.png');
});

journeyStep('with the engine installed the runtime starts and the first-use guide leads home', async () => {
  const { driver } = app;
  installScriptedEngine(dataDir);
  await driver.navigate().refresh();

  // Step 1.
  await driver.wait(until.elementLocated(byText('Bienvenue dans Varnel Médical', 'h1')), 30000,
    'the runtime did not start: no first-use guide');
  await driver.wait(until.elementLocated(byText('Un assistant local pour vos comptes-rendus', 'h2')), 5000);
  await screenshot(driver, '03-guide-1-intro.png');
  await click(driver, byText('Commencer', 'button'));

  // Step 2: the core opens the default input (the null sink's monitor).
  await driver.wait(until.elementLocated(byText('Autoriser le microphone', 'h2')), 5000);
  await screenshot(driver, '04-guide-2-microphone.png');
  await click(driver, byText('Autoriser le micro', 'button'));
  await driver.wait(until.elementLocated(byText('✓ Micro autorisé')), 15000);
  await screenshot(driver, '05-guide-2-microphone-granted.png');
  await click(driver, byText('Suivant', 'button'));

  // Step 3: "Suivant" waits for the acknowledgement.
  await driver.wait(until.elementLocated(byText('Information patient', 'h2')), 5000);
  const next = await driver.findElement(byText('Suivant', 'button'));
  assert.equal(await next.isEnabled(), false);
  await screenshot(driver, '06-guide-3-poster.png');
  await driver.findElement(By.css('.guide-consent input[type=checkbox]')).click();
  await click(driver, byText('Suivant', 'button'));

  // Step 4: the level test hears the spoken sentence.
  await driver.wait(until.elementLocated(byText('Test rapide du micro', 'h2')), 5000);
  await screenshot(driver, '07-guide-4-test.png');
  await click(driver, byText('Démarrer le test', 'button'));
  await driver.wait(until.elementLocated(By.xpath("//*[starts-with(normalize-space(.), 'Parlez maintenant…')]")), 5000);
  const played = speak();
  const meter = await driver.findElement(By.css('[role="meter"]'));
  await eventually(async () => Number(await meter.getAttribute('aria-valuenow')) > 10,
    { timeout: 8000, message: 'the level bar did not move with the speech' });
  await screenshot(driver, '08-guide-4-listening.png');
  await driver.wait(until.elementLocated(byText('✓ Micro fonctionnel — vous êtes prêt·e.')), 15000);
  await played;
  await screenshot(driver, '09-guide-4-passed.png');
  await click(driver, byText("C'est parti", 'button'));

  await driver.wait(until.elementLocated(byTestId('recording-area')), 10000);
  assert.equal(await driver.executeScript(`return localStorage.getItem('varnel.firstRunDone');`), 'true');
  await screenshot(driver, '10-home-empty.png');
});

let liveTranscript = '';

journeyStep('a consultation is recorded: live transcript, pause and resume, stop opens the review', async () => {
  const { driver } = app;
  const mainButton = () => driver.findElement(By.css('.record-button'));
  assert.equal(await (await mainButton()).isEnabled(), false);
  assert.equal(await driver.findElement(byTestId('record-hint')).getText(), 'cochez le consentement pour démarrer');

  await driver.findElement(By.id('patient-ref')).sendKeys('E2E-GORGE');
  await driver.findElement(By.id('motif')).sendKeys('Mal de gorge');
  const consent = await driver.findElement(By.css('.consent input[type=checkbox]'));
  await consent.click();
  // The shortcut, with the focus on the checkbox (not a text field).
  await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('r')
    .keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
  const timer = await driver.wait(until.elementLocated(byTestId('recording-timer')), 15000);
  assert.match(await (await mainButton()).getText(), /Arrêter la consultation/);
  // The checkbox is disabled while recording: the focus goes on to the main button, not to the body.
  await focusReaches(driver, 'button: Arrêter la consultation');

  const played = speak();
  const transcript = await driver.findElement(byTestId('transcript'));
  await driver.wait(until.elementTextMatches(transcript, /n=\d+ sum=/), 20000,
    'no recognised text reached the live transcript');
  await driver.wait(until.elementTextMatches(timer, /^(?!00:00$)\d{2}:\d{2}$/), 15000);
  await screenshot(driver, '11-recording-transcript.png', transcript);

  await click(driver, By.css('.pause-button'));
  await eventually(() => recordingTimerPaused(driver), { message: 'the timer did not show the pause' });
  await driver.wait(until.elementTextMatches(await driver.findElement(By.css('.pause-button')), /Reprendre/), 5000);
  await focusReaches(driver, 'button: Reprendre');
  await screenshot(driver, '12-recording-paused.png');
  await driver.actions().sendKeys(Key.ENTER).perform();
  await eventually(async () => !(await recordingTimerPaused(driver)), { message: 'the recording did not resume' });
  await focusReaches(driver, 'button: Pause');
  await played;
  liveTranscript = await transcript.getText();

  llm.holdReports();
  await driver.executeScript('arguments[0].focus();', await mainButton());
  await driver.actions().sendKeys(Key.ENTER).perform();
  await driver.wait(until.elementLocated(byText('Revue du compte-rendu', 'h1')), 60000, 'the review did not open');
  // The stopped recording's button went with the home view: reading goes on from the review's title.
  await focusReaches(driver, 'h1: Revue du compte-rendu');
  await driver.wait(until.elementLocated(byText('le LLM rédige le compte-rendu (5–10s)')), 15000);
  await eventually(() => llm.requestsOf('report').length === 1, { message: 'the model was not asked for a report' });
  await screenshot(driver, '13-review-generating.png');
  llm.release();
  await driver.wait(until.elementLocated(editorOf('Motif de consultation')), 15000);
});

journeyStep('the review shows the model\'s report; an edit survives the regeneration of another section', async () => {
  const { driver } = app;
  // What the model was sent is what the engine recognised, live text included.
  const sent = llm.requestsOf('report')[0].transcript;
  assert.match(sent, /n=\d+ sum=/);
  for (const piece of liveTranscript.match(/n=\d+ sum=-?[\d.]+/g)) assert.ok(sent.includes(piece), `${piece} not sent`);
  const expected = reportFor(sent);
  const motif = await driver.findElement(editorOf('Motif de consultation'));
  assert.equal(await motif.getText(), expected.motif);
  assert.equal(await driver.findElement(editorOf('Conclusion & plan')).getText(), expected.conclusion_plan);
  await screenshot(driver, '14-review.png');

  // A correction typed in the motif editor (TipTap), stored after a pause.
  await motif.click();
  await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys(EDIT).perform();
  await driver.wait(until.elementTextIs(motif, expected.motif + EDIT), 5000);
  await waitText(driver, byTestId('save-status'), /^Corrections enregistrées$/, 10000);

  // Regenerate "Examen clinique" with a hint, launched with Enter.
  const examen = await driver.findElement(sectionOf('Examen clinique'));
  await examen.findElement(By.css('.regenerate-link')).click();
  const hint = await driver.wait(until.elementLocated(By.xpath(
    `${sectionXPath('Examen clinique')}//input[@placeholder='indice optionnel — ex : ajouter TA 140/85']`)), 5000);
  await hint.sendKeys(HINT, Key.ENTER);
  await driver.wait(until.elementTextIs(driver.findElement(editorOf('Examen clinique')), regeneratedText('examen', HINT)), 15000);
  const asked = llm.requestsOf('section');
  assert.equal(asked.length, 1);
  assert.equal(asked[0].section, 'examen');
  assert.equal(asked[0].hint, HINT);
  // The edit of another section is still there (the copy below shows the core kept it too).
  assert.equal(await motif.getText(), expected.motif + EDIT);
  await screenshot(driver, '15-review-regenerated.png');

  // Copy: the clipboard holds the stored report, edit and regeneration included.
  await click(driver, By.css('.review-copy'));
  await waitText(driver, By.css('.review-copy'), /Copié !/, 5000);
  await screenshot(driver, '16-review-copied.png');
  const clipboard = await eventually(() => {
    const text = execFileSync('xclip', ['-o', '-selection', 'clipboard']).toString();
    return text.includes(EDIT.trim()) ? text : false;
  }, { timeout: 5000, message: 'the clipboard does not hold the edited report' });
  assert.ok(clipboard.includes(regeneratedText('examen', HINT)), clipboard);
  await waitText(driver, By.css('.review-copy'), /Copier le compte-rendu/, 5000);

  await click(driver, byText('Finaliser', 'button'));
  const done = await driver.wait(until.elementLocated(byText('✓ Finalisé', 'button')), 10000);
  assert.equal(await done.isEnabled(), false);
  await screenshot(driver, '17-review-finalized.png', done);
});

journeyStep('the question before transcribing again takes the focus, and Escape closes it', async () => {
  const { driver } = app;
  const again = await driver.findElement(byText("Retranscrire depuis l'audio", 'button'));
  await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' }); arguments[0].focus();", again);
  await driver.actions().sendKeys(Key.ENTER).perform();
  const question = await driver.wait(until.elementLocated(By.css('[role=alertdialog]')), 5000);
  // On its harmless answer: Enter pressed by mistake replaces nothing.
  await focusReaches(driver, 'button: Annuler');
  await screenshot(driver, '17b-review-retranscribe-question.png', question);
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await eventually(async () => (await driver.findElements(By.css('[role=alertdialog]'))).length === 0,
    { message: 'Escape did not close the question' });
  await focusReaches(driver, "button: Retranscrire depuis l'audio");
});

journeyStep('the consultation is in the history and reopens from the keyboard, finalized', async () => {
  const { driver } = app;
  await click(driver, By.css('.back-link'));
  const row = await driver.wait(until.elementLocated(byTestId('consultation-row')), 10000);
  assert.match(await row.getText(), /Mal de gorge/);
  assert.match(await row.getText(), /E2E-GORGE · Mal de gorge/);
  assert.match(await row.getText(), /Aujourd'hui/);
  assert.equal(await row.findElement(byTestId('consultation-status')).getText(), '✓ Finalisé');
  await screenshot(driver, '18-history.png', byTestId('history-card'));

  const reportsBefore = llm.requestsOf('report').length;
  await driver.executeScript('arguments[0].focus();', await row.findElement(By.css('button')));
  await driver.actions().sendKeys(Key.ENTER).perform();
  const motif = await driver.wait(until.elementLocated(editorOf('Motif de consultation')), 10000);
  await driver.wait(until.elementTextIs(motif, reportFor('').motif + EDIT), 5000);
  const done = await driver.wait(until.elementLocated(byText('✓ Finalisé', 'button')), 10000);
  assert.equal(await done.isEnabled(), false);
  assert.equal(llm.requestsOf('report').length, reportsBefore, 'a stored report was generated again');
  await screenshot(driver, '19-history-reopened.png', done);
  await click(driver, By.css('.back-link'));
  await driver.wait(until.elementLocated(byTestId('history-card')), 10000);
});

journeyStep('offline: the pill shows, a report is queued, and arrives when the service is back', async () => {
  const { driver } = app;
  await llm.stop();
  await driver.wait(until.elementLocated(byTestId('offline-pill')), 15000, 'no offline pill');
  assert.equal(await driver.findElement(byTestId('offline-pill')).getText(), 'hors ligne');
  await screenshot(driver, '20-offline.png', byTestId('offline-pill'));

  await driver.findElement(By.id('patient-ref')).sendKeys('E2E-HORS-LIGNE');
  await driver.findElement(By.css('.consent input[type=checkbox]')).click();
  await click(driver, By.css('.record-button'));
  await driver.wait(until.elementLocated(byTestId('recording-timer')), 15000);
  await speak();
  await driver.wait(until.elementTextMatches(driver.findElement(byTestId('transcript')), /n=\d+ sum=/), 20000);
  await click(driver, By.css('.record-button'));
  await driver.wait(until.elementLocated(byText('Revue du compte-rendu', 'h1')), 60000);
  const banner = await driver.wait(until.elementLocated(By.css('.review-banner')), 30000,
    'the failed generation showed no error');
  assert.match(await banner.getText(), /LLM chat/);
  // The banner offers the connection check, which says what is wrong.
  await banner.findElement(byText('Tester la connexion', 'button')).click();
  await waitText(driver, byTestId('connection-result'), /^Service injoignable$/);
  await screenshot(driver, '21-review-offline-error.png', banner);

  await click(driver, By.css('.back-link'));
  await waitText(driver, byTestId('pending-count'), /^1 CR en attente$/, 10000);
  // Still offline: the home view opened again must remember it.
  assert.equal(await driver.findElement(byTestId('offline-pill')).getText(), 'hors ligne');
  assert.equal(await statusOfRow(driver, 'E2E-HORS-LIGNE'), 'À générer');
  await screenshot(driver, '22-pending.png', byTestId('pending-count'));

  const reportsBefore = llm.requestsOf('report').length;
  await llm.start();
  await eventually(() => isGone(driver, byTestId('offline-pill')), { message: 'the offline pill stayed' });
  await eventually(() => isGone(driver, byTestId('pending-count')), { message: 'the queued report did not arrive' });
  assert.equal(llm.requestsOf('report').length, reportsBefore + 1);
  const pending = await callCore(driver, 'count_pending_crs');
  assert.equal(pending.body, 0);
  await eventually(async () => (await statusOfRow(driver, 'E2E-HORS-LIGNE')) === 'À relire',
    { message: 'the history did not show the arrived report' });
  await screenshot(driver, '23-back-online.png', byTestId('history-card'));
});

journeyStep('the history is searched by a word of the reports, accents aside, and says when nothing matches', async () => {
  const { driver } = app;
  const field = await driver.findElement(By.css("input[type='search'][aria-label='Rechercher une consultation']"));
  // Typed without its accent: the reports say "fièvre vespérale".
  await field.sendKeys('fievre vesperale');
  // The count is for screen readers only: read it as they do, not as drawn.
  await driver.wait(async () => {
    const status = await driver.findElement(byTestId('search-status'));
    return (await status.getAttribute('textContent')) === '2 consultations trouvées';
  }, 15000, 'the search did not announce its two consultations');
  const rows = await driver.findElements(byTestId('consultation-row'));
  assert.equal(rows.length, 2);
  const first = await rows[0].getText();
  assert.match(first, /E2E-HORS-LIGNE/);
  const marks = await driver.findElements(By.css("[data-testid='consultation-row'] mark"));
  const marked = new Set(await Promise.all(marks.map((mark) => mark.getText())));
  assert.deepEqual([...marked].sort(), ['fièvre', 'vespérale']);
  assert.equal(await driver.findElement(By.id('history-heading')).getText(), 'Résultats de la recherche');
  await screenshot(driver, '23b-history-search.png', byTestId('history-card'));

  // Escape empties the field.
  await field.sendKeys(Key.ESCAPE);
  await driver.wait(async () => (await field.getAttribute('value')) === '', 5000, 'Escape left the text');
  await field.sendKeys('E2E-GORGE');
  await driver.wait(async () => (await driver.findElements(byTestId('consultation-row'))).length === 1, 10000);
  assert.match(await driver.findElement(byTestId('consultation-row')).getText(), /E2E-GORGE · Mal de gorge/);

  await field.sendKeys(Key.ESCAPE, 'pneumothorax');
  await waitText(driver, byTestId('search-status'), /^Aucune consultation ne correspond à « pneumothorax »$/);
  assert.equal((await driver.findElements(byTestId('consultation-row'))).length, 0);
  await screenshot(driver, '23c-history-search-empty.png', byTestId('history-card'));

  await field.sendKeys(Key.ESCAPE);
  await driver.wait(async () => (await driver.findElements(byTestId('consultation-row'))).length === 2, 10000);
});

/** The status label of the history row of `patientRef`, looked up afresh (the list re-renders). */
async function statusOfRow(driver, patientRef) {
  const labels = await driver.findElements(By.xpath(
    `//*[@data-testid='consultation-row'][.//*[normalize-space(.)='${patientRef}']]//*[@data-testid='consultation-status']`));
  return labels.length === 1 ? labels[0].getText() : null;
}

function dialogRequests() {
  const file = path.join(dialogs, 'requests.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

const EXPORT_BUTTON = By.xpath("//section[.//h2[normalize-space(.)='Exporter']]//button");

journeyStep('settings: a backup is exported to a file and imported back', async () => {
  const { driver } = app;
  await click(driver, byText('Paramètres', 'button'));
  await waitText(driver, byTestId('stat-count'), /^2$/, 10000);
  assert.equal(await driver.findElement(byTestId('stat-last-export')).getText(), 'jamais');
  await screenshot(driver, '24-settings.png');
  const exportButton = () => driver.findElement(EXPORT_BUTTON);

  // Cancelled in the dialog: nothing happens.
  await (await exportButton()).click();
  await eventually(() => dialogRequests().length === 1, { message: 'the save dialog was not opened' });
  await waitText(driver, EXPORT_BUTTON, /^Exporter la base chiffrée$/, 5000);
  assert.ok(await (await exportButton()).isEnabled());
  assert.equal((await driver.findElements(byTestId('settings-message'))).length, 0);
  assert.equal(await driver.findElement(byTestId('stat-last-export')).getText(), 'jamais');

  const target = path.join(out, `journey-backup-${process.pid}.db`);
  rmSync(target, { force: true });
  writeFileSync(path.join(dialogs, 'answer'), target);
  await (await exportButton()).click();
  await waitText(driver, byTestId('settings-message-text'), new RegExp(`^Sauvegarde écrite : ${target.replace(/[.]/g, '\\.')}$`));
  assert.ok(existsSync(target));
  const [, saveAsked] = dialogRequests();
  assert.equal(saveAsked.dialog, 'save');
  assert.equal(saveAsked.title, 'Exporter la base chiffrée');
  assert.match(saveAsked.defaultName, /^varnel-medical-backup-\d{4}-\d{2}-\d{2}\.db$/);
  assert.equal(saveAsked.filterName, 'SQLCipher DB');
  assert.equal(saveAsked.extension, 'db');
  assert.equal(await driver.findElement(byTestId('stat-last-export')).getText(), "à l'instant");
  await screenshot(driver, '25-settings-exported.png', byTestId('settings-message'));

  writeFileSync(path.join(dialogs, 'answer'), target);
  await click(driver, byText('Importer une sauvegarde…', 'button'));
  await waitText(driver, byTestId('settings-message-text'), /^Import enregistré\. Quittez et relancez l'app pour appliquer ; d'ici là, rien ne peut être modifié\.$/);
  assert.ok(await driver.findElement(byText('Redémarrer maintenant', 'button')).isDisplayed());
  const openAsked = dialogRequests()[2];
  assert.deepEqual(openAsked, { dialog: 'open', title: 'Importer une base sauvegardée', filterName: 'SQLCipher DB', extension: 'db' });
  await screenshot(driver, '26-settings-imported.png', byTestId('settings-message'));
  rmSync(target, { force: true });
});

journeyStep('the program logged no CRITICAL from GLib or GTK along the way (a notification was sent)', async () => {
  const faults = app.log().split('\n').filter((line) => /-CRITICAL \*\*/.test(line));
  assert.deepEqual(faults, []);
});
