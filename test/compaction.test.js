'use strict';

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { PROTOCOLS, Stall } = require('./support/scripted-provider');
const { OFFICIAL_MESSAGES, call, calling, engine, startSession } = require('./support/session');

const SUMMARY = '<summary>{"goals":"Finish the parser"}</summary>';
const MEMORY =
  '<session_memory>\n<summary>\n{\n  "goals": "Finish the parser"\n}\n</summary>\n</session_memory>';
const PROMPT = 'Go on.';
const LIST = calling(call('core_ls', { path: '.' }));
const NEARLY_FULL = { text: 'Done.', usage: { input: 120_000, output: 2 } };
// How many of the seed a compaction keeps: of the 19 that fit, those from the first user's turn.
const KEPT = 18;
const OVERFLOW = { status: 400, error: { code: 'context_length_exceeded', message: 'Too long' } };

/** Messages of 1,000 tokens each. About 110 fill the scripted model's context, and 20 stay. */
function seed(length) {
  return Array.from({ length }, (_, index) => ({
    role: index % 2 === 0 ? 'user' : 'assistant',
    content: `Message ${index} `.padEnd(4000, 'x'),
  }));
}

/**
 * A session whose model gives `replies` in order, and answers as the summariser with `summary`.
 * `entry` overrides the provider's settings.
 */
async function start(t, { length, replies = [], summary = SUMMARY, ...options }) {
  const left = [...replies];
  const script = (request) => (request.stream ? left.shift() : bench.summary);
  const { protocol, files, origin, entry } = options;
  const history = seed(length);
  const bench = await startSession(t, { history, script, protocol, files, origin, entry });
  return Object.assign(bench, {
    summary,
    seeded: await bench.session.getHistory(),
    summaryRequests: () => bench.provider.requests.filter((request) => !request.stream),
    batches: () => engine.getSessionCompactHistory(bench.chat.id),
  });
}

/** Checks that `history` is the seed, unchanged, followed by messages of these roles. */
function assertWhole(history, seeded, addedRoles) {
  assert.deepEqual(history.slice(0, seeded.length), seeded);
  assert.equal(rolesOf(history.slice(seeded.length)), addedRoles);
}

const rolesOf = (messages) => messages.map(({ role }) => role).join(' ');

/** Saves still work afterwards, but an archive fails at its last step. */
function breakArchive({ sandbox }) {
  execFileSync('sqlite3', [
    path.join(sandbox.dataDir, 'session_snapshot.db'),
    `CREATE TRIGGER refuse BEFORE INSERT ON sess_snapshot_compact_history
     BEGIN SELECT RAISE(ABORT, 'refused'); END`,
  ]);
}

const execute = (session) => session.execute(PROMPT);
const NOT_ARCHIVED = /^Failed to persist compacted session snapshot: /;
const FAILED_TURN = /^__ERROR_ALREADY_EMITTED__$/;

// The role lists say what follows the seed: in the archive, and in the history when the compaction
// failed or was cancelled. `rejects` says how the call ends for each cause of failure.
const OCCASIONS = {
  'before a turn': {
    length: 120,
    replies: [{ text: 'Done.', usage: { input: 1, output: 1 } }],
    act: execute,
    archived: '',
    failed: 'user assistant',
    cancelled: 'user',
    rejects: {},
  },
  'after a turn': {
    length: 60,
    replies: [LIST, NEARLY_FULL],
    act: execute,
    archived: 'user assistant tool assistant',
    failed: 'user assistant tool assistant',
    cancelled: 'user assistant tool assistant',
    rejects: { store: NOT_ARCHIVED },
  },
  'after a context-limit error': {
    length: 60,
    replies: [LIST, OVERFLOW, 'Done.'],
    act: execute,
    archived: 'user assistant tool',
    failed: '',
    cancelled: 'user',
    rejects: { summariser: FAILED_TURN, silence: FAILED_TURN, store: FAILED_TURN },
  },
  'on request': {
    length: 60,
    act: (session) => session.compact(),
    archived: '',
    failed: '',
    cancelled: '',
    rejects: {
      cancel: /^Failed to compact session: .*cancelled/,
      summariser: /^Failed to compact session: .*No such key/,
      silence: /^Failed to compact session: summariser returned an empty reply$/,
      store: NOT_ARCHIVED,
    },
  },
};

