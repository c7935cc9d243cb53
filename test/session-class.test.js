'use strict';

// The shape of the class, opening and subscribing, and the methods on models and configuration.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { once } = require('node:events');
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { runInChild } = require('./support/child');
const { untilExists } = require('./support/sandbox');
const { call, calling, engine, setUpWorkbench, startSession } = require('./support/session');

const { CoreEventType, Session } = engine;

test('the class has its methods, and refuses misuse at once', async (t) => {
  const { session } = await startSession(t);
  assert.ok(session instanceof Session);
  assert.equal(Object.keys(Session.prototype).length, 20);
  assert.deepEqual(Object.keys(Session), []);
  assert.deepEqual(Object.values(CoreEventType), Object.keys(CoreEventType));

  const misuses = [
    [() => new Session(), { message: 'Class contains no `constructor`, can not new it!' }],
    [() => (Session.open = null), TypeError],
    [() => Session.open(1), { code: 'StringExpected' }],
    [() => Session.prototype.execute.call({}, 'x'), /Failed to unwrap exclusive reference of/],
    [() => session.execute(1), { code: 'StringExpected' }],
    [() => session.compact(1), { code: 'StringExpected' }],
    [() => session.subscribe({}), { code: 'FunctionExpected' }],
    [() => session.confirmTool({ requestId: 'x' }), { message: 'Missing field `decision`' }],
    [() => session.confirmTool(null), / on CoreConfirmDecision\.requestId$/],
  ];
  for (const [misuse, error] of misuses) assert.throws(misuse, error);
});

test('all opens of an id share one session and one subscriber', async (t) => {
  const { open } = await setUpWorkbench(t, { script: 'Hello.' });
  const objects = await Promise.all([1, 2, 3, 4].map(() => Session.open('shared')));
  await Promise.all(objects.map((session, index) => session.execute(`${index}`)));
  assert.ok(Session.getSessions().includes('shared'));

  const replaced = await open({ id: 'shared' });
  const current = await open({ id: 'shared' });
  await replaced.session.execute('4');
  assert.deepEqual(replaced.events, []);
  assert.equal(current.events[0].seq, 1);
  assert.deepEqual(
    current.stored().filter((line) => line.startsWith('user')),
    [0, 1, 2, 3, 4].map((prompt) => `user: ${prompt}`),
  );
});

test('a waiting confirmation reaches a new subscriber, and is answered through any object', async (t) => {
  const { chat, session, open } = await startSession(t, {
    files: { doomed: 'x' },
    script: [calling(call('core_bash', { command: 'rm doomed' })), 'Gone.'],
  });
  const turn = session.execute('Go');
  const { confirm } = await chat.next('ConfirmationRequested');

  // A front end that reconnects opens the session again, and subscribes anew.
  const reopened = await open({ id: chat.id });
  const asked = (watched) => watched.events.find((event) => event.eventType === 'ConfirmationRequested');
  const replayed = asked(reopened) ?? (await reopened.next('ConfirmationRequested'));
  assert.deepEqual([replayed.seq, replayed.confirm], [1, confirm]);
  await reopened.session.confirmTool({ requestId: confirm.requestId, decision: '1' });
  assert.deepEqual(await turn, { content: 'Gone.', toolsUsed: true });
  assert.equal(fs.existsSync('doomed'), false);

  // An answered request is not sent again.
  const later = await open({ id: chat.id });
  await later.session.getHistory();
  assert.equal(asked(later), undefined);
});

test('an exception of the subscriber is uncaught, and later events still arrive', async (t) => {
  await setUpWorkbench(t, { script: 'Hello.' });
  const { result } = await runInChild(async ({ Session: Class }) => {
    const seen = [];
    process.on('uncaughtException', (error) => seen.push(error.message));
    const session = await Class.open('throwing');
    session.subscribe((_, event) => {
      if (event.seq === 1) throw new Error('thrown');
      if (event.eventType === 'End') seen.push('End');
    });
    await session.execute('Hi');
    session.unsubscribe();
    return seen;
  });
  assert.deepEqual(result, ['thrown', 'End']);
});

