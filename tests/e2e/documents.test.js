// The patient poster and the data-protection documents from the real program:
// rendered from the resources staged beside it, private to the doctor, and
// handed to the system's opener (scripted here, like the file choosers); and a
// backup protected by a recovery passphrase, exported then staged again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { callCore, startApp, withLog } from './driver.js';

const dataDir = path.join(process.env.HOME, '.local', 'share', 'VarnelMedical');
const dialogs = mkdtempSync(path.join(process.env.HOME, 'dialogs-'));
let app;

before(async () => {
  process.env.VARNEL_AUTOMATION_DIALOGS = dialogs;
  app = await startApp({ logName: 'documents.log' });
});

after(async () => {
  await app?.stop();
});

function openRequests() {
  const file = path.join(dialogs, 'requests.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((line) => JSON.parse(line))
    .filter((request) => 'open' in request);
}

test('each document is rendered for the report service in use and given to the opener', async (t) =>
  withLog(app, async () => {
    const { driver } = app;
    for (const name of ['affichette-patient', 'registre-traitement', 'aipd']) {
      const answer = await callCore(driver, 'open_document', { name });
      assert.equal(answer.status, 200, JSON.stringify(answer));
      const file = path.join(dataDir, 'documents', `${name}.html`);
      assert.equal(answer.body, `file://${file}`);
      assert.equal(openRequests().at(-1).open, answer.body);
      assert.equal(statSync(file).mode & 0o777, 0o600);
      const page = readFileSync(fileURLToPath(answer.body), 'utf8');
      assert.match(page, /OVH AI Endpoints/);
      assert.doesNotMatch(page, /Azure|<!--ovh/);
    }
    const refused = await callCore(driver, 'open_document', { name: '../../etc/passwd' });
    assert.notEqual(refused.status, 200);
    assert.match(JSON.stringify(refused.body), /Document inconnu/);
    assert.equal(openRequests().length, 3);
  })(t));

test('a passphrase backup is exported, recognised and staged again', async (t) =>
  withLog(app, async () => {
    const { driver } = app;
    const target = path.join(process.env.HOME, 'secours', 'varnel-secours.db');
    const phrase = (await callCore(driver, 'suggest_passphrase')).body;
    assert.match(phrase, /^[a-z]+( [a-z]+){5}$/);
    const exported = await callCore(driver, 'export_db', { targetPath: target, passphrase: phrase });
    assert.equal(exported.status, 200, JSON.stringify(exported));
    assert.equal(readFileSync(target).subarray(0, 14).toString(), 'VarnelRecovery');
    assert.deepEqual((await callCore(driver, 'backup_protection', { sourcePath: target })).body, 'passphrase');

    const wrong = await callCore(driver, 'import_db', { sourcePath: target, passphrase: 'pas la bonne phrase du tout' });
    assert.notEqual(wrong.status, 200);
    assert.match(JSON.stringify(wrong.body), /Phrase de récupération incorrecte/);
    assert.equal(existsSync(path.join(dataDir, 'varnel.db.imported')), false);

    const staged = await callCore(driver, 'import_db', { sourcePath: target, passphrase: phrase });
    assert.equal(staged.status, 200, JSON.stringify(staged));
    assert.ok(existsSync(path.join(dataDir, 'varnel.db.imported')));
    rmSync(target, { force: true });
  })(t));