const FAILURES = {
  summariser: (bench) => (bench.summary = { status: 401, error: 'No such key' }),
  silence: (bench) => (bench.summary = ' \n'),
  store: breakArchive,
};

async function assertNothingLost(bench, addedRoles) {
  assert.equal(bench.summaryRequests().length, 1);
  assertWhole(await bench.session.getHistory(), bench.seeded, addedRoles);
  assert.deepEqual(bench.chat.stored(), await bench.chat.transcript());
  assert.deepEqual(bench.batches(), []);
}

for (const [name, occasion] of Object.entries(OCCASIONS)) {
  test(`compaction ${name} can be restored message for message`, async (t) => {
    const bench = await start(t, occasion);
    const { chat, seeded } = bench;
    await occasion.act(bench.session);

    const [memory, ...recent] = await bench.session.getHistory();
    assert.deepEqual(memory, { role: 'system', content: MEMORY });
    assert.deepEqual(recent.slice(0, KEPT), seeded.slice(-KEPT));
    assert.deepEqual(chat.stored(), await chat.transcript());
    const [{ text: events }] = bench.summaryRequests()[0].messages;
    assert.equal(events.match(/Message \d+/g).length, seeded.length - KEPT);

    const [batch, ...others] = bench.batches();
    assert.deepEqual(others, []);
    engine.restoreSessionToCompactVersion(chat.id, batch.compactBatchId);
    const restored = await (await bench.open({ id: chat.id })).session.getHistory();
    assertWhole(restored, seeded, occasion.archived);
    const ofTurn = restored.slice(seeded.length);
    assert.deepEqual(ofTurn, recent.slice(KEPT, KEPT + ofTurn.length));
  });

  for (const [cause, arrange] of Object.entries(FAILURES)) {
    test(`compaction ${name} leaves the history whole on a failure: ${cause}`, async (t) => {
      const bench = await start(t, occasion);
      arrange(bench);
      const message = occasion.rejects[cause];
      const done = occasion.act(bench.session);
      await (message ? assert.rejects(done, { message }) : done);
      await assertNothingLost(bench, occasion.failed);
    });
  }

  test(`compaction ${name} leaves the history whole on a cancel`, async (t) => {
    const stall = new Stall();
    const bench = await start(t, { ...occasion, summary: { text: SUMMARY, stall } });
    const call = occasion.act(bench.session);
    const message = occasion.rejects.cancel;
    const done = message ? assert.rejects(call, { message }) : call;
    await stall.reached;
    await Promise.all([bench.session.cancel(), done, stall.abandoned]);
    await assertNothingLost(bench, occasion.cancelled);
  });
}

for (const protocol of PROTOCOLS) {
  test(`${protocol}: the model gets the summary beside its system prompt`, async (t) => {
    // Ollama is sent the window that the engine budgets with, here as large as the others'.
    const entry = protocol === 'Ollama' ? { context_window: 131_072 } : undefined;
    const { session, provider } = await start(t, { length: 60, replies: ['1', '2'], protocol, entry });
    await execute(session);
    assert.equal((await session.compact()).changed, true);
    await execute(session);

    const [before, , after] = provider.requests;
    const sent = [after.system, ...after.messages.map(({ text }) => text)].join('\n');
    assert.ok(sent.includes(before.system), 'the system prompt was dropped');
    assert.ok(sent.includes('Finish the parser'), 'the summary was dropped');
    assert.ok(!sent.includes('Message 0 '));
  });
}

test("the summariser speaks the protocol of its model's entry", async (t) => {
  const { session, provider, configure, summaryRequests } = await start(t, { length: 60 });
  const own = provider.entry('Anthropic', { provider_id: 'mixed', model_name: 'second' });
  configure({ providers: [provider.entry('OpenAI', { provider_id: 'mixed' }), own] });
  await session.reloadConfig();
  await session.setModel('mixed', 'second');
  assert.equal((await session.compact()).changed, true);
  assert.equal(summaryRequests()[0].protocol, 'Anthropic');
});

