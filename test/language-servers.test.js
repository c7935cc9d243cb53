'use strict';

// The diagnostics tool through a real language server: clangd, started under the name of the
// built-in server, with a flag file that makes it read the workspace's .rs files as C++; and
// through a scripted one that publishes as some servers do, only when diagnostics change.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { setTimeout: pause } = require('node:timers/promises');
const { execFileSync, spawn } = require('node:child_process');
const { call, calling, engine, startSession } = require('./support/session');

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

/**
 * A session whose language server is the scripted one of `support/language-server.js`, with the
 * given variables; `pids()` lists every server started so far.
 */
/**
 * A session whose "rust-analyzer" is test/support/language-server.js, with `variables` set; where
 * `launched`, it is started through `setsid`, by a shell that leaves its number in `launched.pid`
 * and stays once the server has ended, holding its pipes.
 */
async function startWithScriptedServer(t, { variables = {}, approval, launched = false } = {}) {
  const bench = await startSession(t, approval ? { approval } : {});
  const bin = path.join(bench.sandbox.root, 'bin');
  const script = path.join(__dirname, 'support', 'language-server.js');
  const settings = Object.entries({ LS_FOLDER: bench.sandbox.root, ...variables })
    .map(([name, value]) => `${name}='${value}' `).join('');
  fs.mkdirSync(bin);
  const server = `'${process.execPath}' '${script}' "$@"`;
  const launcher = `exec setsid '${path.join(bin, 'launched')}' "$@"`;
  fs.writeFileSync(path.join(bin, 'launched'), `#!/bin/sh\necho $$ > launched.pid\n${settings}${server}\nexec sleep 600\n`, {
    mode: 0o755,
  });
  fs.writeFileSync(path.join(bin, 'rust-analyzer'), `#!/bin/sh\n${launched ? launcher : `${settings}exec ${server}`}\n`, {
    mode: 0o755,
  });
  process.env.PATH = `${bin}:${process.env.PATH}`;
  const pidFile = path.join(bench.sandbox.root, 'pids');
  const pids = () =>
    fs.existsSync(pidFile) ? fs.readFileSync(pidFile, 'utf8').trim().split('\n').map(Number) : [];
  return { ...bench, pids, ...toolsOf(bench) };
}

/** `diagnose(file)` as above, and `run(...calls)`, which makes the calls in one turn. */
function toolsOf(bench) {
  const last = async () => {
    const history = await bench.session.getHistory();
    return JSON.parse(history.findLast(({ role }) => role === 'tool').content);
  };
  const run = async (...calls) => {
    bench.provider.enqueue(calling(...calls), 'Done.');
    await bench.session.execute('Go on');
    return last();
  };
  const diagnose = async (file) => {
    const { stdout, stderr } = await run(call('core_diagnostics', { file_path: file }));
    return stdout + stderr;
  };
  return { run, diagnose };
}

const write = (file, content) => call('core_write', { file_path: file, content });

test('a fix in an included file is reported for the file that includes it', PATIENCE, async (t) => {
  const bench = await startWithClangd(t);
  const { run, diagnose } = { ...bench, ...toolsOf(bench) };
  bench.sandbox.write('defs.rs', 'int other;\n');
  bench.sandbox.write('main.rs', '#include "defs.rs"\nint main() { return value; }\n');
  assert.match(await untilFinished(diagnose, 'main.rs'), /Error: .*main\.rs:2:21 .*value/);

  // clangd tells an included file's change by its size and its time in whole seconds.
  assert.equal((await run(write('defs.rs', 'int value = 1;\n'))).success, true);
  assert.equal(await untilFinished(diagnose, 'main.rs'), 'No diagnostics available for main.rs');
  // A file of no language of the server's leaves the answer as it was.
  assert.equal((await run(write('notes.md', 'Fixed.\n'))).success, true);
  assert.equal(await diagnose('main.rs'), 'No diagnostics available for main.rs');

  // The project-wide call, too, answers for what the files hold after a fix in another one.
  assert.equal((await run(write('defs.rs', 'int other;\n'))).success, true);
  assert.match(await untilFinished(diagnose, 'main.rs'), /Error: .*main\.rs:2:21 .*value/);
  assert.equal((await run(write('defs.rs', 'int value = 2;\n'))).success, true);
  assert.match(await untilFinished(diagnose, ''), /^\n<diagnostic_summary>\nTotal: 0 errors/);
  // And a document that is gone is no longer reported.
  assert.equal((await run(write('defs.rs', 'int other;\n'))).success, true);
  assert.match(await untilFinished(diagnose, ''), /main\.rs:2:21 [^]*Total: 1 errors/);
  fs.rmSync('main.rs');
  assert.match(await untilFinished(diagnose, ''), /^\n<diagnostic_summary>\nTotal: 0 errors/);
});

