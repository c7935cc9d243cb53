'use strict';

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { runInChild } = require('./support/child');
const { enterSandbox } = require('./support/sandbox');
const { PROTOCOLS, Stall } = require('./support/scripted-provider');
const { engine, startSession, storedTranscript } = require('./support/session');

const messages = (...texts) => JSON.stringify(texts.map((content) => ({ role: 'user', content })));

function save(id, messagesJson) {
  engine.saveSessionSnapshot(id, 2, 0, 0, 'plan', 'agent', ...Array(5), messagesJson);
}

/** Runs SQL from another process. */
function sql(sandbox, statement, file = 'session_snapshot.db') {
  const database = path.join(sandbox.dataDir, file);
  return execFileSync('sqlite3', [database, statement], { encoding: 'utf8' }).trim();
}

const refuse = (event, table) =>
  `CREATE TRIGGER refuse BEFORE ${event} ON ${table} BEGIN SELECT RAISE(ABORT, 'refused'); END`;

const assertEntries = (actual, expected) =>
  assert.deepEqual(Object.entries(actual), Object.entries(expected));

test('a saved session comes back with its keys in order, and without absent ones', (t) => {
  enterSandbox(t);
  assert.deepEqual(engine.listSessionSnapshots(), []);
  const given = '[{"role":"assistant","reasoning_content":"x","tool_calls":[]}]';
  engine.saveSessionSnapshot('s', 2, 7, 8, 'plan', 'agent', 'r', 't', 'p', 'i', 'n', '[]');
  engine.saveSessionSnapshot('s', 3, 9, 9, 'build', 'read-only', null, 'T', 'p', 'i', null, given);

  const snapshot = engine.loadSessionSnapshot('s');
  assert.ok(snapshot.updatedAtMs > 9);
  const common = {
    createdAtMs: 7,
    updatedAtMs: snapshot.updatedAtMs,
    currentRevision: 0,
    agentMode: 'build',
    approvalMode: 'read-only',
    title: 'T',
    providerId: 'p',
    modelId: 'i',
  };
  const messagesJson = '[{"role":"assistant","content":"","tool_calls":[]}]';
  assertEntries(snapshot, { version: 2, sessionId: 's', ...common, messagesJson });
  const meta = { sessionId: 's', version: 2, ...common, messageCount: 1, compactCount: 0 };
  assertEntries(engine.loadSessionMeta('s'), meta);

  assert.throws(() => save('s', '{}'), /^Error: Failed to parse messages: /);
  assert.deepEqual(engine.listSessionSnapshots(), [meta]);
});

test('a save refuses what no session could open, and a version that does not fit', async (t) => {
  enterSandbox(t);
  const refused = {
    'proj/main': 'Invalid session id: it may not hold "/" or a control character',
    '': 'Invalid session id: it is blank',
    '..': 'Invalid session id: it may not be "." or ".."',
    ['x'.repeat(1025)]: 'Invalid session id: it is longer than 1024 bytes',
  };
  for (const [id, message] of Object.entries(refused)) {
    assert.throws(() => save(id, '[]'), { message }, id);
    await assert.rejects(engine.Session.open(id), { message }, id);
  }
  for (const version of [-1, 65536]) {
    const saved = () => engine.saveSessionSnapshot('s', version, 0, 0, 'plan', 'agent', ...Array(5), '[]');
    assert.throws(saved, { message: `Invalid snapshot version ${version}: it must lie between 0 and 65535` });
  }
  save('x'.repeat(1024), '[]');
  assert.deepEqual(engine.listSessionSnapshots().map(({ sessionId }) => sessionId.length), [1024]);
});

test('clearing hides a session until its next save, and deleting takes all or nothing', (t) => {
  const sandbox = enterSandbox(t);
  const listed = () => engine.listSessionSnapshots().map((meta) => meta.sessionId);
  for (const id of ['1', '3', '2']) save(id, messages('a'));
  sql(sandbox, 'UPDATE sess_snapshot_meta SET updated_at_ms = session_id');
  assert.deepEqual(listed(), ['3', '2', '1']);

  engine.clearSessionSnapshot('2');
  assert.deepEqual([engine.loadSessionSnapshot('2'), engine.loadSessionMeta('2')], [null, null]);
  assert.deepEqual(listed(), ['3', '1']);
  save('2', messages('a'));
  assert.deepEqual(listed(), ['2', '3', '1']);

  engine.compactSessionSnapshot('2', messages('b'), 0, 0);
  sql(sandbox, refuse('DELETE', 'sess_snapshot_meta'));
  assert.throws(() => engine.deleteSessionSnapshot('2'), { code: 'GenericFailure', message: 'refused' });
  assert.deepEqual(storedTranscript('2'), ['user: b']);

  sql(sandbox, 'DROP TRIGGER refuse');
  for (const id of ['2', 'unknown']) engine.deleteSessionSnapshot(id);
  assert.doesNotMatch(sql(sandbox, '.dump'), /'2'/);
  assert.deepEqual(listed(), ['3', '1']);
});

