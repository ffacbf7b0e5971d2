// A referral letter and the patient's instructions, in the real window: the
// doctor sets their way of writing and their signature, writes a letter for
// a stored consultation (seeded with varnel-cli) through a local model,
// edits it, prints it to a PDF file (read back as the paper would be) and
// copies it; an outage keeps the form's inputs for "Réessayer"; the
// instructions print in a larger type; search finds a word of the letter.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { byTestId, callCore, eventually, openReview, reachHistory, screenshot, startApp, withLog } from './driver.js';
import { FakeLlm, INSTRUCTIONS_TEXT } from './fake_llm.js';

const dataDir = path.join(process.env.HOME, '.local', 'share', 'VarnelMedical');
const printed = mkdtempSync(path.join(process.env.HOME, 'printed-letters-'));
const llm = new FakeLlm();
let app;

const PREFERENCES = 'TA en mmHg, pas de phrase sur le consentement';
const QUESTION = 'Faut-il une fibroscopie bronchique ?';

before(async () => {
  await llm.start();
  Object.assign(process.env, {
    OVH_AI_BASE_URL: llm.baseUrl,
    OVH_AI_MODEL: 'modele-e2e',
    VARNEL_AUTOMATION_PRINT_TO: printed,
  });
  execFileSync(process.env.VARNEL_CLI, ['seed-review', '--data-dir', dataDir], { stdio: 'inherit' });
  app = await startApp({ logName: 'letters.log' });
});

after(async () => {
  await app?.stop();
  await llm.stop();
});

const step = (name, body) => test(name, (t) => withLog(app, body)(t));

/** The form control a visible label names, inside `scope` (an element). */
async function field(scope, label) {
  const labelElement = await scope.findElement(By.xpath(`.//label[normalize-space(.)='${label}']`));
  const id = await labelElement.getAttribute('for');
  return scope.findElement(By.id(id));
}

async function typeInto(element, text) {
  await element.clear();
  await element.sendKeys(text);
}

/** The one PDF printed since the folder was emptied, as text. */
function printedText() {
  const files = readdirSync(printed).filter((name) => name.endsWith('.pdf'));
  assert.equal(files.length, 1, `printed files: ${files.join(', ')}`);
  const file = path.join(printed, files[0]);
  // Kept beside the screenshots, for a person to look at the paper too.
  copyFileSync(file, path.join(process.env.VARNEL_E2E_OUT, `printed-${files[0]}`));
  return { name: files[0], file, text: execFileSync('pdftotext', ['-enc', 'UTF-8', file, '-'], { encoding: 'utf8' }) };
}

function emptyPrinted() {
  for (const name of readdirSync(printed)) rmSync(path.join(printed, name));
}

/**
 * Prints what `scope` (a letter, the instructions) shows with its "Imprimer"
 * button and reads the paper back, once the page says the print is done
 * (the file is then whole).
 */
async function printAndRead(driver, scope) {
  emptyPrinted();
  await scope.findElement(By.xpath(".//button[normalize-space(.)='Imprimer']")).click();
  const notice = await scope.findElement(By.css('.document-notice'));
  await driver.wait(until.elementTextIs(notice, "Envoyé à l'impression."), 20000);
  return printedText();
}

/** The height, in points, of the body text's words in a printed PDF (the commonest word height). */
function bodyTextHeight(file) {
  const boxes = execFileSync('pdftotext', ['-bbox', file, '-'], { encoding: 'utf8' });
  const heights = [...boxes.matchAll(/yMin="([\d.]+)" xMax="[\d.]+" yMax="([\d.]+)"/g)]
    .map(([, top, bottom]) => Math.round((bottom - top) * 10) / 10);
  const counts = new Map();
  for (const height of heights) counts.set(height, (counts.get(height) ?? 0) + 1);
  return [...counts.entries()].sort((a, b) => b[1] - a[1])[0][0];
}

async function openDocuments(driver) {
  await openReview(driver, 'DEMO-TOUX');
  return driver.wait(until.elementLocated(byTestId('documents-card')), 15000);
}

