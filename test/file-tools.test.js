'use strict';

// The file and search tools on files as users have them: CRLF lines, a Makefile's tabs, a block
// quoted without its indentation, patterns that rg refuses, and folders that may not be searched.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const { test } = require('node:test');
const { whereFilePermissionsHold } = require('./support/child');
const { call, calling, startSession } = require('./support/session');

const view = (file) => call('core_view', { file_path: file });
const edit = (file, from, to) =>
  call('core_edit', { file_path: file, old_string: from, new_string: to });
const grep = (pattern) => call('core_grep', { pattern });

/** The results of the session's tools, as the model reads them. */
async function results(chat) {
  const history = await chat.session.getHistory();
  return history.filter(({ role }) => role === 'tool').map(({ content }) => JSON.parse(content));
}

test('an edit takes the line endings of the CRLF file it goes into', async (t) => {
  const text = 'first\r\nsecond\r\nthird\r\n';
  const { chat, session } = await startSession(t, {
    files: { exact: text, loose: text },
    script: [
      calling(
        view('exact'),
        edit('exact', 'second', 'two\nlines'),
        view('loose'),
        edit('loose', '  second\n', '  two\n  lines\n'),
      ),
      'Done.',
    ],
  });
  await session.execute('Edit');

  assert.deepEqual((await results(chat)).map(({ success }) => success), [true, true, true, true]);
  for (const file of ['exact', 'loose']) {
    assert.equal(fs.readFileSync(file, 'utf8'), 'first\r\ntwo\r\nlines\r\nthird\r\n', file);
  }
});

test('a block found by ignoring indentation gets the indentation the file has there', async (t) => {
  const makefile = 'all: out\n\nout:\n\techo one > out\n\nclean:\n\trm -f out\n';
  const python = [
    'class Greeter:',
    '    def greet(self):',
    '        if self.loud:',
    '            return "HI"',
    '        return "hi"',
    '',
  ].join('\n');
  const { chat, session } = await startSession(t, {
    files: { Makefile: makefile, 'greet.py': python },
    script: [
      calling(
        view('Makefile'),
        // Spaces where the file has a tab.
        edit('Makefile', 'out:\n    echo one > out', 'out:\n    echo one > out\n    echo two >> out'),
        view('greet.py'),
        // Quoted without the class's indentation.
        edit(
          'greet.py',
          'def greet(self):\n    if self.loud:\n        return "HI"',
          'def greet(self):\n    if self.loud:\n        return "HI"\n    if self.quiet:\n        return "..."',
        ),
        // A depth that the old text never showed cannot be told.
        edit('Makefile', 'clean:\n    rm -f out', 'clean:\n    rm -f out\n        rm -f log'),
      ),
      'Done.',
    ],
  });
  await session.execute('Edit');

  const [, makeEdit, , pythonEdit, unclear] = await results(chat);
  assert.equal(makeEdit.success, true, makeEdit.stderr);
  assert.equal(pythonEdit.success, true, pythonEdit.stderr);
  assert.equal(unclear.success, false);
  assert.match(unclear.stderr, /only when indentation is ignored.*View the file again/s);

  assert.equal(
    fs.readFileSync('Makefile', 'utf8'),
    'all: out\n\nout:\n\techo one > out\n\techo two >> out\n\nclean:\n\trm -f out\n',
  );
  execFileSync('make', ['--no-print-directory'], { stdio: 'pipe' });
  assert.equal(fs.readFileSync('out', 'utf8'), 'one\ntwo\n');
  execFileSync('python3', ['-m', 'py_compile', 'greet.py'], { stdio: 'pipe' });
  assert.match(fs.readFileSync('greet.py', 'utf8'), /\n {8}if self\.quiet:\n {12}return "\.\.\."\n/);
});

test('a pattern that rg refuses fails the search with its message', async (t) => {
  const { chat, session } = await startSession(t, {
    files: { 'a.txt': 'foo\nbar\n{\n' },
    script: [calling(grep('foo\\nbar'), grep('{'), grep('ba[r]')), 'Done.'],
  });
  await session.execute('Search');

  const [multiline, brace, fine] = await results(chat);
  assert.equal(multiline.success, false);
  assert.match(multiline.stderr, /not allowed in a regex[^]*--multiline/);
  assert.equal(brace.success, false);
  assert.match(brace.stderr, /^regex parse error:[^]*repetition operator missing expression/);
  assert.equal(fine.stdout, 'a.txt:2:bar');
});

