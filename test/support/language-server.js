'use strict';

// A language server over standard input and output that reports each line holding "ERROR" as an
// error. As some real servers do, it publishes a file's diagnostics only when they differ from what
// it last published for the file, and wraps each analysis in work-done progress when the client
// takes that; with LS_LATE set it publishes that many milliseconds after the progress has ended, as
// a server does whose progress was other work. With LS_PULL set it offers pull diagnostics
// instead, and publishes nothing but what its check of a saved file finds. With LS_LOADING set it
// loads its project for that many milliseconds after `initialized`, in work-done progress, and
// finds nothing meanwhile. With LS_SAVE set it asks to hear of saves, appends each to `saves`
// ("URI version"), and checks the file then: each line holding "CHECKED" is an error of source
// "check". A text holding "STALL" makes it stop reading its input, the first time only (it leaves
// `stalled` in its folder). With LS_STALE set, each publication is followed by that of the text
// before, under that text's version, as from an analysis of the old text that ended late. Every
// start appends the process id to `pids`.

const fs = require('node:fs');
const path = require('node:path');

const folder = process.env.LS_FOLDER ?? process.cwd();
fs.appendFileSync(path.join(folder, 'pids'), `${process.pid}\n`);

const pull = Boolean(process.env.LS_PULL);
const loadingMs = Number(process.env.LS_LOADING ?? 0);
const saves = Boolean(process.env.LS_SAVE);
const lateMs = Number(process.env.LS_LATE ?? 0);
const stale = Boolean(process.env.LS_STALE);
const before = new Map(); // By URI: the version and diagnostics of the text before, for LS_STALE.
let loaded = loadingMs === 0;
const documents = new Map(); // By URI: the text and version.
const published = new Map(); // By URI: the JSON text of the last diagnostics published.
let progress = false;
let nextId = 1;
let nextToken = 1;

function send(message) {
  const body = JSON.stringify({ jsonrpc: '2.0', ...message });
  process.stdout.write(`Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
}

function diagnosticsOf(text, word = 'ERROR', source) {
  if (!loaded) return [];
  return text.split('\n').flatMap((line, number) =>
    line.includes(word)
      ? [{
        range: { start: { line: number, character: 0 }, end: { line: number, character: 1 } },
        severity: 1,
        message: `found ${word}`,
        ...(source ? { source } : {}),
      }]
      : []);
}

function load() {
  const token = 'loading';
  if (progress) {
    send({ id: nextId++, method: 'window/workDoneProgress/create', params: { token } });
    send({ method: '$/progress', params: { token, value: { kind: 'begin', title: 'Loading' } } });
  }
  setTimeout(() => {
    loaded = true;
    if (progress) send({ method: '$/progress', params: { token, value: { kind: 'end' } } });
  }, loadingMs);
}

function analyse(uri) {
  const token = `analysis-${nextToken++}`;
  if (progress) {
    send({ id: nextId++, method: 'window/workDoneProgress/create', params: { token } });
    send({ method: '$/progress', params: { token, value: { kind: 'begin', title: 'Analysing' } } });
  }
  const { text, version } = documents.get(uri);
  const diagnostics = JSON.stringify(diagnosticsOf(text));
  const publish = () => {
    if (pull || published.get(uri) === diagnostics) return;
    published.set(uri, diagnostics);
    send({
      method: 'textDocument/publishDiagnostics',
      params: { uri, version, diagnostics: JSON.parse(diagnostics) },
    });
    const old = before.get(uri);
    if (stale && old) send({ method: 'textDocument/publishDiagnostics', params: { uri, ...old } });
    before.set(uri, { version, diagnostics: JSON.parse(diagnostics) });
  };
  if (lateMs === 0) publish();
  if (progress) send({ method: '$/progress', params: { token, value: { kind: 'end' } } });
  if (lateMs > 0) setTimeout(publish, lateMs);
}

function stallOnce(text) {
  const mark = path.join(folder, 'stalled');
  if (!text.includes('STALL') || fs.existsSync(mark)) return false;
  fs.writeFileSync(mark, '');
  // Blocks the only thread for good, so that nothing more is read.
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);
  return true;
}

function handle(message) {
  const { id, method, params } = message;
  if (method === 'initialize') {
    progress = Boolean(params.capabilities?.window?.workDoneProgress);
    const sync = saves ? { openClose: true, change: 1, save: { includeText: true } } : 1;
    const capabilities = { textDocumentSync: sync };
    if (pull) capabilities.diagnosticProvider = { interFileDependencies: false, workspaceDiagnostics: false };
    send({ id, result: { capabilities } });
  } else if (method === 'initialized') {
    if (!loaded) load();
  } else if (method === 'textDocument/didSave') {
    const { uri } = params.textDocument;
    const { version } = documents.get(uri);
    fs.appendFileSync(path.join(folder, 'saves'), `${uri} ${version}\n`);
    const diagnostics = diagnosticsOf(params.text, 'CHECKED', 'check');
    send({ method: 'textDocument/publishDiagnostics', params: { uri, version, diagnostics } });
  } else if (method === 'shutdown') {
    send({ id, result: null });
  } else if (method === 'exit') {
    process.exit(0);
  } else if (method === 'textDocument/didOpen' || method === 'textDocument/didChange') {
    const { uri, version } = params.textDocument;
    const text = params.textDocument.text ?? params.contentChanges.at(-1).text;
    documents.set(uri, { text, version });
    if (!stallOnce(text)) analyse(uri);
  } else if (method === 'textDocument/diagnostic') {
    const document = documents.get(params.textDocument.uri);
    send({ id, result: { kind: 'full', items: diagnosticsOf(document?.text ?? '') } });
  } else if (id !== undefined && method) {
    send({ id, error: { code: -32601, message: `unknown method ${method}` } });
  }
}

let buffer = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  for (;;) {
    const end = buffer.indexOf('\r\n\r\n');
    if (end < 0) return;
    const length = Number(/Content-Length: *(\d+)/i.exec(buffer.subarray(0, end).toString())[1]);
    if (buffer.length < end + 4 + length) return;
    const body = buffer.subarray(end + 4, end + 4 + length).toString();
    buffer = buffer.subarray(end + 4 + length);
    handle(JSON.parse(body));
  }
});
