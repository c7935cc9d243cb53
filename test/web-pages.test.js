'use strict';

// Pages read by core_fetch from sites on loopback, as the model is given them.

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { setTimeout: pause } = require('node:timers/promises');
const zlib = require('node:zlib');
const { makeCertificate } = require('./support/certificate');
const { PACKAGE_ROOT, runInChild } = require('./support/child');
const { call, calling, setUpWorkbench, startSession } = require('./support/session');

const PATIENCE = { timeout: 120_000 };

async function listen(t, server) {
  await once(server.listen(0, '127.0.0.1'), 'listening');
  // A browser that holds a connection open, as one that abandoned a download does, would keep the
  // server, and so the test's process, alive.
  t.after(() => {
    server.close();
    server.closeAllConnections?.();
  });
  return server.address().port;
}

async function runTurn({ Session }) {
  const session = await Session.open('host');
  await session.execute('Go');
}

// 1 MB of numbered lines, so that which of them were kept can be read off.
const HUGE_PAGE = Array.from({ length: 62_500 }, (_, line) => `${`line ${line}`.padEnd(15)}\n`);
const HUGE_TEXT = HUGE_PAGE.join('');

const QUOTING = `const head = '<meta charset="windows-1251">'; // Привет`;

// "Привет, мир" in windows-1251.
const CYRILLIC = Buffer.from([0xcf, 0xf0, 0xe8, 0xe2, 0xe5, 0xf2, 0x2c, 0x20, 0xec, 0xe8, 0xf0]);

const PAGES = {
  '/gzip': { encoding: 'gzip', body: zlib.gzipSync('Packed with gzip') },
  '/deflate': { encoding: 'deflate', body: zlib.deflateSync('Packed with deflate') },
  '/br': { encoding: 'br', body: zlib.brotliCompressSync('Packed with br') },
  // 64 MiB of zeros in a few kilobytes.
  '/bomb': { encoding: 'br', body: zlib.brotliCompressSync(Buffer.alloc(64 << 20)) },
  '/unknown': { encoding: 'x-squeeze', body: 'Squeezed' },
  '/pdf': {
    type: 'application/pdf',
    body: Buffer.concat([Buffer.from('%PDF-1.7\n'), Buffer.alloc(991, 0xff)]),
  },
  '/cyrillic': {
    type: 'text/html',
    body: Buffer.concat([Buffer.from('<meta charset="windows-1251"><p>'), CYRILLIC]),
  },
  '/marked': { type: 'text/plain', body: Buffer.from('\uFEFFMarked') },
  // UTF-8 that quotes a declaration of another charset, which only HTML makes.
  '/quoting': { type: 'application/javascript', body: Buffer.from(QUOTING) },
  '/broken': { status: 500, body: 'Database unreachable: pool exhausted' },
  '/huge': { body: HUGE_TEXT },
};

function serve(request, response) {
  const { status = 200, type = 'text/plain', encoding, body } = PAGES[request.url];
  const headers = { 'content-type': type, ...(encoding && { 'content-encoding': encoding }) };
  response.writeHead(status, headers);
  response.end(body);
}

