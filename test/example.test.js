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
const { call, calling, setUpWorkbench } = require('./support/session');

const EXAMPLE = require.resolve('../examples/run.js');

/** Starts the example as npm does: in another folder than the caller's. */
async function runExample(args, onQuestion) {
  const env = { ...process.env, npm_lifecycle_event: 'start', INIT_CWD: process.cwd() };
  const stdio = ['pipe', 'pipe', 'inherit'];
  const child = spawn(process.execPath, [EXAMPLE, ...args], { cwd: os.tmpdir(), env, stdio });
  let output = '';
  child.stdout.on('data', (piece) => {
    output += piece;
    if (piece.includes('Allow this?')) onQuestion?.(child);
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

test("the README's example runs in a project that has the package installed", async (t) => {
  const edit = calling(call('core_write', { file_path: 'cli.js', content: 'verbose' }));
  const { sandbox } = await setUpWorkbench(t, { script: [edit, 'Added.'] });
  const readme = fs.readFileSync(path.join(PACKAGE_ROOT, 'README.md'), 'utf8');
  const file = sandbox.write('example.mjs', /^```js\n([^]*?)^```/m.exec(readme)[1]);
  fs.mkdirSync('node_modules');
  fs.symlinkSync(PACKAGE_ROOT, 'node_modules/zelvane-engine');

  const { stdout } = await promisify(execFile)(process.execPath, [file]);

  assert.equal(stdout, 'Added.');
  assert.equal(sandbox.read('cli.js'), 'verbose');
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