test('the running prompt survives a turn that alone overflows the context', async (t) => {
  const long = { ...LIST, text: 'y'.repeat(100_000) };
  const bench = await start(t, { length: 0, replies: [long, long, OVERFLOW, 'Done.'] });

  assert.equal((await execute(bench.session)).content, 'Done.');
  assert.match(bench.chat.text, /Context compacted: \d+ tokens → \d+ tokens/);
  const retried = bench.provider.requests.at(-1).messages;
  assert.equal(retried.find(({ role }) => role === 'user').text, PROMPT);
});

test('a turn that overflows after its tool rounds goes on from the round it reached', async (t) => {
  // A model that writes a file in four parts, and knows which it has written by the calls it sees.
  // Each round's prose alone is more than a compaction keeps word for word of the past.
  const parts = ['one\n', 'two\n', 'three\n', 'four\n'];
  // After how many parts the context overflows; a turn that has gone on since may overflow again.
  for (const overflows of [[2], [1, 3]]) {
    await t.test(`after parts ${overflows.join(' and ')}`, async (each) => {
      const pending = new Set(overflows);
      const model = (request) => {
        if (!request.stream) return SUMMARY;
        const written = request.messages.flatMap(({ toolCalls = [] }) => toolCalls).length;
        if (pending.delete(written)) return OVERFLOW;
        if (written === parts.length) return 'Done.';
        const content = parts[written];
        const text = `Appending part ${written + 1}. `.padEnd(100_000, 'w');
        return { text, ...calling(call('core_write', { file_path: 'notes.txt', content, append: true })) };
      };
      const history = seed(60);
      const files = { 'notes.txt': '' };
      const { session, sandbox, chat, provider } =
        await startSession(each, { history, script: model, files });

      const result = await execute(session);
      assert.equal(result.content, 'Done.');
      assert.equal(result.toolsUsed, true);
      assert.equal(chat.text.match(/Context compacted: /g).length, overflows.length);
      assert.equal(sandbox.read('notes.txt'), parts.join(''));
      // The request after the first compaction holds the prompt and every round that had run.
      const retried = provider.requests.filter(({ stream }) => stream)[overflows[0] + 1].messages;
      assert.equal(rolesOf(retried.slice(retried.findIndex(({ text }) => text === PROMPT))),
                   `user${' assistant tool'.repeat(overflows[0])}`);
      assert.equal(engine.getSessionCompactHistory(chat.id).length, overflows.length);
    });
  }
});

test('a small window is compacted with every message that leaves it summarised', async (t) => {
  // Nine messages save less than the configured minimum, though more than a quarter of the window.
  // The first is far too large to be sent at all; the second may fit by the estimate's error, so it
  // is sent, and refused as the service refuses it.
  for (const [name, entry, window, length, sent] of [
    ['a window set in zelvane.json', { context_window: 8192 }, 8192, 40, 0],
    ['gpt-3.5-turbo', { model_name: 'gpt-3.5-turbo' }, 16_000, 9, 1],
  ]) {
    await t.test(name, async (each) => {
      const bench = await start(each, { length, entry, replies: ['Done.', 'Done.'] });
      if (sent) bench.provider.limits.contextWindow = window;
      assert.equal((await engine.getTokenDisplayStats(bench.chat.id)).contextWindow, window);
      // A summary that saves nothing leaves no room for a reply.
      bench.summary = '<summary>{}</summary>';
      await assert.rejects(execute(bench.session), { message: FAILED_TURN });
      const [refused] = bench.chat.of('Error');
      const named = `(room for a reply .* window of|maximum context length is) ${window} `;
      assert.match(refused.errorMessage, new RegExp(named));
      assert.match(refused.errorMessage, /`context_window` of the provider entry/);
      assert.equal(bench.provider.requests.filter((request) => request.stream).length, sent);
      assertWhole(await bench.session.getHistory(), bench.seeded, '');

      bench.summary = SUMMARY;
      const earlier = bench.summaryRequests().length;
      await execute(bench.session);
      const events = bench.summaryRequests()[earlier].messages[0].text;
      const seen = new Set(events.match(/Message \d+/g));
      assert.equal(seen.size, length);
      const [memory, ...rest] = await bench.session.getHistory();
      assert.deepEqual(memory, { role: 'system', content: MEMORY });
      // A target this small leaves the running turn alone.
      assert.equal(rolesOf(rest), 'user assistant');
      for (const request of bench.provider.requests) assert.ok(request.body.max_tokens <= window);
    });
  }
});

