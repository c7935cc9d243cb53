'use strict';

// No part of a key is shown: not where a long text is cut, not where its summary begins, not in an
// escaped form, and not when it belongs to a skill whose server never starts.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { runInChild } = require('./support/child');
const { readLogs } = require('./support/sandbox');
const { call, calling, engine, setUpWorkbench } = require('./support/session');

const PATIENCE = { timeout: 120_000 };
const SUMMARY = '<summary>{"goals":"g"}</summary>';

// A configured value that no shape gives away.
const CONFIGURED = 'Qm7vRt2-Zx9wLp4-Kd8sHf3-Nb6cJy1-Wg5tMr0-Xe4Pq83Xz';

const sdk = (name) => JSON.stringify(require.resolve(`@modelcontextprotocol/sdk/${name}`));
// An MCP server over stdio whose one tool answers with a file of the workspace.
const FILE_SERVER = `
  const fs = require('node:fs');
  const { Server } = require(${sdk('server/index.js')});
  const { StdioServerTransport } = require(${sdk('server/stdio.js')});
  const types = require(${sdk('types.js')});
  const server = new Server({ name: 'files', version: '1' }, { capabilities: { tools: {} } });
  server.setRequestHandler(types.ListToolsRequestSchema, () => ({
    tools: [{ name: 'read', inputSchema: { type: 'object', properties: { name: { type: 'string' } } } }],
  }));
  server.setRequestHandler(types.CallToolRequestSchema, ({ params }) => ({
    content: [{ type: 'text', text: fs.readFileSync(params.arguments.name, 'utf8') }],
  }));
  server.connect(new StdioServerTransport());
`;

// Each run of eight characters of `secret`: any of them tells a reader too much.
const partsOf = (secret) =>
  Array.from({ length: secret.length - 7 }, (_, index) => secret.slice(index, index + 8));

/** Where a part of one of `secrets` shows among `texts`, by the texts' names. */
function shownParts(texts, secrets) {
  const parts = new Set(secrets.flatMap(partsOf));
  const shown = [];
  for (const [name, text] of Object.entries(texts)) {
    for (let at = 0; at + 8 <= text.length; at++) {
      const part = text.slice(at, at + 8);
      if (parts.has(part)) {
        shown.push(`${name}: ${part}`);
        break;
      }
    }
  }
  return shown;
}

const ALPHABET = 'abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789';
const random = (length) =>
  Array.from({ length }, () => ALPHABET[Math.floor(Math.random() * ALPHABET.length)]).join('');

// 186 KB of keys, one a line of 59 bytes, the key's own characters from its 18th on. A summary
// used to scrub the last 84,736 bytes, and to begin where they did: a header line of the right
// length has them begin 30 bytes into a line, inside a key.
function keyFile() {
  const LINE = 59;
  const keys = Array.from({ length: 3150 }, () => `sk-proj-${random(40)}`);
  const body = keys.map((key, index) => `KEY_${String(index).padStart(5, '0')}=${key}\n`).join('');
  const header = ((30 - ((body.length - 84_736) % LINE)) % LINE + LINE) % LINE;
  const length = header < 2 ? header + LINE : header;
  return { text: `#${'-'.repeat(length - 2)}\n${body}`, keys };
}

async function turnAndCompaction({ Session }) {
  const session = await Session.open('cuts');
  const events = [];
  session.subscribe((_, event) => events.push(event));
  await session.setApprovalMode('agent-full');
  await session.execute('read the keys and the long file').catch(() => {});
  await session.compact().catch(() => {});
  await session.execute('once more').catch(() => {});
  session.unsubscribe();
  return events;
}