test('core_fetch decodes, refuses and explains pages to the model', PATIENCE, async (t) => {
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
  assert.ok(of('/quoting').endsWith(`stdout:\n${QUOTING}`), of('/quoting'));
  assert.match(of('/broken'), /fail[^]*HTTP error: 500 Internal Server Error: Database unreach/);
  const refused = told[`http://127.0.0.1:${refusingPort}/`];
  assert.match(refused, /fail[^]*Failed to send request: .*server \(Connection refused\)/);
  const untrusted = told[`https://127.0.0.1:${securePort}/gzip`];
  assert.match(untrusted, /fail[^]*Failed to send request: .*connection error: .*certificate/i);

  // What the model reads of a long page fits its message, and says what part of the page it is.
  const huge = of('/huge');
  const [, size] = huge.match(/\(stdout=(\d+)B/);
  const stdout = huge.slice(huge.indexOf('stdout:\n') + 'stdout:\n'.length);
  assert.equal(Buffer.byteLength(stdout), Number(size));
  assert.doesNotMatch(huge, /…\(truncated\)$/);
  const note = stdout.match(/original (\d+) chars, kept first (\d+) and last (\d+) chars/);
  assert.equal(Number(note[1]), HUGE_TEXT.length);
  const [head, tail] = stdout.split(/\n\n\.\.\. \[.*\] \.\.\.\n\n/);
  assert.equal(head.length, Number(note[2]));
  assert.equal(tail.length, Number(note[3]));
  assert.ok(tail.endsWith(HUGE_PAGE.at(-1)), tail.slice(-40));

  const log = fs.readFileSync(path.join(sandbox.root, findLog(sandbox.root)), 'utf8');
  assert.match(log, /Tool 'core_fetch' execution failed\. Error: Failed to send .*refused/);
});

// 2,000 numbered lines, packed in each coding and cut short, as a proxy that ends a response early
// cuts them: the framing stays whole, so only the coding can tell.
const LINES = Array.from({ length: 2000 }, (_, line) => `line ${line}\n`).join('');
const zstd = (bytes) =>
  zlib.zstdCompressSync?.(bytes) ?? execFileSync('zstd', ['-c', '-q'], { input: bytes });
const cut = (bytes, keep) => bytes.subarray(0, keep(bytes.length));
const CUT_PAGES = {
  // Only the end of the last block and the trailer are missing.
  gzip: cut(zlib.gzipSync(LINES), (size) => size - 30),
  deflate: cut(zlib.deflateSync(LINES), (size) => size >> 1),
  br: cut(zlib.brotliCompressSync(LINES), (size) => size >> 1),
  zstd: cut(zstd(Buffer.from(LINES)), (size) => size >> 1),
};

// "Hello" in UTF-16LE, with no byte-order mark.
const UTF16_HELLO = Buffer.from('Hello', 'utf16le');
const XML_CYRILLIC = Buffer.concat([
  Buffer.from('<?xml version="1.0" encoding="windows-1251"?><p>'),
  CYRILLIC,
  Buffer.from('</p>'),
]);

function serveOddly(request, response) {
  const [, route, name] = request.url.split('/');
  if (route === 'cut') {
    response.writeHead(200, { 'content-type': 'text/plain', 'content-encoding': name });
    return response.end(CUT_PAGES[name]);
  }
  if (route === 'large') {
    response.writeHead(201, { 'content-type': 'text/plain' });
    return response.end(Buffer.alloc((5 << 20) + 1, 'a'));
  }
  if (route === 'utf16') {
    response.writeHead(200, { 'content-type': 'text/plain; charset=utf-16' });
    return response.end(UTF16_HELLO);
  }
  if (route === 'xml') {
    response.writeHead(200, { 'content-type': 'application/xml' });
    return response.end(XML_CYRILLIC);
  }
  response.writeHead(200, { 'content-type': 'text/plain', 'x-padding': 'a'.repeat(100 << 10) });
  return response.end('Padded');
}

test('core_fetch tells a page cut short, too large or oddly labelled', PATIENCE, async (t) => {
  const server = http.createServer({ maxHeaderSize: 1 << 20 }, serveOddly);
  const origin = `http://127.0.0.1:${await listen(t, server)}`;
  const routes = [...Object.keys(CUT_PAGES).map((name) => `cut/${name}`), 'large', 'utf16', 'xml'];
  const urls = [...routes, 'header'].map((route) => `${origin}/${route}`);
  const { session, provider } = await startSession(t, {
    script: [...urls.map((url) => calling(call('core_fetch', { url, format: 'text' }))), 'Done.'],
  });
  await session.execute('Go');
  const results = provider.requests.slice(1).map((request) => request.messages.at(-1).text);
  const [gzip, deflate, br, zstdPage, large, utf16, xml, header] = results;

  const ends = { gzip: 'its trailer', deflate: 'its final block', br: 'its last meta-block' };
  ends.zstd = 'the end of its last frame';
  for (const [name, text] of Object.entries({ gzip, deflate, br, zstd: zstdPage })) {
    const cause = `Failed to read response body: .*the ${name} body ends before ${ends[name]}`;
    assert.match(text, new RegExp(`fail[^]*${cause}`), name);
  }
  assert.match(large, /fail[^]*Response too large \(max 5MB\)/);
  // The data of a result reaches the history, though not the model's view of it.
  const stored = (await session.getHistory()).filter((message) => message.role === 'tool');
  const { data } = JSON.parse(stored[routes.indexOf('large')].content);
  assert.deepEqual([data.metadata.size, data.status_code], [(5 << 20) + 1, 201]);
  assert.match(utf16, /ok[^]*stdout:\nHello$/);
  assert.match(xml, /ok[^]*stdout:\n<\?xml .*<p>Привет, мир<\/p>$/);
  assert.match(header, /fail[^]*Failed to send request: .*the response header is too large/);
});

// Numbered lines cut to `length` bytes.
const textOf = (length) => LINES.repeat(Math.ceil(length / LINES.length)).slice(0, length);
const ZSTD_LENGTHS = [16_383, 16_384, 16_385, 65_536];
const CYRILLIC_UTF8 = Buffer.from('Привет');
// 3 MiB of text, 6 MiB in UTF-16.
const WIDE_TEXT = textOf(3 << 20);
const WIDE_LINES = WIDE_TEXT.split('\n').length;

// Coded pages, each written as pieces with a pause between them, so that each piece is a read of
// its own: a whole body must be read whole however its bytes come.
const PIECED_PAGES = {
  ...Object.fromEntries(
    ZSTD_LENGTHS.map((length) => {
      const body = zstd(Buffer.from(textOf(length)));
      const pieces = [body.subarray(0, 10), body.subarray(10)];
      return [`zstd-${length}`, { encoding: 'zstd', pieces }];
    }),
  ),
  // The gzip trailer comes in a read after the rest.
  'zstd-gzip': (() => {
    const body = zlib.gzipSync(zstd(Buffer.from(textOf(20_000))));
    return { encoding: 'zstd, gzip', pieces: [body.subarray(0, -8), body.subarray(-8)] };
  })(),
  'zstd-br': (() => {
    const body = zlib.brotliCompressSync(zstd(Buffer.from(textOf(16_384))));
    return { encoding: 'zstd, br', pieces: [body.subarray(0, -3), body.subarray(-3)] };
  })(),
  // Coded twice, and said so on two lines.
  'two-lines': {
    encoding: ['zstd', 'gzip'],
    pieces: [zlib.gzipSync(zstd(Buffer.from(textOf(1000))))],
  },
  // A frame that asks for 128 MiB of memory to be decoded.
  window: {
    encoding: 'zstd',
    pieces: [execFileSync('zstd', ['--long=27', '-c', '-q'], { input: Buffer.alloc(1000, 'a') })],
  },
  wide: { type: 'text/plain; charset=utf-16', pieces: [Buffer.from(WIDE_TEXT, 'utf16le')] },
  // Neither a declaration in a comment nor one quoted in a description counts.
  commented: {
    type: 'text/html',
    pieces: [
      Buffer.from(
        '<!-- <meta charset="windows-1251"> --><meta name="description" ' +
          'content="charset=windows-1251"><p>',
      ),
      CYRILLIC_UTF8,
    ],
  },
  // Labels that browsers ignore, which would turn UTF-8 into other letters.
  'utf-7': { type: 'text/html', pieces: [Buffer.from('<meta charset="utf-7"><p>'), CYRILLIC_UTF8] },
  ibm037: { type: 'text/plain; charset=ibm037', pieces: [Buffer.from('Plain ASCII')] },
};

async function servePieces(request, response) {
  const { type = 'text/plain', encoding, pieces } = PIECED_PAGES[request.url.slice(1)];
  const headers = { 'content-type': type, ...(encoding && { 'content-encoding': encoding }) };
  response.writeHead(200, headers);
  for (const [at, piece] of pieces.entries()) {
    if (at > 0) await pause(100);
    response.write(piece);
  }
  response.end();
}

test('core_fetch reads a whole coded page whole however its bytes come', PATIENCE, async (t) => {
  const origin = `http://127.0.0.1:${await listen(t, http.createServer(servePieces))}`;
  const names = Object.keys(PIECED_PAGES);
  const format = 'text';
  const { session } = await startSession(t, {
    script: [
      ...names.map((name) => calling(call('core_fetch', { url: `${origin}/${name}`, format }))),
      'Done.',
    ],
  });
  await session.execute('Go');
  const stored = (await session.getHistory()).filter((message) => message.role === 'tool');
  const results = stored.map((message) => JSON.parse(message.content));
  const data = Object.fromEntries(names.map((name, at) => [name, results[at].data]));
  for (const length of ZSTD_LENGTHS) {
    assert.equal(data[`zstd-${length}`].content, textOf(length), `zstd of ${length}`);
  }
  assert.equal(data['zstd-gzip'].content, textOf(20_000));
  assert.equal(data['zstd-br'].content, textOf(16_384));
  assert.equal(data['two-lines'].content, textOf(1000));
  const window = results[names.indexOf('window')];
  assert.match(window.stderr, /the zstd body asks for a window larger than 8 MB/);
  // Too long to be stored whole, so told by its lines.
  const wide = results[names.indexOf('wide')];
  assert.deepEqual([wide.success, wide.data.response_summary], [true, `${WIDE_LINES} lines`]);
  assert.equal(data.commented.content, 'Привет\n');
  assert.equal(data['utf-7'].content, 'Привет\n');
  assert.equal(data.ibm037.content, 'Plain ASCII');
});

function findLog(root) {
  const names = fs.readdirSync(root, { recursive: true });
  return names.find((name) => path.basename(name) === 'zelvane.log');
}

// A site whose every kind of context tries a WebSocket, and says over HTTP that it has tried.
function startWebSocketSite(t) {
  const upgrades = [];
  const tried = new Set();
  let onTried;
  const allTried = new Promise((resolve) => (onTried = resolve));
  // A service worker is never registered, so it tries nothing.
  const CONTEXTS = ['main', 'frame', 'worker', 'blob', 'shared'];
  const script = (origin, name) =>
    `const socket = new WebSocket('${origin.replace('http', 'ws')}/socket?${name}');
     socket.onerror = socket.onclose = () => fetch('${origin}/tried?${name}');`;
  const server = http.createServer((request, response) => {
    const origin = `http://127.0.0.1:${server.address().port}`;
    const [route, name] = request.url.split('?');
    if (route === '/tried') {
      tried.add(name);
      if (tried.size === CONTEXTS.length) onTried();
      return response.end();
    }
    if (route === '/script.js') {
      response.writeHead(200, { 'content-type': 'text/javascript' });
      return response.end(script(origin, name));
    }
    const blob = JSON.stringify(script(origin, 'blob'));
    const frame = `<script>${script(origin, 'frame')}</script>`.replaceAll('"', '&quot;');
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end(`<title>Sockets</title><iframe srcdoc="${frame}"></iframe><script>
      ${script(origin, 'main')}
      new Worker('/script.js?worker');
      new Worker(URL.createObjectURL(new Blob([${blob}])));
      new SharedWorker('/script.js?shared');
      navigator.serviceWorker.register('/script.js?service');
    </script>`);
  });
  server.on('upgrade', (request, socket) => {
    upgrades.push(request.url);
    socket.destroy();
  });
  return { server, upgrades, allTried, port: () => listen(t, server) };
}

const browse = (args) => call('core_browser', { session_id: 'tab', timeout_ms: 30_000, ...args });

test('no context of a page opens a WebSocket of a blocked scheme', PATIENCE, async (t) => {
  const site = startWebSocketSite(t);
  const url = `http://127.0.0.1:${await site.port()}/`;
  const { session, provider } = await startSession(t, {
    script: [calling(browse({ action: 'navigate', url })), 'Done.'],
  });
  await session.execute('Go');
  assert.match(provider.requests[1].messages.at(-1).text, /core_browser .* ok/);
  await site.allTried;
  assert.deepEqual(site.upgrades, []);
});

const RUNAWAY = 'while (true) {}';

// 400 MiB to download, more than one message to the browser can carry, sent as it is read.
function serveArchive(response) {
  const piece = Buffer.alloc(1 << 20);
  let left = 400;
  response.writeHead(200, { 'content-type': 'application/zip', 'content-length': left << 20 });
  const write = () => {
    while (left > 0 && !response.destroyed) {
      left -= 1;
      if (!response.write(piece)) return response.once('drain', write);
    }
    return response.end();
  };
  write();
}

test('a browser session outlives a runaway script and a failed navigation', PATIENCE, async (t) => {
  const site = http.createServer((request, response) => {
    if (request.url === '/archive.zip') return serveArchive(response);
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end('<title>Calm</title><p>Still here</p>');
  });
  const url = `http://127.0.0.1:${await listen(t, site)}/`;
  const probe = http.createServer();
  const refused = `http://127.0.0.1:${await listen(t, probe)}/`;
  await new Promise((resolve) => probe.close(resolve));
  const { session, provider } = await startSession(t, {
    script: [
      calling(browse({ action: 'navigate', url })),
      calling(browse({ action: 'evaluate', args: { expression: RUNAWAY }, timeout_ms: 1000 })),
      calling(browse({ action: 'extract', url })),
      calling(browse({ action: 'navigate', url: refused })),
      calling(browse({ action: 'navigate', url })),
      calling(browse({ action: 'navigate', url: `${url}archive.zip` })),
      calling(browse({ action: 'extract' })),
      'Done.',
    ],
  });
  await session.execute('Go');
  const [, hung, extracted, failed, navigated, downloaded, after] = provider.requests
    .slice(1)
    .map((request) => request.messages.at(-1).text);
  assert.match(hung, /fail[^]*Timeout/);
  assert.match(extracted, /core_browser .* ok[^]*Still here/);
  assert.match(extracted, /page_reset[^]*timed out in a script that never returned/);
  assert.match(failed, /fail[^]*ERR_CONNECTION_REFUSED/);
  assert.match(navigated, /core_browser .* ok[^]*Calm/);
  // A download is no page: it fails, and the session stays on the page before it.
  assert.match(downloaded, /fail[^]*Download/);
  assert.match(after, /core_browser .* ok[^]*Still here/);
});

const WORKER_SETTINGS = {
  timeout_ms: 30_000,
  headless: true,
  max_parallel_sessions: 2,
  session_ttl_ms: 600_000,
  idle_ttl_ms: 600_000,
  reuse_context: true,
  trace_enabled: false,
  allowed_domains: [],
  blocked_schemes: ['ws', 'wss'],
  screenshot_max_bytes: 1 << 20,
  trace_max_bytes_per_session: 1 << 20,
};

// Ends a worker as the engine does, by closing its input: one killed outright would leave its
// browser's files behind.
async function endWorker(worker) {
  if (worker.exitCode !== null || worker.signalCode !== null) return;
  const exited = once(worker, 'exit');
  worker.stdin.end();
  await exited;
}

// A browser worker run on its own, and a navigate in it with `settings`, which must succeed.
async function navigateInWorker(t, url, settings) {
  const worker = spawn(process.execPath, [path.join(PACKAGE_ROOT, 'worker/browser-worker.js')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  t.after(() => endWorker(worker));
  const exited = once(worker, 'exit');
  const params = { ...WORKER_SETTINGS, ...settings, action: 'navigate', session_id: 'one', url };
  worker.stdin.write(`${JSON.stringify({ id: 1, method: 'browser.action', params })}\n`);
  let reply = '';
  for await (const text of worker.stdout.setEncoding('utf8')) {
    reply += text;
    if (reply.endsWith('\n')) break;
  }
  assert.equal(JSON.parse(reply).ok, true, reply);
  return { worker, exited };
}

test('a worker ends with its browser when its last session ends idle', PATIENCE, async (t) => {
  // The page takes longer than the idle time: a session is not idle while an action runs on it.
  const site = http.createServer((_, response) => {
    setTimeout(() => {
      response.writeHead(200, { 'content-type': 'text/html' }).end('<title>Idle</title>');
    }, 1500);
  });
  const url = `http://127.0.0.1:${await listen(t, site)}/`;
  const { worker, exited } = await navigateInWorker(t, url, { idle_ttl_ms: 500 });

  const browsers = childrenOf(worker.pid);
  assert.notDeepEqual(browsers, []);
  const [code] = await exited;
  assert.equal(code, 75);
  assert.deepEqual(browsers.filter(isAlive), []);
});

test('a Web Worker reaches no secure WebSocket when only wss is blocked', PATIENCE, async (t) => {
  // No TLS is needed to tell: a connection that reaches the port at all is one too many.
  let connections = 0;
  const secure = net.createServer((socket) => {
    connections += 1;
    socket.destroy();
  });
  const target = `wss://127.0.0.1:${await listen(t, secure)}/socket`;
  let onTried;
  const tried = new Promise((resolve) => (onTried = resolve));
  const site = http.createServer((request, response) => {
    if (request.url === '/tried') return response.end(onTried());
    if (request.url === '/worker.js') {
      response.writeHead(200, { 'content-type': 'text/javascript' });
      return response.end(`const socket = new WebSocket('${target}');
        socket.onerror = socket.onclose = () => fetch('/tried');`);
    }
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end(`<title>Secure</title><script>new Worker('/worker.js')</script>`);
  });
  const url = `http://127.0.0.1:${await listen(t, site)}/`;
  await navigateInWorker(t, url, { blocked_schemes: ['wss'] });
  await tried;
  assert.equal(connections, 0);
});

const WINDOWS = 30;

test('a page opens no window without a click', PATIENCE, async (t) => {
  const site = http.createServer((request, response) => {
    const port = site.address().port;
    response.writeHead(200, { 'content-type': 'text/html' });
    // Another site each, so that each would get a renderer of its own. `open` gives null when the
    // window is blocked.
    const opens = Array.from({ length: WINDOWS }, (_, at) => `open('//localhost:${port}/${at}')`);
    const script = `window.opened = [${opens}].filter(Boolean).length`;
    response.end(`<title>Flood</title><script>${script}</script>`);
  });
  const url = `http://127.0.0.1:${await listen(t, site)}/`;
  const { session, provider } = await startSession(t, {
    script: [
      calling(browse({ action: 'navigate', url })),
      calling(browse({ action: 'evaluate', args: { expression: 'window.opened' } })),
      'Done.',
    ],
  });
  await session.execute('Go');
  assert.match(provider.requests[2].messages.at(-1).text, /core_browser .* ok[^]*"value": 0\b/);
});

// Waits until `holds()` is true, for at most ten seconds.
async function eventually(holds, signal) {
  for (let tries = 200; !holds() && tries > 0; tries -= 1) await pause(50, null, { signal });
}

// The library lends each evaluation a user gesture, which one window may be opened with. Each call
// differs, as the same call made again and again would be taken for a loop.
const openOne = (at) => `opened.push(open('/child?${at}')), opened.filter(Boolean).length`;
// How many of them stand once the engine has closed those past its cap, or after five seconds.
const STANDING = `new Promise((resolve) => {
  const standing = () => opened.filter((each) => !each.closed).length;
  const until = Date.now() + 5000;
  const check = () => (standing() <= 4 || Date.now() > until ? resolve(standing()) : later());
  const later = () => setTimeout(check, 50);
  check();
})`;

test('the windows a page opens are capped, and closed as it navigates on', PATIENCE, async (t) => {
  // Each window holds a request open for as long as it stands.
  const held = new Set();
  const site = http.createServer((request, response) => {
    if (request.url === '/held') {
      held.add(response.writeHead(200, { 'content-type': 'text/plain' }));
      response.write('held');
      return response.on('close', () => held.delete(response));
    }
    response.writeHead(200, { 'content-type': 'text/html' });
    if (request.url.startsWith('/child')) {
      return response.end(`<title>Child</title><script>fetch('/held')</script>`);
    }
    return response.end('<title>Opener</title><script>window.opened = []</script>');
  });
  const url = `http://127.0.0.1:${await listen(t, site)}/`;
  const evaluate = (expression) => calling(browse({ action: 'evaluate', args: { expression } }));
  let heldBefore;
  let heldAfter;
  const { session, provider } = await startSession(t, {
    script: [
      calling(browse({ action: 'navigate', url })),
      ...Array.from({ length: 6 }, (_, at) => evaluate(openOne(at))),
      evaluate(STANDING),
      async () => {
        await eventually(() => held.size === 4, t.signal);
        heldBefore = held.size;
        return calling(browse({ action: 'navigate', url: `${url}next` }));
      },
      async () => {
        await eventually(() => held.size === 0, t.signal);
        heldAfter = held.size;
        return 'Done.';
      },
    ],
  });
  await session.execute('Go');
  const results = provider.requests.slice(1).map((each) => each.messages.at(-1).text);
  assert.match(results[6], /core_browser .* ok[^]*"value": 6\b/);
  assert.match(results[7], /core_browser .* ok[^]*"value": 4\b/);
  assert.equal(heldBefore, 4);
  assert.match(results[8], /core_browser .* ok[^]*Opener/);
  assert.equal(heldAfter, 0);
});

// The renderers among the processes below this one, by id, with the clock ticks each has used; with
// `mark` '--type=', every process of Chromium's but the browser's own.
function rendererTicks(mark = '--type=renderer') {
  const all = fs.readdirSync('/proc').filter((each) => /^\d+$/.test(each));
  const below = [];
  for (let parents = [String(process.pid)]; parents.length > 0; ) {
    parents = all.filter((each) => parents.includes(stateOf(each)?.[1]));
    below.push(...parents);
  }
  const isRenderer = (pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(mark);
    } catch {
      return false;
    }
  };
  return new Map(below.filter(isRenderer).map((pid) => [pid, ticksOf(pid)]));
}

function ticksOf(pid) {
  const fields = stateOf(pid);
  return fields ? Number(fields[11]) + Number(fields[12]) : undefined;
}

// The renderers that used over a third of a processor through one second (of 100 clock ticks); a
// spinning script uses all of one.
async function spinningRenderers(signal, mark = undefined) {
  const before = rendererTicks(mark);
  await pause(1000, null, { signal });
  return [...before].filter(([pid, ticks]) => ticksOf(pid) - ticks > 33).map(([pid]) => pid);
}

// Whether any of `pids` still runs and spins, through five seconds; a renderer may take a moment to
// be ended.
async function stillSpinning(pids, signal) {
  for (let tries = 5; tries > 0; tries -= 1) {
    const spinning = new Set(await spinningRenderers(signal));
    if (!pids.some((pid) => spinning.has(pid))) return false;
  }
  return true;
}

test('a reset ends a runaway script in a window that shares the renderer', PATIENCE, async (t) => {
  const site = http.createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html' });
    // Same-origin and with its opener, so that the window runs in its opener's renderer.
    if (request.url.startsWith('/child')) {
      return response.end(`<script>setTimeout(() => { ${RUNAWAY} }, 100)</script>`);
    }
    return response.end('<title>Opener</title><script>window.opened = []</script>');
  });
  const url = `http://127.0.0.1:${await listen(t, site)}/`;
  let spun;
  let spinsOn;
  const { session, provider } = await startSession(t, {
    script: [
      calling(browse({ action: 'navigate', url })),
      calling(browse({ action: 'evaluate', args: { expression: openOne(0) } })),
      async () => {
        spun = await spinningRenderers(t.signal);
        return calling(browse({ action: 'extract', timeout_ms: 2000 }));
      },
      calling(browse({ action: 'evaluate', args: { expression: '1 + 1' } })),
      async () => {
        spinsOn = await stillSpinning(spun, t.signal);
        return 'Done.';
      },
    ],
  });
  await session.execute('Go');
  const [, , hung, after] = provider.requests.slice(1).map((each) => each.messages.at(-1).text);
  assert.notDeepEqual(spun, []);
  assert.match(hung, /fail[^]*Timeout/);
  assert.match(after, /core_browser .* ok[^]*page_reset[^]*"value": 2\b/);
  assert.equal(spinsOn, false);
});

