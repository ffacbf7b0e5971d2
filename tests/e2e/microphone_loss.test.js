// The microphone unplugged in the middle of a consultation and plugged back,
// in the real window: the doctor is told that nothing is recorded and what
// to do, then that the recording goes on; the speech after the return is in
// the transcript, and the review says when the microphone was lost.
//
// Real parts: the program, its Secret Service, a PulseAudio microphone (the
// null sink "vsink", whose module is unloaded and loaded again), espeak-ng
// speech, the scripted speech engine and a local OpenAI-style service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import path from 'node:path';
import { By, until } from 'selenium-webdriver';
import { byTestId, byText, callCore, installScriptedEngine, screenshot, startApp, withLog } from './driver.js';
import { FakeLlm } from './fake_llm.js';

const dataDir = path.join(process.env.HOME, '.local', 'share', 'VarnelMedical');
const speech = path.join(process.env.HOME, 'speech.wav');
const LOST =
  "Micro perdu : rien n'est enregistré pour l'instant. Rebranchez le micro ou choisissez-en un autre : l'enregistrement reprendra.";

const llm = new FakeLlm();
let app;

before(async () => {
  execFileSync('espeak-ng', ['-v', 'fr', '-w', speech, "J'ai toujours mal au genou droit quand je monte les escaliers."]);
  await llm.start();
  Object.assign(process.env, { OVH_AI_BASE_URL: llm.baseUrl, OVH_AI_MODEL: 'modele-e2e' });
  app = await startApp({ logName: 'microphone-loss.log' });
});

after(async () => {
  await app?.stop();
  await llm.stop();
});

const step = (name, body) => test(name, (t) => withLog(app, body)(t));

function speak() {
  return new Promise((resolve, reject) => {
    execFile('paplay', ['-d', 'vsink', speech], (error) => (error ? reject(error) : resolve()));
  });
}

/** The microphone disappears: the null sink and its monitor, the default source, are gone. */
function unplug() {
  execFileSync('sh', ['-c', "pactl unload-module \"$(pactl list short modules | awk '/module-null-sink/ {print $1}')\""]);
}

function plugBack() {
  execFileSync('sh', ['-c', 'pactl load-module module-null-sink sink_name=vsink rate=16000 channels=1 >/dev/null && pactl set-default-source vsink.monitor']);
}

const transcriptPieces = async (driver) =>
  ((await driver.findElement(byTestId('transcript')).getText()).match(/n=\d+ sum=/g) ?? []).length;

step('set up: the key, an installed scripted engine, the guide already done', async () => {
  const { driver } = app;
  await driver.wait(until.elementLocated(By.id('llm-key')), 15000);
  await driver.findElement(By.id('llm-key')).sendKeys('sk-e2e-micro');
  await driver.findElement(By.xpath("//button[.='Enregistrer']")).click();
  await driver.wait(until.elementLocated(byText('✓ Clé enregistrée dans le trousseau de clés du système.')), 15000);
  installScriptedEngine(dataDir);
  await driver.executeScript(`localStorage.setItem('varnel.firstRunDone', 'true');`);
  await driver.navigate().refresh();
  await driver.wait(until.elementLocated(byTestId('recording-area')), 30000);
});

let consultationId = null;

step('unplugged mid-consultation, the doctor is told; plugged back, the recording goes on', async () => {
  const { driver } = app;
  await driver.findElement(By.id('patient-ref')).sendKeys('E2E-MICRO');
  await driver.findElement(By.css('.consent input[type=checkbox]')).click();
  await driver.findElement(By.css('.record-button')).click();
  await driver.wait(until.elementLocated(byTestId('recording-timer')), 15000);
  consultationId = (await callCore(driver, 'recording_status')).body.consultation_id;
  await speak();
  await driver.wait(async () => (await transcriptPieces(driver)) > 0, 20000, 'nothing transcribed before the loss');

  unplug();
  const banner = await driver.wait(until.elementLocated(byTestId('recording-error-text')), 15000,
    'the loss of the microphone was not told');
  assert.equal(await banner.getText(), LOST);
  assert.match(await driver.findElement(By.css('.record-button')).getText(), /Arrêter la consultation/);
  await screenshot(driver, 'micro-1-lost.png', byTestId('recording-error'));

  plugBack();
  const notice = await driver.wait(until.elementLocated(byTestId('recording-notice')), 20000,
    'the return of the microphone was not told');
  assert.match(await notice.findElement(By.css('.recording-notice-text')).getText(), /^Micro retrouvé : l'enregistrement a repris\. Rien n'a été enregistré de \d{2}:\d{2} à \d{2}:\d{2}\.$/);
  assert.equal((await driver.findElements(byTestId('recording-error'))).length, 0);
  await screenshot(driver, 'micro-2-back.png', notice);

  const before = await transcriptPieces(driver);
  await speak();
  await driver.wait(async () => (await transcriptPieces(driver)) > before, 20000,
    'the speech after the return was not transcribed');
  await driver.findElement(By.css('.record-button')).click();
  await driver.wait(until.elementLocated(byText('Revue du compte-rendu', 'h1')), 60000, 'the review did not open');
});

step('the review says when the microphone was lost, before the report', async () => {
  const { driver } = app;
  const gaps = await driver.wait(until.elementLocated(byTestId('recording-gaps')), 15000);
  const lines = await gaps.findElements(By.css('li'));
  assert.equal(lines.length, 1);
  assert.match(await lines[0].getText(), /^Micro perdu de \d{2}:\d{2} à \d{2}:\d{2}$/);
  await driver.wait(until.elementLocated(By.css('.report-section')), 30000, 'no report');
  await screenshot(driver, 'micro-3-review.png');
  const gapsAgain = await callCore(driver, 'recording_gaps', { consultationId });
  assert.equal(gapsAgain.status, 200);
  assert.equal(gapsAgain.body.length, 1);
  assert.equal(gapsAgain.body[0].until_stop, false);
});
