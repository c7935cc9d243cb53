'use strict';

// What the engine must outlive: being killed, a disk that refuses, and a host that leaves in the
// middle of a turn. Also that no credential gets out, whatever fails.
// ZELVANE_TEST_KILLS=500 makes a long run of the first.

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');
const { test } = require('node:test');
const timers = require('node:timers/promises');
const v8 = require('node:v8');
const vm = require('node:vm');

const { PACKAGE_ROOT, runInChild, withoutFileOverride } = require('./support/child');
const { serveMcpOverHttp, stdioServer } = require('./support/mcp-server');
const { PROTOCOLS, Stall } = require('./support/scripted-provider');
const { call, calling, engine, setUpWorkbench } = require('./support/session');

const KILLS = Number(process.env.ZELVANE_TEST_KILLS ?? 10);
const SUMMARY = '<summary>{"goals":"Go on"}</summary>';

const lastPrompt = (request) => request.messages.findLast(({ role }) => role === 'user').text;
const followsTool = (request) => request.messages.at(-1).role === 'tool';

/** Lists the folder, then answers at a length that is worth compacting. */
function talkativeModel(request) {
  if (!request.stream) return SUMMARY;
  if (!followsTool(request)) return calling(call('core_ls', { path: '.' }));
  return { text: [`Answer to ${lastPrompt(request)}`.padEnd(100), 'x'.repeat(12_000)] };
}

function assertEnded({ code, signal, stderr }, expected = {}) {
  assert.deepEqual({ code, signal, stderr }, { code: 0, signal: null, stderr: '', ...expected });
}

/**
 * Checks the databases and the settings, and returns the beginning of every stored message. It
 * reads a copy, so that recovering the originals is left to the engine.
 */
function inspect({ root, dataDir, configDir }) {
  for (const name of ['zelvane.json', 'zelvane-runtime.json']) {
    const file = path.join(configDir, name);
    if (fs.existsSync(file)) JSON.parse(fs.readFileSync(file, 'utf8'));
  }
  const copy = path.join(root, 'copy');
  fs.rmSync(copy, { recursive: true, force: true });
  if (!fs.existsSync(dataDir)) return [];
  fs.cpSync(dataDir, copy, { recursive: true });
  const query = (sql, file = 'session_snapshot.db') =>
    execFileSync('sqlite3', [path.join(copy, file), sql], { encoding: 'utf8' }).trim();

  for (const file of ['session_snapshot.db', 'session_record.db']) {
    assert.equal(query('PRAGMA integrity_check; PRAGMA foreign_key_check', file), 'ok');
  }
  if (!query('.tables')) return [];
  const miscounted = `
    SELECT session_id FROM sess_snapshot_meta m WHERE message_count <> (
      SELECT COUNT(*) FROM sess_snapshot_detail
      WHERE session_id = m.session_id AND revision_id = m.current_revision)`;
  assert.equal(query(miscounted), '');
  return query(`
    SELECT rtrim(substr(content, 1, 100)) FROM sess_snapshot_detail
    WHERE role <> 'tool' ORDER BY detail_id`).split('\n');
}

function assertHoldsTurns(stored, prompts) {
  const wanted = prompts.flatMap((prompt) => [prompt, `Answer to ${prompt}`]);
  assert.deepEqual(wanted.filter((text) => !stored.includes(text)), []);
}

/** Runs in a child until it is killed, announcing each step and each turn that has resolved. */
async function workForEver(engine, life) {
  const say = (line) => require('node:fs').writeSync(1, `${line}\n`);
  say('opening');
  const session = await engine.Session.open('s');
  for (let count = 0; ; count++) {
    say('turn');
    const prompt = `Turn ${life}.${count}`;
    await session.execute(prompt);
    say(prompt);

    say('settings');
    engine.setLanguage(prompt);
    engine.upsertMcpServer('off', JSON.stringify({ command: prompt, enabled: false }));
    await session.setAgentMode(count % 2 ? 'plan' : 'build');

    if ((await session.getHistory()).length < 28) continue;
    say('compacting');
    if ((await session.compact()).changed) say('compacted');
  }
}