// Whether some process of Chromium's spins through five seconds; one that is being ended may take a
// moment.
async function chromiumSpins(signal) {
  for (let tries = 5; tries > 0; tries -= 1) {
    if ((await spinningRenderers(signal, '--type=')).length === 0) return false;
  }
  return true;
}

// A service worker that keeps a processor busy, and one that does nothing, which would keep its
// renderer alive all the same.
const BUSY_WORKER = `setInterval(() => {
  const until = Date.now() + 900;
  while (Date.now() < until);
}, 100);`;

function serveWorkers(request, response) {
  if (request.url.startsWith('/worker.js')) {
    response.writeHead(200, { 'content-type': 'text/javascript' });
    return response.end(request.url.endsWith('busy') ? BUSY_WORKER : '');
  }
  const kind = request.url.slice(1);
  response.writeHead(200, { 'content-type': 'text/html' });
  return response.end(`<title>Worker</title><script>
    navigator.serviceWorker?.register('/worker.js?${kind}').catch(() => {});
  </script>`);
}

test('no service worker of a page runs on once it is left or reset', PATIENCE, async (t) => {
  const port = await listen(t, http.createServer(serveWorkers));
  const [site, other] = [`http://127.0.0.1:${port}`, `http://localhost:${port}`];
  const evaluate = (expression, timeout_ms) =>
    calling(browse({ action: 'evaluate', args: { expression }, timeout_ms }));
  // A moment for a worker to register, install and start.
  const settle = (step) => async () => (await pause(2000, null, { signal: t.signal }), step);
  const spins = {};
  const { session, provider } = await startSession(t, {
    script: [
      calling(browse({ action: 'navigate', url: `${site}/busy` })),
      settle(calling(browse({ action: 'navigate', url: `${other}/` }))),
      async () => {
        spins.left = await chromiumSpins(t.signal);
        return calling(browse({ action: 'navigate', url: `${site}/idle` }));
      },
      settle(evaluate(RUNAWAY, 1000)),
      evaluate('1 + 1'),
      async () => {
        spins.reset = await chromiumSpins(t.signal);
        return 'Done.';
      },
    ],
  });
  await session.execute('Go');
  const results = provider.requests.slice(1).map((each) => each.messages.at(-1).text);
  assert.match(results[3], /fail[^]*Timeout/);
  assert.match(results[4], /core_browser .* ok[^]*page_reset[^]*"value": 2\b/);
  assert.deepEqual(spins, { left: false, reset: false });
});

