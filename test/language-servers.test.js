'use strict';

// The diagnostics tool through a real language server: clangd, started under the name of the
// built-in server, with a flag file that makes it read the workspace's .rs files as C++.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { call, calling, startSession } = require('./support/session');

const PATIENCE = { timeout: 240_000 };

// Enough of the standard library to keep clangd busy for seconds before it publishes.
const HEADERS = [
  'algorithm', 'chrono', 'filesystem', 'functional', 'future', 'iostream', 'map', 'memory',
  'numeric', 'optional', 'random', 'regex', 'set', 'sstream', 'string', 'thread', 'tuple',
  'unordered_map', 'variant', 'vector',
].map((header) => `#include <${header}>\n`).join('');
const BROKEN = `${HEADERS}int main() {\n  return missing_name;\n}\n`;
// New headers make the server analyse them all again before it can answer.
const FIXED = `#include <complex>\n#include <valarray>\n${HEADERS}int main() {\n  return 0;\n}\n`;

const OLD_ERROR = /missing_name/;

/** A session whose language server is clangd; `pids()` lists every server started so far. */
async function startWithClangd(t) {
  const bench = await startSession(t, { files: { 'compile_flags.txt': '-xc++\n-std=c++17\n' } });
  const bin = path.join(bench.sandbox.root, 'bin');
  const pidFile = path.join(bench.sandbox.root, 'server-pids');
  fs.mkdirSync(bin);
  fs.writeFileSync(
    path.join(bin, 'rust-analyzer'),
    `#!/bin/sh\necho $$ >> '${pidFile}'\nexec clangd --log=error "$@"\n`,
    { mode: 0o755 },
  );
  process.env.PATH = `${bin}:${process.env.PATH}`;
  const pids = () => fs.readFileSync(pidFile, 'utf8').trim().split('\n').map(Number);

  /** What one call of the tool reports for the file, as the model reads it. */
  const diagnose = async (file) => {
    bench.provider.enqueue(calling(call('core_diagnostics', { file_path: file })), 'Seen.');
    await bench.session.execute(`Check ${file}`);
    const history = await bench.session.getHistory();
    const { stdout, stderr } = JSON.parse(history.findLast(({ role }) => role === 'tool').content);
    return stdout + stderr;
  };
  return { ...bench, pids, diagnose };
}

/** The first report once the server has finished with the file. */
async function untilFinished(diagnose, file) {
  for (;;) {
    const report = await diagnose(file);
    if (!/has not finished with/.test(report)) return report;
  }
}

test('diagnostics answer the text that the file holds now', PATIENCE, async (t) => {
  const { sandbox, diagnose } = await startWithClangd(t);
  sandbox.write('main.rs', BROKEN);
  const broken = await untilFinished(diagnose, 'main.rs');
  assert.match(broken, /Error: .*main\.rs:[0-9]+:10 .*missing_name/);
  assert.match(broken, /Total: 1 errors/);

  sandbox.write('main.rs', FIXED);
  const fixed = await diagnose('main.rs');
  assert.doesNotMatch(fixed, OLD_ERROR);
  assert.match(fixed, /No diagnostics available for main\.rs|has not finished/);
  // The same text again needs no new analysis, and is never answered with the old one.
  assert.equal(await diagnose('main.rs'), 'No diagnostics available for main.rs');
});

test('a language server that was killed is started again by the next call', PATIENCE, async (t) => {
  const { sandbox, diagnose, pids } = await startWithClangd(t);
  sandbox.write('main.rs', 'int main() { return 0; }\n');
  assert.equal(await untilFinished(diagnose, 'main.rs'), 'No diagnostics available for main.rs');
  const [first] = pids();
  process.kill(first, 'SIGKILL');

  sandbox.write('other.rs', 'int f() { return unknown_name; }\n');
  assert.match(await untilFinished(diagnose, 'other.rs'), /Error: .*other\.rs:1:18 .*unknown_name/);
  assert.equal(pids().length, 2);
  assert.notEqual(pids()[1], first);
});