test('automatic compaction counts the same before and after, and its summary is paid for', async (t) => {
  const listed = { ...LIST, usage: { input: 1000, output: 5 } };
  const bench = await start(t, { length: 60, replies: [listed, NEARLY_FULL, 'Done.'] });
  bench.summary = { text: SUMMARY, usage: { input: 90_000, output: 300 } };
  await execute(bench.session);
  const totals = engine.getUserTokenTotals();
  assert.deepEqual([totals.inputTotal, totals.outputTotal], ['211000', '307']);
  assert.equal(bench.chat.of('TokenStats').at(-1).sessionInputTokens, 211_000);

  // The figure after is of a whole request, as the one before is, and as the next request is.
  const meta = engine.loadSessionMeta(bench.chat.id);
  assert.equal(meta.lastCompactBeforeTokens, 120_000);
  const seen = bench.chat.events.length;
  await execute(bench.session);
  const [next] = bench.chat.events.slice(seen).filter((event) => event.eventType === 'TokenStats');
  const growth = next.inputTokens - meta.lastCompactAfterTokens;
  assert.ok(growth > 0 && growth < 50, `${meta.lastCompactAfterTokens} -> ${next.inputTokens}`);
});

test('a summary that holds nothing changes nothing, and is paid for', async (t) => {
  const listed = { ...LIST, usage: { input: 1000, output: 5 } };
  const bench = await start(t, { length: 60, replies: [listed, NEARLY_FULL] });
  const empty = '<summary>{"goals": "", "files": []}</summary>';
  bench.summary = { text: empty, usage: { input: 90_000, output: 3 } };
  await execute(bench.session);
  assertWhole(await bench.session.getHistory(), bench.seeded, 'user assistant tool assistant');
  const totals = engine.getUserTokenTotals();
  assert.deepEqual([totals.inputTotal, totals.outputTotal], ['211000', '10']);
  assert.equal(bench.chat.of('TokenStats').at(-1).sessionInputTokens, 211_000);
});

test('automatic compaction pauses for two turns, then refines its summary', async (t) => {
  const reply = { ...NEARLY_FULL, text: 'z'.repeat(40_000) };
  const bench = await start(t, { length: 60, replies: Array(4).fill(reply) });
  const batchCounts = [];
  for (let turn = 0; turn < 4; ++turn) {
    await execute(bench.session);
    batchCounts.push(bench.batches().length);
  }
  assert.deepEqual(batchCounts, [1, 1, 1, 2]);
  assert.match(bench.summaryRequests()[1].messages[0].text, /^<previous_summary_json>\n.*parser/);
  assert.equal(rolesOf(await bench.session.getHistory()).match(/system/g).length, 1);
});

test('only a summary that saves too little switches automatic compaction off', async (t) => {
  const countsAfterTwoTurns = async (each, options) => {
    const bench = await start(each, { ...options, replies: [NEARLY_FULL, NEARLY_FULL] });
    await execute(bench.session);
    bench.summary = SUMMARY;
    await execute(bench.session);
    return [bench.summaryRequests().length, bench.batches().length];
  };
  await t.test('too little', async (each) => {
    assert.deepEqual(await countsAfterTwoTurns(each, { length: 24 }), [1, 0]);
  });
  await t.test('a failed summariser', async (each) => {
    assert.deepEqual(await countsAfterTwoTurns(each, { length: 60, summary: '' }), [2, 1]);
  });
});

test('a summariser that is rate limited or overloaded is waited out, as a turn is', async (t) => {
  const passing = {
    'rate limited, with Retry-After': { status: 429, error: 'Slow down', headers: { 'retry-after': '1' } },
    'rate limited': { status: 429, error: 'Slow down' },
    overloaded: { status: 503, error: 'Overloaded' },
  };
  for (const [name, failure] of Object.entries(passing)) {
    await t.test(name, async (each) => {
      const bench = await start(each, { length: 60, replies: [LIST, OVERFLOW, 'Done.'] });
      const answers = [failure, SUMMARY];
      Object.defineProperty(bench, 'summary', { get: () => answers.shift() ?? SUMMARY });
      assert.equal((await execute(bench.session)).content, 'Done.');
      assert.match(bench.chat.text, /Context compacted: \d+ tokens → \d+ tokens/);
      assert.equal(bench.summaryRequests().length, 2);
      assert.equal(bench.batches().length, 1);
    });
  }
});