test('every compaction can be listed and restored', (t) => {
  const sandbox = enterSandbox(t);
  const batches = () =>
    engine.getSessionCompactHistory('s').map(({ compactAtMs, ...rest }) => Object.values(rest));
  assert.throws(() => engine.compactSessionSnapshot('s', '[]', 0, 0), /FOREIGN KEY/);
  save('s', messages('a', 'b', 'c'));
  assert.equal(engine.compactSessionSnapshot('s', messages('d', 'e'), 90, 50), 1);
  assert.equal(engine.compactSessionSnapshot('s', messages('f'), 60, 10), 2);
  assert.deepEqual(batches(), [[2, 2, 1, 2], [1, 3, 0, 1]]);
  const meta = engine.loadSessionMeta('s');
  assert.deepEqual(
    [meta.compactCount, meta.lastCompactAtMs, meta.lastCompactBeforeTokens, meta.lastCompactAfterTokens],
    [2, meta.updatedAtMs, 60, 10],
  );

  assert.throws(() => engine.restoreSessionToCompactVersion('s', 3), /^Error: compact batch not found$/);
  engine.restoreSessionToCompactVersion('s', 2);
  assert.equal(engine.loadSessionSnapshot('s').currentRevision, 3);
  assert.deepEqual(storedTranscript('s'), ['user: d', 'user: e']);
  // What a restore replaces becomes a batch of its own, unless a batch holds it already.
  assert.deepEqual(batches(), [[3, 1, 2, 3], [2, 2, 1, 2], [1, 3, 0, 1]]);
  engine.restoreSessionToCompactVersion('s', 3);
  assert.deepEqual(storedTranscript('s'), ['user: f']);
  engine.restoreSessionToCompactVersion('s', 2);
  assert.equal(batches().length, 3);
  assert.equal(engine.compactSessionSnapshot('s', '[]', 0, 0), 4);

  // The marks on the messages are enough.
  sql(sandbox, 'DELETE FROM sess_snapshot_compact_history');
  assert.deepEqual(batches(), [[4, 2, 3, 4], [3, 1, 2, 3], [2, 2, 1, 2], [1, 3, 0, 1]]);
  engine.restoreSessionToCompactVersion('s', 1);
  assert.deepEqual(storedTranscript('s'), ['user: a', 'user: b', 'user: c']);
});

test('a restored batch keeps what it held, whatever is saved after it', (t) => {
  const sandbox = enterSandbox(t);
  const counts = () => engine.getSessionCompactHistory('s').map((batch) => batch.messageCount);
  save('s', messages('a', 'b'));
  engine.compactSessionSnapshot('s', messages('c'), 0, 0);
  for (const later of [messages('a', 'b', 'added'), messages('replaced')]) {
    engine.restoreSessionToCompactVersion('s', 1);
    save('s', later);
    engine.restoreSessionToCompactVersion('s', 1);
    assert.deepEqual(storedTranscript('s'), ['user: a', 'user: b']);
    const [newest] = engine.getSessionCompactHistory('s');
    engine.restoreSessionToCompactVersion('s', newest.compactBatchId);
    assert.deepEqual(storedTranscript('s'), JSON.parse(later).map(({ content }) => `user: ${content}`));
  }
  assert.deepEqual(counts(), [1, 3, 1, 2]);

  // A batch's own messages, which an older restore made current, stay in their batch.
  sql(sandbox, 'UPDATE sess_snapshot_meta SET current_revision = 0');
  engine.restoreSessionToCompactVersion('s', 2);
  assert.deepEqual(storedTranscript('s'), ['user: c']);
  engine.restoreSessionToCompactVersion('s', 1);
  assert.deepEqual(storedTranscript('s'), ['user: a', 'user: b']);
  save('s', messages('a'));
  engine.restoreSessionToCompactVersion('s', 1);
  assert.deepEqual(storedTranscript('s'), ['user: a', 'user: b']);
  assert.deepEqual(counts(), [1, 1, 3, 1, 2]);
});