test('clangd and its background index: the first call of each session reports the error', PATIENCE, async (t) => {
  // A project that its index covers whole, and opened again by each session, from the index that
  // the one before left on disk.
  const files = { 'main.rs': '#include <map>\n#include <string>\nint main() {\n  return missing_name;\n}\n' };
  for (let index = 0; index < 20; index++) {
    files[`part${index}.rs`] = `#include <vector>\nint part${index}() { return ${index}; }\n`;
  }
  const bench = await startWithClangd(t);
  const folder = fs.realpathSync(bench.sandbox.workspace);
  for (const [file, text] of Object.entries(files)) bench.sandbox.write(file, text);
  bench.sandbox.write('compile_commands.json', JSON.stringify(Object.keys(files).map((file) => ({
    directory: folder, file, arguments: ['clang++', '-xc++', '-std=c++17', '-c', file],
  }))));
  const sessions = [bench.chat];
  for (let more = 0; more < 3; more++) sessions.push(await bench.open({ mode: 'build' }));
  for (const [index, { session }] of sessions.entries()) {
    bench.provider.enqueue(calling(call('core_diagnostics', { file_path: 'main.rs' })), 'Seen.');
    await session.execute('Check main.rs');
    const history = await session.getHistory();
    const { stdout, stderr } = JSON.parse(history.findLast(({ role }) => role === 'tool').content);
    assert.match(stdout + stderr, /Error: .*main\.rs:4:10 .*missing_name/, `session ${index + 1}`);
  }
  assert.equal(bench.pids().length, 4);
  // Their servers end with the sessions, before the index that they write goes with the sandbox.
  for (const { id } of sessions) engine.deleteSessionSnapshot(id);
  for (const pid of bench.pids()) await untilGone(pid);
});

test('a server that publishes only on change is reported after each edit', PATIENCE, async (t) => {
  for (const variables of [{}, { LS_PULL: '1' }, { LS_LATE: '300' }]) {
    await t.test(JSON.stringify(variables), async (t) => {
      const { run, diagnose } = await startWithScriptedServer(t, { variables });
      const error = /^\n<file_diagnostics>\nError: .*main\.rs:1:1  found ERROR\n/;
      const edits = [
        ['let x = ERROR;\n', error],
        // The same diagnostics as before, which such a server does not publish again.
        ['let x = ERROR; // again\n', error],
        ['let x = 1;\n', /^No diagnostics available for main\.rs$/],
        ['let x = 2;\n', /^No diagnostics available for main\.rs$/],
      ];
      for (const [text, report] of edits) {
        await run(write('main.rs', text));
        assert.match(await diagnose('main.rs'), report, text);
      }
    });
  }
});

test('a server that stops reading is ended, and the next call starts it again', PATIENCE, async (t) => {
  const { sandbox, diagnose, pids } = await startWithScriptedServer(t);
  sandbox.write('open.rs', 'ERROR\n');
  sandbox.write('stuck.rs', 'STALL\n');
  sandbox.write('later.rs', 'fine\n');
  assert.match(await diagnose('open.rs'), /open\.rs:1:1  found ERROR/);
  // The server reads the file, and then nothing more: the call cannot tell a slow server from it.
  assert.match(await diagnose('stuck.rs'), /has not finished with stuck\.rs/);
  // Now what it was sent stays unread for the whole wait.
  assert.match(
    await diagnose('later.rs'),
    /^The language server rust-analyzer was stopped: it had not read what it was sent for 10 s\. The next call starts it again\.\n/,
  );

  const restarted = await diagnose('later.rs');
  assert.equal(
    restarted,
    'The language server rust-analyzer was started again: it had not read what it was sent for ' +
      '10 s.\nNo diagnostics available for later.rs',
  );
  assert.equal(pids().length, 2);
  // Said once; and the documents that were open are open again, with what they hold.
  assert.equal(await diagnose('later.rs'), 'No diagnostics available for later.rs');
  assert.match(await diagnose(''), /open\.rs:1:1  found ERROR[^]*Total: 1 errors/);
});