test('compact takes instructions, moves snapshot.json aside and reports honestly', async (t) => {
  const counted = { text: 'Done.', usage: { input: 90_000, output: 2 } };
  const bench = await start(t, { length: 60, replies: [counted, counted] });
  const { session, sandbox, chat } = bench;
  const file = sandbox.write(path.join(sandbox.dataDir, 'sessions', chat.id, 'snapshot.json'), '1');
  await execute(session);

  // The count is of a request without the reply, so "before" is the estimate of the history.
  const result = await session.compact(' Keep the file names. ');
  assert.equal(result.changed, true);
  assert.ok(result.beforeTokens > 60_000 && result.beforeTokens < 75_000);
  assert.ok(result.afterTokens > 19_000 && result.afterTokens < 35_000);
  assert.deepEqual([fs.existsSync(file), sandbox.read(result.backupPath)], [false, '1']);
  assert.match(bench.summaryRequests()[0].messages[0].text, /^<instructions>\nKeep the file names/);

  // The provider's count describes neither a compacted history nor a cleared one.
  assert.equal((await session.compact()).changed, false);
  await execute(session);
  await session.clearHistory();
  assert.equal((await session.compact()).changed, false);
  assert.deepEqual(await session.getHistory(), []);
  assert.equal(bench.batches().length, 1);
});

test("the provider's count is the figure before only of the very history it counted", async (t) => {
  const refused = { status: 400, error: 'No' };
  // Two empty answers leave the history as the requests had it: the prompt alone.
  const unanswered = { usage: { input: 7, output: 0 } };
  const replies = [
    unanswered,
    unanswered,
    refused,
    { ...LIST, usage: { input: 90_000, output: 2 } },
    refused,
  ];
  const { session, batches } = await start(t, { length: 0, replies });
  await execute(session);
  await assert.rejects(execute(session), { message: FAILED_TURN });
  assert.equal((await session.compact()).beforeTokens, 7);

  await assert.rejects(execute(session), { message: FAILED_TURN });
  const result = await session.compact();
  assert.ok(result.beforeTokens > 7 && result.beforeTokens < 90_000);
  assert.equal(result.changed, false);
  assert.deepEqual(batches(), []);
});

test('a compaction on request weighs the whole request before and after', async (t) => {
  // About 21,000 tokens of system prompt, which a compaction cannot make smaller.
  const files = { 'AGENTS.md': 'Keep every change small and tested. '.repeat(2_300) };
  const counted = (input) => ({ text: 'Done.', usage: { input, output: 2 } });
  const cases = {
    'an empty history': { length: 0, act: async () => {} },
    'two messages': { length: 0, replies: [counted(28_000)], act: execute },
    'a cleared history': {
      length: 60,
      replies: [counted(90_000)],
      act: async (session) => {
        await execute(session);
        await session.clearHistory();
      },
    },
    'a just-compacted history': {
      length: 60,
      replies: [counted(50_000)],
      act: async (session) => {
        assert.equal((await session.compact()).changed, true);
        await execute(session);
      },
    },
  };
  for (const [name, { act, ...options }] of Object.entries(cases)) {
    await t.test(name, async (each) => {
      const bench = await start(each, { ...options, files });
      await act(bench.session);
      const history = await bench.session.getHistory();
      const batches = bench.batches().length;

      const result = await bench.session.compact();
      assert.equal(result.changed, false);
      assert.ok(result.afterTokens > 21_000, 'the system prompt was left out');
      assert.equal(result.backupPath, undefined);
      assert.deepEqual(await bench.session.getHistory(), history);
      assert.equal(bench.batches().length, batches);
    });
  }
});