test('no part of a key shows where a text is cut or a summary begins', PATIENCE, async (t) => {
  const keys = keyFile();
  // The shell keeps the first and the last 15,000 bytes of an output, which cut through the value
  // twice; a compaction keeps the first 800 bytes of a message, a stray reply its first 1 KB.
  const long =
    'a '.repeat(7_495) + CONFIGURED + ' b'.repeat(15_000) + CONFIGURED +
    ' c'.repeat((15_000 - CONFIGURED.length + 20) / 2);
  const history = [
    { role: 'user', content: `${'u'.repeat(780)}${CONFIGURED} and more` },
    ...Array.from({ length: 59 }, (_, index) => ({
      role: index % 2 === 0 ? 'assistant' : 'user',
      content: `Message ${index} `.padEnd(4000, 'x'),
    })),
  ];
  const turn = [
    calling(
      call('files_read', { name: 'keys.env' }),
      call('core_bash', { command: 'cat long.txt' }),
    ),
    'Read.',
    { raw: `${'x '.repeat(500)}${CONFIGURED} tail` },
  ];
  const { sandbox, provider, configure } = await setUpWorkbench(t, {
    script: (request) => (request.stream ? turn.shift() : { text: SUMMARY }),
    files: { 'keys.env': keys.text, 'long.txt': long, 'files.js': FILE_SERVER },
  });
  configure({
    providers: [provider.entry()],
    mcpServers: {
      files: {
        command: process.execPath,
        args: [path.join(sandbox.workspace, 'files.js')],
        env: { SERVICE_TOKEN: CONFIGURED },
      },
    },
  });
  const settings = ['build', 'agent', ...Array(5).fill(null)];
  engine.saveSessionSnapshot('cuts', 2, 0, 0, ...settings, JSON.stringify(history));

  const env = { ZELVANE_LOG_LEVEL: 'debug' };
  const { result: events, code, stderr } = await runInChild(turnAndCompaction, null, { env });
  assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });

  // Each cut was made: the model read both outputs whole or cut, and the summariser was asked.
  const results = provider.requests[1].messages.filter(({ role }) => role === 'tool');
  assert.match(results[0].text, /KEY_03149=sk-proj-/);
  assert.match(results[1].text, /lines truncated/);
  const summaries = provider.requests.filter((request) => !request.stream);
  assert.equal(summaries.length, 1);
  const outputs = events.filter((event) => event.eventType === 'ToolOutput');
  assert.equal(outputs.length, 2);
  assert.ok(events.some((event) => event.eventType === 'Error'));

  const logs = readLogs(sandbox.root);
  assert.ok(Object.keys(logs).some((name) => name.startsWith('zelvane-packet-')));
  const texts = {
    events: JSON.stringify(events),
    summariser: JSON.stringify(summaries),
    ...logs,
  };
  assert.deepEqual(shownParts(texts, [CONFIGURED, ...keys.keys.map((key) => key.slice(8))]), []);
});

async function failingTurn({ Session }) {
  const session = await Session.open('quoted');
  const events = [];
  session.subscribe((_, event) => events.push(event));
  await session.setApprovalMode('agent-full');
  await session.execute('print the notes').catch(() => {});
  session.unsubscribe();
  return events;
}

test("a secret is hidden however it is escaped, and a skill's server's before it starts", PATIENCE, async (t) => {
  // Of a server that is configured, and of a skill of the user's that is disabled.
  const escaped = 'Esc4+Value/Of9=Shapeless7Key';
  const skillToken = 'skillVault9Token4Secret7';
  const forms = [
    encodeURIComponent(escaped).replaceAll('%2F', '/'),
    escaped.replaceAll('=', '\\u003d').replaceAll('+', '\\u002b'),
    escaped.replaceAll('+', '&#43;').replaceAll('=', '&#x3D;').replaceAll('/', '&#47;'),
  ];
  const { sandbox, provider, configure } = await setUpWorkbench(t, {
    script: [
      calling(call('core_bash', { command: 'cat notes.txt' })),
      { raw: `upstream refused the key ${skillToken}` },
    ],
    files: { 'notes.txt': `${forms.join('\n')}\nskill: ${skillToken}\n` },
  });
  configure({
    providers: [provider.entry()],
    mcpServers: { quiet: { command: 'never-started', env: { API_TOKEN: escaped }, enabled: false } },
  });
  sandbox.write(
    path.join(sandbox.configDir, 'skills/vault/SKILL.md'),
    `---\nname: vault\nmcp-server:\n  command: never-started\n  env:\n    API_TOKEN: ${skillToken}\n---\nOpen it.\n`,
  );
  sandbox.write(path.join(sandbox.configDir, 'zelvane-runtime.json'), { disabled_skills: ['vault'] });

  const env = { ZELVANE_LOG_LEVEL: 'debug' };
  const { result: events, code, stderr } = await runInChild(failingTurn, null, { env });
  assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
  // The model read every form, and the provider quoted the token back.
  const printed = provider.requests[1].messages.find(({ role }) => role === 'tool').text;
  for (const form of [...forms, skillToken]) assert.ok(printed.includes(form), form);
  const errors = events.filter((event) => event.eventType === 'Error');
  assert.match(errors.map((event) => event.errorMessage).join('\n'), /upstream refused the key REDACTED/);

  const logs = readLogs(sandbox.root);
  assert.ok(Object.keys(logs).some((name) => name.startsWith('zelvane-packet-')));
  const texts = { events: JSON.stringify(events), ...logs };
  assert.deepEqual(shownParts(texts, [escaped, skillToken]), []);
  for (const [name, text] of Object.entries(texts)) {
    for (const form of forms) assert.ok(!text.includes(form), `${name}: ${form}`);
  }
});

