'use strict';

// A turn from prompt to save: tool rounds, events, guards, failures and cancels.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { test } = require('node:test');
const { runInChild } = require('./support/child');
const { untilExists } = require('./support/sandbox');
const { PROTOCOLS, Stall } = require('./support/scripted-provider');
const {
  OFFICIAL_MESSAGES,
  call,
  calling,
  engine,
  setUpWorkbench,
  startSession,
} = require('./support/session');

const FAILED_TURN = { code: 'GenericFailure', message: '__ERROR_ALREADY_EMITTED__' };
const CANCELLED_TURN = { content: '', toolsUsed: false };
const COMMON_KEYS = ['protocolVersion', 'sessionId', 'tsMs', 'eventType', 'seq'];

/** The keys and values that an event has beside the common ones, in order. */
const details = (event) => Object.entries(event).slice(COMMON_KEYS.length);

const OTHER_MESSAGES_PROVIDERS = [
  'minimax-cn',
  'minimax-cn-plan',
  'minimax-global',
  'minimax-global-plan',
  'moonshot-ai-plan',
  'moonshot-cn-plan',
];

for (const [protocol, entry] of [
  ...PROTOCOLS.map((protocol) => [protocol]),
  ...OTHER_MESSAGES_PROVIDERS.map((id) => ['Anthropic', { provider_id: id }]),
]) {
  test(`${entry?.provider_id ?? protocol}: tool rounds change the workspace and count tokens`, async (t) => {
    const edit = { file_path: 'notes.txt', old_string: 'draft', new_string: 'final' };
    const { chat, session, provider, sandbox } = await startSession(t, {
      protocol,
      entry,
      files: { 'notes.txt': 'first draft\n' },
      script: [
        {
          toolCalls: [call('core_ls'), call('core_view', { file_path: 'notes.txt' })],
          usage: { input: 100, output: 10 },
        },
        { toolCalls: [call('core_edit', edit)], usage: { input: 200, output: 20 } },
        { text: ['The notes ', 'are final now, as you asked.'], usage: { input: 300, output: 30 } },
      ],
    });

    const answer = 'The notes are final now, as you asked.';
    assert.deepEqual(await session.execute('Finish'), { content: answer, toolsUsed: true });
    assert.equal(sandbox.read('notes.txt'), 'first final\n');
    assert.equal(chat.text, answer);
    assert.match(provider.requests[1].messages.at(-1).text, /first draft/);
    assert.deepEqual(
      chat.of('ToolEnd').map((event) => [event.toolName, event.success]),
      ['core_ls', 'core_view', 'core_edit'].map((name) => [name, true]),
    );

    const tokens = chat.of('TokenStats').at(-1);
    assert.deepEqual([tokens.inputTokens, tokens.outputTokens], [300, 30]);
    assert.deepEqual([tokens.sessionInputTokens, tokens.sessionOutputTokens], [600, 60]);
    assert.equal(tokens.tokenEstimated, false);
    const totals = engine.getUserTokenTotals();
    assert.deepEqual([totals.inputTotal, totals.outputTotal], ['600', '60']);

    const history = await session.getHistory();
    assert.equal(
      history.map((message) => message.role).join(' '),
      'user assistant tool tool assistant tool assistant',
    );
    assert.deepEqual(
      history.slice(2, 4).map((message) => message.toolCallId),
      history[1].toolCalls.map((toolCall) => toolCall.id),
    );
    assert.deepEqual(chat.stored(), await chat.transcript());
  });
}

