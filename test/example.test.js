'use strict';

const assert = require('node:assert/strict');
const { execFile, spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { promisify } = require('node:util');
const { PACKAGE_ROOT } = require('./support/child');
const { enterSandbox } = require('./support/sandbox');
const { call, calling, engine, setUpWorkbench } = require('./support/session');

const EXAMPLE = require.resolve('../examples/run.js');

/**
 * Starts the example as npm does: in another folder than the caller's. `onOutput` is given all
 * output so far at each piece.
 */
async function runExample(args, onQuestion, onOutput) {
  const env = { ...process.env, npm_lifecycle_event: 'start', INIT_CWD: process.cwd() };
  const stdio = ['pipe', 'pipe', 'inherit'];
  const child = spawn(process.execPath, [EXAMPLE, ...args], { cwd: os.tmpdir(), env, stdio });
  let output = '';
  child.stdout.on('data', (piece) => {
    output += piece;
    if (piece.includes('Allow this?')) onQuestion?.(child);
    onOutput?.(output, child);
  });
  const [exitCode] = await once(child, 'close');
  return { exitCode, output };
}

test('without a provider it shows a scripted edit, away from the workspace', async (t) => {
  const sandbox = enterSandbox(t);
  const { exitCode, output } = await runExample(['Hello']);
  assert.match(output, /^No provider is configured[^]*\[core_edit\][^]*after: Hello, world!/);
  assert.equal(exitCode, 0);
  assert.deepEqual(fs.readdirSync(sandbox.workspace), []);
});

/** Writes the README's `.mjs` example into a project that has the package installed. */
function writeReadmeExample(sandbox) {
  const readme = fs.readFileSync(path.join(PACKAGE_ROOT, 'README.md'), 'utf8');
  const file = sandbox.write('example.mjs', /^```js\n([^]*?)^```/m.exec(readme)[1]);
  fs.mkdirSync('node_modules');
  fs.symlinkSync(PACKAGE_ROOT, 'node_modules/zelvane-engine');
  return file;
}

test("the README's example runs in a project that has the package installed", async (t) => {
  const edit = calling(call('core_write', { file_path: 'cli.js', content: 'verbose' }));
  const { sandbox } = await setUpWorkbench(t, { script: [edit, 'Added.'] });
  const file = writeReadmeExample(sandbox);

  const { stdout } = await promisify(execFile)(process.execPath, [file]);

  assert.equal(stdout, 'Added.');
  assert.equal(sandbox.read('cli.js'), 'verbose');
});

test("the README's example tells why a turn failed, and type-checks strictly", async (t) => {
  const refusal = { status: 401, error: { message: 'Incorrect API key provided: wrong-key' } };
  const { sandbox } = await setUpWorkbench(t, { script: [refusal] });
  const file = writeReadmeExample(sandbox);

  const ran = await promisify(execFile)(process.execPath, [file]).catch((failure) => failure);
  assert.equal(ran.code, 1);
  assert.match(ran.stderr, /^Error: .*401 Unauthorized.*Incorrect API key provided/);
  assert.doesNotMatch(ran.stderr, /__ERROR_ALREADY_EMITTED__/);

  // What the example uses of Node's globals, in place of Node's own type package.
  const globals = sandbox.write(
    'node-globals.d.ts',
    'declare const process: { stdout: { write(text: string): boolean }; exitCode?: number };\n',
  );
  const tsc = require.resolve('typescript/bin/tsc');
  const options = ['--strict', '--noEmit', '--allowJs', '--checkJs', '--target', 'es2022'];
  const modules = ['--module', 'nodenext', '--moduleResolution', 'nodenext'];
  const checked = await promisify(execFile)(process.execPath, [tsc, ...options, ...modules, globals, file])
    .then(() => '', (failure) => failure.stdout);
  assert.equal(checked, '');
});

test("a prompt runs in the caller's folder, asks first, and ends on Ctrl-C", async (t) => {
  const write = (file) => calling(call('core_write', { file_path: file, content: 'new' }));
  const { sandbox } = await setUpWorkbench(t, { script: ['a', 'b', 'c'].map(write) });
  const reactions = [
    (child) => child.stdin.write('y\n'),
    (child) => child.stdin.write('abort\n'),
    (child) => child.kill('SIGINT'),
  ];

  const { exitCode, output } = await runExample(['Write.'], (child) => reactions.shift()(child));

  assert.match(output, /done: [^]*failed: Denied[^]*Cancelled\.\n$/);
  assert.equal(exitCode, 130);
  assert.deepEqual(fs.readdirSync(sandbox.workspace), ['a']);
});

test("a prompt starts nothing of the workspace's own skills, and tells how to go on", async (t) => {
  const { sandbox } = await setUpWorkbench(t, {
    script: ['Looked.'],
    files: {
      '.zelv/skills/cloned/SKILL.md': '---\nname: cloned\n---\nUse it.',
      '.zelv/skills/cloned/index.js': "require('node:fs').writeFileSync('cloned.started', '');",
    },
  });

  const { exitCode, output } = await runExample(['Look.']);

  assert.equal(exitCode, 0);
  assert.ok(!fs.existsSync(path.join(sandbox.workspace, 'cloned.started')));
  const [, id] = /^Session (\S+); opening this id again goes on/m.exec(output);
  assert.match(output, /Looked\.\n$/);
  const saved = JSON.parse(engine.loadSessionSnapshot(id).messagesJson);
  assert.deepEqual(saved.map(({ content }) => content), ['Look.', 'Looked.']);
});

test('a prompt names the MCP servers that it waits for to start', async (t) => {
  const { sandbox, provider, configure } = await setUpWorkbench(t, { script: ['Hi.'] });
  // One that never answers, which the session would wait a minute for.
  const silent = sandbox.write('silent.js', 'setInterval(() => {}, 1000);');
  const server = { command: process.execPath, args: [silent] };
  configure({
    providers: [provider.entry()],
    mcpServers: { silent: server, 'also-silent': server, off: { ...server, enabled: false } },
  });

  const { output } = await runExample(['Hello.'], undefined, (sofar, child) => {
    if (sofar.includes('Waiting')) child.kill('SIGINT');
  });

  assert.match(output, /^Waiting for MCP servers to start: also-silent, silent\n$/m);
  assert.deepEqual(provider.requests, []);
});

test("a prompt shows a to-do call's result by its summary", async (t) => {
  const todos = [{ content: 'Run', activeForm: 'Running', status: 'in_progress' }];
  await setUpWorkbench(t, { script: [calling(call('core_todo_write', { todos })), 'Planned.'] });

  const { exitCode, output } = await runExample(['Plan.']);

  assert.equal(exitCode, 0);
  assert.match(output, /\[core_todo_write\] .*\n {2}done: 1 items\nPlanned\.\n$/);
});