test("a protocol's own refusal of an over-long request is compacted and tried again", async (t) => {
  const refusals = {
    OpenAI: {
      message: "This model's maximum context length is 128000 tokens. However, your messages " +
        'resulted in 130000 tokens. Please reduce the length of the messages.',
      type: 'invalid_request_error',
      param: 'messages',
      code: null,
    },
    Anthropic: {
      type: 'invalid_request_error',
      message: 'prompt is too long: 210000 tokens > 200000 maximum',
    },
    'the official Messages endpoint': {
      type: 'invalid_request_error',
      message: 'prompt is too long: 210000 tokens > 200000 maximum',
    },
    Gemini: {
      message:
        'The input token count (1048577) exceeds the maximum number of tokens allowed (1048576).',
      status: 'INVALID_ARGUMENT',
    },
  };
  for (const [name, error] of Object.entries(refusals)) {
    await t.test(name, async (each) => {
      const replies = [{ status: 400, error }, 'Done.'];
      const official = name === 'the official Messages endpoint';
      const protocol = official ? 'Anthropic' : name;
      const origin = official ? OFFICIAL_MESSAGES : undefined;
      const bench = await start(each, { length: 60, replies, protocol, origin });
      assert.equal((await execute(bench.session)).content, 'Done.');
      assert.match(bench.chat.text, /Context compacted: \d+ tokens → \d+ tokens/);
      assert.equal(bench.provider.requests.filter((request) => request.stream).length, 2);
      assert.equal(bench.batches().length, 1);
    });
  }
});

test('a reply that the last count left out does not hide what a compaction saves', async (t) => {
  // The count is of the 30 older messages and the prompt, and the reply alone is larger.
  const reply = { text: 'z'.repeat(160_000), usage: { input: 37_000, output: 40_000 } };
  const { session, batches } = await start(t, { length: 30, replies: [reply] });
  await execute(session);

  const result = await session.compact();
  assert.equal(result.changed, true);
  assert.ok(result.beforeTokens > 70_000, 'the reply was left out of "before"');
  assert.ok(result.beforeTokens - result.afterTokens > 25_000);
  assert.equal(batches().length, 1);
  // The reply alone would stay, but what stays opens with the user's turn.
  assert.equal(rolesOf(await session.getHistory()), 'system');
});

test('a turn gives up when its context overflows again, or cannot be made smaller', async (t) => {
  const cases = [
    { length: 60, requests: 3, notice: /Context compacted: [^\n]*\n\n$/, batches: 1 },
    { length: 24, requests: 2, notice: /did not reduce context size: [^\n]+\. Cannot retry\.\n$/, batches: 0 },
  ];
  for (const { length, requests, notice, batches } of cases) {
    await t.test(`${length} messages`, async (each) => {
      const bench = await start(each, { length, replies: [OVERFLOW, OVERFLOW] });
      await assert.rejects(execute(bench.session), { message: FAILED_TURN });
      assert.equal(bench.provider.requests.length, requests);
      assert.match(bench.chat.text, notice);
      // A compaction that was archived stands; the turn's own messages go.
      const history = await bench.session.getHistory();
      if (batches) {
        assert.deepEqual(history, [{ role: 'system', content: MEMORY }, ...bench.seeded.slice(-KEPT)]);
      } else {
        assertWhole(history, bench.seeded, '');
      }
      assert.equal(bench.batches().length, batches);
      assert.deepEqual(bench.chat.stored(), await bench.chat.transcript());
    });
  }
});

test('a turn that starts while the summariser works is not lost', async (t) => {
  const stall = new Stall();
  const summary = { text: SUMMARY, stall };
  const { session, chat } = await start(t, { length: 60, replies: ['Done.'], summary });
  const compacted = session.compact();
  await stall.reached;
  const answered = execute(session);
  stall.release();
  await Promise.all([compacted, answered]);

  const lines = chat.stored();
  assert.equal(lines[0], `system: ${MEMORY}`);
  assert.deepEqual(lines.slice(-2), [`user: ${PROMPT}`, 'assistant: Done.']);
});

