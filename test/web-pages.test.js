'use strict';

// Pages read by core_fetch from sites on loopback, as the model is given them.

const assert = require('node:assert/strict');
const { once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const zlib = require('node:zlib');
const { makeCertificate } = require('./support/certificate');
const { runInChild } = require('./support/child');
const { call, calling, setUpWorkbench } = require('./support/session');

const PATIENCE = { timeout: 120_000 };

async function listen(t, server) {
  await once(server.listen(0, '127.0.0.1'), 'listening');
  t.after(() => server.close());
  return server.address().port;
}

async function runTurn({ Session }) {
  const session = await Session.open('host');
  await session.execute('Go');
}

// 1 MB of numbered lines, so that which of them were kept can be read off.
const HUGE_PAGE = Array.from({ length: 62_500 }, (_, line) => `line ${line}`.padEnd(15) + '\n').join('');

// "Привет, мир" in windows-1251.
const CYRILLIC = Buffer.from([0xcf, 0xf0, 0xe8, 0xe2, 0xe5, 0xf2, 0x2c, 0x20, 0xec, 0xe8, 0xf0]);

const PAGES = {
  '/gzip': { encoding: 'gzip', body: zlib.gzipSync('Packed with gzip') },
  '/deflate': { encoding: 'deflate', body: zlib.deflateSync('Packed with deflate') },
  '/br': { encoding: 'br', body: zlib.brotliCompressSync('Packed with br') },
  // 64 MiB of zeros in a few kilobytes.
  '/bomb': { encoding: 'br', body: zlib.brotliCompressSync(Buffer.alloc(64 << 20)) },
  '/unknown': { encoding: 'x-squeeze', body: 'Squeezed' },
  '/pdf': { type: 'application/pdf', body: Buffer.concat([Buffer.from('%PDF-1.7\n'), Buffer.alloc(991, 0xff)]) },
  '/cyrillic': {
    type: 'text/html',
    body: Buffer.concat([Buffer.from('<meta charset="windows-1251"><p>'), CYRILLIC]),
  },
  '/marked': { type: 'text/plain', body: Buffer.from('\uFEFFMarked') },
  '/broken': { status: 500, body: 'Database unreachable: pool exhausted' },
  '/huge': { body: HUGE_PAGE },
};

function serve(request, response) {
  const { status = 200, type = 'text/plain', encoding, body } = PAGES[request.url];
  response.writeHead(status, { 'content-type': type, ...(encoding && { 'content-encoding': encoding }) });
  response.end(body);
}

test('core_fetch decodes, refuses and reports pages as the model reads them', PATIENCE, async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvane-site-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const { key, cert } = makeCertificate(folder);
  const port = await listen(t, http.createServer(serve));
  const securePort = await listen(t, https.createServer({ key, cert }, serve));
  // A port that was just in use, and now refuses connections.
  const probe = http.createServer();
  const refusingPort = await listen(t, probe);
  await new Promise((resolve) => probe.close(resolve));

  const urls = [
    ...Object.keys(PAGES).map((page) => `http://127.0.0.1:${port}${page}`),
    `http://127.0.0.1:${refusingPort}/`,
    `https://127.0.0.1:${securePort}/gzip`,
  ];
  const { sandbox, provider } = await setUpWorkbench(t, {
    script: [...urls.map((url) => calling(call('core_fetch', { url, format: 'text' }))), 'Done.'],
  });
  const { code, stderr } = await runInChild(runTurn, null, { env: { ZELVANE_LOG_LEVEL: 'info' } });
  assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });

  const results = provider.requests.slice(1).map((request) => request.messages.at(-1).text);
  const told = Object.fromEntries(urls.map((url, at) => [url, results[at]]));
  const of = (page) => told[`http://127.0.0.1:${port}${page}`];
  for (const encoding of ['gzip', 'deflate', 'br']) {
    assert.match(of(`/${encoding}`), new RegExp(`ok[^]*stdout:\\nPacked with ${encoding}$`));
  }
  assert.match(of('/bomb'), /fail[^]*Response too large \(max 5MB\)/);
  assert.match(of('/unknown'), /fail[^]*Unsupported content encoding: x-squeeze/);
  assert.match(of('/pdf'), /fail[^]*Unsupported content type application\/pdf \(1000 bytes\)/);
  assert.match(of('/cyrillic'), /stdout:\nПривет, мир\n$/);
  assert.match(of('/marked'), /stdout:\nMarked$/);
  assert.match(of('/broken'), /fail[^]*HTTP error: 500 Internal Server Error: Database unreachable/);
  const refused = told[`http://127.0.0.1:${refusingPort}/`];
  assert.match(refused, /fail[^]*Failed to send request: .*Couldn't connect to server \(Connection refused\)/);
  const untrusted = told[`https://127.0.0.1:${securePort}/gzip`];
  assert.match(untrusted, /fail[^]*Failed to send request: .*connection error: .*certificate/i);

  // What the model reads of a long page fits its message, and says what part of the page it is.
  const huge = of('/huge');
  const [, size] = huge.match(/\(stdout=(\d+)B/);
  const stdout = huge.slice(huge.indexOf('stdout:\n') + 'stdout:\n'.length);
  assert.equal(Buffer.byteLength(stdout), Number(size));
  assert.doesNotMatch(huge, /…\(truncated\)$/);
  const note = stdout.match(/original (\d+) chars, kept first (\d+) and last (\d+) chars/);
  assert.equal(Number(note[1]), HUGE_PAGE.length);
  const [head, tail] = stdout.split(/\n\n\.\.\. \[.*\] \.\.\.\n\n/);
  assert.equal(head.length, Number(note[2]));
  assert.equal(tail.length, Number(note[3]));
  assert.ok(tail.endsWith(`${'line 62499'.padEnd(15)}\n`), tail.slice(-40));

  const log = fs.readFileSync(path.join(sandbox.root, findLog(sandbox.root)), 'utf8');
  assert.match(log, /Tool 'core_fetch' execution failed\. Error: Failed to send request: .*Connection refused/);
});

function findLog(root) {
  return fs.readdirSync(root, { recursive: true }).find((name) => path.basename(name) === 'zelvane.log');
}