test('opening fails without a provider, saying why, and on a stored session that cannot be read', async (t) => {
  const { open, configure, sandbox } = await setUpWorkbench(t);
  const unset = Array(5).fill(null);
  engine.saveSessionSnapshot('damaged', 2, 0, 0, 'plan', 'agent', ...unset, '[{"role":"user"}]');
  const database = path.join(sandbox.dataDir, 'session_snapshot.db');
  execFileSync('sqlite3', [database, "UPDATE sess_snapshot_detail SET role = x'00'"]);
  await assert.rejects(open({ id: 'damaged' }), /failed to load session from database/);

  configure({ providers: [] });
  await assert.rejects(open(), { code: 'GenericFailure', message: 'No provider configured' });

  // A user file that cannot be used is named, with the reason, not taken for one without providers.
  const userFile = path.join(sandbox.configDir, 'zelvane.json');
  fs.writeFileSync(userFile, '{\n  "providers": [],\n  oops\n}');
  await assert.rejects(open(), {
    message: /^Could not read \S+zelvane\.json: .* at line 3 column 3$/,
  });
  fs.rmSync(userFile);
  fs.mkdirSync(userFile);
  await assert.rejects(open(), { message: /^Could not read \S+zelvane\.json: .*directory/i });
});

test('open refuses an id that cannot name a session, and any other one compacts', async (t) => {
  const summary = '<summary>{"goals":"Finish"}</summary>';
  const { open, sandbox } = await setUpWorkbench(t, { script: () => summary });
  const BLANK = 'Invalid session id: it is blank';
  const DOTS = 'Invalid session id: it may not be "." or ".."';
  const CONTROL = 'Invalid session id: it may not hold "/" or a control character';
  const refused = [
    ['', BLANK],
    [' \t\n', BLANK],
    ['.', DOTS],
    ['..', DOTS],
    ['a/b', CONTROL],
    ['/', CONTROL],
    ['a\0b', CONTROL],
    ['a\nb', CONTROL],
    ['a\x7f', CONTROL],
    ['a\u0085', CONTROL],
  ];
  for (const [id, message] of refused) {
    await assert.rejects(Session.open(id), { code: 'GenericFailure', message }, JSON.stringify(id));
    assert.ok(!Session.getSessions().includes(id));
  }

  // Messages of 1,000 tokens each, enough for a summary to save much.
  const history = Array.from({ length: 60 }, (_, index) => ({
    role: index % 2 === 0 ? 'user' : 'assistant',
    content: `Message ${index} `.padEnd(4000, 'x'),
  }));
  const accepted = [
    ['sess_1767225600123_k3x9qa0m', 'sess_1767225600123_k3x9qa0m'],
    ['my.session', 'my%2Esession'],
    ['a b', 'a%20b'],
    [' padded ', '%20padded%20'],
    ['ü', '%C3%BC'],
    ['...', '%2E%2E%2E'],
  ];
  for (const [id, folder] of accepted) {
    const file = sandbox.write(path.join(sandbox.dataDir, 'sessions', folder, 'snapshot.json'), id);
    const { session } = await open({ id, history });
    const { changed, backupPath } = await session.compact();
    assert.deepEqual(
      [changed, path.dirname(backupPath), sandbox.read(backupPath), fs.existsSync(file)],
      [true, path.dirname(file), id, false],
    );
    assert.equal(engine.getSessionCompactHistory(id).length, 1);
  }
});

test('a session that is deleted while it opens does not come back', async (t) => {
  const { open, configure, provider, sandbox } = await setUpWorkbench(t);
  const script = `cd '${sandbox.workspace}'; : > started; until [ -e go ]; do sleep 0.01; done`;
  const slow = { command: 'sh', args: ['-c', script] };
  configure({ providers: [provider.entry()], mcpServers: { slow } });

  const opening = open({ id: 'doomed', history: [{ role: 'user', content: 'Old' }] });
  await untilExists('started');
  engine.deleteSessionSnapshot('doomed');
  sandbox.write('go', '');
  assert.deepEqual(await (await opening).transcript(), []);
});

test('history records leave out what a message does not have', async (t) => {
  const toolCalls = [{ id: 'c', name: 'core_ls', arguments: { b: 1, a: 2 } }];
  const history = [
    { role: 'assistant', content: '', tool_calls: toolCalls },
    { role: 'tool', content: 'listed', tool_call_id: 'c' },
  ];
  const { chat, session } = await startSession(t, {
    history,
    protocol: 'Gemini',
    script: { reasoning: 'Hmm.', text: 'Yes.' },
  });
  await session.execute('Sure?');
  assert.deepEqual(await session.getHistory(), [
    {
      role: 'assistant',
      content: '',
      toolCalls: [{ id: 'c', name: 'core_ls', argumentsJson: '{"a":2,"b":1}' }],
    },
    { role: 'tool', content: 'listed', toolCallId: 'c' },
    { role: 'user', content: 'Sure?' },
    { role: 'assistant', content: 'Yes.', reasoningContent: 'Hmm.' },
  ]);

  await session.clearHistory();
  assert.deepEqual([await session.getHistory(), chat.stored()], [[], []]);
});

