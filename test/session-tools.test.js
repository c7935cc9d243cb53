'use strict';

// What a session's tools keep between calls belongs to that session, and ends with it.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const { once } = require('node:events');
const { test } = require('node:test');
const { setTimeout: pause } = require('node:timers/promises');
const { call, calling, engine, setUpWorkbench } = require('./support/session');

const view = (file) => call('core_view', { file_path: file });
const write = (file, content) => call('core_write', { file_path: file, content });
const edit = (file, from, to) =>
  call('core_edit', { file_path: file, old_string: from, new_string: to });

/** The results that the tools of the session's last turn gave, as the model reads them. */
async function lastResults(chat) {
  const history = await chat.session.getHistory();
  const start = history.findLastIndex(({ role }) => role === 'user');
  return history.slice(start).filter(({ role }) => role === 'tool').map(({ content }) => content);
}

const CHANGED = (file) =>
  `File '${file}' has been modified since it was last read. ` +
  'Please re-read the file before editing.';

const isAlive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

const PATIENCE = { timeout: 60_000 };

test('a session that is deleted or cleared takes its shell with it', PATIENCE, async (t) => {
  const endings = [...Array(5).fill('deleteSessionSnapshot'), 'clearSessionSnapshot'];
  const { open } = await setUpWorkbench(t, {
    script: endings.flatMap(() => [calling(call('core_bash', { command: 'echo $$' })), 'Done.']),
  });
  // A shell holds pipes to the engine; connections and files come and go for other reasons.
  const pipes = () =>
    fs.readdirSync('/proc/self/fd').filter((fd) => {
      try {
        return fs.readlinkSync(`/proc/self/fd/${fd}`).startsWith('pipe:');
      } catch {
        return false;
      }
    }).length;
  const before = pipes();
  const shells = [];
  for (const ending of endings) {
    const chat = await open({ mode: 'build' });
    await chat.session.execute('Go');
    const [result] = await lastResults(chat);
    shells.push(Number(JSON.parse(result).stdout));
    engine[ending](chat.id);
  }
  assert.equal(shells.filter(Number.isInteger).length, endings.length, String(shells));
  while (shells.some(isAlive) || pipes() > before) await pause(20, null, { signal: t.signal });
});

test("a deleted session's browser worker ends with it", { timeout: 120_000 }, async (t) => {
  const site = http.createServer((_, response) => response.end('<title>Open</title>'));
  await once(site.listen(0, '127.0.0.1'), 'listening');
  t.after(() => site.close());
  const url = `http://127.0.0.1:${site.address().port}/`;
  const { open, sandbox } = await setUpWorkbench(t, {
    script: [calling(call('core_browser', { action: 'navigate', url, timeout_ms: 60_000 })), 'Ok'],
  });
  // The worker and its browser, which have the sandbox's home.
  const home = `HOME=${sandbox.home}\0`;
  const started = () =>
    fs.readdirSync('/proc').filter((pid) => {
      try {
        return fs.readFileSync(`/proc/${Number(pid)}/environ`, 'utf8').includes(home);
      } catch {
        return false;
      }
    });
  const chat = await open({ mode: 'build' });
  await chat.session.execute('Open it');
  assert.equal(JSON.parse((await lastResults(chat))[0]).data.title, 'Open');
  assert.notDeepEqual(started(), []);

  engine.deleteSessionSnapshot(chat.id);
  while (started().length > 0) await pause(20, null, { signal: t.signal });
});

test('a file seen in one session vouches for nothing in another', async (t) => {
  const { open } = await setUpWorkbench(t, {
    files: { f: 'one', g: 'gee' },
    script: [
      calling(view('f')),
      'Seen.',
      calling(view('f'), view('g')),
      'Seen too.',
      calling(write('f', 'three'), edit('g', 'gee', 'gone')),
      'Done.',
    ],
  });
  const first = await open({ mode: 'build' });
  const second = await open({ mode: 'build' });
  await first.session.execute('Look');
  fs.writeFileSync('f', 'two');
  await second.session.execute('Look');
  await first.session.execute('Change them');

  const [written, edited] = (await lastResults(first)).map((result) => JSON.parse(result).stderr);
  assert.equal(written, CHANGED('f'));
  assert.match(edited, /^File 'g' has not been read/);
  assert.deepEqual([fs.readFileSync('f', 'utf8'), fs.readFileSync('g', 'utf8')], ['two', 'gee']);
});

test("core_write judges a change by the file's content, not by its time", async (t) => {
  const round = [calling(view('f')), 'Seen.', calling(write('f', 'written')), 'Written.'];
  const { open } = await setUpWorkbench(t, { files: { f: 'mine' }, script: [...round, ...round] });
  const chat = await open({ mode: 'build' });
  const hour = 3600_000;
  const cases = [
    // Only touched, so still what the model saw.
    { change: () => fs.utimesSync('f', new Date(), new Date(Date.now() + hour)), refused: false },
    // Changed, and given an older time, as a copy that keeps times would.
    {
      change: () => {
        fs.writeFileSync('f', 'theirs');
        fs.utimesSync('f', new Date(), new Date(Date.now() - hour));
      },
      refused: true,
    },
  ];
  for (const { change, refused } of cases) {
    await chat.session.execute('Look');
    change();
    await chat.session.execute('Write');
    const [{ stderr }] = (await lastResults(chat)).map((result) => JSON.parse(result));
    assert.equal(stderr, refused ? CHANGED('f') : '');
    assert.equal(fs.readFileSync('f', 'utf8'), refused ? 'theirs' : 'written');
  }
});