test('SIGKILL at any moment loses no finished turn and damages no file', async (t) => {
  const LIVES_PER_HOME = 10;
  const STEPS = ['opening', 'turn', 'settings', 'compacting', 'compacted'];
  const { sandbox, provider } = await setUpWorkbench(t, { script: talkativeModel });
  const killedDuring = {};
  let finished = [];

  for (let life = 0; life < KILLS; life++) {
    // Creating the databases is a moment of its own.
    if (life % LIVES_PER_HOME === 0) {
      fs.rmSync(sandbox.dataDir, { recursive: true, force: true });
      finished = [];
    }
    const run = runInChild(workForEver, life);
    const trigger = STEPS[life % STEPS.length];
    const deadline = setTimeout(() => run.child.kill(), 60_000);
    readline.createInterface({ input: run.child.stdout }).on('line', (line) => {
      if (line === trigger) setTimeout(() => run.child.kill('SIGKILL'), Math.random() ** 2 * 40);
    });
    const ended = await run;
    clearTimeout(deadline);
    assertEnded(ended, { code: null, signal: 'SIGKILL' });

    const lines = ended.stdout.trim().split('\n');
    finished.push(...lines.filter((line) => line.startsWith('Turn ')));
    assertHoldsTurns(inspect(sandbox), finished);
    const step = lines.findLast((line) => STEPS.includes(line));
    killedDuring[step] = (killedDuring[step] ?? 0) + 1;
    provider.requests.length = 0;
  }
  t.diagnostic(`killed during ${JSON.stringify(killedDuring)}`);
});

const ON_SMALL_DISK = `
  mkdir ../disk; mount -t tmpfs -o size=4m none ../disk; cp -a "$HOME/." ../disk
  HOME=$(realpath ../disk) "$@"
  cp -a ../disk/. "$HOME"`;

// `begin` and `end` are shell commands, run by the process that is to suffer.
const HARDSHIPS = {
  'a full disk': {
    launcher: ['unshare', '--map-root-user', '--mount', 'sh', '-ec', ON_SMALL_DISK, 'sh'],
    skip: spawnSync('unshare', '-rm mount -t tmpfs none /tmp'.split(' ')).status !== 0,
    begin: '! cat /dev/zero >"$HOME/filler" 2>/dev/null',
    end: 'rm "$HOME/filler"',
    storeSays: /: (disk I\/O error|database or disk is full)$/,
  },
  'a limit on the size of files': {
    begin: 'prlimit --pid $PPID --fsize=0:',
    end: 'prlimit --pid $PPID --fsize=unlimited:',
    storeSays: /: disk I\/O error$/,
  },
  'a read-only home': {
    ...withoutFileOverride(),
    begin: 'chmod -R a-w "$HOME"',
    end: 'chmod -R u+w "$HOME"',
    sparesOpenFiles: true,
    storeSays: /: attempt to write a readonly database$/,
  },
};

/** Runs in a child. Meets the hardship first with the store closed, and then with it open. */
async function endure(engine, { begin, end }) {
  const { execSync } = require('node:child_process');
  const outcomes = {};
  const errors = [];
  const watched = async (id) => {
    const session = await engine.Session.open(id);
    session.subscribe((_, event) => event.eventType === 'Error' && errors.push(event.errorMessage));
    return session;
  };
  const attempt = async (name, action) => {
    try {
      await action();
      outcomes[name] = 'done';
    } catch (error) {
      // A turn's failure is told by its Error event; the rejection only says that it was sent.
      const emitted = error.message === '__ERROR_ALREADY_EMITTED__';
      outcomes[name] = emitted ? `Error event: ${errors.at(-1)}` : error.message;
    }
  };

  execSync(begin);
  const early = await watched('early');
  await attempt('earlyTurn', () => early.execute('Refused'));
  await attempt('setting', () => engine.setLanguage('fr'));
  await attempt('server', () => engine.upsertMcpServer('new', '{"command":"true"}'));
  execSync(end);
  await attempt('earlyTurnLater', () => early.execute('Unaware'));

  const late = await watched('late');
  await late.execute('Before');
  execSync(begin);
  await attempt('lateTurn', () => late.execute('During'));
  await attempt('compaction', () => late.compact());
  execSync(end);
  await late.execute('After');
  for (const session of [early, late]) session.unsubscribe();
  return outcomes;
}