test('events are numbered without gaps and all arrive before the promise settles', async (t) => {
  const pieces = Array.from({ length: 3000 }, (_, index) => `wörd ${index} `);
  const { chat, session } = await startSession(t, {
    protocol: 'Gemini',
    script: [calling(call('core_ls')), { reasoning: 'Hmm.', text: pieces }],
  });
  await session.execute('Go');

  assert.ok(chat.text === `Hmm.${pieces.join('')}`, 'the text arrives whole and in order');
  chat.events.forEach((event, index) => assert.equal(event.seq, index + 1));
  const [first] = chat.of('Text');
  assert.deepEqual(Object.keys(first), [...COMMON_KEYS, 'text']);
  assert.deepEqual([first.protocolVersion, first.sessionId], [1, chat.id]);

  const keysOf = (type) => Object.keys(chat.of(type)[0]).slice(COMMON_KEYS.length).join(' ');
  const named = 'toolOperation toolName keyPath';
  const outcome = 'inputSummary responseSummary outputSummary success';
  assert.equal(keysOf('ToolStart'), `${named} kind argsSummary inputSummary`);
  assert.equal(keysOf('ToolOutput'), `${named} kind argsSummary ${outcome}`);
  assert.equal(keysOf('ToolEnd'), `${named} ${outcome}`);

  const afterTools = chat.events.slice(chat.of('ToolEnd')[0].seq).filter((event) => event.stage);
  assert.deepEqual(
    afterTools.map((event) => `${event.eventType} ${event.stage}`),
    [
      'StageStart __THINKING__',
      'StageEnd __THINKING__',
      'StageStart __ANSWERING__',
      'StageEnd __ANSWERING__',
      'End __END__',
    ],
  );
  assert.deepEqual(details(chat.events.at(-1)), [['stage', '__END__']]);
});

test('a tool call written as text runs, and is shown as a list', async (t) => {
  const block = '<agent_tool_calls_json>[{"id":"c1","name":"core_ls"}]</agent_tool_calls_json>';
  const { chat, session } = await startSession(t, {
    script: [{ text: `Let me look. ${block} One moment.`.match(/.{1,7}/g) }, 'Done.'],
  });
  assert.equal((await session.execute('Go')).toolsUsed, true);
  assert.match(chat.text, /^Let me look\. <\w+>\n- core_ls \(id=c1\)\n<\/\w+> One moment\./);
});

test('a call without a name runs nothing, on every protocol', async (t) => {
  for (const protocol of PROTOCOLS) {
    await t.test(protocol, async (each) => {
      const { chat, session, provider } = await startSession(each, {
        protocol,
        script: [{ text: 'Done.', toolCalls: [{ name: undefined, arguments: { path: '.' } }] }],
      });
      assert.deepEqual(await session.execute('Go'), { content: 'Done.', toolsUsed: false });
      assert.equal(provider.requests.length, 1);
      assert.deepEqual(chat.stored(), ['user: Go', 'assistant: Done.']);
    });
  }
});

test('a block quoted in code is shown as written, and every block outside code runs', async (t) => {
  const block = (...calls) => `<agent_tool_calls_json>${JSON.stringify(calls)}</agent_tool_calls_json>`;
  const view = (file) => ({ name: 'core_view', arguments: { file_path: file } });
  const write = block({ name: 'core_write', arguments: { file_path: 'a', content: 'x' } });
  const notCalls = '<agent_tool_calls_json>{ "a": 1 } and  the end</agent_tool_calls_json>';
  const quoted = `Write like this:\n\n~~~json\n${write}\n~~~\n\nor \`${write}\`. ${notCalls}`;
  const twoBlocks = `${block(view('one.txt'))} and ${block(view('two.txt'))}`;
  const { chat, session, provider } = await startSession(t, {
    approval: 'agent',
    files: { 'one.txt': 'first file', 'two.txt': 'second file' },
    script: [{ text: quoted.match(/.{1,5}/gs) }, { text: twoBlocks.match(/.{1,9}/g) }, 'Done.'],
  });
  assert.deepEqual(await session.execute('Explain'), { content: quoted, toolsUsed: false });
  assert.equal(fs.existsSync('a'), false);
  assert.equal(chat.text, quoted);
  assert.equal(provider.requests.length, 1);

  assert.equal((await session.execute('Look')).toolsUsed, true);
  const answers = provider.requests[2].messages.filter((message) => message.role === 'tool');
  assert.deepEqual(
    answers.map(({ text }) => /(first|second) file/.exec(text)?.[1]),
    ['first', 'second'],
  );
});