step('the doctor sets a way of writing and a signature in the settings', async () => {
  const { driver } = app;
  await reachHistory(driver, dataDir, 'sk-e2e-letters');

  await driver.findElement(By.xpath("//button[.='Paramètres']")).click();
  const card = await driver.wait(until.elementLocated(byTestId('writing-profile')), 15000);
  await typeInto(await field(card, 'Mes préférences de rédaction'), PREFERENCES);
  await typeInto(await field(card, 'Nom'), 'Dr Claire Varnel');
  await typeInto(await field(card, 'Titre'), 'Médecin généraliste');
  await typeInto(await field(card, 'Numéro RPPS'), '10101010101');
  const address = await field(card, 'Adresse du cabinet');
  await address.clear();
  await address.sendKeys('12 rue des Tilleuls', Key.ENTER, '69003 Lyon');
  await typeInto(await field(card, 'Téléphone'), '04 72 00 00 00');
  await card.findElement(By.xpath(".//button[normalize-space(.)='Enregistrer']")).click();
  await driver.wait(until.elementTextIs(await card.findElement(byTestId('writing-saved')),
    'Préférences de rédaction enregistrées.'), 10000);
  await screenshot(driver, 'letters-1-settings.png', card);

  const profile = await callCore(driver, 'get_writing_profile');
  assert.equal(profile.body.preferences, PREFERENCES);
  assert.equal(profile.body.signatureRpps, '10101010101');
  await driver.findElement(By.xpath("//button[contains(normalize-space(.),'Retour')]")).click();
});

step('a letter is written from the consultation, with the doctor’s inputs and preferences', async () => {
  const { driver } = app;
  const card = await openDocuments(driver);
  await card.findElement(By.xpath(".//button[normalize-space(.)='Rédiger un courrier']")).click();
  const form = await card.findElement(By.css('form[aria-label="Nouveau courrier"]'));
  await (await field(form, 'Spécialité du destinataire')).sendKeys('pneumologue');
  await typeInto(await field(form, 'Nom du destinataire (facultatif)'), 'Dr Lefèvre');
  await typeInto(await field(form, 'Question posée au confrère'), QUESTION);
  await form.findElement(By.xpath(".//label[normalize-space(.)='rapide']/input")).click();
  await screenshot(driver, 'letters-2-form.png', form);
  await form.findElement(By.xpath(".//button[normalize-space(.)='Rédiger le courrier']")).click();

  const letter = await driver.wait(until.elementLocated(byTestId('letter')), 20000);
  await driver.wait(until.elementTextContains(letter, 'Cher confrère, chère consœur,'), 10000);
  const request = llm.requestsOf('letter').at(-1);
  assert.ok(request, 'the model got no letter request');
  const user = request.body.messages.find((m) => m.role === 'user').content;
  for (const expected of [QUESTION, 'pneumologue', 'Dr Lefèvre', 'rapide', PREFERENCES, '=== TRANSCRIPTION ===', '=== COMPTE-RENDU ===']) {
    assert.ok(user.includes(expected), `the request lacks « ${expected} »:\n${user}`);
  }
  // The signature is ours to add: it never goes to the model.
  assert.ok(!JSON.stringify(request.body).includes('10101010101'), 'the RPPS number was sent to the model');

  const text = await letter.getText();
  assert.match(text, /Dr Claire Varnel/);
  // What the model wrote as markup is shown as text and runs nothing.
  assert.match(text, /Note <b>importante<\/b> <img src=x onerror=/);
  assert.equal(await driver.getTitle(), 'Varnel Médical');
  assert.equal((await letter.findElements(By.css('img, b'))).length, 0);
  await screenshot(driver, 'letters-3-letter.png', letter);
});