test('a chosen model is used, saved and made the default', async (t) => {
  const { open, configure, provider, settings } = await setUpWorkbench(t, { script: 'Hello.' });
  const other = provider.entry('Ollama', { model_name: 'Other', model_id: 'other-id' });
  configure({ providers: [provider.entry('OpenAI'), other] });
  const { id, session } = await open();
  assert.deepEqual((await session.getAvailableModels())[1], {
    provider: other.provider_id,
    modelId: 'other-id',
    model: 'Other',
  });

  await assert.rejects(session.setModel('absent', 'x'), { message: 'Provider not found: absent' });
  await session.setModel(other.provider_id, 'Other');
  const { latencyMs, ...probed } = await session.checkLatency();
  assert.ok(Number.isInteger(latencyMs));
  assert.deepEqual(Object.values(probed), [other.provider_id, 'other-id', 'Other']);
  assert.equal(settings().default_model_id, 'other-id');
  assert.equal(engine.loadSessionMeta(id).modelName, 'Other');

  await session.execute('Hi');
  await (await open()).session.execute('Hi');
  assert.deepEqual(provider.requests.map((request) => request.model), ['Other', 'Other']);
  await provider.close();
  await assert.rejects(session.checkLatency(), /^Error: Request failed: /);
});

test('every latency check includes connecting', async (t) => {
  const { open, configure, provider } = await setUpWorkbench(t);
  const ports = new Set();
  const server = http.createServer((request, response) => {
    ports.add(request.socket.remotePort);
    response.end();
  });
  await once(server.listen(0, '127.0.0.1'), 'listening');
  t.after(() => server.close().closeAllConnections());
  const url = `http://127.0.0.1:${server.address().port}`;
  configure({ providers: [provider.entry('OpenAI', { base_url: url })] });

  const { session } = await open();
  await session.checkLatency();
  await session.checkLatency();
  assert.equal(ports.size, 2);
});

test('a changed configuration reaches the next turn, and keeps the conversation', async (t) => {
  const { session, configure, provider } = await startSession(t, { script: 'Hello.' });
  await session.execute('1');
  configure({ providers: [provider.entry('OpenAI', { api_key: 'renewed' })] });
  await session.execute('2');
  assert.equal(provider.requests[1].headers.authorization, 'Bearer renewed');

  const mcpServers = { off: { command: 'true', enabled: false }, on: { command: 'true' } };
  configure({ providers: [provider.entry('Gemini')], mcpServers });
  assert.equal(session.getEnabledMcpCount(), 1);
  await session.reloadConfig();
  assert.equal((await session.checkLatency()).providerId, provider.entry('Gemini').provider_id);
  await session.execute('3');
  const { protocol, messages } = provider.requests[2];
  assert.deepEqual([protocol, messages.length], ['Gemini', 5]);
});

test('the diagnostic log follows a turn, without its secrets', async (t) => {
  const secret = 'sk-0123456789abcdefghijklmnop';
  // The key path of the long command has the secret's end, but not its beginning.
  const commands = [`echo ${secret}`, `echo ${'long '.repeat(9)}${secret}ABCDEFGH`];
  const toolCalls = commands.map((command) => call('core_bash', { command }));
  const { sandbox } = await setUpWorkbench(t, { script: [{ toolCalls }, 'Done.'] });
  const { result: logDir } = await runInChild(async ({ Session: Class, getLogDir }) => {
    await (await Class.open('logged')).execute('héllo');
    return getLogDir();
  });

  const log = sandbox.read(path.join(logDir, 'zelvane.log'));
  assert.ok(!log.includes(secret.slice(-16)));
  const records = log.match(/\{"event":.*/g).map((line) => JSON.parse(line));
  const record = (name) => records.find(({ event }) => event === name);
  assert.deepEqual(record('execute_called').extra, { prompt_chars: 5 });
  assert.equal(record('tool_finished').session.tool_operation, 'Bash');
  assert.equal(record('tool_executor_op_cleared').session.tool_operation, null);
});