test('a block quoted in a list item or a block quote runs nothing, nor does an empty one', async (t) => {
  const block = (...calls) => `<agent_tool_calls_json>${JSON.stringify(calls)}</agent_tool_calls_json>`;
  const write = block({ name: 'core_write', arguments: { file_path: 'a', content: 'x' } });
  // Each fence holds a blank line, past which no code span could reach.
  const quoted = [
    '- Write a file:',
    '  - like this:',
    '',
    '    ```json',
    `    ${write}`,
    '',
    '    ```',
    '',
    '> ~~~json',
    `> ${write}`,
    '>',
    '> ~~~',
    '',
    `1.  \`\`\`\r\n    ${write}\r\n\r\n    \`\`\``,
  ].join('\n');
  const empty = 'Nothing to do: <agent_tool_calls_json>[]</agent_tool_calls_json>';
  const { chat, session, provider } = await startSession(t, {
    approval: 'agent',
    script: [{ text: quoted.match(/.{1,3}/gs) }, { text: empty.match(/.{1,4}/g) }, 'Done.'],
  });
  assert.deepEqual(await session.execute('Explain'), { content: quoted, toolsUsed: false });
  assert.equal(fs.existsSync('a'), false);
  assert.equal(chat.text, quoted);

  assert.deepEqual(await session.execute('Nothing'), { content: empty, toolsUsed: false });
  await session.execute('Again');
  assert.equal(provider.requests[2].messages.at(-2).text, empty);
});

test('a block quoted in a later item of a list runs nothing, nor after a bare carriage return', async (t) => {
  const block = (...calls) => `<agent_tool_calls_json>${JSON.stringify(calls)}</agent_tool_calls_json>`;
  const write = block({ name: 'core_write', arguments: { file_path: 'a', content: 'x' } });
  const quoted = [
    '1. Make the file:',
    '2. ```json',
    `   ${write}`,
    '   ```',
    '3. Or quote it in a line, with a lone ` for a backtick.',
    `4. Like \`${write}\`.`,
    '10. ```',
    `    ${write}`,
    '    ```',
    '',
    `Or:\r~~~\r${write}\r~~~\r`,
  ].join('\n');
  const { chat, session } = await startSession(t, {
    approval: 'agent',
    script: [{ text: quoted.match(/.{1,3}/gs) }, 'Done.'],
  });
  assert.deepEqual(await session.execute('Explain'), { content: quoted, toolsUsed: false });
  assert.equal(fs.existsSync('a'), false);
  assert.equal(chat.text, quoted);
});

test('a call after a lone backtick runs once a heading or another block ends the paragraph', async (t) => {
  const view = '<agent_tool_calls_json>[{"name":"core_view","arguments":{"file_path":"one.txt"}}]</agent_tool_calls_json>';
  const endings = {
    'a heading': 'Type ` to quote\n# Notes',
    'a thematic break': 'Type ` to quote\n***',
    'a heading underline': 'Type ` to quote\n===',
    'an HTML block': 'Type ` to quote\n<div class="notes">',
    'the next item of a list': '1. Type ` to quote\n2. Then',
  };
  for (const [name, lines] of Object.entries(endings)) {
    await t.test(name, async (each) => {
      const text = `${lines}\n${view} and \`x\`.`;
      const { session, provider } = await startSession(each, {
        files: { 'one.txt': 'first file' },
        script: [{ text: text.match(/.{1,4}/gs) }, 'Done.'],
      });
      assert.equal((await session.execute('Look')).toolsUsed, true);
      assert.match(provider.requests[1].messages.at(-1).text, /first file/);
    });
  }
});