test('a read-only session starts no language server until the user allows it', PATIENCE, async (t) => {
  const { sandbox, chat, diagnose, pids } = await startWithScriptedServer(t, { approval: 'read-only' });
  sandbox.write('main.rs', 'ERROR\n');
  assert.match(await diagnose('main.rs'), /^No language server is started in read-only mode[^]*Switch the approval mode to agent/);
  assert.deepEqual(pids(), []);

  await chat.session.setApprovalMode('agent');
  assert.match(await diagnose('main.rs'), /main\.rs:1:1  found ERROR/);
  assert.equal(pids().length, 1);
});

test('the server is shown only what lies in the workspace, and no huge file', PATIENCE, async (t) => {
  const { sandbox, diagnose } = await startWithScriptedServer(t);
  // Sparse: it takes no room on disk.
  fs.truncateSync(sandbox.write('huge.rs', ''), 100 << 20);
  assert.match(await diagnose('huge.rs'), /^File too large for diagnostics \(104857600 bytes\)/);

  const outside = path.join(sandbox.root, 'outside.rs');
  fs.writeFileSync(outside, 'ERROR outside\n');
  sandbox.write('main.rs', 'fine\n');
  // Another process turns main.rs into a link out of the workspace and back, over and over.
  const swapper = spawn(process.execPath, ['-e', `
    const fs = require('node:fs');
    for (let round = 0; ; round++) {
      fs.symlinkSync(${JSON.stringify(outside)}, 'link' + round);
      fs.renameSync('link' + round, 'main.rs');
      fs.writeFileSync('file' + round, 'fine ' + round + '\\n');
      fs.renameSync('file' + round, 'main.rs');
    }`], { stdio: 'ignore' });
  const exited = new Promise((resolve) => swapper.once('exit', resolve));
  try {
    for (let round = 0; round < 40; round++) {
      assert.doesNotMatch(await diagnose('main.rs'), /found ERROR/);
    }
  } finally {
    // Gone before the sandbox is removed: a removal that races its renames fails, and that
    // would leave it running, and this file's process waiting on it for good.
    swapper.kill('SIGKILL');
    await exited;
  }

  // Nor a FIFO put in place of the open document, which would hold the call until written to.
  fs.rmSync('main.rs');
  execFileSync('mkfifo', ['main.rs']);
  assert.equal(await diagnose('main.rs'), 'not a regular file');
});

test('a server still loading its project is asked again once it has loaded', PATIENCE, async (t) => {
  const { sandbox, diagnose } = await startWithScriptedServer(t, {
    variables: { LS_PULL: '1', LS_LOADING: '3000' },
  });
  sandbox.write('main.rs', 'let x = ERROR;\n');
  sandbox.write('clean.rs', 'let x = 1;\n');
  // Both first calls come while it loads, and both answer what it finds once it has.
  assert.match(await diagnose('main.rs'), /^\n<file_diagnostics>\nError: .*main\.rs:1:1  found ERROR\n/);
  assert.equal(await diagnose('clean.rs'), 'No diagnostics available for clean.rs');
});

