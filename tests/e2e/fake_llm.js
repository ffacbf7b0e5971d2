// A local OpenAI-style chat service for the end-to-end tests: it answers the
// connection check, full reports, single-section regenerations, referral
// letters and patient instructions the way the hosted model would, keeps every request it received, and can be taken down
// and brought back on the same port to play a network outage.
import http from 'node:http';

const FULL_REPORT = 'Produis le compte-rendu structuré';
const REGENERATE = /Régénère UNIQUEMENT la section `([a-z_]+)`/;
const HINT = /Indication supplémentaire du médecin : « ([^»]*) »/;
const TRANSCRIPT = /=== TRANSCRIPTION ===\n([\s\S]*?)\n=== FIN TRANSCRIPTION ===/;
const LETTER = 'Rédige le courrier selon les règles établies';
const INSTRUCTIONS = 'Rédige la feuille de consignes pour le patient';
const QUESTION = /Question posée par le médecin : « ([^»]*) »/;

/**
 * A letter answering `question`. Its last line carries markup, as a model
 * may write: the page must show it as text.
 */
export function letterFor(question) {
  return [
    'Cher confrère, chère consœur,',
    `Je vous adresse ce patient pour votre avis : ${question}`,
    'Il présente une toux sèche depuis dix jours, sans fièvre.',
    'Je vous prie de croire, cher confrère, chère consœur, à mes sentiments confraternels.',
    'Note <b>importante</b> <img src=x onerror="document.title=\'injecté\'">',
  ].join('\n\n');
}

/** The patient's sheet. */
export const INSTRUCTIONS_TEXT = [
  'Vous avez une toux due à un virus.',
  '- Buvez souvent de l\'eau chaude.',
  'Revenez consulter si la toux dure plus de trois semaines.',
].join('\n');

/** The five sections of a report written from `transcript`. */
export function reportFor(transcript) {
  return {
    motif: 'Mal de gorge depuis trois jours.',
    antecedents: 'Non renseigné',
    hma: `Le patient rapporte une odynophagie et une fièvre vespérale. Transcription : ${transcript}`,
    examen: 'Non renseigné',
    conclusion_plan: 'Angine probable ; paracétamol si fièvre.',
  };
}

/** The text a regeneration of `section` gives, with the doctor's hint when there is one. */
export function regeneratedText(section, hint) {
  return hint ? `Section ${section} réécrite selon l'indice : ${hint}.` : `Section ${section} réécrite.`;
}

function chatAnswer(content) {
  return JSON.stringify({
    id: 'chatcmpl-e2e',
    object: 'chat.completion',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 100, completion_tokens: 50, total_tokens: 150 },
  });
}

/** What the model says to one request body (the last user message decides). */
function answerTo(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  const user = [...messages].reverse().find((m) => m.role === 'user')?.content ?? '';
  const regenerate = REGENERATE.exec(user);
  if (regenerate) {
    const section = regenerate[1];
    const hint = HINT.exec(user)?.[1] ?? null;
    return { kind: 'section', section, hint, content: JSON.stringify({ [section]: regeneratedText(section, hint) }) };
  }
  if (user.includes(LETTER)) {
    const question = QUESTION.exec(user)?.[1] ?? '';
    return { kind: 'letter', question, content: JSON.stringify({ courrier: letterFor(question) }) };
  }
  if (user.includes(INSTRUCTIONS)) {
    return { kind: 'instructions', content: JSON.stringify({ consignes: INSTRUCTIONS_TEXT }) };
  }
  if (user.includes(FULL_REPORT)) {
    const transcript = TRANSCRIPT.exec(user)?.[1] ?? '';
    return { kind: 'report', transcript, content: JSON.stringify(reportFor(transcript)) };
  }
  return { kind: 'other', content: 'OK' };
}

export class FakeLlm {
  constructor() {
    this.requests = [];
    this.port = null;
    this.server = null;
    this.held = null;
  }

  /** Full reports wait until `release()` is called, so the page's waiting state can be seen. */
  holdReports() {
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    this.held = { gate, release };
  }

  release() {
    this.held?.release();
    this.held = null;
  }

  /** Listens on 127.0.0.1: a fresh port the first time, the same one afterwards. */
  async start() {
    this.server = http.createServer((request, response) => void this.handle(request, response));
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port ?? 0, '127.0.0.1', () => resolve());
    });
    this.port = this.server.address().port;
  }

  /** Closes the port and every open connection: the host now refuses. */
  async stop() {
    if (!this.server) return;
    const server = this.server;
    this.server = null;
    const closed = new Promise((resolve) => server.close(() => resolve()));
    server.closeAllConnections();
    await closed;
  }

  get baseUrl() {
    return `http://127.0.0.1:${this.port}/v1`;
  }

  requestsOf(kind) {
    return this.requests.filter((r) => r.kind === kind);
  }

  async handle(request, response) {
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    let body;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      response.writeHead(400, { 'Content-Type': 'application/json' }).end('{"error":"bad json"}');
      return;
    }
    if (request.method !== 'POST' || request.url !== '/v1/chat/completions') {
      response.writeHead(404, { 'Content-Type': 'application/json' }).end('{"error":"not found"}');
      return;
    }
    const answer = answerTo(body);
    this.requests.push({ ...answer, authorization: request.headers.authorization ?? null, body });
    if (answer.kind === 'report' && this.held) await this.held.gate;
    response.writeHead(200, { 'Content-Type': 'application/json' }).end(chatAnswer(answer.content));
  }
}
