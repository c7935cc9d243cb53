'use strict';

// The file tools where workspaces really live: reached through a linked folder, and in a container
// that refuses system calls it does not know.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { PACKAGE_ROOT, refusing, runInChild, whereFilePermissionsHold } = require('./support/child');
const { call, calling, startSession } = require('./support/session');

/** The launcher that refuses openat2 with `error`, or null where it cannot. */
const refusingOpenat2 = (error) => refusing([`openat2:${os.constants.errno[error]}`]);

/**
 * Enters the workspace through a link to it, as a shell does: the current directory is the real
 * path, and `PWD` the linked one. "lnk" is a link made with "$PWD/sub".
 */
function enterThroughLink(sandbox) {
  const linked = path.join(sandbox.root, 'linked');
  fs.symlinkSync(sandbox.workspace, linked);
  process.chdir(linked);
  process.env.PWD = linked;
  fs.mkdirSync('sub');
  fs.writeFileSync('sub/f', 'inside\n');
  fs.writeFileSync('plain', 'plain\n');
  fs.symlinkSync(path.join(linked, 'sub'), 'lnk');
}

// Each call, and what its result must hold.
const CALLS = [
  [call('core_view', { file_path: 'plain' }), /1 {2}plain/],
  [call('core_view', { file_path: 'lnk/f' }), /1 {2}inside/],
  [call('core_ls', { path: 'lnk' }), /"success":true.*f/],
  [call('core_write', { file_path: 'lnk/made/new', content: 'written' }), /"success":true/],
  [
    call('core_edit', { file_path: 'lnk/f', old_string: 'inside', new_string: 'edited' }),
    /"success":true/,
  ],
  [call('core_grep', { pattern: 'edited', path: 'lnk' }), /f:1:edited/],
  [call('core_grep', { pattern: 'edited', path: 'lnk/f' }), /:1:edited/],
  [call('core_glob', { pattern: '**/new', path: 'lnk' }), /made\/new/],
];

/** Runs in a child: one turn in a confined session. */
async function turn(engine) {
  const session = await engine.Session.open(engine.createSessionId());
  await session.setAgentMode('build');
  await session.setApprovalMode('agent');
  await session.execute('Go');
  const history = await session.getHistory();
  return history.filter(({ role }) => role === 'tool').map(({ content }) => content);
}

// How the turn runs, and whether it cannot.
const SETTINGS = [
  ['in a workspace entered through a linked folder', () => turn(require(PACKAGE_ROOT)), false],
  // A container's profile may refuse it with any of these.
  ...['EPERM', 'ENOSYS', 'EINVAL'].map((refusal) => [
    `with openat2 refused with ${refusal} as well`,
    async () => {
      const ended = await runInChild(turn, null, { launcher: refusingOpenat2(refusal) });
      assert.equal(ended.code, 0, ended.stderr);
      return ended.result;
    },
    !refusingOpenat2(refusal) && 'refuse-calls is not built (scripts/test builds it) or cannot run',
  ]),
];

for (const [name, run, skip] of SETTINGS) {
  test(`every file tool follows a link that stays inside, ${name}`, { skip }, async (t) => {
    const { provider, sandbox } = await startSession(t);
    enterThroughLink(sandbox);
    provider.enqueue(calling(...CALLS.map(([toolCall]) => toolCall)), 'Done.');

    const results = await run();
    assert.equal(results.length, CALLS.length);
    CALLS.forEach(([{ name: tool }, expected], index) => {
      assert.match(results[index], expected, `${tool}: ${results[index]}`);
    });
    assert.equal(fs.readFileSync('sub/made/new', 'utf8'), 'written');
    assert.equal(fs.readFileSync('sub/f', 'utf8'), 'edited\n');
  });
}

test('the search tools fail for a path that they cannot search', async (t) => {
  const { chat, session, provider } = await startSession(t, { approval: 'agent' });
  fs.mkdirSync('closed');
  fs.writeFileSync('closed/f', 'x');
  fs.chmodSync('closed', 0);
  fs.symlinkSync('missing', 'dangling');
  const searches = [
    [call('core_grep', { pattern: 'x', path: 'absent' }), /Path does not exist: .*absent/],
    [call('core_glob', { pattern: '*', path: 'absent' }), /Path does not exist: .*absent/],
    [call('core_grep', { pattern: 'x', path: 'dangling' }), /Path does not exist: .*dangling/],
    [call('core_glob', { pattern: '*', path: 'dangling/x' }), /Path does not exist: .*dangling/],
  ];
  // Root reads any folder.
  if (process.getuid() !== 0) {
    const refused = /Failed to search '.*closed': Permission denied/;
    searches.push(
      [call('core_grep', { pattern: 'x', path: 'closed' }), refused],
      [call('core_glob', { pattern: '*', path: 'closed' }), refused],
    );
  }
  provider.enqueue(calling(...searches.map(([search]) => search)), 'Done.');
  await session.execute('Search');
  fs.chmodSync('closed', 0o755);

  const results = (await chat.transcript()).filter((line) => line.startsWith('tool'));
  searches.forEach(([, expected], index) => {
    assert.match(results[index], /"success":false/);
    assert.match(results[index], expected);
  });
});

/**
 * The file tools' results in a current folder that `enter` goes into and then puts out of reach by
 * its own path, though it is still there. `leave` undoes that.
 */
async function toolsOutOfReach(t, enter, leave) {
  const { chat, session, provider, sandbox } = await startSession(t, { approval: 'agent' });
  const tools = [
    call('core_view', { file_path: 'f' }),
    call('core_ls', { path: '.' }),
    call('core_glob', { pattern: '*' }),
    call('core_grep', { pattern: 'x' }),
    call('core_write', { file_path: 'new', content: 'x' }),
    call('core_edit', { file_path: 'f', old_string: 'x', new_string: 'y' }),
  ];
  provider.enqueue(calling(...tools), 'Done.');
  enter(sandbox);
  try {
    await session.execute('Go');
  } finally {
    process.chdir(sandbox.workspace);
    leave(sandbox);
  }
  const results = (await chat.transcript()).filter((line) => line.startsWith('tool'));
  assert.equal(results.length, tools.length);
  tools.forEach(({ name }, index) => {
    assert.match(results[index], /"success":false.*"stderr":"Failed to determine workspace root"/, name);
  });
}

test('a current folder deeper than a path may be is no workspace', async (t) => {
  const folder = 'd'.repeat(200);
  await toolsOutOfReach(
    t,
    () => {
      fs.mkdirSync('deep');
      process.chdir('deep');
      for (let depth = 0; depth < 25; depth++) {
        fs.mkdirSync(folder);
        process.chdir(folder);
      }
      fs.writeFileSync('f', 'x\n');
    },
    // Deeper than node's own calls reach.
    () => execFileSync('rm', ['-rf', 'deep']),
  );
});

test('a current folder below one that may not be searched is no workspace', async (t) => {
  if (!whereFilePermissionsHold(t, __filename)) return;
  await toolsOutOfReach(
    t,
    ({ workspace }) => {
      fs.mkdirSync('closed/inner', { recursive: true });
      fs.writeFileSync('closed/inner/f', 'x\n');
      process.chdir('closed/inner');
      fs.chmodSync(path.join(workspace, 'closed'), 0);
    },
    ({ workspace }) => fs.chmodSync(path.join(workspace, 'closed'), 0o755),
  );
});