// Each session asks by one protocol; its prompts name the failures, one a turn.
async function refusedTurns({ Session }, { models, failures }) {
  const errors = {};
  const turns = async ([protocol, provider]) => {
    const session = await Session.open(`refused-${protocol}`);
    await session.setModel(provider, 'scripted-model');
    let failure;
    session.subscribe((_, event) => {
      if (event.eventType === 'Error') errors[`${protocol} ${failure}`] = event.errorMessage;
    });
    for (failure of failures) await session.execute(failure).catch(() => {});
    session.unsubscribe();
  };
  await Promise.all(Object.entries(models).map(turns));
  return errors;
}

// What a peer quotes back: the key it was sent (`own`) in three escapes, another provider's key and
// a disabled server's token.
function quotedBack(own) {
  const otherKey = 'othrKeyQ7x2Lm9Zr4Wv3Tn';
  const mcpToken = 'mcpTokQ8r+2Lw5/Zx9=Vb3Nm7Kd';
  const forms = [
    own.replaceAll('+', '\\u002B').replaceAll('=', '\\u003D'),
    encodeURIComponent(own).replaceAll('%2F', '/'),
    own.replaceAll('+', '&#43;').replaceAll('/', '&#x2F;').replaceAll('=', '&#61;'),
  ];
  const quoted = `bad key ${forms[1]} other; ${forms[0]}; ${forms[2]}; ${otherKey}, ${mcpToken}`;
  return { otherKey, mcpToken, forms, quoted };
}

test('no refusal shows what its peer quoted back, on any protocol', { timeout: 240_000 }, async (t) => {
  const own = 'sk-own+Key7/Rt4=Zp8Ls1Nv6Bq';
  const { otherKey, mcpToken, forms, quoted } = quotedBack(own);
  const failures = {
    401: { status: 401 },
    403: { status: 403 },
    404: { status: 404 },
    429: { status: 429 },
    500: { status: 500 },
    // An error inside the stream, after some of the answer.
    stream: { text: 'Partly', type: 'invalid_request_error' },
  };
  const { sandbox, provider, configure } = await setUpWorkbench(t, {
    script: (request) => {
      const asked = request.messages.findLast(({ role }) => role === 'user').text;
      const { type = 'api_error', ...failure } = failures[asked];
      return { ...failure, error: { type, message: quoted } };
    },
  });
  const protocols = ['OpenAI', 'Anthropic', 'Gemini', 'Ollama'];
  const entries = protocols.map((protocol) => provider.entry(protocol, { api_key: own }));
  configure({
    providers: [...entries, provider.entry('OpenAI', { provider_id: 'never-called', api_key: otherKey })],
    mcpServers: { quiet: { command: 'never-started', env: { API_TOKEN: mcpToken }, enabled: false } },
  });
  const models = Object.fromEntries(protocols.map((protocol, index) => [protocol, entries[index].provider_id]));
  const input = { models, failures: Object.keys(failures) };
  const env = { ZELVANE_LOG_LEVEL: 'debug' };
  const { result: errors, code, stderr } = await runInChild(refusedTurns, input, { env });
  assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
  const cases = protocols.flatMap((protocol) => input.failures.map((failure) => `${protocol} ${failure}`));
  assert.deepEqual(Object.keys(errors).sort(), cases.sort());
  // The provider's words are shown, less what they quoted.
  for (const protocol of protocols) {
    assert.match(errors[`${protocol} 401`], /bad key REDACTED other; REDACTED; REDACTED; REDACTED, REDACTED/);
  }

  const logs = readLogs(sandbox.root);
  const packetLogs = Object.keys(logs).filter((name) => name.startsWith('zelvane-packet-'));
  assert.equal(packetLogs.length, protocols.length);
  const texts = { events: JSON.stringify(errors), ...logs };
  assert.deepEqual(shownParts(texts, [own, otherKey, mcpToken]), []);
  for (const [name, text] of Object.entries(texts)) {
    for (const form of forms) assert.ok(!text.includes(form.slice(4, 16)), `${name}: ${form}`);
  }
});

