// The transcript beside the report, in the real window: a stored
// consultation (seeded with varnel-cli: its transcript and a drafted report,
// one sentence of which was never said) is reviewed sentence by sentence from
// the keyboard, on a wide then a narrow window; an older one whose transcript
// the retention deleted says so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { byTestId, eventually, openReview, reachHistory, screenshot, startApp, withLog } from './driver.js';

const dataDir = path.join(process.env.HOME, '.local', 'share', 'VarnelMedical');
let app;

before(async () => {
  execFileSync(process.env.VARNEL_CLI, ['seed-review', '--data-dir', dataDir], { stdio: 'inherit' });
  app = await startApp({ logName: 'review-transcript.log' });
});

after(async () => {
  await app?.stop();
});

const step = (name, body) => test(name, (t) => withLog(app, body)(t));

const sectionXPath = (title) => `//section[contains(@class,'report-section')][.//button[contains(@class,'section-toggle')][normalize-space(.)='${title}']]`;
const editorOf = (title) => By.xpath(`${sectionXPath(title)}//*[contains(@class,'section-editor')]`);

/** The doctor clicks on the first words of a section, or clicks in it and goes to its end (Ctrl+End). */
async function caretIn(driver, title, where) {
  const editor = await driver.findElement(editorOf(title));
  // In the middle of the window: clear of the folded panel at its bottom edge.
  await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", editor);
  if (where === 'start') {
    const { width, height } = await editor.getRect();
    await driver.actions().move({ origin: editor, x: Math.round(-width / 2) + 16, y: Math.round(-height / 2) + 12 })
      .click().perform();
  } else {
    await editor.click();
    await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).perform();
  }
}

async function marks(driver) {
  const found = await driver.findElements(By.css('[data-testid="transcript-text"] mark'));
  return Promise.all(found.map((mark) => mark.getText()));
}

async function checkLine(driver, pattern) {
  const line = await driver.findElement(byTestId('transcript-check'));
  try {
    await driver.wait(until.elementTextMatches(line, pattern), 5000);
  } catch (error) {
    throw new Error(`the check line says "${await line.getText()}", not ${pattern}`, { cause: error });
  }
  return line.getText();
}

async function openConsultation(driver, patientRef) {
  await openReview(driver, patientRef);
  await driver.wait(until.elementLocated(editorOf('Conclusion & plan')), 15000);
}

step('the home view lists the seeded consultations', async () => {
  const { driver } = app;
  // The review needs no speech: an engine that only waits will do.
  await reachHistory(driver, dataDir, 'sk-e2e-review');
});

step('on a wide window the transcript sits beside the report and answers each sentence', async () => {
  const { driver } = app;
  await driver.manage().window().setRect({ width: 1240, height: 780 });
  await openConsultation(driver, 'DEMO-TOUX');
  const panel = await driver.findElement(byTestId('transcript-panel'));
  const text = await driver.wait(until.elementLocated(byTestId('transcript-text')), 10000);
  assert.match(await text.getText(), /^Bonjour docteur\. /);
  assert.equal(await text.isDisplayed(), true);
  // Beside the report, not under it.
  const report = await driver.findElement(byTestId('review-card')).getRect();
  const beside = await panel.getRect();
  assert.ok(beside.x >= report.x + report.width, `panel at x=${beside.x}, report ends at ${report.x + report.width}`);
  assert.equal((await panel.findElements(By.css('button'))).length, 0, 'no fold on a wide window');

  // The first sentence of the symptoms: where the patient said it.
  await caretIn(driver, 'Symptômes du patient', 'start');
  await checkLine(driver, /1 passage retrouvé dans la transcription$/);
  assert.deepEqual(await marks(driver), [
    "J'ai une toux sèche depuis une dizaine de jours, surtout la nuit, ça m'empêche de dormir.",
  ]);
  await screenshot(driver, 'review-transcript-found.png');

  // Its last sentence was never said.
  await caretIn(driver, 'Symptômes du patient', 'end');
  const missing = await checkLine(driver, /non retrouvé dans la transcription$/);
  assert.equal(missing, '« Notion de contage familial. » : non retrouvé dans la transcription');
  assert.deepEqual(await marks(driver), []);
  const flagged = await driver.findElement(By.css('.section-editor .sentence-not-found'));
  assert.equal(await flagged.getText(), 'Notion de contage familial.');
  await screenshot(driver, 'review-transcript-not-found.png');

  // A sentence far down the talk: the panel scrolls to it, the page does not move.
  const plan = await driver.findElement(editorOf('Conclusion & plan'));
  await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", plan);
  await plan.click();
  const pageTop = await driver.executeScript('return window.scrollY;');
  await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).perform();
  await checkLine(driver, /retrouvé(s)? dans la transcription$/);
  assert.deepEqual(await marks(driver), [
    "Je vous prescris un sirop et on fait une radio des poumons si ça ne passe pas d'ici trois semaines.",
  ]);
  await eventually(() => driver.executeScript(`
    const body = document.querySelector('.transcript-body');
    const mark = body.querySelector('mark').getBoundingClientRect();
    const box = body.getBoundingClientRect();
    return mark.top >= box.top && mark.bottom <= box.bottom;`), { message: 'the mark was not scrolled into the panel' });
  assert.equal(await driver.executeScript('return window.scrollY;'), pageTop);
  await screenshot(driver, 'review-transcript-scrolled.png');
});

step('on a narrow window the transcript is folded under the report until asked for', async () => {
  const { driver } = app;
  await driver.manage().window().setRect({ width: 920, height: 720 });
  const toggle = await driver.wait(
    until.elementLocated(By.xpath("//*[@data-testid='transcript-panel']//button[normalize-space(.)='Transcription']")), 5000);
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  assert.equal(await driver.findElement(byTestId('transcript-text')).isDisplayed(), false);
  // The check still speaks while folded.
  await caretIn(driver, 'Examen clinique', 'start');
  await checkLine(driver, /« TA 135\/80\. » : 1 passage retrouvé dans la transcription$/);
  await screenshot(driver, 'review-transcript-narrow.png');

  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  await driver.wait(until.elementIsVisible(driver.findElement(byTestId('transcript-text'))), 5000);
  assert.deepEqual(await marks(driver), ['La tension est à 135/80.']);
  await screenshot(driver, 'review-transcript-narrow-open.png');
});

step('a transcript deleted at the end of its retention is said to be so', async () => {
  const { driver } = app;
  await driver.manage().window().setRect({ width: 1240, height: 780 });
  await driver.findElement(By.css('.back-link')).click();
  await openConsultation(driver, 'DEMO-ARCHIVE');
  const note = await driver.wait(until.elementLocated(byTestId('transcript-purged')), 10000);
  assert.equal(await note.getText(), 'La transcription a été supprimée à la fin de sa durée de conservation.');
  assert.equal((await driver.findElements(byTestId('transcript-text'))).length, 0);
  await screenshot(driver, 'review-transcript-purged.png');
});