step('the letter is edited, printed on A4 with the practice heading, and copied', async () => {
  const { driver } = app;
  const letter = await driver.findElement(byTestId('letter'));
  const editor = await letter.findElement(By.css('[contenteditable="true"]'));
  await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", editor);
  await editor.click();
  await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).perform();
  await driver.actions().sendKeys(' Merci de votre retour rapide.').perform();

  const pdf = await printAndRead(driver, letter);
  // The edit was saved before printing: the paper holds it.
  for (const expected of ['Cher confrère, chère consœur,', 'Merci de votre retour rapide.', 'Dr Claire Varnel',
    '12 rue des Tilleuls', 'RPPS', 'Note <b>importante</b>']) {
    assert.ok(pdf.text.includes(expected), `the printed letter lacks « ${expected} »:\n${pdf.text}`);
  }
  const info = execFileSync('pdfinfo', [pdf.file], { encoding: 'utf8' });
  assert.match(info, /Page size:\s+595\.2\d* x 841\.8\d* pts \(A4\)/);

  await letter.findElement(By.xpath(".//button[normalize-space(.)='Copier']")).click();
  await driver.wait(until.elementLocated(By.xpath("//*[@data-testid='letter']//button[normalize-space(.)='Copié !']")), 5000);
  await screenshot(driver, 'letters-4-edited-copied.png', letter);

  const id = (await callCore(driver, 'list_consultations', {})).body.find((c) => c.patientRef === 'DEMO-TOUX').id;
  const documents = await callCore(driver, 'list_documents', { consultationId: id });
  assert.match(documents.body.letters[0].body, /Merci de votre retour rapide\.$/);
});

step('offline, the letter fails in French and "Réessayer" sends the same inputs again', async () => {
  const { driver } = app;
  const card = await driver.findElement(byTestId('documents-card'));
  await card.findElement(By.xpath(".//button[normalize-space(.)='Rédiger un courrier']")).click();
  const form = await card.findElement(By.css('form[aria-label="Nouveau courrier"]'));
  await (await field(form, 'Spécialité du destinataire')).sendKeys('cardiologue');
  await typeInto(await field(form, 'Question posée au confrère'), 'Une épreuve d’effort est-elle utile ?');
  await form.findElement(By.xpath(".//label[normalize-space(.)='urgent']/input")).click();
  await llm.stop();
  await form.findElement(By.xpath(".//button[normalize-space(.)='Rédiger le courrier']")).click();
  const failure = await driver.wait(until.elementLocated(By.css('.letter-form [role="alert"]')), 20000);
  assert.match(await failure.getText(), /injoignable/);
  assert.equal(await (await field(form, 'Question posée au confrère')).getAttribute('value'),
    'Une épreuve d’effort est-elle utile ?');
  await screenshot(driver, 'letters-5-offline.png', form);

  await llm.start();
  await form.findElement(By.xpath(".//button[normalize-space(.)='Réessayer']")).click();
  await eventually(async () => (await driver.findElements(byTestId('letter'))).length === 2,
    { timeout: 20000, message: 'the second letter did not appear' });
  const request = llm.requestsOf('letter').at(-1);
  assert.equal(request.question, 'Une épreuve d’effort est-elle utile ?');
  assert.ok(request.body.messages.at(-1).content.includes('Urgence : urgent'));
});

step('the patient’s instructions are written and print in a larger type', async () => {
  const { driver } = app;
  const card = await driver.findElement(byTestId('documents-card'));
  const write = await card.findElement(By.xpath(".//button[normalize-space(.)='Rédiger les consignes']"));
  await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", write);
  await write.click();
  const section = await card.findElement(By.css('section.documents-instructions'));
  await driver.wait(until.elementTextContains(section, 'Vous avez une toux due à un virus.'), 20000);
  await screenshot(driver, 'letters-6-instructions.png', section);

  const sheet = await printAndRead(driver, section);
  assert.ok(sheet.text.includes(INSTRUCTIONS_TEXT.split('\n')[0]), sheet.text);
  const sheetHeight = bodyTextHeight(sheet.file);

  const letter = (await driver.findElements(byTestId('letter')))[0];
  const paper = await printAndRead(driver, letter);
  const letterHeight = bodyTextHeight(paper.file);
  assert.ok(sheetHeight > letterHeight * 1.2, `instructions ${sheetHeight} pt, letter ${letterHeight} pt`);
});

step('search finds the consultation by a word only its letter holds', async () => {
  const { driver } = app;
  await driver.findElement(By.xpath("//button[contains(normalize-space(.),'Retour')]")).click();
  const search = await driver.wait(until.elementLocated(By.css('input[type="search"]')), 15000);
  await search.sendKeys('fibroscopie');
  const rows = await eventually(async () => {
    const found = await driver.findElements(byTestId('consultation-row'));
    return found.length === 1 ? found : null;
  }, { message: 'the search did not narrow to one row' });
  assert.match(await rows[0].getText(), /DEMO-TOUX/);
});
