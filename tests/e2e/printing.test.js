// Printing from the real window: a stored consultation's report (seeded with
// varnel-cli) goes through GTK's print operation, which this run sends to PDF
// files (WebDriver cannot reach the print dialog); poppler's tools read them
// back as the doctor would read the paper.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { callCore, startApp, withLog } from './driver.js';

const dataDir = path.join(process.env.HOME, '.local', 'share', 'VarnelMedical');
const printed = mkdtempSync(path.join(process.env.HOME, 'printed-'));
let app;

before(async () => {
  execFileSync(process.env.VARNEL_CLI, ['seed-review', '--data-dir', dataDir], { stdio: 'inherit' });
  process.env.VARNEL_AUTOMATION_PRINT_TO = printed;
  app = await startApp({ logName: 'printing.log' });
});

after(async () => {
  await app?.stop();
});

const step = (name, body) => test(name, (t) => withLog(app, body)(t));

function pdfFiles() {
  return readdirSync(printed).filter((name) => name.endsWith('.pdf'));
}

function emptyFolder() {
  for (const name of readdirSync(printed)) rmSync(path.join(printed, name));
}

/** The one PDF printed since the folder was emptied: its text, page by page, and pdfinfo's report. */
function readPrinted() {
  const files = pdfFiles();
  assert.equal(files.length, 1, `printed files: ${files.join(', ')}`);
  const file = path.join(printed, files[0]);
  const info = execFileSync('pdfinfo', [file], { encoding: 'utf8' });
  const pages = Number(info.match(/Pages:\s+(\d+)/)[1]);
  const text = [];
  for (let page = 1; page <= pages; page += 1) {
    text.push(execFileSync('pdftotext', ['-enc', 'UTF-8', '-f', `${page}`, '-l', `${page}`, file, '-'], { encoding: 'utf8' }));
  }
  return { name: files[0], info, pages, text };
}

async function consultationId(driver, patientRef) {
  const list = await callCore(driver, 'list_consultations', {});
  assert.equal(list.status, 200, JSON.stringify(list));
  const row = list.body.find((entry) => entry.patientRef === patientRef);
  assert.ok(row, `no consultation ${patientRef} in ${JSON.stringify(list.body)}`);
  return row.id;
}

const HEADINGS = ['Motif de consultation', 'Antécédents', 'Symptômes du patient', 'Examen clinique', 'Conclusion & plan'];

step('the report prints on A4 with its five sections, its patient and its date', async () => {
  const { driver } = app;
  emptyFolder();
  const id = await consultationId(driver, 'DEMO-TOUX');
  const answer = await callCore(driver, 'print_document', { kind: 'report', consultationId: id });
  assert.equal(answer.status, 200, JSON.stringify(answer));
  assert.deepEqual(answer.body, { printed: true });

  const pdf = readPrinted();
  assert.match(pdf.name, /^compte-rendu-\d{4}-\d{2}-\d{2}-DEMO-TOUX\.pdf$/);
  const [, width, height] = pdf.info.match(/Page size:\s+([\d.]+) x ([\d.]+) pts/);
  assert.ok(Math.abs(width - 595.28) < 0.01 && Math.abs(height - 841.89) < 0.01, `not A4: ${width} x ${height}`);
  assert.equal(pdf.pages, 1);
  const text = pdf.text[0];
  // A long title may wrap after the reference's hyphen, which pdftotext then joins.
  assert.match(text, /Compte-rendu de consultation du \d{1,2}(er)? \S+ \d{4}\s+— DEMO-?\s*TOUX/);
  let previous = -1;
  for (const heading of HEADINGS) {
    const at = text.indexOf(heading);
    assert.ok(at > previous, `« ${heading} » missing or out of order in:\n${text}`);
    previous = at;
  }
  const flowing = text.replaceAll('\n', ' ');
  for (const words of ['Toux sèche depuis dix jours.', "Pas d'allergie connue.", 'Gorge érythémateuse.', 'Sirop antitussif.']) {
    assert.ok(flowing.includes(words), `« ${words} » not printed:\n${text}`);
  }
  assert.match(text, /Page 1 \/ 1/);
});

step('a long corrected report runs over numbered pages, its text printed as written', async () => {
  const { driver } = app;
  emptyFolder();
  const id = await consultationId(driver, 'DEMO-TOUX');
  const paragraphs = Array.from({ length: 45 }, (_, i) =>
    `Point ${i + 1} : surveillance de la toux, <b>pas du gras</b> & suite de la prise en charge au cabinet.`);
  const sections = {
    motif: 'Toux sèche depuis dix jours.',
    antecedents: 'HTA.',
    hma: paragraphs.join('\n\n'),
    examen: 'TA 135/80.',
    conclusion_plan: 'Revoir dans trois semaines.',
  };
  const saved = await callCore(driver, 'save_cr_sections', { consultationId: id, sections });
  assert.equal(saved.status, 200, JSON.stringify(saved));

  const answer = await callCore(driver, 'print_document', { kind: 'report', consultationId: id });
  assert.deepEqual(answer.body, { printed: true }, JSON.stringify(answer));
  const pdf = readPrinted();
  assert.ok(pdf.pages >= 2, `${pdf.pages} page(s)`);
  pdf.text.forEach((page, index) => assert.match(page, new RegExp(`Page ${index + 1} / ${pdf.pages}`)));
  const all = pdf.text.join('\n').replaceAll('\n', ' ');
  for (let i = 1; i <= 45; i += 1) {
    assert.equal(all.split(`Point ${i} :`).length, 2, `« Point ${i} » printed once`);
  }
  assert.ok(all.includes('<b>pas du gras</b> & suite'), 'markup-like text printed as written');
  assert.ok(all.indexOf('Conclusion & plan') > all.indexOf('Point 45 :'));
});

step('what cannot be printed is refused in French and prints nothing', async () => {
  const { driver } = app;
  emptyFolder();
  const id = await consultationId(driver, 'DEMO-TOUX');
  const cases = [
    [{ kind: 'report', consultationId: '6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f' }, /Cette consultation n'existe pas\./],
    [{ kind: 'letter', consultationId: id, letterId: '6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f' }, /Ce courrier n'existe plus\./],
    [{ kind: 'instructions', consultationId: id }, /Aucune consigne pour cette consultation\./],
    [{ kind: 'ordonnance', consultationId: id }, /Document à imprimer inconnu/],
  ];
  for (const [args, refusal] of cases) {
    const answer = await callCore(driver, 'print_document', args);
    assert.notEqual(answer.status, 200, JSON.stringify(answer));
    assert.match(JSON.stringify(answer.body), refusal);
  }
  assert.deepEqual(pdfFiles(), []);
});
