'use strict';

// The two tools that keep child processes, through a session in a host process of its own.

const assert = require('node:assert/strict');
const { once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { setTimeout: pause } = require('node:timers/promises');
const { PACKAGE_ROOT, refusing, runInChild } = require('./support/child');
const { stdioServer } = require('./support/mcp-server');
const { call, calling, setUpWorkbench, startSession } = require('./support/session');

const PATIENCE = { timeout: 120_000 };

async function runTurn({ Session }) {
  const session = await Session.open('host');
  await session.execute('Go');
}

// The living processes that were started inside the sandbox.
function descendants({ home }) {
  return fs.readdirSync('/proc').filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${Number(pid)}/environ`, 'utf8').includes(`HOME=${home}\0`);
    } catch {
      return false;
    }
  });
}

/** Sets the shell's output limit for the rest of the test. */
function limitShellOutput(t, bytes) {
  t.after(() => {
    delete process.env.ZELVANE_SHELL_OUTPUT_LIMIT;
  });
  process.env.ZELVANE_SHELL_OUTPUT_LIMIT = String(bytes);
}

/** Runs one turn that runs `command` with an output limit of 1 MiB, and gives the workbench. */
async function runLimitedCommand(t, command) {
  const bench = await startSession(t, {
    script: [calling(call('core_bash', { command })), 'Done.'],
  });
  limitShellOutput(t, 1 << 20);
  await bench.session.execute('Go');
  return bench;
}

async function until(t, condition) {
  while (!condition()) await pause(20, null, { signal: t.signal });
}

const browse = (args) => call('core_browser', { session_id: 'tab', timeout_ms: 60_000, ...args });

/** Serves a page on loopback for the rest of the test, and gives its address. */
async function serveSite(t) {
  const site = http.createServer((_, response) => response.end('Served on loopback'));
  await once(site.listen(0, '127.0.0.1'), 'listening');
  t.after(() => site.close());
  return `http://127.0.0.1:${site.address().port}/`;
}

test('shell and browser serve a turn, let the host exit, and end with it', PATIENCE, async (t) => {
  const url = await serveSite(t);
  const { provider, sandbox } = await setUpWorkbench(t, {
    files: { 'worker/browser-worker.js': 'throw new Error("planted")' },
    script: [
      calling(call('core_bash', { command: 'echo $((6 * 7)) in $PWD', workdir: 'worker' })),
      calling(browse({ action: 'navigate', url })),
      calling(browse({ action: 'extract' })),
      'Done.',
    ],
  });

  const { code, stdout, stderr } = await runInChild(runTurn);
  assert.deepEqual({ code, stdout, stderr }, { code: 0, stdout: '', stderr: '' });
  const results = provider.requests.map((request) => request.messages.at(-1).text);
  assert.ok(results[1].includes(`42 in ${sandbox.workspace}/worker`), results[1]);
  assert.match(results[3], /Served on loopback/);
  await until(t, () => descendants(sandbox).length === 0);
  // Chromium's profile went with it.
  assert.deepEqual(fs.readdirSync(process.env.TMPDIR), []);
});

test('a browser the model closed leaves no files once the host exits', PATIENCE, async (t) => {
  const url = await serveSite(t);
  const { provider, sandbox } = await setUpWorkbench(t, {
    script: [
      calling(browse({ action: 'navigate', url })),
      calling(browse({ action: 'close' })),
      'Done.',
    ],
  });
  const { code, stderr } = await runInChild(runTurn);
  assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
  assert.match(provider.requests[2].messages.at(-1).text, /core_browser .* ok/);
  await until(t, () => descendants(sandbox).length === 0);
  assert.deepEqual(fs.readdirSync(process.env.TMPDIR), []);
});

test('a killed host takes its command, browser and files with it', PATIENCE, async (t) => {
  const site = http.createServer((_, response) => response.end('Served on loopback'));
  await once(site.listen(0, '127.0.0.1'), 'listening');
  t.after(() => site.close());
  const url = `http://127.0.0.1:${site.address().port}/`;
  const { sandbox } = await setUpWorkbench(t, {
    script: [
      calling(call('core_browser', { session_id: 'tab', action: 'navigate', url })),
      calling(call('core_bash', { command: 'echo working; touch started; sleep 600' })),
    ],
  });
  const host = runInChild(runTurn);
  await until(t, () => fs.existsSync('started'));
  assert.notDeepEqual(descendants(sandbox), []);

  host.child.kill('SIGKILL');
  await until(t, () => descendants(sandbox).length === 0);
  assert.deepEqual(fs.readdirSync(process.env.TMPDIR), []);
});

// A container may refuse to let the keeper adopt orphans, or refuse prctl altogether: commands
// still run, and what they leave in their session still ends with the host.
for (const calls of [['prctl=36'], ['prctl']]) {
  const launcher = refusing(calls);
  const name = `commands run and their jobs end with the host where ${calls} is refused`;
  test(name, { ...PATIENCE, skip: !launcher }, async (t) => {
    const command = 'sleep 1000 & echo $! > job.pid; echo ran';
    const { provider, sandbox } = await setUpWorkbench(t, {
      script: [calling(call('core_bash', { command })), 'Done.'],
    });
    const { code, stderr } = await runInChild(runTurn, null, { launcher });
    assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
    assert.match(provider.requests[1].messages.at(-1).text, / ok \(stdout=4B[^]*\nran\n/);
    const job = Number(sandbox.read('job.pid'));
    await until(t, () => !fs.existsSync(`/proc/${job}`));
    await until(t, () => descendants(sandbox).length === 0);
  });
}

/**
 * A copy of the module with no keeper beside it, inside the package so that it finds the browser
 * worker: the host then starts its children itself.
 */
function moduleWithoutKeeper(t) {
  const folder = fs.mkdtempSync(path.join(PACKAGE_ROOT, 'build', 'alone-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const copy = path.join(folder, 'zelvane.node');
  fs.copyFileSync(fs.realpathSync(path.join(PACKAGE_ROOT, 'build/zelvane.node')), copy);
  return copy;
}

/**
 * Runs in a child: one turn, with the module at `module` if given. With `cancelling`, then a turn
 * that is cancelled once its command has started, and one more.
 */
async function runUnaskedTurn(engine, { module, cancelling }) {
  const { Session } = module ? require(module) : engine;
  const session = await Session.open('host');
  await session.setAgentMode('build');
  await session.setApprovalMode('agent-full');
  await session.execute('Go');
  if (!cancelling) return;
  const turn = session.execute('Wait').catch((error) => error.message);
  while (!require('node:fs').existsSync('started')) await new Promise((go) => setTimeout(go, 20));
  await session.cancel();
  await turn;
  await session.execute('Again');
}

// A container profile that does not know pidfd_open refuses it with EPERM, and a kernel before
// 5.3 answers ENOSYS: every kind of child still starts, is stopped at its time limit, and ends
// with the host, whether the keeper starts it or the host itself.
const WITHOUT_PIDFD = ['EPERM', 'ENOSYS'].flatMap((refusal) =>
  ['the keeper', 'the host'].map((starter) => [refusal, starter]),
);
for (const [refusal, starter] of WITHOUT_PIDFD) {
  const launcher = refusing([`pidfd_open:${os.constants.errno[refusal]}`]);
  const name = `every kind of child runs and ends without pidfd_open (${refusal}), from ${starter}`;
  const skip = !launcher && 'refuse-calls is not built or cannot run';
  test(name, { ...PATIENCE, skip }, async (t) => {
    const url = await serveSite(t);
    const { provider, sandbox, configure } = await setUpWorkbench(t, {
      script: [
        calling(call('core_bash', { command: 'sleep 1000 & echo $! > job.pid; echo ran' })),
        calling(call('core_bash', { command: 'echo slow; sleep 600', timeout: 300 })),
        calling(call('core_bash', { command: 'echo $((6 * 7))' })),
        calling(call('piped_say_it', { text: 'hello' })),
        calling(browse({ action: 'navigate', url })),
        calling(browse({ action: 'extract' })),
        'Done.',
        calling(call('core_bash', { command: 'touch started; sleep 600' })),
        calling(call('core_bash', { command: 'echo after' })),
        'Done.',
      ],
    });
    configure({ providers: [provider.entry()], mcpServers: { piped: stdioServer('piped') } });
    const module = starter === 'the host' ? moduleWithoutKeeper(t) : null;

    const input = { module, cancelling: true };
    const { code, stderr } = await runInChild(runUnaskedTurn, input, { launcher });
    assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
    const results = provider.requests.slice(1).map((request) => request.messages.at(-1).text);
    assert.match(results[0], / ok \(stdout=4B[^]*\nran\n/);
    assert.match(results[1], /slow\n[^]*timeout reached/);
    assert.match(results[2], /\n42\n/);
    assert.match(results[3], /piped: hello/);
    assert.match(results[5], /Served on loopback/);
    assert.match(results.at(-1), /\nafter\n/);
    // What a command leaves running outlives a host without its keeper.
    const job = Number(sandbox.read('job.pid'));
    if (module) process.kill(job, 'SIGKILL');
    await until(t, () => !fs.existsSync(`/proc/${job}`));
    await until(t, () => descendants(sandbox).length === 0);
  });
}

// The keeper's children die with it, and what they started moves to init; the host ends that
// before it starts another keeper, or when it exits.
for (const after of ['another command', 'nothing']) {
  test(`a killed keeper's jobs end with the host, which runs ${after}`, PATIENCE, async (t) => {
    const command = 'sleep 1000 & echo $! > job.pid; cut -d" " -f4 /proc/$$/stat > keeper.pid';
    const killKeeper = () => {
      process.kill(Number(sandbox.read('keeper.pid')), 'SIGKILL');
      // The job's state, if it is still there: none or Z once the new shell runs.
      const again = 'echo again $(cut -d" " -f3 /proc/$(cat job.pid)/stat 2>/dev/null)';
      return after === 'nothing' ? 'Done.' : calling(call('core_bash', { command: again }));
    };
    const { provider, sandbox } = await setUpWorkbench(t, {
      script: [calling(call('core_bash', { command })), killKeeper, 'Done.'],
    });
    const { code, stderr } = await runInChild(runUnaskedTurn, {});
    assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
    if (after !== 'nothing') {
      assert.match(provider.requests[2].messages.at(-1).text, /\nagain Z?\n/);
    }
    const job = Number(sandbox.read('job.pid'));
    t.after(() => fs.existsSync(`/proc/${job}`) && process.kill(job, 'SIGKILL'));
    await until(t, () => !fs.existsSync(`/proc/${job}`));
    await until(t, () => descendants(sandbox).length === 0);
  });
}

// The command of fcntl that takes a lease.
const F_SETLEASE = 1024;

// A keeper that does not answer (stopped, say) is ended with its children, as a killed one is:
// the call fails and says why, the time-out of a command and a cancel still hold, and another
// keeper serves the next call.
const STOPPED_KEEPER = {
  // The command stops it, and the keeper is asked to reap the shell once its time is up.
  'a time-out': { command: 'kill -STOP $PPID; echo slow; sleep 600', timeout: 300 },
  'a cancel': { command: 'kill -STOP $PPID; touch started; sleep 600' },
  // Stopped between two calls, it is asked to start the next call's syntax check.
  'a launch': { command: 'echo launched', stopFirst: true },
};
for (const [ending, { stopFirst, ...args }] of Object.entries(STOPPED_KEEPER)) {
  test(`a stopped keeper cannot hold up ${ending}`, PATIENCE, async (t) => {
    const cancelling = ending === 'a cancel';
    const stopping = (reply) => () => {
      if (stopFirst) process.kill(Number(sandbox.read('keeper.pid')), 'SIGSTOP');
      return reply;
    };
    const find = call('core_bash', { command: 'cut -d" " -f4 /proc/$$/stat > keeper.pid' });
    const stopped = stopping(calling(call('core_bash', args)));
    const after = calling(call('core_bash', { command: 'echo after' }));
    const { provider, sandbox } = await setUpWorkbench(t, {
      script: cancelling
        ? [calling(find), 'Done.', stopped, after, 'Done.']
        : [calling(find), stopped, after, 'Done.'],
    });
    const host = runInChild(runUnaskedTurn, { cancelling });
    t.after(() => {
      host.child.kill('SIGKILL');
      const keeper = fs.existsSync('keeper.pid') && Number(sandbox.read('keeper.pid'));
      if (keeper && fs.existsSync(`/proc/${keeper}`)) process.kill(keeper, 'SIGKILL');
    });
    const { code, stderr } = await host;
    assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
    const results = provider.requests.slice(1).map((request) => request.messages.at(-1).text);
    if (!cancelling) assert.match(results[1], /keeper of child processes does not answer/);
    assert.match(results.at(-1), /\nafter\n/);
    const keeper = Number(sandbox.read('keeper.pid'));
    await until(t, () => !fs.existsSync(`/proc/${keeper}`));
    await until(t, () => descendants(sandbox).length === 0);
  });
}

/** Runs in a child: one turn, then what the host still holds of capture files. */
async function runTurnAndCountCaptures({ Session }) {
  const fs = require('node:fs');
  const session = await Session.open('host');
  await session.setAgentMode('build');
  await session.setApprovalMode('agent-full');
  await session.execute('Go');
  const held = [];
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    try {
      const [, kind] = /\/zelvane-(stdout|stderr|status)-\d+ \(deleted\)$/.exec(
        fs.readlinkSync(`/proc/self/fd/${fd}`),
      ) ?? [];
      if (kind) held.push(kind);
    } catch {}
  }
  return held.sort();
}

// Where leases are refused (NFS, a root-squashed mount, fs.leases-enable = 0, a sandbox), the
// captures of commands that left nothing running are closed as they would be with leases, and
// those that a job still holds stay watched.
test('captures are closed after their commands where leases are refused', PATIENCE, async (t) => {
  const launchers = [[], refusing([`fcntl=${F_SETLEASE}`])];
  if (!launchers[1]) return t.skip('refuse-calls is not built or cannot run');
  const commands = [
    ...Array.from({ length: 100 }, (_, index) => `printf '%1000s' ${index}`),
    'sleep 1000 & echo $! >> jobs.pid',
  ];
  const script = [calling(...commands.map((command) => call('core_bash', { command }))), 'Done.'];
  const { provider, sandbox } = await setUpWorkbench(t);
  t.after(() => {
    for (const job of fs.existsSync('jobs.pid') ? sandbox.read('jobs.pid').split('\n') : []) {
      if (job) process.kill(Number(job));
    }
  });
  const held = [];
  for (const launcher of launchers) {
    provider.enqueue(...script);
    const { code, stderr, result } = await runInChild(runTurnAndCountCaptures, null, { launcher });
    assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
    held.push(result);
  }
  // Only those that the job holds.
  assert.deepEqual(held, [
    ['stderr', 'stdout'],
    ['stderr', 'stdout'],
  ]);
});

test("the shell tool tells the model the engine's own limits, and the banned list where it holds", async (t) => {
  for (const approval of ['agent', 'agent-full']) {
    await t.test(approval, async (each) => {
      const { session, provider } = await startSession(each, { approval, script: ['Hello.'] });
      await session.execute('Hi');

      const shell = provider.requests[0].body.tools.find(({ function: { name } }) => name === 'core_bash');
      const { description, parameters } = shell.function;
      const texts = [description, ...Object.values(parameters.properties).map((each) => each.description)];
      for (const text of texts) assert.doesNotMatch(text, /%[sd]|\{\{|30 minutes|1800000/);
      assert.match(description, /up to 600000ms \/ 10 minutes\)\. If not specified, commands will timeout after 10 minutes\./);
      assert.match(description, /If the output exceeds 32000 bytes, output will be truncated/);
      assert.match(description, /prints nothing at all in its first 10 seconds/);
      assert.match(parameters.properties.command.description, /output within 10 seconds/);
      assert.equal(parameters.properties.timeout.description, 'Optional timeout in milliseconds (max 600000ms / 10 minutes). Defaults to 600000ms (10 minutes).');
      assert.equal(parameters.properties.timeout.maximum, 600000);
      const banned = /Verify that the command is not one of the banned commands: alias, curlie, wget, .*, safari\.\n/;
      if (approval === 'agent') assert.match(description, banned);
      else assert.doesNotMatch(description, /banned commands:/);
    });
  }
});

test('a command whose output passes its limit is stopped, and no more of it is read', async (t) => {
  // Bounded, so that a shell without the limit does not fill the disk either.
  const { session } = await runLimitedCommand(t, 'yes | head -c 100000000; echo ended');

  const { content } = (await session.getHistory()).find(({ role }) => role === 'tool');
  const { stdout, data } = JSON.parse(content);
  assert.equal(data.interrupted, true);
  // Two bytes a line: what lies between the ends of the first MiB.
  assert.ok(stdout.includes('[509288 lines truncated]'), stdout.slice(15_000, 15_100));
  const note = 'Command was aborted before completion (its output passed the limit of 1048576 bytes)';
  assert.ok(stdout.endsWith(`y\n\n${note}`), stdout.slice(-200));
  assert.deepEqual(fs.readdirSync(process.env.TMPDIR), []);
});

test('a command that ends by itself past its output limit has finished', async (t) => {
  const { session } = await startSession(t, {
    approval: 'agent-full',
    script: [calling(call('core_bash', { command: "printf '%03000d' 0; exit 3" })), 'Done.'],
  });
  limitShellOutput(t, 1000);
  await session.execute('Go');

  const { content } = (await session.getHistory()).find(({ role }) => role === 'tool');
  const { stdout, data } = JSON.parse(content);
  assert.deepEqual([data.interrupted, data.exit_code], [false, 3]);
  const notes = 'Exit code 3\nIts output passed the limit of 1000 bytes, and the rest was not read';
  assert.equal(stdout, `${'0'.repeat(1000)}\n${notes}`);
});

test('what a command leaves running cannot grow its capture past the limit', async (t) => {
  // The job begins to write once the command has returned: while it runs, the command itself
  // would be stopped for passing the limit.
  const command = '(until [ -e go ]; do sleep 0.01; done; exec yes) & echo $! > yes.pid';
  const { sandbox } = await runLimitedCommand(t, command);
  const pid = Number(sandbox.read('yes.pid'));
  sandbox.write('go', '');
  t.after(() => process.kill(pid, 'SIGKILL'));

  // Unbounded, yes fills about a gigabyte a second.
  const bound = 256 << 20;
  const capture = `/proc/${pid}/fd/1`;
  for (const ending = Date.now() + 10_000; Date.now() < ending; await pause(20)) {
    const used = fs.statSync(capture).blocks * 512;
    assert.ok(used <= bound, `yes has filled ${used} bytes`);
  }
  assert.ok(fs.existsSync(capture), 'yes was stopped');
});

/**
 * Fails if the capture that `pid` writes to as its standard output holds more than `bound` bytes
 * before `pid` has written `enough`.
 */
async function assertCaptureBounded(pid, bound, enough) {
  const written = () => Number(/^wchar: (\d+)$/m.exec(fs.readFileSync(`/proc/${pid}/io`))[1]);
  for (const start = written(); written() - start < enough; await pause(20)) {
    const used = fs.statSync(`/proc/${pid}/fd/1`).blocks * 512;
    assert.ok(used <= bound, `${pid} has filled ${used} bytes`);
  }
}

/** Runs in a child: one turn, then waits for the file `stop` while what it left runs on. */
async function runTurnAndStay({ Session }) {
  const fs = require('node:fs');
  const session = await Session.open('host');
  await session.setAgentMode('build');
  await session.setApprovalMode('agent-full');
  await session.execute('Go');
  while (!fs.existsSync('stop')) await new Promise((go) => setTimeout(go, 20));
}

// Where leases are refused, a job is found by the session it stays in, even in a process group
// whose leader has gone (a double fork into a group of its own).
const ORPHANED = 'a job in a group whose leader has gone cannot grow its capture past the limit';
test(ORPHANED, PATIENCE, async (t) => {
  const launcher = refusing([`fcntl=${F_SETLEASE}`]);
  if (!launcher) return t.skip('refuse-calls is not built or cannot run');
  const command =
    'set -m; ( (until [ -e go ]; do sleep 0.01; done; exec yes) & echo $! > yes.pid ) &';
  const { sandbox } = await setUpWorkbench(t, {
    script: [calling(call('core_bash', { command })), 'Done.'],
  });
  const env = { ZELVANE_SHELL_OUTPUT_LIMIT: String(1 << 20) };
  const host = runInChild(runTurnAndStay, null, { launcher, env });
  t.after(() => host.child.kill('SIGKILL'));
  await until(t, () => fs.existsSync('yes.pid') && sandbox.read('yes.pid').endsWith('\n'));
  const pid = Number(sandbox.read('yes.pid'));
  t.after(() => fs.existsSync(`/proc/${pid}`) && process.kill(pid, 'SIGKILL'));
  // Its group's leader has gone.
  const group = Number(/\) \S+ \d+ (\d+)/.exec(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'))[1]);
  assert.notEqual(group, pid);
  await until(t, () => !fs.existsSync(`/proc/${group}`));
  sandbox.write('go', '');

  await assertCaptureBounded(pid, 256 << 20, 2 ** 31);
  sandbox.write('stop', '');
  const { code, stderr } = await host;
  assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
});

// The cap on watched captures bounds the host's descriptors, never what a capture holds.
test('past the cap on watched captures, each stays within its limit', PATIENCE, async (t) => {
  const JOBS = 300;
  const chunk = 16 << 10;
  // Sixteen chunks each, with a pause between them that no fork pays for: reading a pipe that
  // none writes to.
  const job =
    `(exec 9<>pause; until [ -e go ]; do read -t 0.05 -u 9; done;` +
    ` for ((n = 0; n < 16; n++)); do printf '%${chunk}s' ''; read -t 0.05 -u 9; done;` +
    ` echo $BASHPID >> wrote; read -u 9) & echo $! >> jobs.pid`;
  const calls = Array.from({ length: JOBS }, () => call('core_bash', { command: job }));
  const { sandbox, session } = await startSession(t, {
    approval: 'agent-full',
    script: [calling(...calls), 'Done.'],
  });
  require('node:child_process').execFileSync('mkfifo', ['pause']);
  let jobs = [];
  t.after(() => {
    for (const pid of jobs) if (fs.existsSync(`/proc/${pid}`)) process.kill(pid, 'SIGKILL');
  });
  limitShellOutput(t, 4 * chunk);
  await session.execute('Go');
  jobs = sandbox.read('jobs.pid').split('\n').filter(Boolean).map(Number);
  assert.equal(jobs.length, JOBS);
  sandbox.write('go', '');

  const wrote = () => (fs.existsSync('wrote') ? sandbox.read('wrote').split('\n').length - 1 : 0);
  await until(t, () => wrote() === JOBS);
  // Each wrote sixteen chunks; kept within its limit, none holds more than eight.
  const past = jobs.filter((pid) => fs.statSync(`/proc/${pid}/fd/1`).size > 8 * chunk);
  assert.deepEqual(past, []);
});

test('output of NUL bytes keeps the exit code, and its bytes as they are', async (t) => {
  const commands = ['head -c 30000 /dev/zero; exit 3', String.raw`printf 'a\0b\1c'`];
  const { session } = await startSession(t, {
    approval: 'agent-full',
    script: [calling(...commands.map((command) => call('core_bash', { command }))), 'Done.'],
  });
  await session.execute('Go');

  const results = (await session.getHistory()).filter(({ role }) => role === 'tool');
  const [zeros, few] = results.map(({ content }) => JSON.parse(content));
  assert.deepEqual([zeros.data.exit_code, zeros.data.interrupted], [3, false]);
  assert.ok(zeros.stdout.startsWith('\0'.repeat(1000)) && zeros.stdout.endsWith('\0\nExit code 3'));
  assert.deepEqual([few.stdout, few.data.exit_code, few.data.interrupted], ['a\0b\x01c', 0, false]);
});

test('a Chromium that fails with its sandbox is reported, never started without it', async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvane-chromium-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const calls = path.join(folder, 'calls');
  fs.writeFileSync(path.join(folder, 'chromium'), `#!/bin/sh\necho "$@" >>'${calls}'\nexit 1\n`, {
    mode: 0o755,
  });
  const { PATH } = process.env;
  const { getuid } = process;
  t.after(() => {
    process.env.PATH = PATH;
    process.getuid = getuid;
  });
  process.env.PATH = `${folder}:${PATH}`;
  process.getuid = () => 1000;

  const { launchChromium } = require('../worker/chromium');
  await assert.rejects(launchChromium(true, () => true), { code: 'browser_launch_failed' });
  const launches = fs.readFileSync(calls, 'utf8').trim().split('\n');
  assert.equal(launches.length, 1);
  assert.doesNotMatch(launches[0], /--no-sandbox/);
});

// Each shape once, made up of its prefix and characters of its kind.
const GITHUB = ['ghp_', 'gho_', 'ghu_', 'ghs_', 'ghr_'];
const SLACK = ['xoxb-', 'xoxp-', 'xoxa-', 'xoxr-', 'xoxs-'];
const TOKENS = [
  ...GITHUB.map((prefix) => `${prefix}q7Wm2Xk9Rt4Zp8Ls1Nv6Bc3Hd5Jf0Ga2Ye`),
  'github_pat_11AQ7WM2X0k9Rt4Zp8Ls1N_v6Bc3Hd5Jf0Ga2YeQ7Wm2Xk9Rt4Zp8Ls1Nv6Bc3Hd5Jf0Ga2YeQ7Wm',
  'glpat-q7Wm2Xk9Rt4Zp8Ls1Nv6',
  ...SLACK.map((prefix) => `${prefix}2418-77031-q7Wm2Xk9Rt4`),
  'AKIAQ7WM2XK9RT4ZP8LS',
  'ASIAQ7WM2XK9RT4ZP8LS',
  'AIzaSyQ7Wm2Xk9Rt4Zp8Ls1Nv6Bc3Hd5Jf0Ga2Y',
  'eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJxN1dtMlhrOSJ9.q7Wm2Xk9Rt4Zp8Ls1Nv6Bc3Hd5Jf0Ga2YeQ7Wm2Xk',
];
const BEARER = 'q7Wm2Xk9.Rt4Zp8Ls-1Nv6';
const BASIC = 'cTdXbTJYazk6UnQ0WnA4';

test('no token of a well-known shape reaches a log, at info or debug level', PATIENCE, async (t) => {
  for (const level of ['info', 'debug']) {
    await t.test(level, async (each) => {
      // Far enough apart that no token is taken with the stretch around another.
      const tokens = TOKENS.join(` ${'.'.repeat(80)} `);
      const commands = [
        // Long enough for the log of a running command.
        `: GH_TOKEN=${tokens}; sleep 1.5`,
        `echo "refused: ${tokens}" >&2; exit 1`,
        `echo 'Authorization: Bearer ${BEARER}, Proxy-Authorization: Basic ${BASIC}' >&2; exit 2`,
      ];
      const { sandbox } = await setUpWorkbench(each, {
        script: [calling(...commands.map((command) => call('core_bash', { command }))), 'Done.'],
      });
      const env = { ZELVANE_LOG_LEVEL: level };
      const { code, stderr } = await runInChild(runTurn, null, { env });
      assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });

      const logs = {};
      for (const name of fs.readdirSync(sandbox.root, { recursive: true })) {
        if (/^zelvane.*\.(log|jsonl)$/.test(path.basename(name))) {
          logs[path.basename(name)] = fs.readFileSync(path.join(sandbox.root, name), 'utf8');
        }
      }
      const all = Object.values(logs).join('\n');
      assert.deepEqual([...TOKENS, BEARER, BASIC].filter((token) => all.includes(token)), []);
      // Each line that used to carry them was written.
      for (const line of [/Executing tool: core_bash/, /Still executing/, /exit_code 1, stderr/]) {
        assert.match(logs['zelvane.log'], line);
      }
      assert.match(logs['zelvane.log'], /Bearer REDACTED, Proxy-Authorization: Basic REDACTED/);
      const packetLogs = Object.keys(logs).filter((name) => name.startsWith('zelvane-packet-'));
      assert.equal(packetLogs.length, level === 'debug' ? 1 : 0);
    });
  }
});