// Sends each of `requests` to a worker of its own, in turn, and gives the replies.
async function askWorker(t, requests, env = process.env) {
  const worker = spawn(process.execPath, [path.join(PACKAGE_ROOT, 'worker/browser-worker.js')], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env,
  });
  t.after(() => endWorker(worker));
  const lines = worker.stdout.setEncoding('utf8');
  const replies = [];
  let pending = '';
  for (const [at, params] of requests.entries()) {
    const request = { id: at + 1, method: 'browser.action', params: { ...WORKER_SETTINGS } };
    Object.assign(request.params, params);
    worker.stdin.write(`${JSON.stringify(request)}\n`);
    while (!pending.includes('\n')) pending += (await once(lines, 'data'))[0];
    const end = pending.indexOf('\n');
    replies.push(JSON.parse(pending.slice(0, end)));
    pending = pending.slice(end + 1);
  }
  return Object.assign(replies, { worker });
}

// Whether a process of the browser that a worker ran with this TMPDIR still runs.
function browserRuns(folder) {
  return fs.readdirSync('/proc').some((pid) => {
    try {
      return fs.readFileSync(`/proc/${Number(pid)}/cmdline`, 'utf8').includes(folder);
    } catch {
      return false;
    }
  });
}

test("a worker killed outright leaves its browser's files to the next", PATIENCE, async (t) => {
  const site = http.createServer((_, response) => response.end('<title>Calm</title>'));
  const url = `http://127.0.0.1:${await listen(t, site)}/`;
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvane-browser-files-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const env = { ...process.env, TMPDIR: folder };
  const navigate = { session_id: 'one', action: 'navigate', url };

  const killed = await askWorker(t, [navigate], env);
  assert.equal(killed[0].ok, true, JSON.stringify(killed));
  killed.worker.kill('SIGKILL');
  await once(killed.worker, 'exit');
  // Its browser ends once its pipe to the worker closes; what it wrote stays.
  while (browserRuns(folder)) await pause(50, null, { signal: t.signal });
  assert.notDeepEqual(fs.readdirSync(folder), []);

  const next = await askWorker(t, [navigate], env);
  assert.equal(next[0].ok, true, JSON.stringify(next));
  next.worker.stdin.end();
  await once(next.worker, 'exit');
  assert.deepEqual(fs.readdirSync(folder), []);
});