for (const [name, { launcher, skip, sparesOpenFiles, storeSays, ...commands }] of Object.entries(
  HARDSHIPS,
)) {
  test(`${name} gives errors and damages nothing`, { skip }, async (t) => {
    const { sandbox, settings } = await setUpWorkbench(t, { script: talkativeModel });
    const prompts = Array.from({ length: 8 }, (_, index) => `Turn ${index}`);
    const converse = async (engine, prompts) => {
      engine.setLanguage('de');
      await (await engine.Session.open('early')).execute('Precious');
      for (const prompt of prompts) await (await engine.Session.open('late')).execute(prompt);
    };
    assertEnded(await runInChild(converse, prompts));
    const configuration = () => [settings(), sandbox.read(`${sandbox.configDir}/zelvane.json`)];
    // A save may leave the empty file it locks with, which holds nothing to damage.
    const files = () => fs.readdirSync(sandbox.configDir).filter((name) => !name.endsWith('.lock'));
    const configured = [configuration(), files()];

    const ended = await runInChild(endure, commands, { launcher });
    assertEnded(ended);
    const expected = {
      earlyTurn: /^Error event: Failed to persist session snapshot: /,
      setting: /^Failed to /,
      server: /^Failed to /,
      earlyTurnLater: /: the saved session could not be read when it was opened$/,
      lateTurn: sparesOpenFiles ? /^done$/ : /^Error event: Failed to persist session snapshot: /,
      compaction: sparesOpenFiles ? /^done$/ : /^Failed to persist compacted session snapshot: /,
    };
    for (const [step, outcome] of Object.entries(expected)) {
      assert.match(ended.result[step], outcome, `${step}: ${ended.result[step]}`);
    }
    // A turn whose save failed says what the store met.
    for (const step of sparesOpenFiles ? ['earlyTurn'] : ['earlyTurn', 'lateTurn']) {
      assert.match(ended.result[step], storeSays, step);
    }
    assertHoldsTurns(inspect(sandbox), ['Precious', ...prompts, 'Before', 'During', 'After']);
    assert.deepEqual([configuration(), files()], configured);
  });
}

/** Runs in a child: a turn whose request does not fit, on a store that stops taking writes. */
async function compactOnAFullStore(engine, { id }) {
  const { execSync } = require('node:child_process');
  const session = await engine.Session.open(id);
  const errors = [];
  session.subscribe((_, event) => event.eventType === 'Error' && errors.push(event.errorMessage));
  let outcome = 'done';
  try {
    await session.execute('And now?');
  } catch (error) {
    outcome = error.message === '__ERROR_ALREADY_EMITTED__' ? errors.at(-1) : error.message;
  }
  execSync('prlimit --pid $PPID --fsize=unlimited:');
  session.unsubscribe();
  return outcome;
}