test('a server that asks to hear of saves hears of each write, and its check is shown', PATIENCE, async (t) => {
  const { sandbox, run, diagnose } = await startWithScriptedServer(t, {
    variables: { LS_PULL: '1', LS_SAVE: '1' },
  });
  const saves = () => fs.readFileSync(path.join(sandbox.root, 'saves'), 'utf8').trim().split('\n');
  const uri = `file://${fs.realpathSync(sandbox.workspace)}/main.rs`;
  const reports = [
    // What the server gives when asked, and beside it what its check of the saved file found.
    ['ERROR\nCHECKED\n', /main\.rs:1:1  found ERROR\nError: .*main\.rs:2:1 \[check\] found CHECKED\n[^]*Total: 2 errors/],
    ['fine\nCHECKED again\n', /^\n<file_diagnostics>\nError: .*main\.rs:2:1 \[check\] found CHECKED\n[^]*Total: 1 errors/],
  ];
  // Once the document is open, the server hears of a save with the write, before any call asks.
  const untilSaves = async (count) => {
    for (let tries = 0; tries < 500 && saves().length < count; tries++) await pause(20);
    return saves().length;
  };
  for (const [index, [text, report]] of reports.entries()) {
    assert.equal((await run(write('main.rs', text))).success, true);
    if (index > 0) assert.equal(await untilSaves(index + 1), index + 1);
    assert.match(await diagnose('main.rs'), report, text);
    assert.equal(saves().length, index + 1);
  }
  // An edit is a save as well.
  const edit = { file_path: 'main.rs', old_string: 'again', new_string: 'once more' };
  const edited = await run(call('core_view', { file_path: 'main.rs' }), call('core_edit', edit));
  assert.equal(edited.success, true, edited.stderr);
  assert.equal(await untilSaves(3), 3);
  assert.match(await diagnose('main.rs'), /main\.rs:2:1 \[check\] found CHECKED\n[^]*Total: 1 errors/);
  assert.deepEqual(saves(), [`${uri} 1`, `${uri} 2`, `${uri} 3`]);

  // A change that no tool made is no save, and the check of the text before it no longer holds.
  sandbox.write('main.rs', 'ERROR\n');
  assert.match(await diagnose('main.rs'), /^\n<file_diagnostics>\nError: .*main\.rs:1:1  found ERROR\n<\/file/);
  assert.equal(saves().length, 3);
});

test('settings changes leave the language server running, but read-only ends it', PATIENCE, async (t) => {
  const { sandbox, chat, session, diagnose, pids } = await startWithScriptedServer(t);
  sandbox.write('main.rs', 'ERROR\n');
  const found = /main\.rs:1:1  found ERROR/;
  assert.match(await diagnose('main.rs'), found);
  const changes = [
    () => engine.setCodeHighlightTheme('monokai'),
    () => engine.setCodeDiffTheme('github'),
    () => engine.setMermaidPreviewEnabled(false),
    () => session.reloadSkills(),
    () => session.reloadConfig(),
    () => session.setApprovalMode('agent-full'),
  ];
  for (const change of changes) {
    await change();
    assert.match(await diagnose('main.rs'), found, String(change));
  }
  assert.equal(pids().length, 1);

  const [first] = pids();
  await chat.session.setApprovalMode('read-only');
  await untilGone(first);
  await chat.session.setApprovalMode('agent');
  assert.match(await diagnose('main.rs'), found);
  assert.equal(pids().length, 2);
});

test('a late publication for an older text does not stand for the text sent after it', PATIENCE, async (t) => {
  const { run, diagnose } = await startWithScriptedServer(t, { variables: { LS_STALE: '1' } });
  assert.equal((await run(write('main.rs', 'ERROR\n'))).success, true);
  assert.match(await diagnose('main.rs'), /main\.rs:1:1  found ERROR/);
  assert.equal((await run(write('main.rs', 'fine\n'))).success, true);
  for (const file of ['main.rs', 'main.rs', '']) {
    assert.match(await diagnose(file), file ? /^No diagnostics available for main\.rs$/ : /Total: 0 errors/);
  }
});

test('a language server behind a launcher ends with what it left behind', PATIENCE, async (t) => {
  const { sandbox, chat, diagnose } = await startWithScriptedServer(t, { launched: true });
  sandbox.write('main.rs', 'ERROR\n');
  assert.match(await diagnose('main.rs'), /main\.rs:1:1  found ERROR/);
  const launcher = Number(sandbox.read('launched.pid'));
  await chat.session.setApprovalMode('read-only');
  await untilGone(launcher);
});

/** Resolves once no process has that id. */
async function untilGone(pid) {
  for (;;) {
    try {
      process.kill(pid, 0);
    } catch {
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