test('a live session ends when it is cleared or restored, but not when that fails', async (t) => {
  const { chat, open } = await startSession(t, { history: [{ role: 'user', content: 'a' }] });
  const isLive = () => engine.Session.getSessions().includes(chat.id);
  engine.compactSessionSnapshot(chat.id, messages('b'), 0, 0);
  assert.throws(() => engine.restoreSessionToCompactVersion(chat.id, 2));
  assert.ok(isLive());
  engine.restoreSessionToCompactVersion(chat.id, 1);
  assert.ok(!isLive());
  assert.deepEqual(await (await open({ id: chat.id })).transcript(), ['user: a']);
  engine.clearSessionSnapshot(chat.id);
  assert.ok(!isLive());
});

// The layout of the store, which files of other versions share: each column with its type, NN for
// NOT NULL, its place in the primary key and its default.
const TABLES = {
  sess_snapshot_compact_history:
    'compact_batch_id INTEGER NN key2, session_id TEXT NN key1, compact_at_ms INTEGER NN, ' +
    'source_revision_id INTEGER NN, target_revision_id INTEGER NN, ' +
    'archived_message_count INTEGER NN, before_tokens INTEGER, after_tokens INTEGER',
  sess_snapshot_detail:
    'detail_id INTEGER key1, session_id TEXT NN, message_seq INTEGER NN, role TEXT NN, ' +
    'content TEXT, tool_calls TEXT, tool_call_id TEXT, revision_id INTEGER NN =0, ' +
    'created_at_ms INTEGER NN, archived_at_ms INTEGER, compact_batch_id INTEGER',
  sess_snapshot_meta:
    'session_id TEXT key1, version INTEGER NN =2, created_at_ms INTEGER NN, ' +
    'updated_at_ms INTEGER NN, agent_mode TEXT NN, approval_mode TEXT NN, ' +
    'selected_rule_id TEXT, title TEXT, provider_id TEXT, model_id TEXT, model_name TEXT, ' +
    'active_skills TEXT, current_revision INTEGER NN =0, message_count INTEGER NN =0, ' +
    'current_revision_fingerprint TEXT, compact_count INTEGER NN =0, ' +
    'last_compact_at_ms INTEGER, last_compact_before_tokens INTEGER, ' +
    'last_compact_after_tokens INTEGER, clear_timestamp_ms INTEGER',
};
const INDEXES = [
  'idx_compact_history_session_batch ON ' +
    'sess_snapshot_compact_history(session_id, compact_batch_id DESC)',
  'idx_detail_active ON sess_snapshot_detail(session_id, archived_at_ms)',
  'idx_detail_compact ON sess_snapshot_detail(session_id, compact_batch_id, message_seq)',
  'idx_detail_session_seq ON sess_snapshot_detail(session_id, message_seq)',
  'idx_sess_meta_clear ON sess_snapshot_meta(clear_timestamp_ms)',
  'idx_sess_meta_updated ON sess_snapshot_meta(updated_at_ms DESC)',
];
const CASCADES = [
  'sess_snapshot_compact_history.session_id -> sess_snapshot_meta.session_id CASCADE',
  'sess_snapshot_detail.session_id -> sess_snapshot_meta.session_id CASCADE',
];

/** The columns by table, the indexes and the foreign keys of the snapshot store. */
function layoutOf(sandbox) {
  const lines = (statement) => sql(sandbox, statement).split('\n');
  const ofTables = (pragma) =>
    `FROM sqlite_schema t, ${pragma} WHERE t.type = 'table' AND t.name LIKE 'sess%'`;
  const byTable = {};
  const columns = lines(`
    SELECT t.name, c.name || ' ' || c.type || iif(c."notnull", ' NN', '')
           || iif(c.pk, ' key' || c.pk, '') || ifnull(' =' || c.dflt_value, '')
    ${ofTables('pragma_table_info(t.name) c')} ORDER BY t.name, c.cid`);
  for (const [table, column] of columns.map((line) => line.split('|'))) {
    (byTable[table] ??= []).push(column);
  }
  const indexes = lines(`
    SELECT i.name || iif(i."unique", ' UNIQUE', '') || ' ON ' || t.name || '('
           || (SELECT group_concat(k.name || iif(k."desc", ' DESC', ''), ', ')
               FROM pragma_index_xinfo(i.name) k WHERE k.key) || ')'
    ${ofTables('pragma_index_list(t.name) i')} AND i.origin = 'c' ORDER BY i.name`);
  const cascades = lines(`
    SELECT t.name || '.' || f."from" || ' -> ' || f."table" || '.' || f."to" || ' ' || f.on_delete
    ${ofTables('pragma_foreign_key_list(t.name) f')} ORDER BY t.name`);
  return { byTable, indexes, cascades };
}