// HTML that never ends, after a first part, which `head` begins.
function serveStream(_, response, head = '') {
  response.writeHead(200, { 'content-type': 'text/html' });
  response.write(`${head}<title>Streaming</title><p>First part</p><!--${' '.repeat(4096)}-->`);
  const timer = setInterval(() => response.write('<!-- more -->'), 100);
  response.on('close', () => clearInterval(timer));
}

const LOADING = /fail[^]*page_loading: the page was still loading after 2000 ms/;

// What the model is told of a navigate to `url` that may give up after two seconds, and of an
// extract after it.
async function navigateAndExtract(t, url) {
  const { session, provider } = await startSession(t, {
    script: [
      calling(browse({ action: 'navigate', url, timeout_ms: 2000 })),
      calling(browse({ action: 'extract' })),
      'Done.',
    ],
  });
  await session.execute('Go');
  return provider.requests.slice(1).map((each) => each.messages.at(-1).text);
}

test('a page that keeps loading is reported as loading, and kept', PATIENCE, async (t) => {
  const url = `http://127.0.0.1:${await listen(t, http.createServer(serveStream))}/`;
  const [navigated, extracted] = await navigateAndExtract(t, url);
  assert.match(navigated, LOADING);
  assert.match(extracted, /core_browser .* ok[^]*"text": "First part"/);
  assert.doesNotMatch(extracted, /page_reset/);

  // Where no scheme that a page connects to is blocked, the document reaches the page as it
  // streams, and stays there as it goes on.
  const settings = { session_id: 'one', blocked_schemes: ['file'] };
  const [unguarded, read] = await askWorker(t, [
    { ...settings, action: 'navigate', url, timeout_ms: 2000 },
    { ...settings, action: 'extract' },
  ]);
  assert.match(`fail ${unguarded.error?.code}: ${unguarded.error?.message}`, LOADING);
  assert.equal(read.result?.text, 'First part', JSON.stringify(read));
  assert.equal(read.result.page_reset, undefined);
});