test('a compaction in the middle of a turn that the store cannot keep fails the turn with what the store met', async (t) => {
  let child;
  const bench = await setUpWorkbench(t, {
    // The store stops taking writes while the summary is written, before it is archived.
    script: (request) => {
      if (request.stream) return 'Here it is.';
      execFileSync('prlimit', ['--pid', String(child.pid), '--fsize=0:']);
      return SUMMARY;
    },
  });
  bench.provider.limits = { contextWindow: 32_768 };
  // Forty old turns of about a thousand tokens each, which pass the window.
  const history = Array.from({ length: 40 }, (_, index) => [
    { role: 'user', content: `Tell me about part ${index}.` },
    { role: 'assistant', content: `Part ${index}: ${'word '.repeat(800)}` },
  ]).flat();
  const id = engine.createSessionId();
  const settings = ['build', 'agent', ...Array(5).fill(null)];
  engine.saveSessionSnapshot(id, 2, 0, 0, ...settings, JSON.stringify(history));

  const run = runInChild(compactOnAFullStore, { id });
  child = run.child;
  const ended = await run;
  assertEnded(ended);
  const told = new RegExp(
    "^The conversation did not fit the model's context window, and its compaction could not be " +
      'stored: Failed to persist compacted session snapshot: .*: disk I/O error$',
  );
  assert.match(ended.result, told);
  assert.equal(bench.provider.requests.filter((request) => request.refused).length, 1);
  // The history that could not be replaced is kept whole.
  const stored = JSON.parse(engine.loadSessionSnapshot(id).messagesJson);
  const contents = (messages) => messages.map(({ content }) => content);
  assert.deepEqual(contents(stored.slice(0, history.length)), contents(history));
  engine.deleteSessionSnapshot(id);
});

const UNTIL_THE_HOST_ENDS = 'touch started; tail -f --pid=$PPID started';

/** Leaves a turn hanging in the way that its prompt names, and answers any other. */
function stallingModel(request) {
  const stalls = {
    stream: () => ({ text: 'x'.repeat(100), stall: new Stall() }),
    command: () => calling(call('core_bash', { command: UNTIL_THE_HOST_ENDS })),
    question: () => calling(call('core_write', { file_path: 'new.txt', content: 'x' })),
  };
  return stalls[lastPrompt(request)]?.() ?? talkativeModel(request);
}

/** Resolves once three turns hang, each in its own way, while other sessions never rest. */
async function getBusy(engine) {
  const hang = async (id, approval, isReached) => {
    const session = await engine.Session.open(id);
    await session.setAgentMode('build');
    await session.setApprovalMode(approval);
    await new Promise((resolve) => {
      session.subscribe((_, event) => isReached(event) && resolve());
      session.execute(id);
    });
  };
  const keepTalking = async (id) => {
    const session = await engine.Session.open(id);
    session.subscribe(() => {});
    const next = () => session.execute('Go on').then(next);
    await session.execute('Begin');
    next();
  };
  await Promise.all([
    hang('stream', 'agent', (event) => event.eventType === 'Text'),
    hang('command', 'agent-full', (event) => event.eventType === 'ToolStart'),
    hang('question', 'read-only', (event) => event.confirm),
    ...['a', 'b', 'c'].map(keepTalking),
  ]);
  const { setTimeout } = require('node:timers/promises');
  while (!require('node:fs').existsSync('started')) await setTimeout(1);
  await setTimeout(Math.random() * 20);
}

/** Runs in a child: a further turn in each of the sessions, giving their first prompts. */
function resume(engine) {
  const firstPrompt = async (id) => {
    const session = await engine.Session.open(id);
    await session.execute(`Resume ${id}`);
    return (await session.getHistory())[0].content;
  };
  return Promise.all(['stream', 'command', 'question', 'a'].map(firstPrompt));
}

function assertResumed(ended, sandbox) {
  assertEnded(ended);
  assert.deepEqual(ended.result, ['stream', 'command', 'question', 'Begin']);
  const resumed = ['stream', 'command', 'question'].map((id) => `Resume ${id}`);
  assertHoldsTurns(inspect(sandbox), ['Begin', ...resumed]);
  assert.ok(!fs.existsSync('new.txt'));
}

test('process.exit() in the middle of turns ends the process cleanly', async (t) => {
  const { sandbox } = await setUpWorkbench(t, { script: stallingModel });
  const leave = `(engine) => (${getBusy})(engine).then(() => process.exit(7))`;
  assertEnded(await runInChild(leave), { code: 7 });
  assertResumed(await runInChild(resume), sandbox);
});

