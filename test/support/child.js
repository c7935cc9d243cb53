'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const PACKAGE_ROOT = path.resolve(__dirname, '../..');

/**
 * A launcher for `runInChild` that has the system calls `calls` ("openat2", "prctl=36", ...)
 * refused with EPERM, as container profiles refuse them; null where the kernel cannot filter
 * system calls. Its program is built beside the module by the tests.
 */
function refusing(calls) {
  const module = fs.realpathSync(path.join(PACKAGE_ROOT, 'build/zelvane.node'));
  const launcher = [path.join(path.dirname(module), 'refuse-calls'), calls.join(',')];
  const [program, ...args] = launcher;
  return spawnSync(program, [...args, 'true']).status === 0 ? launcher : null;
}

/**
 * Runs `body(engine, input)` in a new Node process with this one's variables and directory: a
 * restart, as far as the engine can tell. `body` is sent as source text, so it closes over nothing;
 * `input` and its result travel as JSON. Resolves when the process has ended by itself, with
 * `{ result, code, signal, stdout, stderr }`. The promise's `child` is the process. A `launcher` is
 * a command that runs its further arguments.
 */
function runInChild(body, input = null, options = {}) {
  const { executable = process.execPath, launcher = [], env = {} } = options;
  const script = `
    (async () => (${body})(require(${JSON.stringify(PACKAGE_ROOT)}), ${JSON.stringify(input)}))()
      .then((result) => require('node:fs').writeFileSync(3, JSON.stringify(result ?? null)));`;
  const [program, ...args] = [...launcher, executable, '-e', script];
  const child = spawn(program, args, {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
  });
  const texts = ['', '', '', ''];
  for (const fd of [1, 2, 3]) {
    child.stdio[fd].setEncoding('utf8').on('data', (text) => (texts[fd] += text));
  }
  const ended = new Promise((resolve, reject) => {
    child.on('error', reject).on('close', (code, signal) => {
      const [, stdout, stderr, result] = texts;
      resolve({ result: result ? JSON.parse(result) : undefined, code, signal, stdout, stderr });
    });
  });
  return Object.assign(ended, { child });
}

module.exports = { PACKAGE_ROOT, refusing, runInChild };