// A streaming page reached in other ways than a navigate to its own address, and one framed.
function serveWaysToStream(request, response) {
  const html = (text) => response.writeHead(200, { 'content-type': 'text/html' }).end(text);
  if (request.url === '/start') return html('<title>Start</title><a id="go" href="/stream">Go</a>');
  if (request.url === '/framed') return html('<title>Framed</title><iframe src="/stream">');
  if (request.url === '/replaced') {
    const moving = `<script>history.replaceState(null, '', '/else')</script>`;
    return serveStream(request, response, moving);
  }
  return serveStream(request, response);
}

// Until the framed page's frame shows what it was given of its document.
const FRAME_SHOWN = `new Promise((resolve) => {
  const shown = () => document.querySelector('iframe').contentDocument?.body?.innerText ?? '';
  const timer = setInterval(() => shown().includes('First part') && resolve(clearInterval(timer)));
})`;

test('a cut page is reported once, whatever led to it', PATIENCE, async (t) => {
  const site = `http://127.0.0.1:${await listen(t, http.createServer(serveWaysToStream))}`;
  const limited = (args) => browse({ timeout_ms: 2000, ...args });
  const extract = calling(browse({ action: 'extract' }));
  const { session, provider } = await startSession(t, {
    script: [
      calling(limited({ action: 'navigate', url: `${site}/stream#part` })),
      extract,
      calling(limited({ action: 'navigate', url: `${site}/replaced` })),
      extract,
      calling(limited({ action: 'navigate', url: `${site}/start` })),
      calling(limited({ action: 'click', selector: '#go' })),
      extract,
      // A frame's document cut short is no cut of the page.
      calling(limited({ action: 'navigate', url: `${site}/framed` })),
      calling(browse({ action: 'evaluate', args: { expression: FRAME_SHOWN } })),
      'Done.',
    ],
  });
  await session.execute('Go');
  const told = provider.requests.slice(1).map((each) => each.messages.at(-1).text);
  const SHOWN = 'it shows the first \\d+ bytes of its document, which had been read by then';
  const loading = `the page was still loading after 2000 ms; ${SHOWN}`;
  const cut = RegExp(`fail[^]*page_loading: ${loading}`);
  const clicked = RegExp(`fail[^]*page_loading: the click was done, and ${loading}`);
  const read = /core_browser .* ok[^]*"text": "First part"/;
  const ok = /core_browser .* ok/;
  const expected = [cut, read, cut, read, ok, clicked, read, ok, ok];
  assert.equal(told.length, expected.length, told.join('\n'));
  for (const [index, pattern] of expected.entries()) assert.match(told[index], pattern);
});