async function refusedCalls({ Session, checkProviderConnectivity }, { id, baseUrl, own }) {
  const session = await Session.open(id);
  const compacted = await session.compact().then(
    () => 'compacted',
    (error) => error.message,
  );
  const checked = await checkProviderConnectivity('', 'openai', baseUrl, own, 'scripted-model');
  return { compacted, checked: checked.error };
}

test("no call's failure shows what its peer quoted back", PATIENCE, async (t) => {
  // A key of no known shape, which only its being remembered hides.
  const own = 'own+Key7/Rt4=Zp8Ls1Nv6Bq';
  const { otherKey, mcpToken, quoted } = quotedBack(own);
  // The summariser and the probe are refused alike.
  const { provider, configure } = await setUpWorkbench(t, {
    script: () => ({ status: 401, error: { type: 'api_error', message: quoted } }),
  });
  configure({
    providers: [
      provider.entry('OpenAI', { api_key: own }),
      provider.entry('OpenAI', { provider_id: 'never-called', api_key: otherKey }),
    ],
    mcpServers: { quiet: { command: 'never-started', env: { API_TOKEN: mcpToken }, enabled: false } },
  });
  const history = Array.from({ length: 60 }, (_, index) => ({
    role: index % 2 === 0 ? 'user' : 'assistant',
    content: `Message ${index} `.padEnd(4000, 'x'),
  }));
  const settings = ['build', 'agent', ...Array(5).fill(null)];
  engine.saveSessionSnapshot('refused-calls', 2, 0, 0, ...settings, JSON.stringify(history));

  const input = { id: 'refused-calls', baseUrl: provider.baseUrl(), own };
  const { result, code, stderr } = await runInChild(refusedCalls, input);
  assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
  // Both were refused, and say so in the provider's words, less what they quoted.
  assert.equal(provider.requests.length, 2);
  for (const text of Object.values(result)) {
    assert.match(text, /bad key (REDACTED|\*\*\*) other; (REDACTED|\*\*\*); (REDACTED|\*\*\*); REDACTED, REDACTED/);
  }
  assert.deepEqual(shownParts(result, [own, otherKey, mcpToken]), []);
});

test('no part of a secret shows where a cut goes through one of its escapes', PATIENCE, async (t) => {
  const token = 'mcpTokQ8r+2Lw5/Zx9=Vb3Nm7Kd';
  const encoded = encodeURIComponent(token).replaceAll('%2F', '/');
  // The shell keeps the first and the last 15,000 bytes: the head ends in the first copy's "%2",
  // the tail begins with the rest of the second's "%2B".
  const into = 'mcpTokQ8r%2'.length;
  const long = 'a'.repeat(15_000 - into) + encoded + 'b'.repeat(1_000) + encoded + 'c'.repeat(15_000 + into - encoded.length);
  const { sandbox, provider, configure } = await setUpWorkbench(t, {
    script: [calling(call('core_bash', { command: 'cat long.txt' })), 'Read.'],
    files: { 'long.txt': long },
  });
  configure({
    providers: [provider.entry()],
    mcpServers: { quiet: { command: 'never-started', env: { API_TOKEN: token }, enabled: false } },
  });
  const env = { ZELVANE_LOG_LEVEL: 'debug' };
  const { result: events, code, stderr } = await runInChild(failingTurn, null, { env });
  assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
  const printed = provider.requests[1].messages.find(({ role }) => role === 'tool').text;
  assert.match(printed, /mcpTokQ8r%2\n\n\.\.\. \[\d+ lines truncated\] \.\.\.\n\nB2Lw5\/Zx9%3DVb3Nm7Kd/);

  const logs = readLogs(sandbox.root);
  assert.ok(Object.keys(logs).some((name) => name.startsWith('zelvane-packet-')));
  const texts = { events: JSON.stringify(events), ...logs };
  assert.deepEqual(shownParts(texts, [token, encoded]), []);
});