/** What each provider says of a conversation that it refuses; nothing if it takes it. */
const REFUSALS = {
  OpenAI({ messages }) {
    let calls = [];
    for (const [index, message] of messages.entries()) {
      if (message.role !== 'tool') {
        calls = (message.tool_calls ?? []).map(({ id }) => id);
      } else if (!calls.includes(message.tool_call_id)) {
        const param = `messages.[${index}].role`;
        const text = "Invalid parameter: messages with role 'tool' must be a response to a " +
          "preceeding message with 'tool_calls'.";
        return { message: text, type: 'invalid_request_error', param, code: null };
      }
    }
  },
  Anthropic({ messages }) {
    for (const [index, { content }] of messages.entries()) {
      if (content.length === 0 && index < messages.length - 1) {
        const text = 'all messages must have non-empty content except for the optional final ' +
          'assistant message';
        return { type: 'invalid_request_error', message: `messages.${index}: ${text}` };
      }
      const uses = (messages[index - 1]?.content ?? []).filter(({ type }) => type === 'tool_use');
      const stray = content.find(
        (block) => block.type === 'tool_result' && !uses.some(({ id }) => id === block.tool_use_id),
      );
      if (stray) {
        const id = stray.tool_use_id;
        const text = `unexpected \`tool_use_id\` found in \`tool_result\` blocks: ${id}`;
        return { type: 'invalid_request_error', message: `messages.${index}.content: ${text}` };
      }
    }
  },
  Gemini({ contents }) {
    for (const [index, { parts }] of contents.entries()) {
      const called = contents[index - 1]?.parts.some((part) => part.functionCall);
      if (parts.some((part) => part.functionResponse) && !called) {
        const text =
          'Please ensure that function response turn comes immediately after a function call turn.';
        return { message: text, status: 'INVALID_ARGUMENT' };
      }
    }
  },
  Ollama: () => undefined,
};

test('a saved conversation that no provider would take as it stands still goes on', async (t) => {
  // As another program stored it: an answer that is only an empty block of calls, and results
  // whose calls are unknown or gone.
  const history = [
    { role: 'user', content: 'What is here?' },
    { role: 'assistant', content: '<agent_tool_calls_json>[]</agent_tool_calls_json>' },
    { role: 'user', content: 'ToolResultJSON:{"result":{"stdout":"notes.txt"}}' },
    { role: 'user', content: 'ToolResultJSON:{"tool_use_id":"gone","result":{"stdout":"x"}}' },
    { role: 'assistant', content: 'One file, notes.txt.' },
  ];
  for (const protocol of PROTOCOLS) {
    await t.test(protocol, async (each) => {
      const script = (request) => {
        const error = REFUSALS[protocol](request.body);
        return error ? { status: 400, error } : 'Done.';
      };
      const { session, provider } = await startSession(each, { protocol, history, script });
      for (const prompt of ['Read it', 'And again']) {
        assert.equal((await session.execute(prompt)).content, 'Done.');
      }
      const sent = provider.requests.at(-1).messages;
      assert.ok(!sent.some(({ role }) => role === 'tool'), JSON.stringify(sent));
      const told = sent.map(({ text }) => text).filter((text) => text.includes('Tool output: '));
      assert.match(told.join('\n'), /Tool output: notes\.txt\n*.*Tool output: x/s);
    });
  }
});