test('the end of a worker thread cancels its turns, and leaves their sessions usable', async (t) => {
  const { sandbox } = await setUpWorkbench(t, { script: stallingModel });
  const source = `(${getBusy})(require(${JSON.stringify(PACKAGE_ROOT)}))
    .then(() => require('node:worker_threads').parentPort.postMessage('busy'))`;
  const outlive = `async (engine, source) => {
    const worker = new (require('node:worker_threads').Worker)(source, { eval: true });
    await require('node:events').once(worker, 'message');
    await worker.terminate();
    return (${resume})(engine);
  }`;
  assertResumed(await runInChild(outlive, source), sandbox);
});

test('a session goes on when its object is collected in the middle of a turn', async (t) => {
  v8.setFlagsFromString('--expose-gc');
  const collectGarbage = vm.runInNewContext('gc');
  const stall = new Stall();
  const script = [{ text: 'One', stall }, calling(call('core_ls', { path: '.' })), 'Two'];
  const { open } = await setUpWorkbench(t, { script });

  const id = engine.createSessionId();
  let collected = false;
  const registry = new FinalizationRegistry(() => (collected = true));
  const turn = engine.Session.open(id).then((session) => {
    registry.register(session);
    return session.execute('First');
  });
  await stall.reached;
  for (; !collected; await timers.setImmediate()) collectGarbage();
  registry.unregister(stall); // Keeps the registry itself alive until here.
  stall.release();
  assert.equal((await turn).content, 'One');

  const chat = await open({ id });
  assert.equal((await chat.session.execute('Second')).content, 'Two');
  assert.deepEqual(chat.stored().slice(0, 3), ['user: First', 'assistant: One', 'user: Second']);
});

// No scrubber of well-known key formats would recognise these.
const MARK = 'Qz7mARKed4Wx';
const API_KEY = `provider-${MARK}-credential`;
const MCP_TOKEN = `server-${MARK}-credential`;

/** Does what the prompt names. Its failures quote the key, as those of real providers do. */
function indiscreetModel(request) {
  const error = `Refused the key ${API_KEY}`;
  if (!request.stream) return { status: 401, error };
  if (followsTool(request)) return 'x'.repeat(40_000);
  const servers = request.tools.filter((name) => name.endsWith('_say_it'));
  return {
    tools: calling(...servers.map((name) => call(name, { text: 'hello' }))),
    refusal: { status: 401, error },
    page: { status: 403, raw: `<html>${error}</html>` },
    breakdown: { text: 'So far', error },
    garbage: { raw: `data: {"${error}\n\n` },
    overload: { status: 503, error },
  }[lastPrompt(request)] ?? { status: 401, error };
}

/**
 * An MCP server that quotes each request back: with status 401 or, under "/late/", only when its
 * tool is called, in the manner that the rest of the path names.
 */
async function serveIndiscreetMcp(t) {
  const server = http.createServer(async (request, response) => {
    const { id, method } = JSON.parse(Buffer.concat(await request.toArray()).toString() || '{}');
    const message = `Refused ${request.url} with ${request.headers.authorization}`;
    const manner = /^\/late\/(\w+)/.exec(request.url)?.[1];
    const failures = {
      error: { error: { code: -32000, message } },
      result: { result: { isError: true, content: [{ type: 'text', text: message }] } },
    };
    const offer = { result: { tools: [{ name: 'say.it', inputSchema: { type: 'object' } }] } };
    const answer = method === 'tools/call' ? failures[manner] : manner && offer;
    response.writeHead(answer ? 200 : 401, { 'content-type': 'application/json' });
    response.end(answer ? JSON.stringify({ jsonrpc: '2.0', id, ...answer }) : message);
  });
  await once(server.listen(0, '127.0.0.1'), 'listening');
  t.after(() => server.close().closeAllConnections());
  return `http://127.0.0.1:${server.address().port}`;
}