test('a backtick escaped with a backslash quotes nothing, so the call after it runs', async (t) => {
  const view = '<agent_tool_calls_json>[{"name":"core_view","arguments":{"file_path":"one.txt"}}]</agent_tool_calls_json>';
  const { chat, session, provider } = await startSession(t, {
    files: { 'one.txt': 'first file' },
    script: [{ text: `Type \\\` for a backtick; ${view} then \`x\`.`.match(/.{1,6}/g) }, 'Done.'],
  });
  assert.equal((await session.execute('Look')).toolsUsed, true);
  assert.match(provider.requests[1].messages.at(-1).text, /first file/);
  assert.match(chat.text, /^Type \\` for a backtick; <\w+>\n- core_view\n/);
});

test('an answer continued past its length limit is returned whole', async (t) => {
  const cut = { text: 'The first half, ', finish: 'length' };
  for (const [name, script, content] of [
    ['continued', [cut, 'and the second.'], 'The first half, and the second.'],
    // The answer after the calls is a new one.
    ['followed by calls', [cut, { toolCalls: [call('core_ls')] }, 'Listed.'], 'Listed.'],
  ]) {
    await t.test(name, async (each) => {
      const { session } = await startSession(each, { script });
      assert.equal((await session.execute('Go')).content, content);
    });
  }
});

test('each guard of the loop ends a turn normally', async (t) => {
  let round = 0;
  const guards = [
    ['the same calls again', calling(call('core_ls')), 4],
    ['no end of calls', () => calling(call('core_ls', { round: round++ })), 100],
    ['answers that are cut off', { text: 'And ', finish: 'length' }, 4],
    ['nothing but reasoning', { reasoning: 'Hmm.' }, 4],
    ['empty answers', {}, 2],
  ];
  for (const [name, script, modelCalls] of guards) {
    await t.test(name, async (each) => {
      const { chat, session, provider } = await startSession(each, { script, protocol: 'Gemini' });
      await session.execute('Go');
      assert.equal(provider.requests.length, modelCalls);
      assert.equal(chat.events.at(-1).eventType, 'End');
      assert.equal((await session.getHistory()).at(-1).toolCalls, undefined);
    });
  }
});

test('an answer that stopped without a word is asked for once more, on every protocol', async (t) => {
  for (const protocol of PROTOCOLS) {
    await t.test(protocol, async (each) => {
      const { session, provider } = await startSession(each, { protocol, script: [{}, 'Here.'] });
      assert.equal((await session.execute('Go')).content, 'Here.');
      assert.equal(provider.requests.length, 2);
    });
  }
});

test('a refused request is retried, and so is a run that the provider broke off', async (t) => {
  const limited = { error: { type: 'overloaded_error', message: 'Overloaded' } };
  const { chat, session, provider } = await startSession(t, {
    protocol: 'Anthropic',
    script: [
      { status: 500 },
      calling(call('core_ls')),
      limited,
      'Done.',
    ],
  });
  assert.equal((await session.execute('Go')).content, 'Done.');
  assert.match(chat.text, /Request failed \(server error\), retrying in 1000ms \(1\/3\)/);
  assert.deepEqual(provider.requests[3].messages, provider.requests[2].messages);
  assert.deepEqual(chat.of('Error'), []);
});

test('a failed turn is rolled back and reported once', async (t) => {
  const { chat, session } = await startSession(t, { script: ['Hello.', calling(call('core_ls'))] });
  await session.execute('Hi');
  await assert.rejects(session.execute('Look around'), FAILED_TURN);

  assert.deepEqual(chat.of('Error'), [chat.events.at(-1)]);
  assert.equal(chat.events.at(-1).success, false);
  assert.match(chat.events.at(-1).errorMessage, /^LLM request rejected .*: OpenAI .* 400 .* The script has no reply left/);
  assert.deepEqual(await chat.transcript(), ['user: Hi', 'assistant: Hello.']);
  assert.deepEqual(chat.stored(), ['user: Hi', 'assistant: Hello.']);
});

test('a blank prompt is refused at once, and nothing is sent or stored', async (t) => {
  const { chat, session, provider } = await startSession(t, { script: ['Hello.'] });
  for (const prompt of ['', ' \n\t']) {
    const message = 'The prompt is empty: give the model something to answer';
    await assert.rejects(session.execute(prompt), { code: 'GenericFailure', message });
  }
  assert.deepEqual([provider.requests.length, chat.events], [0, []]);
  assert.deepEqual(chat.stored() ?? [], []);
  await session.execute('Hi');
  assert.deepEqual(chat.stored(), ['user: Hi', 'assistant: Hello.']);
});

test("a refused request is reported in the provider's own words", async (t) => {
  const REJECTED =
    'LLM request rejected (invalid request error): check message history or request parameters: ';
  const UNPAIRED = 'messages: roles must alternate between user and assistant';
  const refusals = {
    Gemini: {
      error: { status: 'INVALID_ARGUMENT', message: 'API key not valid. Please pass a valid key.' },
      says: 'API key not valid. Please pass a valid key.',
    },
    Ollama: {
      error: { message: 'registry.ollama.ai/library/gemma:2b does not support tools' },
      says: 'does not support tools',
    },
    Anthropic: {
      error: { type: 'invalid_request_error', message: UNPAIRED },
      says: UNPAIRED,
    },
    'the official Messages endpoint': {
      protocol: 'Anthropic',
      origin: OFFICIAL_MESSAGES,
      error: { type: 'invalid_request_error', message: UNPAIRED },
      says: `API error (400): invalid_request_error: ${UNPAIRED}`,
    },
  };
  for (const [name, { protocol = name, origin, error, says }] of Object.entries(refusals)) {
    await t.test(name, async (each) => {
      const { chat, session, provider } = await startSession(each, {
        protocol,
        origin,
        script: [{ status: 400, error }],
      });
      await assert.rejects(session.execute('Hi'), FAILED_TURN);
      const [{ errorMessage }] = chat.of('Error');
      assert.ok(errorMessage.startsWith(REJECTED), errorMessage);
      assert.ok(errorMessage.includes(says), errorMessage);
      assert.equal(provider.requests.length, 1);
    });
  }
});

test('a request that ends without a reply counts no tokens', async (t) => {
  const endings = {
    'a server error': { reply: { status: 500 }, end: (turn) => assert.rejects(turn) },
    'a cancel': {
      reply: { text: 'Half', stall: new Stall() },
      end: async (turn, session, reply) => {
        await reply.stall.reached;
        await session.cancel();
        assert.deepEqual(await turn, CANCELLED_TURN);
      },
    },
  };
  for (const [name, { reply, end }] of Object.entries(endings)) {
    await t.test(name, async (each) => {
      const answered = { text: 'Hi.', usage: { input: 1000, output: 10 } };
      const { chat, session, provider } = await startSession(each, { script: [answered] });
      await session.execute('One');
      provider.fallback = () => reply;
      await end(session.execute('Two '.repeat(20_000)), session, reply);
      const last = chat.of('TokenStats').at(-1);
      assert.deepEqual([last.sessionInputTokens, last.sessionOutputTokens], [1000, 10]);
      assert.equal(engine.getUserTokenTotals().inputTotal, '1000');
    });
  }
});

test('a refusal that no retry can fix ends the turn at once, on every protocol', async (t) => {
  for (const protocol of PROTOCOLS) {
    for (const status of [401, 403, 404]) {
      await t.test(`${protocol} ${status}`, async (each) => {
        const error = { type: 'refused', message: `No, says the provider (${status})` };
        const { chat, session, provider } = await startSession(each, {
          protocol,
          script: [{ status, error }],
        });
        await assert.rejects(session.execute('Hi'), FAILED_TURN);
        assert.equal(provider.requests.length, 1);
        const [{ errorMessage }] = chat.of('Error');
        assert.ok(errorMessage.includes(`${status} `), errorMessage);
        assert.ok(errorMessage.includes(error.message), errorMessage);
        assert.doesNotMatch(chat.text, /retrying/);
      });
    }
  }
});

test('cancel acts wherever the turn is', async (t) => {
  const write = call('core_write', { file_path: 'late.txt', content: 'x' });
  const stalled = (options) => {
    const stall = new Stall(options);
    return { script: [{ text: 'Half', stall }], reached: () => stall.reached };
  };
  const places = {
    'before it has started': { reached: () => undefined, script: [{ stall: new Stall() }] },
    'before the response': stalled({ beforeHeaders: true }),
    'in the stream': stalled(),
    'between retries': {
      script: [{ status: 429, error: 'Please wait 200s and retry' }],
      reached: (chat) => chat.next((event) => event.text?.includes('rate limited')),
    },
    'in a tool': {
      script: [calling(call('core_bash', { command: 'echo > started; sleep 300' }), write)],
      reached: () => untilExists('started'),
    },
    'at a confirmation': {
      script: [calling(call('core_bash', { command: 'rm x' }), write)],
      reached: (chat) => chat.next('ConfirmationRequested'),
    },
  };
  for (const [name, { script, reached }] of Object.entries(places)) {
    await t.test(name, async (each) => {
      const { chat, session, provider } = await startSession(each, { protocol: 'Anthropic' });
      provider.fallback = ({ messages }) =>
        messages.at(-1).text.includes('Again') ? 'Back.' : script[0];
      const turn = session.execute('Go');
      await reached(chat);
      await session.cancel();

      assert.deepEqual(await turn, CANCELLED_TURN);
      assert.deepEqual(details(chat.events.at(-1)), [['stage', '__END__'], ['success', true]]);
      assert.deepEqual([...chat.of('Error'), ...chat.of('ToolEnd')], []);
      assert.equal(fs.existsSync('late.txt'), false);
      assert.deepEqual(chat.stored(), ['user: Go']);
      assert.equal((await session.execute('Again')).content, 'Back.');
    });
  }
});

test('cancel ends the start of a server, and the next turn starts it again', async (t) => {
  const { session, configure, provider, sandbox } = await startSession(t, { script: 'Back.' });
  const script = `cd '${sandbox.workspace}'; echo >> starts; [ -e quick ] || exec sleep 300`;
  const slow = { command: 'sh', args: ['-c', script] };
  configure({ providers: [provider.entry()], mcpServers: { slow } });

  const turn = session.execute('Go');
  await untilExists('starts');
  await session.cancel();
  assert.deepEqual(await turn, CANCELLED_TURN);
  assert.equal(provider.requests.length, 0);

  sandbox.write('quick', '');
  fs.rmSync('starts');
  assert.equal((await session.execute('Again')).content, 'Back.');
  assert.ok(fs.existsSync('starts'));
});

test('calls act in the order they were made, and a cancel reaches only earlier ones', async (t) => {
  const stall = new Stall();
  const { chat, session } = await startSession(t, { script: [{ stall }, 'Three.', 'Four.'] });
  const cancelled = [session.execute('1'), session.execute('2')];
  await stall.reached;
  const [, third, beforeClear] = await Promise.all([
    session.cancel(),
    session.execute('3'),
    chat.transcript(),
    session.clearHistory(),
    session.execute('4'),
  ]);

  assert.deepEqual(await Promise.all(cancelled), [CANCELLED_TURN, CANCELLED_TURN]);
  assert.equal(third.content, 'Three.');
  assert.deepEqual(beforeClear, ['user: 1', 'user: 2', 'user: 3', 'assistant: Three.']);
  assert.deepEqual(chat.stored(), ['user: 4', 'assistant: Four.']);
});

test('calls that wait behind a confirmation starve nothing', async (t) => {
  const { chat, session } = await startSession(t, {
    files: { doomed: 'x' },
    script: [calling(call('core_bash', { command: 'rm doomed' })), 'Gone.'],
  });
  const turn = session.execute('Go');
  const { confirm } = await chat.next('ConfirmationRequested');
  const histories = Array.from({ length: 20 }, () => session.getHistory());

  assert.equal(await fs.promises.readFile('doomed', 'utf8'), 'x');
  await session.confirmTool({ requestId: confirm.requestId, decision: '1' });
  await turn;
  assert.equal(fs.existsSync('doomed'), false);
  for (const history of await Promise.all(histories)) assert.equal(history.length, 4);
});

test('sessions run side by side, here and in other processes, and lose no save', async (t) => {
  const bench = await setUpWorkbench(t, { script: ({ messages }) => `${messages.at(-1).text}!` });
  const converse = ({ Session }, ids) =>
    Promise.all(
      ids.map(async (id) => {
        const session = await Session.open(id);
        for (let turn = 0; turn < 5; turn++) await session.execute(`${id} ${turn}`);
      }),
    );
  const groups = ['here', 'first', 'second'].map((name) => [1, 2, 3, 4].map((n) => `${name}-${n}`));
  const [, ...children] = await Promise.all([
    converse(engine, groups[0]),
    ...groups.slice(1).map((ids) => runInChild(converse, ids)),
  ]);

  for (const child of children) assert.deepEqual([child.code, child.stderr], [0, '']);
  for (const id of groups.flat()) {
    const turns = [0, 1, 2, 3, 4].flatMap((n) => [`user: ${id} ${n}`, `assistant: ${id} ${n}!`]);
    assert.deepEqual((await bench.open({ id })).stored(), turns);
  }
});

test('a process ends by itself after unsubscribing, and the next one resumes', async (t) => {
  const bench = await setUpWorkbench(t, { script: ['Hello.', 'Still here.'] });
  const child = await runInChild(async ({ Session }) => {
    const session = await Session.open('resumed');
    session.subscribe(() => {});
    await session.setApprovalMode('read-only');
    await session.setAgentMode('build');
    await session.execute('  Hi there ');
    session.unsubscribe();
  });
  assert.deepEqual([child.code, child.stdout, child.stderr], [0, '', '']);

  const { session } = await bench.open({ id: 'resumed' });
  assert.deepEqual([session.getAgentMode(), session.getApprovalMode()], ['build', 'read-only']);
  await session.execute('And now?');
  assert.deepEqual(
    bench.provider.requests[1].messages.map((message) => message.text.trim()),
    ['Hi there', 'Hello.', 'And now?'],
  );
  const [saved] = engine.Session.getSavedSessions();
  assert.deepEqual([saved.sessionId, saved.messageCount, saved.title], ['resumed', 4, 'Hi there']);
});

test('a deleted session stops, and its old objects cannot bring it back', async (t) => {
  const { chat, session, open } = await startSession(t, {
    files: { kept: 'x' },
    script: [calling(call('core_bash', { command: 'rm kept' }))],
  });
  const turn = session.execute('Go');
  const queued = assert.rejects(session.execute('Next'), { message: 'Session not found' });
  const { confirm } = await chat.next('ConfirmationRequested');
  engine.deleteSessionSnapshot(chat.id);
  const confirmed = session.confirmTool({ requestId: confirm.requestId, decision: '1' });
  await assert.rejects(confirmed, { message: 'Session not found' });

  assert.deepEqual(await turn, CANCELLED_TURN);
  await queued;
  assert.equal(fs.existsSync('kept'), true);
  assert.throws(() => session.getAgentMode(), { message: 'Session not found' });

  assert.deepEqual(await (await open({ id: chat.id })).transcript(), []);
  for (const method of ['execute', 'compact', 'clearHistory', 'setModel']) {
    await assert.rejects(session[method]('a', 'b'), { message: 'Session not found' });
  }
  assert.equal(chat.stored(), null);
});

test('a session cleared or deleted while its turn streams ends the turn as cancelled', async (t) => {
  const ANSWER = ['The ', 'answer.'];
  // Each answer is held before its end, which is then let go a moment before the session goes.
  const stalls = new Map();
  const stallOf = (id) => stalls.get(id) ?? stalls.set(id, new Stall()).get(id);
  const script = ({ messages }) => ({ text: ANSWER, stall: stallOf(messages.at(-1).text) });
  const bench = await setUpWorkbench(t, { script });
  const ids = Array.from({ length: 400 }, (_, index) => `s${index}`);
  const chats = await Promise.all(ids.map((id) => bench.open({ id })));
  const endings = chats.map((chat) =>
    chat.session.execute(chat.id).then((result) => ({ chat, result, seen: chat.events.length })));
  await Promise.all(ids.map((id) => stallOf(id).reached));
  // One at a time, each end of an answer is let go, and its session goes a little later each time.
  for (const [index, chat] of chats.entries()) {
    stallOf(chat.id).release();
    await new Promise(setImmediate);
    const until = process.hrtime.bigint() + BigInt((index % 50) * 10_000);
    while (process.hrtime.bigint() < until);
    (index % 2 ? engine.clearSessionSnapshot : engine.deleteSessionSnapshot)(chat.id);
    await endings[index];
  }
  const outcomes = await Promise.all(endings);
  await new Promise((resolve) => setTimeout(resolve, 20));

  for (const { chat, result, seen } of outcomes) {
    assert.equal(chat.events.length, seen, `${chat.id}: an event after the turn settled`);
    if (result.content === '') {
      assert.deepEqual(result, CANCELLED_TURN);
    } else {
      // A turn that ended before its session went keeps its answer, and its End came first.
      assert.deepEqual(result, { content: ANSWER.join(''), toolsUsed: false });
      assert.equal(chat.events.at(-1).eventType, 'End', chat.id);
    }
  }
});

test('an object whose session ended refuses every method, and leaves the new session be', async (t) => {
  const { chat, session: stale, open, provider } = await startSession(t, {
    files: { doomed: 'x' },
    script: ['Hello.', calling(call('core_bash', { command: 'rm doomed' })), 'Gone.'],
  });
  await stale.execute('Hi');
  engine.clearSessionSnapshot(chat.id);
  const fresh = await open({ id: chat.id, mode: 'build' });

  const calls = {
    cancel: [],
    checkLatency: [],
    clearHistory: [],
    compact: ['Briefly.'],
    confirmTool: [{ requestId: 'x', decision: '1' }],
    execute: ['Again'],
    getAgentMode: [],
    getApprovalMode: [],
    getAvailableModels: [],
    getEnabledMcpCount: [],
    getEnabledSkillCount: [],
    getHistory: [],
    getRuleStatus: [],
    reloadConfig: [],
    reloadSkills: [],
    setAgentMode: ['plan'],
    setApprovalMode: ['agent-full'],
    setModel: [provider.entry().provider_id, 'scripted'],
    subscribe: [() => assert.fail('an event of the new session')],
    unsubscribe: [],
  };
  assert.deepEqual(Object.keys(calls), Object.keys(engine.Session.prototype));
  for (const [method, args] of Object.entries(calls)) {
    const called = async () => stale[method](...args);
    await assert.rejects(called, { message: 'Session not found' }, method);
  }

  const turn = fresh.session.execute('Go');
  const { confirm } = await fresh.next('ConfirmationRequested');
  await assert.rejects(async () => stale.cancel(), { message: 'Session not found' });
  await fresh.session.confirmTool({ requestId: confirm.requestId, decision: '1' });
  assert.deepEqual(await turn, { content: 'Gone.', toolsUsed: true });
  assert.equal(fs.existsSync('doomed'), false);
  const modes = [fresh.session.getAgentMode(), fresh.session.getApprovalMode()];
  assert.deepEqual(modes, ['build', 'agent']);
  assert.deepEqual(fresh.stored(), await fresh.transcript());
  assert.equal(fresh.stored().length, 4);
});

test('two processes on one session keep each other\'s turns in the archive', async (t) => {
  const bench = await setUpWorkbench(t, { script: ({ messages }) => `${messages.at(-1).text}!` });
  const old = [
    { role: 'user', content: 'Old' },
    { role: 'assistant', content: 'Old!' },
  ];
  const chat = await bench.open({ id: 'shared', history: old });
  const { session } = chat;
  const other = runInChild(async ({ Session }) => {
    const fs = require('node:fs');
    const session = await Session.open('shared');
    fs.writeFileSync('opened', '');
    while (!fs.existsSync('go')) await new Promise((resolve) => setTimeout(resolve, 2));
    await session.execute('There');
  });
  // It waits for "go", which a failure here would never write.
  t.after(() => other.child.kill());
  await untilExists('opened', other.child);
  await session.execute('Here');
  bench.sandbox.write('go', '');
  const { code, stderr } = await other;
  assert.deepEqual([code, stderr], [0, '']);

  const turn = (prompt) => [`user: ${prompt}`, `assistant: ${prompt}!`];
  const batches = () =>
    engine
      .getSessionCompactHistory('shared')
      .map((batch) => [batch.compactBatchId, batch.messageCount]);
  assert.deepEqual(chat.stored(), [...turn('Old'), ...turn('There')]);
  assert.deepEqual(batches(), [[1, 4]]);
  await session.execute('Again');
  assert.deepEqual(chat.stored(), [...turn('Old'), ...turn('Here'), ...turn('Again')]);
  assert.deepEqual(batches(), [[2, 4], [1, 4]]);

  // Each restore keeps what it replaces as a batch of its own, so that a second one brings it back.
  engine.restoreSessionToCompactVersion('shared', 2);
  assert.deepEqual(chat.stored(), [...turn('Old'), ...turn('There')]);
  assert.deepEqual(batches(), [[3, 6], [2, 4], [1, 4]]);
  engine.restoreSessionToCompactVersion('shared', 3);
  assert.deepEqual(chat.stored(), [...turn('Old'), ...turn('Here'), ...turn('Again')]);
  engine.restoreSessionToCompactVersion('shared', 1);
  assert.deepEqual(chat.stored(), [...turn('Old'), ...turn('Here')]);
  assert.equal(batches().length, 3);
});