test('the store is laid out exactly so, also after an upgrade, and fingerprints its rows', (t) => {
  const sandbox = enterSandbox(t);
  const calls = '[{"id":"c","name":"t","arguments":{"b":1,"a":2}}]';
  const history = `[{"role":"user","content":"a"},{"role":"assistant","tool_calls":${calls}},
                    {"role":"tool","content":"r","tool_call_id":"c"}]`;
  save('s', history);
  save('empty', '[]');

  const fresh = layoutOf(sandbox);
  const expectedTables = Object.fromEntries(
    Object.entries(TABLES).map(([table, columns]) => [table, columns.split(', ')]),
  );
  assert.deepEqual(fresh, { byTable: expectedTables, indexes: INDEXES, cascades: CASCADES });
  // SHA-256 over role, content, tool calls and call id of each message, with 00 after each field
  // but the last and FF after each message.
  assert.equal(
    sql(sandbox, 'SELECT current_revision_fingerprint FROM sess_snapshot_meta ORDER BY session_id'),
    'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n' +
      '0df7f7adf7ce830e132c6bcaa1324cb700d2cee5f100de8e38a082baaf46c2cd',
  );

  // A file of an older version lacks seven columns, and gets them back as they are declared now.
  const later = ['provider_id', 'model_id', 'model_name', 'active_skills', 'current_revision'];
  const dropped = [
    ['sess_snapshot_detail', 'revision_id'],
    ...[...later, 'current_revision_fingerprint'].map((column) => ['sess_snapshot_meta', column]),
  ];
  const downgrade = dropped.map(([table, column]) => `ALTER TABLE ${table} DROP COLUMN ${column};`);
  const old = path.join(sandbox.root, 'old.db');
  sql(sandbox, `${downgrade.join('')} VACUUM INTO '${old}'`);
  fs.renameSync(old, path.join(sandbox.dataDir, 'session_snapshot.db'));
  assert.deepEqual(storedTranscript('s'), ['user: a', 'assistant: ', 'tool: r']);
  const upgraded = layoutOf(sandbox);
  for (const columns of [...Object.values(upgraded.byTable), ...Object.values(fresh.byTable)]) {
    columns.sort();
  }
  assert.deepEqual(upgraded, fresh);
});

test('a store that cannot be opened says why', (t) => {
  const sandbox = enterSandbox(t);
  sandbox.write(sandbox.dataDir, 'a file');
  assert.throws(engine.initSessionSnapshotDb, { message: 'failed to create session snapshot db directory' });
  fs.rmSync(sandbox.dataDir);
  fs.mkdirSync(path.join(sandbox.dataDir, 'session_snapshot.db'), { recursive: true });
  assert.throws(engine.listSessionSnapshots, { message: 'failed to open session snapshot database' });
  sandbox.write(path.join(sandbox.dataDir, 'session_record.db'), 'x'.repeat(4096));
  assert.throws(engine.getUserTokenTotals, { message: 'file is not a database' });
});

test('processes that create the store at once lose no save', async (t) => {
  const sandbox = enterSandbox(t);
  const ids = ['a', 'b', 'c', 'd'];
  // Each round is a race for a new file: the children go on when all have announced themselves.
  const race = (engine, { id, root }) => {
    const fs = require('node:fs');
    for (let round = 0; round < 5; round++) {
      process.env.HOME = `${root}/${round}`;
      fs.mkdirSync(`${process.env.HOME}/ready/${id}`, { recursive: true });
      while (fs.readdirSync(`${process.env.HOME}/ready`).length < 4);
      for (let count = 1; count <= 20; count++) {
        const history = JSON.stringify(Array(count).fill({ role: 'user' }));
        try {
          engine.saveSessionSnapshot(id, 2, 0, 0, 'plan', 'agent', ...Array(5), history);
        } catch (error) {
          console.error(error);
        }
      }
    }
  };
  const runs = await Promise.all(ids.map((id) => runInChild(race, { id, root: sandbox.root })));
  assert.deepEqual(runs.map((run) => run.stderr), ['', '', '', '']);
  process.env.HOME = path.join(sandbox.root, '4');
  assert.deepEqual(ids.map((id) => storedTranscript(id).length), [20, 20, 20, 20]);
});

test('a process that exits leaves everything in the database file itself', async (t) => {
  const sandbox = enterSandbox(t);
  await runInChild((engine) => {
    engine.saveSessionSnapshot('s', 2, 0, 0, 'plan', 'agent', ...Array(5), '[{"role":"user"}]');
    process.exit();
  });
  assert.deepEqual(fs.readdirSync(sandbox.dataDir), ['session_snapshot.db']);
  assert.deepEqual(storedTranscript('s'), ['user: ']);
});