function markedServers(soundUrl, indiscreetUrl) {
  const remote = (type, url) => ({
    type,
    mcp_url: `${url}?api_key=${MCP_TOKEN}`,
    headers: { Authorization: `Bearer ${MCP_TOKEN}` },
  });
  const servers = {
    local: { ...stdioServer(), env: { LABEL: 'stdio', ACCESS_TOKEN: MCP_TOKEN } },
    crash: { command: 'sh', args: ['-c', 'echo "Bad: $TOKEN" >&2'], env: { TOKEN: MCP_TOKEN } },
  };
  for (const [type, route] of Object.entries({ sse: 'sse', streamableHttp: 'mcp' })) {
    servers[`sound_${route}`] = remote(type, `${soundUrl}/${route}`);
    servers[`refusing_${route}`] = remote(type, `${indiscreetUrl}/${route}`);
    servers[`absent_${route}`] = remote(type, `http://127.0.0.1:1/${route}`);
  }
  for (const manner of ['status', 'error', 'result']) {
    servers[`late_${manner}`] = remote('streamableHttp', `${indiscreetUrl}/late/${manner}`);
  }
  return servers;
}

/** Runs in a child: every prompt with every provider. Returns all that the engine told it. */
async function collectAllSaid(engine, { providers, prompts }) {
  const said = [engine.getAppConfig()];
  const note = (promise) => promise.catch((error) => error.stack).then((all) => said.push(all));
  const session = await engine.Session.open('s');
  await session.setAgentMode('build');
  await session.setApprovalMode('agent-full');
  session.subscribe((error, event) => {
    said.push(error?.stack, event);
    if (/retry/i.test(event.text ?? '')) session.cancel();
  });
  for (const { provider_id: id, model_name: model, base_url: url, api_key: key } of providers) {
    await session.setModel(id, model);
    for (const prompt of prompts) await note(session.execute(prompt));
    await note(session.checkLatency());
    await note(engine.checkProviderConnectivity('', id, url, key, model));
  }
  await note(session.compact());
  await note(session.getHistory());
  session.unsubscribe();
  return said;
}

test('no key or token shows in a log, an event, an error or a database', async (t) => {
  const { sandbox, provider, configure } = await setUpWorkbench(t, { script: indiscreetModel });
  const entry = (protocol, rest) => provider.entry(protocol, { api_key: API_KEY, ...rest });
  const providers = [
    entry('Gemini', { model_name: 'absent', base_url: 'http://127.0.0.1:1' }),
    ...PROTOCOLS.map((protocol) => entry(protocol)),
  ];
  const mcpServers = markedServers((await serveMcpOverHttp(t)).url, await serveIndiscreetMcp(t));
  const configuration = configure({ providers, mcpServers });

  const prompts = ['tools', 'refusal', 'page', 'breakdown', 'garbage', 'overload'];
  const env = { ZELVANE_LOG_LEVEL: 'debug' };
  const ended = await runInChild(collectAllSaid, { providers, prompts }, { env });
  assertEnded(ended);

  const texts = { answers: JSON.stringify(ended.result, null, 1), output: ended.stdout };
  for (const name of fs.readdirSync(sandbox.root, { recursive: true })) {
    const file = path.join(sandbox.root, name);
    if (file === configuration || !fs.statSync(file).isFile()) continue;
    texts[path.basename(name)] = fs.readFileSync(file, 'latin1');
  }
  const leaks = Object.entries(texts).flatMap(([place, text]) =>
    text.split(MARK).slice(0, -1).map((before) => `${place}: ${before.slice(-120)}`),
  );
  assert.deepEqual([...new Set(leaks)], []);

  // The credentials were really sent, and the failures that quoted them really arrived.
  assert.ok(provider.requests.some(({ headers }) => headers.authorization?.includes(MARK)));
  for (const [place, sign] of [
    ['answers', /Failed to compact session: .*Refused the key/],
    ['answers', /"errorMessage": .*Refused the key/],
    ['session_snapshot.db', /sse: hello/],
    ['session_snapshot.db', /Refused \/late\/error/],
    ['zelvane.log', /\| DEBUG \|/],
    ['zelvane.log', /MCP SSE endpoint: 401 Unauthorized - Refus/],
    ['zelvane.log', /Bad: /],
  ]) {
    assert.ok(sign.test(texts[place]), `${sign} in ${place}`);
  }
  assert.ok(Object.keys(texts).some((name) => name.startsWith('zelvane-packet-')));
});