test('a file in a folder that may not be searched is denied, not missing', async (t) => {
  if (!whereFilePermissionsHold(t, __filename)) return;
  const { chat, session } = await startSession(t, {
    files: { 'closed/f': 'x\n' },
    script: [
      calling(
        view('closed/f'),
        view('closed/absent'),
        call('core_grep', { pattern: 'x', path: 'closed' }),
        call('core_glob', { pattern: 'f', path: 'closed' }),
        call('core_glob', { pattern: '*.txt', path: 'closed' }),
        call('core_write', { file_path: 'closed/new', content: 'y\n' }),
        edit('closed/f', 'x', 'y'),
        call('core_diagnostics', { file_path: 'closed/f' }),
      ),
      'Done.',
    ],
  });
  fs.chmodSync('closed', 0o600);
  await session.execute('View');
  fs.chmodSync('closed', 0o755);

  const [denied, absent, ...others] = await results(chat);
  assert.equal(denied.success, false);
  assert.match(denied.stderr, /Permission denied/);
  assert.doesNotMatch(denied.stderr, /not found/);
  assert.match(absent.stderr, /Permission denied/);
  // A folder that can be listed but not searched is never reported as searched and empty.
  for (const result of others) {
    assert.equal(result.success, false, JSON.stringify(result));
    assert.match(result.stderr, /Permission denied/);
    assert.match(result.stderr, /closed/);
  }
});

test('a search, a listing and each file tool say what they could not read', async (t) => {
  if (!whereFilePermissionsHold(t, __filename)) return;
  const locked = ['src/locked', 'src/deep/er/locked', 'other/locked'];
  const files = { 'src/found.txt': 'needle\n', 'sealed': 'needle\n', 'open/f': 'x\n' };
  for (const folder of locked) files[`${folder}/hidden.txt`] = 'needle\n';
  const { chat, session } = await startSession(t, {
    files,
    script: [
      calling(
        call('core_grep', { pattern: 'needle', path: 'src' }),
        call('core_grep', { pattern: 'absent' }),
        call('core_glob', { pattern: '**/*.txt' }),
        call('core_ls', { path: 'src' }),
        call('core_ls', { path: 'src/locked' }),
        view('sealed'),
        edit('sealed', 'needle', 'pin'),
        call('core_write', { file_path: 'sealed', content: 'pin\n' }),
      ),
      'Done.',
    ],
  });
  for (const folder of locked) fs.chmodSync(folder, 0);
  fs.chmodSync('sealed', 0);
  try {
    await session.execute('Search');
  } finally {
    for (const folder of locked) fs.chmodSync(folder, 0o755);
    fs.chmodSync('sealed', 0o644);
  }

  const [grepped, missed, globbed, listed, closed, ...fileTools] = await results(chat);
  assert.equal(grepped.success, true, grepped.stderr);
  assert.match(grepped.stdout, /found\.txt:1:needle/);
  assert.match(grepped.stdout, /Could not search 2 folders \(Permission denied[^\n]*: locked\/, /);
  assert.match(grepped.stdout, /deep\/er\/locked\//);
  assert.doesNotMatch(grepped.stdout, /hidden/);
  // From the workspace, the one unreadable file and three folders.
  assert.match(missed.stdout, /^Could not search 3 folders \(Permission denied/);
  assert.equal(globbed.success, true, globbed.stderr);
  assert.match(globbed.stdout, /src\/found\.txt/);
  assert.match(globbed.stdout, /Could not search 3 folders[^\n]*other\/locked\//);

  assert.equal(listed.success, true, listed.stderr);
  assert.match(listed.stdout, /locked\/ \(unreadable\)/);
  assert.match(listed.stdout, /└── found\.txt/);
  assert.equal(closed.success, false);
  assert.match(closed.stderr, /Failed to list '.*src\/locked': Permission denied/);

  for (const result of fileTools) {
    assert.equal(result.success, false, JSON.stringify(result));
    assert.match(result.stderr, /Permission denied/, result.stderr);
  }
});