test('token totals follow the model calls, and are cleared wholly or not at all', async (t) => {
  const reply = { text: 'Hi.', usage: { input: 1000, cached: 800, output: 50 } };
  const { sandbox, session } = await startSession(t, { script: [reply, reply] });
  await session.execute('One');
  await session.execute('Two');
  // Stored by the time the turn is over, for whoever opens the file.
  assert.equal(sql(sandbox, 'SELECT COUNT(*) FROM request_tokens_detail', 'session_record.db'), '2');

  sql(sandbox, refuse('UPDATE', 'model_dim_token_stats'), 'session_record.db');
  assert.throws(engine.clearTokenRecords, { message: 'refused' });
  const { modelStats, ...device } = engine.getUserTokenTotals();
  const counts = {
    inputTotal: '400',
    outputTotal: '100',
    inputCacheReadTotal: '1600',
    inputCacheWriteTotal: '0',
    inputCacheTotal: '1600',
    outputCacheTotal: '0',
  };
  const deviceId = sandbox.read(path.join(sandbox.configDir, 'device_id')).trim();
  assertEntries(device, { deviceId, ...counts, updatedAtMs: device.updatedAtMs });
  assert.deepEqual(
    modelStats.map(({ updatedAtMs, ...rest }) => rest),
    [{ modelName: 'scripted-model', ...counts }],
  );

  sql(sandbox, 'DROP TRIGGER refuse', 'session_record.db');
  engine.clearTokenRecords();
  assert.deepEqual(Object.values(engine.getUserTokenTotals()), [deviceId, ...'0000000', []]);
});

test('a turn ends with its token records stored, also while another process holds the file', async (t) => {
  const reply = { text: 'Hi.', usage: { input: 10, output: 5 } };
  const { sandbox, chat, session } = await startSession(t, { script: [reply, reply] });
  await session.execute('One');
  const holder = spawn('sqlite3', [path.join(sandbox.dataDir, 'session_record.db')]);
  const released = once(holder, 'exit');
  holder.stdin.write("BEGIN IMMEDIATE; SELECT 'held';\n");
  await once(holder.stdout, 'data');
  const stored = () => sql(sandbox, 'SELECT COUNT(*) FROM request_tokens_detail', 'session_record.db');
  // What a process finds in the file once the turn shows its end, as one that exits then would.
  let storedAtEnd;
  chat.next(({ eventType }) => {
    if (eventType === 'End') storedAtEnd = stored();
    return eventType === 'End';
  });
  const turn = session.execute('Two');
  // The engine waits for the file; the turn is not over before its record is in.
  setTimeout(() => holder.stdin.end('COMMIT;\n'), 500);
  await turn;
  assert.deepEqual([storedAtEnd, stored()], ['2', '2']);
  await released;
});

test('the display figures wait for the turn, and describe its last call', async (t) => {
  const stall = new Stall();
  const script = [{ text: 'x'.repeat(400), stall, usage: { input: 1000, cached: 800, output: 50 } }];
  const { chat, session } = await startSession(t, { script });
  assert.equal(await engine.getTokenDisplayStats('never opened'), null);
  const before = await engine.getTokenDisplayStats(chat.id);
  assert.deepEqual([before.requestTotal, before.sessionEstimatedTokens], [0, 0]);

  const turn = session.execute('Go');
  await stall.reached;
  const waiting = engine.getTokenDisplayStats(chat.id);
  stall.release();
  const [stats] = await Promise.all([waiting, turn]);
  assertEntries(stats, {
    ...before,
    inputTokens: 1000,
    inputCachedTokens: 800,
    effectiveInputTokens: 200,
    effectiveOutputTokens: 50,
    requestTotal: 250,
    contextBudgetTokens: stats.contextBudgetTokens,
    sessionEstimatedTokens: stats.sessionEstimatedTokens,
  });
  assert.ok(stats.sessionEstimatedTokens >= 100);
  assert.ok(stats.contextBudgetTokens >= before.contextBudgetTokens + 100);
});

test('a turn whose save fails sends an Error that says why after its End, and rejects', async (t) => {
  const { sandbox, chat, session, provider } = await startSession(t, { script: 'First.' });
  await session.execute('One');
  // The prompt is stored before the model is asked; the answer's save is the one refused.
  provider.enqueue(() => {
    sql(sandbox, refuse('INSERT', 'sess_snapshot_detail'));
    return 'Second.';
  });
  await assert.rejects(session.execute('Two'), { message: '__ERROR_ALREADY_EMITTED__' });
  const [end, error] = chat.events.slice(-2);
  assert.equal(end.eventType, 'End');
  assert.deepEqual(
    [error.eventType, error.errorMessage],
    ['Error', 'Failed to persist session snapshot: failed to save session to database: refused'],
  );

  sql(sandbox, 'DROP TRIGGER refuse');
  provider.enqueue('Third.');
  await session.execute('Three');
  assert.deepEqual(storedTranscript(chat.id).slice(-4), [
    'user: Two', 'assistant: Second.', 'user: Three', 'assistant: Third.',
  ]);
});