// 1,939 bytes of HTML, and then nothing more for as long as the connection lasts.
const STALLED_HEAD = '<title>Stalled</title><p>';
const STALLED_TEXT = '0123456789'.repeat(200).slice(0, 1939 - STALLED_HEAD.length);

test('a page whose document stalls shows what had been read of it', PATIENCE, async (t) => {
  const site = http.createServer((_, response) => {
    response.writeHead(200, { 'content-type': 'text/html' });
    response.write(STALLED_HEAD + STALLED_TEXT);
  });
  const url = `http://127.0.0.1:${await listen(t, site)}/`;
  const [navigated, extracted] = await navigateAndExtract(t, url);
  assert.match(navigated, LOADING);
  // It does not claim to hold what it may have lost, and says how much it holds.
  assert.doesNotMatch(navigated, /what it had loaded stays/);
  const shown = Number(navigated.match(/it shows the first (\d+) bytes of its document/)?.[1]);
  assert.ok(shown >= 1939 / 2, navigated);
  const text = extracted.match(/"text": "(\d*)"/)?.[1];
  assert.equal(text, STALLED_TEXT.slice(0, shown - STALLED_HEAD.length), extracted);
});

// A page that keeps loading, and whose script never comes, until it is served whole.
function serveStalled(site) {
  return (request, response) => {
    if (request.url === '/never') return undefined;
    response.writeHead(200, { 'content-type': 'text/html' });
    if (site.whole) return response.end('<title>Whole</title><p>All of it</p>');
    response.write(`<p>First part</p><script src="/never"></script><!--${' '.repeat(4096)}-->`);
    const timer = setInterval(() => response.write('<!-- more -->'), 100);
    return response.on('close', () => clearInterval(timer));
  };
}

test('a page cut short once is not taken for loading once it comes whole', PATIENCE, async (t) => {
  const site = { whole: false };
  const url = `http://127.0.0.1:${await listen(t, http.createServer(serveStalled(site)))}/`;
  const { session, provider } = await startSession(t, {
    script: [
      calling(browse({ action: 'navigate', url, timeout_ms: 2000 })),
      () => {
        site.whole = true;
        return calling(browse({ action: 'navigate', url }));
      },
      'Done.',
    ],
  });
  await session.execute('Go');
  const [stalled, whole] = provider.requests.slice(1).map((each) => each.messages.at(-1).text);
  assert.match(stalled, LOADING);
  assert.match(whole, /core_browser .* ok[^]*"title": "Whole"/);
});

// The state of a process, from "/proc/<pid>/stat", whose second field may hold spaces.
function stateOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  } catch {
    return undefined;
  }
}

const isChildOf = (pid) => (each) => /^\d+$/.test(each) && stateOf(each)?.[1] === String(pid);
const childrenOf = (pid) => fs.readdirSync('/proc').filter(isChildOf(pid));
const isAlive = (pid) => ![undefined, 'Z'].includes(stateOf(pid)?.[0]);
