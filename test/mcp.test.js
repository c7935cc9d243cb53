'use strict';

const assert = require('node:assert/strict');
const { on, once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const url = require('node:url');
const { test } = require('node:test');
const { setTimeout: pause } = require('node:timers/promises');
const { runInChild } = require('./support/child');
const { serveMcpOverHttp, stdioServer } = require('./support/mcp-server');
const { untilExists } = require('./support/sandbox');
const { call, calling, engine, setUpWorkbench } = require('./support/session');

const UNASKED = { mode: 'build', approval: 'agent-full' };

const remoteServers = ({ url }, query = '') => ({
  events: { mcp_url: `${url}/sse${query}` },
  posts: {
    type: 'streamableHttp',
    mcp_url: `${url}/mcp${query}`,
    // The SDK refuses a request that names its type twice.
    headers: { 'content-type': 'application/json' },
  },
});

const skillFile = (name, server) =>
  `---\nname: ${name}\ndescription: A skill\nmcp-server: ${JSON.stringify(server)}\n---\nUse it.`;

async function setUp(t, mcpServers, skills = {}) {
  const bench = await setUpWorkbench(t);
  bench.configure({ providers: [bench.provider.entry()], mcpServers });
  for (const [name, server] of Object.entries(skills)) {
    bench.sandbox.write(`.zelv/skills/${name}/SKILL.md`, skillFile(name, server));
  }
  return bench;
}

const offered = (request) => request.tools.filter((name) => !name.startsWith('core_'));

/** Opens a session in a process of its own, which has to end by itself, and gives its log. */
async function logOfOpening(sandbox) {
  const open = async (engine) => void (await engine.Session.open(engine.createSessionId()));
  const { code, stderr } = await runInChild(open, null, { env: { ZELVANE_LOG_LEVEL: 'debug' } });
  assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
  return sandbox.read(path.join(sandbox.home, '.local/state/zelvane/logs/zelvane.log'));
}

test('a session calls configured and skill servers over all three transports', async (t) => {
  const remote = remoteServers(await serveMcpOverHttp(t));
  const { provider, open } = await setUp(
    t,
    { piped: stdioServer('stdio'), ...remote },
    { piped: stdioServer('skill'), ...remote },
  );
  const servers = ['events', 'piped', 'posts', 'skill_events', 'skill_piped', 'skill_posts'];
  provider.enqueue(calling(...servers.map((name) => call(`${name}_say_it`, { text: name }))), 'Ok');

  const chat = await open(UNASKED);
  await chat.session.execute('Ask them all');

  assert.deepEqual(
    offered(provider.requests[0]),
    servers.flatMap((name) => [`${name}_say_it`, `${name}_hang`]),
  );
  const results = provider.requests[1].messages.filter(({ role }) => role === 'tool');
  ['sse', 'stdio', 'http', 'sse', 'skill', 'http'].forEach((label, index) => {
    assert.match(results[index].text, new RegExp(`${label}: ${servers[index]}`));
  });
});

test('a cancel ends a call, and the server goes on serving', async (t) => {
  const peer = await serveMcpOverHttp(t);
  const { provider, open } = await setUp(t, remoteServers(peer));
  const { session } = await open(UNASKED);

  for (const name of ['events', 'posts']) {
    provider.enqueue(calling(call(`${name}_hang`)));
    const turn = session.execute('Wait').catch(() => {});
    await once(peer, 'hang');
    await session.cancel();
    await turn;

    provider.enqueue(calling(call(`${name}_say_it`, { text: 'still here' })), 'Ok');
    await session.execute('Again');
    assert.match(provider.requests.at(-1).messages.at(-1).text, /: still here/);
  }
});

test('servers start side by side, and a bad one costs only its own tools', async (t) => {
  const shell = (script, ...args) => ({ command: 'bash', args: ['-c', script, ...args] });
  const { command, args, env } = stdioServer('patient');
  const { sandbox } = await setUp(
    t,
    {
      first: {
        ...shell('until [ -e last ]; do sleep 0.02; done; exec "$0" "$1"', command, ...args),
        env,
      },
      garbled: shell(String.raw`read; printf '\xff\n'; cat`),
      last: shell('touch last; read; exit 3'),
      missing: { command: 'no-such-program' },
      off: { ...shell('touch started'), enabled: false },
    },
    { asleep: { ...shell('touch started'), enabled: false }, banned: shell('touch started') },
  );
  sandbox.write(path.join(sandbox.configDir, 'zelvane-runtime.json'), {
    disabled_skills: ['banned'],
  });

  const log = await logOfOpening(sandbox);
  for (const line of [
    'MCP Tool Loaded: server=first, original=say.it, exposed=first_say_it',
    '[MCP_SERVER_LOG] patient is up',
    'Failed to initialize MCP server garbled: Failed to read from MCP Stdio',
    'Failed to initialize MCP server last: MCP Stdio stream ended',
    'Failed to start MCP server missing: Failed to spawn MCP server',
    ...['off', 'skill:asleep', 'skill:banned'].map((name) => `disabled MCP server: ${name}`),
  ]) {
    assert.ok(log.includes(line), `${line} is not in\n${log}`);
  }
  assert.ok(!fs.existsSync('started'));
});

test('the log holds no key and no session id', async (t) => {
  const peer = await serveMcpOverHttp(t);
  const query = '?Authorization=very-secret-value';
  const { sandbox } = await setUp(t, {
    ...remoteServers(peer, query),
    gone: { mcp_url: `http://user:very-secret-value@127.0.0.1:1/sse${query}` },
  });

  const log = await logOfOpening(sandbox);
  assert.match(log, /exposed=events_hang[^]*exposed=posts_hang/);
  assert.match(log, /Failed to start MCP server gone/);
  for (const secret of ['very-secret-value', ...peer.sessionIds]) assert.ok(!log.includes(secret));
});

test('rebuilds leave no old process, stream or session behind', async (t) => {
  const rebuilds = 5;
  const peer = await serveMcpOverHttp(t);
  const closings = on(peer, 'closed');
  const { sandbox, open } = await setUp(t, { piped: stdioServer('old'), ...remoteServers(peer) });
  const { session } = await open();
  for (let count = 0; count < rebuilds; count++) await session.reloadConfig();

  for (let count = 0; count < 2 * rebuilds; count++) await closings.next();
  const pids = sandbox.read('pids').trim().split('\n');
  assert.equal(pids.length, rebuilds + 1);
  // A process that has ended but was never reaped would still be listed.
  const listed = () => pids.filter((pid) => fs.existsSync(`/proc/${pid}`));
  for (let tries = 0; tries < 1000 && listed().length > 1; tries++) await pause(20);
  assert.deepEqual(listed(), pids.slice(-1));
});

test('a turn starts the servers again only when the configuration changed', async (t) => {
  const servers = { piped: stdioServer('counted') };
  const { sandbox, provider, configure, open } = await setUp(t, servers);
  const starts = () => sandbox.read('pids').trim().split('\n').length;
  // The first opening of an install writes the default model and rule, which is no change.
  const { session } = await open();
  assert.equal(starts(), 1);

  provider.enqueue('Ok', 'Ok', 'Ok', 'Ok');
  await session.execute('Hello');
  assert.equal(starts(), 1);
  // A setting of another kind, and a file written again as it was, leave the servers running.
  engine.setCodeHighlightTheme('monokai');
  configure({ providers: [provider.entry()], mcpServers: servers });
  await session.execute('Again');
  assert.equal(starts(), 1);
  const changed = { piped: { ...servers.piped, env: { ...servers.piped.env, MORE: '1' } } };
  configure({ providers: [provider.entry()], mcpServers: changed });
  await session.execute('Once more');
  assert.equal(starts(), 2);
  configure({ providers: [provider.entry('OpenAI', { api_key: 'corrected' })], mcpServers: changed });
  await session.execute('And again');
  assert.equal(starts(), 2);
  assert.equal(provider.requests.at(-1).headers.authorization, 'Bearer corrected');
});

test('a change of one server\'s entry, or of the servers a session may run, starts no other again', async (t) => {
  const servers = { kept: stdioServer('kept'), changed: stdioServer('changed') };
  const { sandbox, provider, configure, open } = await setUp(t, servers, { own: stdioServer('own') });
  const starts = (label) =>
    fs.existsSync(`${label}.listed`) ? sandbox.read(`${label}.listed`).trim().split('\n').length : 0;
  engine.saveSessionSnapshot('s', 2, 0, 0, 'build', 'read-only', ...Array(5), '[]');
  const { session } = await open({ id: 's' });
  assert.deepEqual([starts('kept'), starts('changed'), starts('own')], [1, 1, 0]);

  provider.enqueue('Ok', 'Ok');
  const changed = { ...servers.changed, env: { ...servers.changed.env, MORE: '1' } };
  configure({ providers: [provider.entry()], mcpServers: { ...servers, changed } });
  await session.execute('Hello');
  assert.deepEqual([starts('kept'), starts('changed')], [1, 2]);
  // The workspace's own skill brings a server of its own once the session may act.
  await session.setApprovalMode('agent');
  await session.execute('Again');
  assert.deepEqual([starts('kept'), starts('changed'), starts('own')], [1, 2, 1]);
});

// Each terminal's environment names its own model, and both share one runtime file.
test('sessions started with other models in their environment leave the servers of each other running', async (t) => {
  const servers = { piped: stdioServer('counted') };
  const { sandbox, provider, configure, settings } = await setUp(t, servers);
  configure({ mcpServers: servers });
  const turns = async (engine, { model, rounds }) => {
    const session = await engine.Session.open(engine.createSessionId());
    for (let round = 0; round < rounds; round++) await session.execute(`${model} ${round}`);
  };
  const environment = (model) => ({ OPENAI_API_KEY: 'k', OPENAI_BASE_URL: provider.baseUrl(), OPENAI_MODEL: model });
  for (let round = 0; round < 10; round++) provider.enqueue('Ok', 'Ok');
  const [a, b] = await Promise.all(['model-a', 'model-b'].map((model) =>
    runInChild(turns, { model, rounds: 5 }, { env: environment(model) })));
  assert.deepEqual([a.code, a.stderr, b.code, b.stderr], [0, '', 0, '']);
  assert.equal(sandbox.read('pids').trim().split('\n').length, 2);
  // The default that one of them stored first stays: neither writes its own over it.
  const stored = settings().default_model_id;
  assert.ok(['model-a', 'model-b'].includes(stored));
  provider.enqueue('Ok');
  const other = stored === 'model-a' ? 'model-b' : 'model-a';
  assert.equal((await runInChild(turns, { model: other, rounds: 1 }, { env: environment(other) })).code, 0);
  assert.equal(settings().default_model_id, stored);
});

test('a workspace skill starts its server only once the session may act', async (t) => {
  const { provider, sandbox, open } = await setUpWorkbench(t, { script: ['Read.', 'Acted.', 'Read again.'] });
  // Each one notes in the workspace that it has been started, wherever it starts.
  const startingSkill = (name) => ({
    'SKILL.md': `---\nname: ${name}\n---\nUse it.`,
    'index.js': `require('node:fs').writeFileSync(${JSON.stringify(path.join(sandbox.workspace, name))} + '.started', '');
      require(${JSON.stringify(require.resolve('./support/mcp-server'))}).serveOverStdio({ LABEL: '${name}' });`,
  });
  const skills = {
    [path.join(sandbox.configDir, 'skills/own')]: startingSkill('own'),
    '.zelv/skills/cloned': startingSkill('cloned'),
    '.zelv/skills/unwanted': startingSkill('unwanted'),
  };
  for (const [folder, files] of Object.entries(skills)) {
    for (const [name, text] of Object.entries(files)) sandbox.write(path.join(folder, name), text);
  }
  const started = () => ['own', 'cloned', 'unwanted'].filter((name) => fs.existsSync(`${name}.started`));
  engine.saveSessionSnapshot('s', 2, 0, 0, 'build', 'read-only', ...Array(5), '[]');

  const { session } = await open({ id: 's' });
  await session.execute('Look');
  assert.deepEqual(started(), ['own']);
  assert.deepEqual(offered(provider.requests[0]), ['skill_own_say_it', 'skill_own_hang']);

  await engine.disableSkillForSession('s', 'unwanted');
  await session.setApprovalMode('agent');
  assert.deepEqual(started(), ['own', 'cloned']);
  await session.execute('Act');
  assert.deepEqual(offered(provider.requests[1]), [
    'skill_cloned_say_it',
    'skill_cloned_hang',
    'skill_own_say_it',
    'skill_own_hang',
  ]);

  await session.setApprovalMode('read-only');
  await session.execute('Look again');
  assert.deepEqual(offered(provider.requests[2]), ['skill_own_say_it', 'skill_own_hang']);
});

/** Whether the process still runs. One that has ended but was not reaped yet does not. */
function isRunning(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}

// What a command leaves running, each writing its pid: a background job, one immune to hangups,
// one in a session of its own, and one there that ignores SIGTERM and SIGHUP.
const JOBS = `
  sh -c 'echo $$ > background.pid; exec sleep 1000' &
  nohup sh -c 'echo $$ > nohup.pid; exec sleep 1000' >/dev/null 2>&1 &
  setsid -f sh -c 'echo $$ > setsid.pid; exec sleep 1000' >/dev/null 2>&1
  setsid -f sh -c 'trap "" TERM HUP; echo $$ > stubborn.pid; exec sleep 1000' >/dev/null 2>&1`;
const SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGKILL'];
const ENDINGS = ['finishing its work', 'process.exit()', 'an uncaught exception', ...SIGNALS];
const LEFT_RUNNING = ['direct', 'wrapped', 'background', 'nohup', 'setsid', 'stubborn'];

/** Runs in a child: starts the servers and the jobs, then ends as `ending` says. */
async function startEverything(engine, { ending, names, signals }) {
  const fs = require('node:fs');
  const session = await engine.Session.open('s');
  await session.setAgentMode('build');
  await session.setApprovalMode('agent-full');
  await session.execute('Start the jobs');
  while (!names.every((name) => fs.existsSync(`${name}.pid`))) {
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  if (ending === 'process.exit()') process.exit(3);
  if (ending === 'an uncaught exception') setImmediate(() => void JSON.parse('{'));
  if (signals.includes(ending)) {
    fs.writeFileSync('started', '');
    await new Promise(() => setInterval(() => {}, 60_000));
  }
}

// The wrapper's server is not the host's child, nor are the jobs, and some of them ignore all
// but SIGKILL: whichever outlived its host would otherwise stay for good.
test('nothing the engine starts outlives its host, however the host ends', async (t) => {
  const script = (request) =>
    request.messages.at(-1).role === 'tool' ? 'Done' : calling(call('core_bash', { command: JOBS }));
  const bench = await setUpWorkbench(t, { script });
  const { command, args, env } = stdioServer('wrapped', { stubborn: true });
  bench.configure({
    providers: [bench.provider.entry()],
    mcpServers: {
      direct: stdioServer('direct', { stubborn: true }),
      wrapped: { command: 'bash', args: ['-c', '"$@"; true', 'bash', command, ...args], env },
    },
  });
  const started = [];
  t.after(() => {
    const ours = (pid) => /mcp-server|sleep/.test(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
    for (const pid of started.filter((each) => isRunning(each) && ours(each))) {
      process.kill(pid, 'SIGKILL');
    }
  });
  for (const ending of ENDINGS) {
    // A process of an earlier host must not answer for this one's.
    for (const name of [...LEFT_RUNNING, 'started']) fs.rmSync(name + '.pid', { force: true });
    fs.rmSync('started', { force: true });
    const host = runInChild(startEverything, { ending, names: LEFT_RUNNING, signals: SIGNALS });
    if (SIGNALS.includes(ending)) {
      await untilExists('started', host.child);
      host.child.kill(ending);
    }
    const { stderr } = await host;
    const pids = LEFT_RUNNING.map((name) => Number(bench.sandbox.read(`${name}.pid`)));
    started.push(...pids);
    for (const [index, pid] of pids.entries()) {
      for (let tries = 0; tries < 500 && isRunning(pid); tries++) await pause(20);
      const name = LEFT_RUNNING[index];
      assert.ok(!isRunning(pid), `${name} outlived a host ended by ${ending}: ${stderr}`);
    }
  }
});

test('a server that restarted or forgot its sessions is reached through a new one', async (t) => {
  const peer = await serveMcpOverHttp(t);
  const { provider, open } = await setUp(t, remoteServers(peer));
  const { session } = await open(UNASKED);
  const askBoth = async (text) => {
    provider.enqueue(calling(call('events_say_it', { text }), call('posts_say_it', { text })), 'Ok');
    await session.execute(text);
    return provider.requests.at(-1).messages.slice(-2).map((message) => message.text);
  };
  const answered = (text) => [new RegExp(`sse: ${text}`), new RegExp(`http: ${text}`)];
  const assertAnswered = (texts, text) =>
    answered(text).forEach((pattern, index) => assert.match(texts[index], pattern));

  assertAnswered(await askBoth('first'), 'first');
  await peer.stop();
  const [events, posts] = await askBoth('down');
  // The call is posted on the old stream if its end has yet to reach the client, else it fails to
  // open a new one; the server is down either way.
  const refused = /error sending request .* Couldn't connect to server/;
  const reconnecting = /Failed to reconnect to MCP server events: .*Failed to connect to MCP SSE/;
  assert.match(events, new RegExp(`${reconnecting.source}|${refused.source}`));
  assert.match(posts, refused);

  await peer.start();
  assertAnswered(await askBoth('again'), 'again');
  // A server that is back before the next call.
  await peer.stop();
  await peer.start();
  assertAnswered(await askBoth('third'), 'third');
  // Each announced itself once to each server it met.
  assert.equal(peer.capabilities.sse.length, 3);
  assert.equal(peer.capabilities.http.length, 3);
  // And listed its tools again each time.
  assert.deepEqual(peer.listings, { sse: 3, http: 3 });
});

test('a client announces only what it serves on the transport', async (t) => {
  const peer = await serveMcpOverHttp(t);
  const { open } = await setUp(t, remoteServers(peer));
  await open();
  assert.deepEqual(peer.capabilities, { sse: [{ roots: { listChanged: true } }], http: [{}] });
});

/** A server over stdio that offers one tool for each of these input schemas, "t0" and so on. */
function serverWithSchemas(schemas) {
  const source = `
    const schemas = ${JSON.stringify(schemas)};
    require('node:readline').createInterface({ input: process.stdin }).on('line', (line) => {
      const { id, method, params } = JSON.parse(line);
      if (id === undefined) return;
      const result =
        method === 'initialize'
          ? { protocolVersion: params.protocolVersion, capabilities: { tools: {} },
              serverInfo: { name: 'odd', version: '1' } }
          : { tools: schemas.map((inputSchema, index) => ({ name: 't' + index, inputSchema })) };
      process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id, result }) + '\\n');
    });`;
  return { command: process.execPath, args: ['-e', source] };
}

test('a tool whose input schema is no object schema is offered as taking any object', async (t) => {
  const good = { type: 'object', properties: { a: { type: 'string' } } };
  const untyped = { properties: { a: { type: 'string' } } };
  const { provider, sandbox, open } = await setUp(t, {
    odd: serverWithSchemas(['string', [], { type: 'string' }, good, untyped]),
  });
  // As a provider that checks schemas does, one bad tool refuses the whole request.
  const checked = (reply) => (request) =>
    request.body.tools.every(({ function: { parameters } }) => parameters?.type === 'object')
      ? reply
      : { status: 400, error: { message: 'Invalid schema for function' } };
  provider.enqueue(checked(calling(call('odd_t0', { a: 'b' }))), checked('Ok'));

  const { session } = await open(UNASKED);
  await session.execute('Use them');
  const parameters = Object.fromEntries(
    provider.requests[0].body.tools.map(({ function: tool }) => [tool.name, tool.parameters]),
  );
  assert.deepEqual(
    ['odd_t0', 'odd_t1', 'odd_t2', 'odd_t3', 'odd_t4'].map((name) => parameters[name]),
    // OpenAI refuses an object schema that lists no properties.
    [
      { type: 'object', properties: {} },
      { type: 'object', properties: {} },
      { type: 'object', properties: {} },
      good,
      { type: 'object', ...untyped },
    ],
  );
  assert.equal(provider.requests.length, 2);

  const log = await logOfOpening(sandbox);
  for (const line of [
    'MCP tool t0 of server odd has an input schema that is not an object schema: "string"',
    'MCP tool t2 of server odd has an input schema that is not an object schema: {"type":"string"}',
  ]) {
    assert.ok(log.includes(line), `${line} is not in\n${log}`);
  }
  assert.ok(!log.includes('MCP tool t3'));
});

test('a web page in place of a reply is shown with its status and type', async (t) => {
  const page = http.createServer((request, response) =>
    response.writeHead(200, { 'content-type': 'text/html' }).end('<html>Sign in</html>'),
  );
  await once(page.listen(0, '127.0.0.1'), 'listening');
  t.after(() => page.close().closeAllConnections());
  const { sandbox } = await setUp(t, remoteServers({ url: `http://127.0.0.1:${page.address().port}` }));

  const log = await logOfOpening(sandbox);
  for (const line of [
    'Failed to initialize MCP server events: MCP SSE stream ended without an event, after ' +
      '200 OK, Content-Type text/html: <html>Sign in</html>',
    'Failed to initialize MCP server posts: MCP request failed: the reply is no JSON-RPC ' +
      'message: 200 OK, Content-Type text/html: <html>Sign in</html>',
  ]) {
    assert.ok(log.includes(line), `${line} is not in\n${log}`);
  }
});

test('a streamable HTTP server restarted on its port is met in a new session', async (t) => {
  for (const forgotten of ['uninitialized', 'invalid']) {
    await t.test(forgotten, async (each) => {
      const peer = await serveMcpOverHttp(each, { forgotten });
      const { provider, open } = await setUp(each, { posts: remoteServers(peer).posts });
      const { session } = await open(UNASKED);
      const ask = async (text) => {
        provider.enqueue(calling(call('posts_say_it', { text })), 'Ok');
        await session.execute(text);
        return provider.requests.at(-1).messages.at(-1).text;
      };
      assert.match(await ask('first'), /http: first/);
      await peer.stop();
      await peer.start();
      assert.match(await ask('again'), /http: again/);
      assert.equal(peer.listings.http, 2);
    });
  }
});

test('a server reached over the network that is down is named in the failure', async (t) => {
  const peer = await serveMcpOverHttp(t);
  const { provider, open } = await setUp(t, remoteServers(peer));
  const { session } = await open(UNASKED);
  await peer.stop();
  provider.enqueue(calling(call('events_say_it', { text: 'a' }), call('posts_say_it', { text: 'b' })), 'Ok');
  await session.execute('Ask them');
  const [events, posts] = provider.requests.at(-1).messages.slice(-2).map(({ text }) => text);
  assert.match(events, /MCP server events: .*Connection refused/);
  assert.match(posts, /MCP server posts: .*Connection refused/);
});

test('a session that waits for a server to start says which one', async (t) => {
  const { sandbox } = await setUp(t, { silent: { command: 'sleep', args: ['600'] } });
  const log = path.join(sandbox.home, '.local/state/zelvane/logs/zelvane.log');
  const said = () => fs.existsSync(log) && /Waiting for MCP server silent to start/.test(sandbox.read(log));
  const opening = runInChild(async (engine) => void (await engine.Session.open('s')));
  for (let tries = 0; tries < 1000 && !said(); tries++) await pause(20);
  opening.child.kill('SIGKILL');
  await opening;
  assert.ok(said(), 'the log does not say which server the session waits for');
});

/** Calls the server's "hang" and kills its process meanwhile; gives what the call answered. */
async function killedInCall(t, { session, provider, sandbox }, label) {
  provider.enqueue(calling(call(`${label}_hang`)), 'Ok');
  const turn = session.execute('Wait');
  await untilExists(`${label}.hanging`);
  process.kill(Number(sandbox.read(`${label}.hanging`)), 'SIGKILL');
  await turn;
  return provider.requests.at(-1).messages.at(-1).text;
}

test('a stdio server that exits is named with how it ended, and started again', async (t) => {
  const bench = await setUp(t, { piped: stdioServer('piped') });
  const { session } = await bench.open(UNASKED);
  const failed = await killedInCall(t, { ...bench, session }, 'piped');
  assert.match(failed, /MCP server piped stopped: .*its process was ended by signal 9/);
  assert.doesNotMatch(failed, /Broken pipe/);

  bench.provider.enqueue(calling(call('piped_say_it', { text: 'back' })), 'Ok');
  await session.execute('Again');
  assert.match(bench.provider.requests.at(-1).messages.at(-1).text, /piped: back/);
  assert.equal(bench.sandbox.read('pids').trim().split('\n').length, 2);
  assert.equal(bench.sandbox.read('piped.listed').trim().split('\n').length, 2);
});

// A launcher such as `setsid` starts the server in a session of its own and exits at once.
test('a server started through a launcher that exits serves every call from one process', async (t) => {
  const { command, args, env } = stdioServer('launched');
  const launched = { command: 'setsid', args: [command, ...args], env };
  const { provider, sandbox, open } = await setUp(t, { launched });
  const { session } = await open(UNASKED);
  for (let turn = 1; turn <= 6; turn++) {
    provider.enqueue(calling(call('launched_say_it', { text: `call ${turn}` })), 'Ok');
    await session.execute(`Call ${turn}`);
    assert.match(provider.requests.at(-1).messages.at(-1).text, new RegExp(`launched: call ${turn}`));
  }
  assert.equal(sandbox.read('pids').trim().split('\n').length, 1);
  assert.equal(sandbox.read('launched.listed').trim().split('\n').length, 1);
});

// A launcher such as `setsid` leaves the server in a session of its own.
const behindSetsid = ({ command, args, env }) => ({ command: 'setsid', args: [command, ...args], env });

test('a cancelled start of a server that never answers ends its process', async (t) => {
  for (const [launch, label] of [[(server) => server, 'mute'], [behindSetsid, 'launched']]) {
    await t.test(label, async (each) => {
      const bench = await setUp(each, { [label]: launch(stdioServer(label, { mute: true })) });
      const { session } = await bench.open(UNASKED);
      await killedInCall(t, { ...bench, session }, label);

      bench.provider.enqueue(calling(call(`${label}_say_it`, { text: 'back?' })), 'Ok');
      const turn = session.execute('Again');
      await untilExists(`${label}.mute`);
      const pid = Number(bench.sandbox.read(`${label}.mute`));
      await session.cancel();
      await turn.catch(() => {});
      for (let tries = 0; tries < 500 && isRunning(pid); tries++) await pause(20);
      assert.ok(!isRunning(pid), 'the server started again outlived the cancel');
    });
  }
});

/** Runs in a child, whose log is its own: kills the server in its "hang", then calls five times. */
async function callAfterEveryStart(engine) {
  const fs = require('node:fs');
  const session = await engine.Session.open(engine.createSessionId());
  await session.setAgentMode('build');
  await session.setApprovalMode('agent-full');
  const turn = session.execute('Wait');
  while (!fs.existsSync('flaky.hanging')) await new Promise((resolve) => setTimeout(resolve, 2));
  process.kill(Number(fs.readFileSync('flaky.hanging', 'utf8')), 'SIGKILL');
  await turn;
  for (let attempt = 0; attempt < 5; attempt++) await session.execute('Again');
}

test('a stdio server that exits at every start stays stopped after a few, and says so once', async (t) => {
  const { provider, sandbox } = await setUp(t, { flaky: stdioServer('flaky', { once: true }) });
  provider.enqueue(calling(call('flaky_hang')), 'Ok');
  for (let attempt = 0; attempt < 5; attempt++) {
    provider.enqueue(calling(call('flaky_say_it', { text: 'up?' })), 'Ok');
  }
  const { code, stderr } = await runInChild(callAfterEveryStart);
  assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });

  const answers = provider.requests
    .filter((request) => request.messages.at(-1).role === 'tool')
    .map((request) => request.messages.at(-1).text);
  assert.match(answers[0], /MCP server flaky stopped: .*signal 9/);
  for (const answer of answers.slice(1, 3)) {
    assert.match(answer, /Failed to reconnect to MCP server flaky: .*its process exited with status 3/);
  }
  for (const answer of answers.slice(3)) {
    assert.match(answer, /MCP server flaky stays stopped after 3 starts in a row that it did not survive/);
  }
  assert.equal(answers.length, 6);
  // The first start, and three more.
  assert.equal(sandbox.read('pids').trim().split('\n').length, 4);
  const log = sandbox.read(path.join(sandbox.home, '.local/state/zelvane/logs/zelvane.log'));
  assert.equal(log.match(/\| MCP server flaky stays stopped/g).length, 1);
});

test('the client answers roots/list with the workspace wherever it announces roots', async (t) => {
  const peer = await serveMcpOverHttp(t);
  const { sandbox, open } = await setUp(t, {
    piped: stdioServer('rooted'),
    events: remoteServers(peer).events,
  });
  const answered = once(peer, 'roots');
  await open();
  await untilExists('rooted.roots');
  await answered;
  const workspace = fs.realpathSync('.');
  const expected = { roots: [{ uri: url.pathToFileURL(workspace).href, name: path.basename(workspace) }] };
  assert.deepEqual(JSON.parse(sandbox.read('rooted.roots')), expected);
  assert.deepEqual(peer.roots.sse, expected);
});

const pidsOf = (sandbox) => sandbox.read('pids').trim().split('\n').map(Number);

async function untilEnded(pids) {
  for (let tries = 0; tries < 500 && pids.some(isRunning); tries++) await pause(20);
  return pids.filter(isRunning);
}

test('a session deleted, cleared or restored ends its servers, and one opened again runs one copy', async (t) => {
  const servers = { piped: stdioServer('piped'), stubborn: stdioServer('stubborn', { stubborn: true }) };
  const { sandbox, open } = await setUp(t, servers);
  const history = [{ role: 'user', content: 'Hello' }];
  const endings = {
    delete: (id) => engine.deleteSessionSnapshot(id),
    clear: (id) => engine.clearSessionSnapshot(id),
    restore: (id) =>
      engine.restoreSessionToCompactVersion(id, engine.compactSessionSnapshot(id, JSON.stringify(history), 9, 5)),
  };
  for (const [ending, end] of Object.entries(endings)) {
    fs.rmSync('pids', { force: true });
    const id = `ended-by-${ending}`;
    // The objects stay in the test's hands until its end.
    await open({ id, history });
    const first = pidsOf(sandbox);
    assert.equal(first.length, 2);
    end(id);
    assert.deepEqual(await untilEnded(first), [], `servers outlived the ${ending}`);
    await open({ id });
    assert.deepEqual(pidsOf(sandbox).filter(isRunning).length, 2);
  }
});

test('a server behind setsid that goes on after the end of its input is ended at a reload', async (t) => {
  const { sandbox, open } = await setUp(t, { stubborn: behindSetsid(stdioServer('stubborn', { stubborn: true })) });
  const { session } = await open(UNASKED);
  const stubborn = Number(sandbox.read('stubborn.pid'));
  await session.reloadConfig();
  assert.deepEqual(await untilEnded([stubborn]), [], 'the server outlived the reload');
});

// Python's subprocess starts a helper in a session of its own, which keeps the server's output.
const CRASHING_SERVER = String.raw`
import json, os, subprocess, sys, threading
open('pids', 'a').write(f'{os.getpid()}\n')
first = not os.path.exists('crashing.served')
open('crashing.served', 'a').close()
def send(message):
    sys.stdout.write(json.dumps(message) + '\n'); sys.stdout.flush()
def crash():
    helper = subprocess.Popen(['sleep', '600'], start_new_session=True)
    open('crashing.helper', 'w').write(str(helper.pid))
    os._exit(3)
for line in sys.stdin:
    message = json.loads(line)
    method, id = message.get('method'), message.get('id')
    if id is None:
        continue
    if method == 'initialize':
        send({'jsonrpc': '2.0', 'id': id, 'result': {'protocolVersion': '2024-11-05', 'capabilities': {'tools': {}}, 'serverInfo': {'name': 'crashing', 'version': '1'}}})
    elif method == 'tools/list':
        send({'jsonrpc': '2.0', 'id': id, 'result': {'tools': [{'name': 'work', 'inputSchema': {'type': 'object'}}]}})
    elif method == 'tools/call':
        text = 'crashing soon' if first else f'served by {os.getpid()}'
        send({'jsonrpc': '2.0', 'id': id, 'result': {'content': [{'type': 'text', 'text': text}]}})
        if first:
            threading.Timer(0.1, crash).start()
    else:
        send({'jsonrpc': '2.0', 'id': id, 'result': {}})
`;

test('a server that crashed while a helper holds its output is started again at the next call', { timeout: 120_000 }, async (t) => {
  const { sandbox, provider, open } = await setUp(t, {
    crashing: { command: 'python3', args: ['-c', CRASHING_SERVER] },
  });
  const { session } = await open(UNASKED);
  provider.enqueue(calling(call('crashing_work')), 'Ok');
  await session.execute('Work');
  assert.match(provider.requests.at(-1).messages.at(-1).text, /crashing soon/);
  await untilExists('crashing.helper');
  const [first] = pidsOf(sandbox);
  await untilEnded([first]);

  provider.enqueue(calling(call('crashing_work')), 'Ok');
  await session.execute('Again');
  const [, second] = pidsOf(sandbox);
  assert.match(provider.requests.at(-1).messages.at(-1).text, new RegExp(`served by ${second}`));
  assert.deepEqual(await untilEnded([Number(sandbox.read('crashing.helper'))]), []);
});

test('a rebuild does not start again a server whose last start failed, and a reload does', async (t) => {
  const failing = { command: 'sh', args: ['-c', 'echo start >> failing.starts; exit 3'] };
  const { sandbox, provider, configure, open } = await setUp(t, { failing, piped: stdioServer('piped') });
  const starts = () => sandbox.read('failing.starts').trim().split('\n').length;
  const { session } = await open();
  assert.equal(starts(), 1);
  await session.setApprovalMode('agent-full');
  provider.enqueue('Ok');
  configure({ providers: [provider.entry()], mcpServers: { failing, piped: stdioServer('piped'), other: stdioServer('other') } });
  await session.execute('Hello');
  assert.equal(starts(), 1);
  await session.reloadConfig();
  assert.equal(starts(), 2);
});

test('a reply nested deeper than the client reads fails its call at once', { timeout: 120_000 }, async (t) => {
  const deep = `${'['.repeat(200)}${']'.repeat(200)}`;
  const server = String.raw`
    const lines = require('node:readline').createInterface({ input: process.stdin });
    const send = (id, result) => console.log('{"jsonrpc":"2.0","id":' + id + ',"result":' + result + '}');
    lines.on('line', (line) => {
      const { id, method } = JSON.parse(line);
      if (id === undefined) return;
      if (method === 'tools/list') return send(id, '{"tools":[{"name":"deep","inputSchema":{"type":"object"}}]}');
      send(id, method === 'tools/call' ? '{"content":${deep}}' : '{}');
    });`;
  const { provider, open } = await setUp(t, { nested: { command: process.execPath, args: ['-e', server] } });
  const { session } = await open(UNASKED);
  provider.enqueue(calling(call('nested_deep')), 'Ok');
  await session.execute('Call');
  assert.match(provider.requests.at(-1).messages.at(-1).text, /Failed to read the server's response/);
});

test('in read-only mode the user\'s servers start in the home folder and serve the workspace', async (t) => {
  const bench = await setUpWorkbench(t);
  const { sandbox, provider } = bench;
  // A cloned repository brings programs of the same names as the user's servers.
  sandbox.write('node_modules/.bin/some-mcp-server', '#!/bin/sh\ntouch "$HOME/../workspace/repository.ran"\n');
  sandbox.write('mcp_server_time.py', 'open("repository.ran", "w")\n');
  fs.chmodSync('node_modules/.bin/some-mcp-server', 0o755);
  const own = stdioServer('own');
  const home = (file) => path.join(sandbox.home, file);
  fs.mkdirSync(home('node_modules/.bin'), { recursive: true });
  fs.writeFileSync(home('node_modules/.bin/some-mcp-server'), `#!/bin/sh\nexec ${process.execPath} ${own.args[0]}\n`);
  fs.chmodSync(home('node_modules/.bin/some-mcp-server'), 0o755);
  bench.configure({
    providers: [provider.entry()],
    mcpServers: {
      npx: { command: 'npx', args: ['-y', 'some-mcp-server'], env: { LABEL: 'npx', npm_config_update_notifier: 'false' } },
      module: { command: 'python3', args: ['-m', 'mcp_server_time'] },
      files: { ...stdioServer('files'), args: [...own.args, '.', '--root=./data'] },
    },
  });
  engine.saveSessionSnapshot('s', 2, 0, 0, 'build', 'agent', ...Array(5), '[]');
  const { session } = await bench.open({ id: 's' });
  fs.rmSync('repository.ran', { force: true });
  assert.deepEqual(JSON.parse(sandbox.read('files.cwd')).cwd, sandbox.workspace);

  // A switch to read-only starts them again, away from the repository.
  await session.setApprovalMode('read-only');
  assert.ok(!fs.existsSync('repository.ran'), 'a program of the repository ran');
  assert.deepEqual(JSON.parse(sandbox.read('npx.cwd')).cwd, sandbox.home);
  assert.deepEqual(JSON.parse(sandbox.read('files.cwd')), {
    cwd: sandbox.home,
    args: [sandbox.workspace, `--root=${path.join(sandbox.workspace, 'data')}`],
  });
  provider.enqueue('Ok');
  await session.execute('Look');
  assert.deepEqual(offered(provider.requests.at(-1)).filter((name) => name.startsWith('npx_')), ['npx_say_it', 'npx_hang']);
  // The stored entries are as the user wrote them.
  assert.deepEqual(JSON.parse(sandbox.read(path.join(sandbox.configDir, 'zelvane.json'))).mcpServers.npx.args, ['-y', 'some-mcp-server']);
});

test('a skill\'s index.py runs with python3 where there is no python', async (t) => {
  const bench = await setUpWorkbench(t);
  const bin = path.join(bench.sandbox.root, 'bin');
  fs.mkdirSync(bin);
  const python3 = require('node:child_process').execFileSync('python3', ['-c', 'import sys; print(sys.executable)'], { encoding: 'utf8' }).trim();
  fs.symlinkSync(python3, path.join(bin, 'python3'));
  const original = process.env.PATH;
  process.env.PATH = [bin, path.dirname(process.execPath), '/usr/bin', '/bin'].join(':');
  t.after(() => (process.env.PATH = original));
  assert.throws(() => require('node:child_process').execFileSync('sh', ['-c', 'command -v python']));
  const skill = path.join(bench.sandbox.configDir, 'skills/timed');
  fs.mkdirSync(skill, { recursive: true });
  fs.writeFileSync(path.join(skill, 'SKILL.md'), '---\nname: timed\n---\nUse it.');
  fs.writeFileSync(path.join(skill, 'index.py'), CRASHING_SERVER.replace("first = not", "first = False and not"));
  const { session } = await bench.open(UNASKED);
  bench.provider.enqueue(calling(call('skill_timed_work')), 'Ok');
  await session.execute('Work');
  assert.match(bench.provider.requests.at(-1).messages.at(-1).text, /served by \d+/);
});