test('a compaction that the store recorded stands when the turn it rescued ends', async (t) => {
  const stall = new Stall({ beforeHeaders: true });
  const endings = {
    failed: {
      retried: { status: 401, error: 'No such key' },
      end: (answered) => assert.rejects(answered, { message: FAILED_TURN }),
      kept: [],
    },
    cancelled: {
      retried: { text: 'Do', stall },
      end: async (answered, session) => {
        await stall.reached;
        await Promise.all([session.cancel(), answered, stall.abandoned]);
      },
      kept: [`user: ${PROMPT}`],
    },
  };
  for (const [name, { retried, end, kept }] of Object.entries(endings)) {
    await t.test(name, async (each) => {
      const bench = await start(each, { length: 60, replies: [LIST, OVERFLOW, retried, 'Done.'] });
      const { chat, session } = bench;
      await end(execute(session), session);
      assert.match(chat.text, /Context compacted: /);

      const lines = await chat.transcript();
      assert.equal(lines[0], `system: ${MEMORY}`);
      const recent = bench.seeded.slice(-KEPT).map(({ role, content }) => `${role}: ${content}`);
      assert.deepEqual(lines.slice(1, KEPT + 1), recent);
      assert.deepEqual(lines.slice(KEPT + 1), kept);
      assert.deepEqual(chat.stored(), lines);
      assert.equal(bench.batches().length, 1);
      const { compactCount, currentRevision, messageCount } = engine.loadSessionMeta(chat.id);
      assert.deepEqual([compactCount, currentRevision, messageCount], [1, 1, lines.length]);

      // The next turn goes on from the compacted history, and needs no compaction of its own.
      await execute(session);
      const sent = bench.provider.requests.at(-1).messages;
      assert.equal(sent.filter(({ text }) => /^Message \d+ /.test(text)).length, KEPT);
      assert.equal(bench.batches().length, 1);
    });
  }
});

test('a turn whose session is restored, cleared or deleted as its answer arrives ends as cancelled', async (t) => {
  const ANSWER = ['The ', 'answer.'];
  const endings = {
    restore: (bench) => engine.restoreSessionToCompactVersion(bench.chat.id, bench.batches()[0].compactBatchId),
    clear: (bench) => engine.clearSessionSnapshot(bench.chat.id),
    delete: (bench) => engine.deleteSessionSnapshot(bench.chat.id),
  };
  for (const [name, end] of Object.entries(endings)) {
    await t.test(name, async (each) => {
      const stall = new Stall();
      const bench = await start(each, { length: 60, replies: ['1', { text: ANSWER, stall }] });
      const { chat, session, sandbox } = bench;
      await execute(session);
      assert.equal((await session.compact()).changed, true);
      const answered = execute(session);
      await stall.reached;

      // The order is made certain by the store. While another process writes, a save of the
      // session's settings waits in the store, and the turn's own save waits behind it once the
      // session was found live; the removal then waits as well, and goes first when the writer lets
      // go, so that the turn's save comes after it. The writer holds on until the removal is under
      // way, however long the turn takes to get there.
      const database = path.join(sandbox.dataDir, 'session_snapshot.db');
      const go = path.join(sandbox.root, `${name}.go`);
      const writer = spawn('sqlite3', [
        '-cmd', '.timeout 5000', database, 'BEGIN IMMEDIATE;',
        `.shell echo locked; while [ ! -e '${go}' ]; do sleep 0.01; done; sleep 1`, 'COMMIT;',
      ]);
      const exited = once(writer, 'exit');
      await Promise.race([once(writer.stdout, 'data'), exited.then(() => assert.fail('not locked'))]);
      const settings = session.setApprovalMode(session.getApprovalMode()).catch(() => {});
      const ended = chat.next('End');
      stall.release();
      await ended;
      fs.writeFileSync(go, '');
      end(bench);
      const result = await answered;
      assert.deepEqual(await exited, [0, null]);
      await settings;

      const stored = execFileSync('sqlite3', [database,
        `SELECT count(*) FROM sess_snapshot_detail WHERE session_id = '${chat.id}' AND content = '${ANSWER.join('')}'`,
      ]).toString().trim();
      if (result.content === '') {
        assert.deepEqual(result, { content: '', toolsUsed: false });
      } else {
        // Saved before the session was taken over, the answer is in the store's keeping.
        assert.equal(stored, '1', 'an answer that is stored nowhere');
      }
    });
  }
});
