'use strict';

// What each protocol is sent of a history, whatever its origin: the model's own rounds, a history
// compacted or carried over from another provider, or one that was imported. The scripted provider
// refuses, as the real services do, any request that breaks a rule of its protocol.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { stdioServer } = require('./support/mcp-server');
const { typedServer } = require('./support/typed-mcp-server');
const { SKIP_SIGNATURE } = require('./support/provider-rules');
const { call, calling, engine, setUpWorkbench, startSession } = require('./support/session');

const GEMINI_3 = { model_name: 'gemini-3-pro' };

/** The `functionCall` parts of a Gemini request, in order. */
const geminiCalls = (request) =>
  request.body.contents.flatMap(({ parts }) => parts.filter((part) => part.functionCall));

/** A workbench whose scripted provider is reached by each of `protocols`, with entry overrides. */
async function withProtocols(t, protocols, script, overrides = {}) {
  const bench = await setUpWorkbench(t, { script });
  const entries = protocols.map((each) => bench.provider.entry(each, overrides[each]));
  bench.configure({ providers: entries });
  return { ...bench, entries };
}

/**
 * Opens a session on `history` and has it go on with each protocol in turn: gives each protocol's
 * name and the messages of the request that it answered.
 */
async function* answeredOnEach(t, history) {
  const protocols = ['OpenAI', 'Anthropic', 'Gemini', 'Ollama'];
  const { provider, entries, open } = await withProtocols(
    t,
    protocols,
    protocols.map((name) => `Read on ${name}.`),
  );
  const { session } = await open({ history, mode: 'build' });
  for (const [index, entry] of entries.entries()) {
    await session.setModel(entry.provider_id, 'scripted-model');
    assert.equal((await session.execute('Go on.')).content, `Read on ${protocols[index]}.`);
    yield [protocols[index], provider.requests.at(-1).messages];
  }
}

test('a Gemini 3 model is given back the signature of each call that it made', async (t) => {
  const { session, provider, chat } = await startSession(t, {
    protocol: 'Gemini',
    entry: GEMINI_3,
    script: [calling(call('core_ls', { path: '.' }), call('core_glob', { pattern: '*' })), 'Done.'],
  });
  assert.equal((await session.execute('Look around.')).content, 'Done.');

  // A reply signs the first of its calls only; each goes back as it came.
  const sent = geminiCalls(provider.requests[1]);
  assert.deepEqual(
    sent.map((part) => [part.functionCall.name, part.thoughtSignature]),
    [
      ['core_ls', 'signature-1'],
      ['core_glob', undefined],
    ],
  );
  const [, made] = JSON.parse(engine.loadSessionSnapshot(chat.id).messagesJson);
  assert.equal(made.tool_calls[0].thought_signature, 'signature-1');
  assert.equal('thought_signature' in made.tool_calls[1], false);

  // A later turn, from the stored history, still carries it.
  provider.enqueue('Still here.');
  const reopened = await engine.Session.open(chat.id);
  assert.equal((await reopened.execute('And now?')).content, 'Still here.');
  assert.equal(geminiCalls(provider.requests[2])[0].thoughtSignature, 'signature-1');
});

test('calls that Gemini did not make go to a Gemini 3 model with its placeholder', async (t) => {
  const { provider, entries, open } = await withProtocols(
    t,
    ['OpenAI', 'Gemini'],
    [calling(call('core_ls', { path: '.' })), 'Listed.', 'Answered.'],
    { Gemini: GEMINI_3 },
  );
  const { session } = await open({ mode: 'build' });
  assert.equal((await session.execute('List the files.')).content, 'Listed.');
  await session.setModel(entries[1].provider_id, GEMINI_3.model_name);
  assert.equal((await session.execute('Which is the largest?')).content, 'Answered.');
  assert.deepEqual(
    geminiCalls(provider.requests.at(-1)).map((part) => part.thoughtSignature),
    [SKIP_SIGNATURE],
  );
});

/** The assistant messages of an OpenAI-protocol request that make calls. */
const callingMessages = (request) =>
  request.body.messages.filter((message) => message.role === 'assistant' && message.tool_calls);

test('a thinking model gets back the reasoning of each call of the running turn', async (t) => {
  const cases = [
    ['moonshot-ai', 'kimi-k2.5'],
    ['moonshot-cn', 'kimi-k2-thinking'],
    ['moonshot-ai', 'kimi-k2-thinking-turbo'],
    ['moonshot-cn', 'kimi-k2.5'],
  ];
  // A history stored before the reasoning was kept: a call without it, of an earlier turn.
  const stored = [
    { role: 'user', content: 'List the files.' },
    {
      role: 'assistant',
      content: '',
      tool_calls: [{ id: 'call_old', name: 'core_ls', arguments: '{"path":"."}' }],
    },
    { role: 'tool', tool_call_id: 'call_old', content: 'a.txt' },
    { role: 'assistant', content: 'One file.' },
  ];
  for (const [providerId, model] of cases) {
    for (const history of [undefined, stored]) {
      const name = `${model} on ${providerId}${history ? ', after a stored history' : ''}`;
      await t.test(name, async (each) => {
        const { session, provider, chat } = await startSession(each, {
          history,
          files: { 'a.txt': 'alpha\n' },
          entry: { provider_id: providerId, provider_protocol: 'OpenAICompatible', model_name: model },
          script: [
            calling(call('core_ls', { path: '.' })),
            calling(call('core_view', { file_path: 'a.txt' })),
            calling(call('core_glob', { pattern: '*.txt' })),
            'It says alpha.',
            calling(call('core_ls', { path: '.' })),
            'Still alpha.',
          ],
        });
        assert.equal((await session.execute('What does a.txt say?')).content, 'It says alpha.');
        assert.equal((await session.execute('And now?')).content, 'Still alpha.');
        assert.deepEqual(chat.of('Error'), []);
        const requests = provider.requests;
        assert.equal(requests.length, 6);
        // Each call of the turn goes back with the reasoning that came with it; earlier turns' do not.
        const reasoning = requests.map((request) =>
          callingMessages(request).map((message) => message.reasoning_content ?? null),
        );
        const old = history ? [null] : [];
        assert.deepEqual(reasoning, [
          [...old],
          [...old, 'Thinking it over (1).'],
          [...old, 'Thinking it over (1).', 'Thinking it over (2).'],
          [...old, 'Thinking it over (1).', 'Thinking it over (2).', 'Thinking it over (3).'],
          [...old, null, null, null],
          [...old, null, null, null, 'Thinking it over (5).'],
        ]);
        // The session goes on from the store, which keeps no reasoning.
        provider.enqueue(calling(call('core_ls', { path: '.' })), 'Once more alpha.');
        const reopened = await engine.Session.open(chat.id);
        assert.equal((await reopened.execute('Again?')).content, 'Once more alpha.');
      });
    }
  }
});

test('reasoning goes back under the member it came under, and only with calls it came with', async (t) => {
  const written = `<agent_tool_calls_json>${JSON.stringify([
    { name: 'core_ls', arguments: { path: '.' } },
  ])}</agent_tool_calls_json>`;
  // The second is a gateway that sends each run of one role as one message.
  const entries = [
    { model_name: 'vendor/thinker' },
    { provider_id: 'my-gateway', provider_protocol: 'OpenAICompatible', model_name: 'vendor/thinker' },
  ];
  for (const entry of entries) {
    await t.test(entry.provider_protocol ?? 'OpenAI', async (each) => {
      const { session, provider } = await startSession(each, {
        entry,
        script: [
          { reasoning: 'Look first.', reasoningField: 'reasoning', ...calling(call('core_ls')) },
          { reasoning: 'Now in text.', text: `Listing.\n${written}` },
          'Done.',
        ],
      });
      assert.equal((await session.execute('Look around.')).content, 'Done.');
      const [first, second] = callingMessages(provider.requests[2]);
      assert.equal(first.reasoning, 'Look first.');
      assert.equal('reasoning_content' in first, false);
      assert.equal('reasoning' in second || 'reasoning_content' in second, false);
    });
  }
});

test('a service that refuses reasoning sent back is asked again without it', async (t) => {
  // A server that checks its input against a strict schema and knows no such member.
  const replies = [
    { reasoning: 'Hmm.', ...calling(call('core_ls')) },
    { reasoning: 'Again.', ...calling(call('core_glob', { pattern: '*' })) },
    'Done.',
  ];
  const strict = (request) => {
    const index = request.body.messages.findIndex((message) => 'reasoning_content' in message);
    if (index < 0) return replies.shift();
    return {
      status: 400,
      error: {
        message: `messages.${index}.reasoning_content: Extra inputs are not permitted`,
        type: 'invalid_request_error',
      },
    };
  };
  const { session, provider, chat } = await startSession(t, {
    entry: { model_name: 'local-thinker' },
    script: strict,
  });
  assert.equal((await session.execute('Look around.')).content, 'Done.');
  assert.deepEqual(chat.of('Error'), []);
  // Refused once; the session then sends it no more.
  const refused = provider.requests.filter((request) =>
    request.body.messages.some((message) => 'reasoning_content' in message),
  );
  assert.equal(refused.length, 1);
  assert.equal(provider.requests.length, 4);
});

/** A round of one call and its result, about 2,000 tokens. */
const round = (index) => [
  {
    role: 'assistant',
    content: `Step ${index} `.padEnd(4000, 'x'),
    tool_calls: [{ id: `call_${index}`, name: 'core_ls', arguments: '{"path":"."}' }],
  },
  { role: 'tool', tool_call_id: `call_${index}`, content: `Listing ${index} `.padEnd(4000, 'y') },
];
const rounds = (from, to) => Array.from({ length: to - from }, (_, at) => round(from + at)).flat();

test('what a compaction keeps opens with the user, and Gemini takes it', async (t) => {
  // Long tool rounds, so that the older part ends in the middle of one.
  const history = [
    { role: 'user', content: 'Tidy up the repository.' },
    ...rounds(0, 20),
    { role: 'user', content: 'And the documentation?' },
    ...rounds(20, 26),
  ];
  const summary = '<summary>{"goals":"Tidy up"}</summary>';
  for (const compactedOn of ['Gemini', 'OpenAI']) {
    await t.test(`compacted on ${compactedOn}`, async (each) => {
      const script = (request) => (request.stream ? 'Done.' : summary);
      const { provider, entries, open } = await withProtocols(
        each,
        [compactedOn, 'Gemini'].filter((name, at, all) => all.indexOf(name) === at),
        script,
      );
      const chat = await open({ history, mode: 'build' });
      assert.equal((await chat.session.compact()).changed, true);
      const kept = (await chat.session.getHistory()).filter(({ role }) => role !== 'system');
      assert.deepEqual(kept[0], { role: 'user', content: 'And the documentation?' });

      await chat.session.setModel(entries.at(-1).provider_id, 'scripted-model');
      assert.equal((await chat.session.execute('Go on.')).content, 'Done.');
      assert.equal(provider.requests.at(-1).protocol, 'Gemini');
    });
  }
});

test('arguments that are not an object go to Ollama as one', async (t) => {
  const calls = [
    ['call_cut', 'core_view', '{"file_path": "a.t'],
    ['call_list', 'core_ls', '[1, 2]'],
    ['call_text', 'core_view', 'notes.txt'],
    ['call_value', 'core_ls', [3]],
  ];
  const history = [
    { role: 'user', content: 'Look around.' },
    {
      role: 'assistant',
      content: '',
      tool_calls: calls.map(([id, name, args]) => ({ id, name, arguments: args })),
    },
    ...calls.map(([id]) => ({ role: 'tool', tool_call_id: id, content: 'Invalid arguments' })),
  ];
  const { session, provider } = await startSession(t, {
    protocol: 'Ollama',
    history,
    script: ['Done.'],
  });
  assert.equal((await session.execute('Try again.')).content, 'Done.');
  const [sent] = provider.requests[0].body.messages.filter((message) => message.tool_calls);
  assert.deepEqual(
    sent.tool_calls.map((each) => each.function.arguments),
    [{ _raw: '{"file_path": "a.t' }, { _raw: '[1, 2]' }, { _raw: 'notes.txt' }, { _raw: [3] }],
  );
  // Each result names the tool that answered.
  const results = provider.requests[0].body.messages.filter((message) => message.role === 'tool');
  assert.deepEqual(
    results.map((each) => each.tool_name),
    calls.map(([, name]) => name),
  );
});

test('made-up call names are sent in a form that each protocol takes', async (t) => {
  const madeUp = ['repo_browser.open_file', 'functions.core_view', 'core view'];
  // A renamed call does not pass for one of a tool on offer.
  const sentNames = {
    OpenAI: ['repo_browser_open_file', 'functions_core_view', 'core_view_2'],
    Anthropic: ['repo_browser_open_file', 'functions_core_view', 'core_view_2'],
    Gemini: ['repo_browser.open_file', 'functions.core_view', 'core_view_2'],
  };
  const protocols = Object.keys(sentNames);
  const { provider, entries, open } = await withProtocols(t, protocols, [
    calling(...madeUp.map((name) => call(name, { path: 'a.txt' }))),
    'No such tools.',
    ...protocols.map((name) => `Answered on ${name}.`),
  ]);
  const { session } = await open({ mode: 'build' });
  assert.equal((await session.execute('Open a.txt.')).content, 'No such tools.');
  for (const [index, entry] of entries.entries()) {
    await session.setModel(entry.provider_id, 'scripted-model');
    const reply = await session.execute('Use the tools on offer.');
    assert.equal(reply.content, `Answered on ${protocols[index]}.`);
    const { messages } = provider.requests.at(-1);
    const names = messages.flatMap((message) => message.toolCalls ?? []).map(({ name }) => name);
    assert.deepEqual(names, sentNames[protocols[index]]);
  }
  // Gemini pairs a result with its call by name.
  const responses = provider.requests
    .at(-1)
    .body.contents.flatMap(({ parts }) => parts.filter((part) => part.functionResponse));
  assert.deepEqual(
    responses.map((part) => part.functionResponse.name),
    sentNames.Gemini,
  );
});

test('the schema of an MCP tool passes the rules of each protocol at every depth', async (t) => {
  const schema = {
    $schema: 'http://json-schema.org/draft-07/schema#',
    type: 'object',
    properties: {
      tags: { type: 'array' },
      filter: {
        type: 'object',
        additionalProperties: false,
        properties: { ids: { type: ['array', 'null'], description: 'Any of them' } },
      },
      additionalProperties: { type: 'string' },
    },
  };
  for (const protocol of ['OpenAI', 'Gemini']) {
    await t.test(protocol, async (each) => {
      const bench = await setUpWorkbench(each, { script: ['Done.'] });
      bench.configure({
        providers: [bench.provider.entry(protocol)],
        mcpServers: { tags: stdioServer('tags', { schema }) },
      });
      const { session } = await bench.open({ mode: 'build' });
      assert.equal((await session.execute('Tag it.')).content, 'Done.');

      const { body } = bench.provider.requests[0];
      const declarations =
        protocol === 'OpenAI'
          ? body.tools.map((tool) => tool.function)
          : body.tools[0].function_declarations;
      const offered = declarations.find(({ name }) => name.endsWith('say_it')).parameters;
      assert.deepEqual(offered.properties.tags, { type: 'array', items: {} });
      const ids = offered.properties.filter.properties.ids;
      assert.deepEqual(ids.items, {});
      // A property keeps its name, even where that is a keyword.
      assert.deepEqual(offered.properties.additionalProperties, { type: 'string' });
    });
  }
});

test('MCP tools are offered in a form each protocol takes, and called with their types', async (t) => {
  // The server's name begins with a digit, which Gemini takes at the start of no function name.
  const named = { Gemini: '_1password', Anthropic: '1password' };
  for (const protocol of Object.keys(named)) {
    await t.test(protocol, async (each) => {
      // On Gemini the integers of an enum are offered as text, which the model gives back.
      const level = protocol === 'Gemini' ? '2' : 2;
      const bench = await setUpWorkbench(each, {
        script: [
          calling(
            call(`${named[protocol]}_fetch`, { url: 'https://example.com/a', level, raw: true }),
            call(`${named[protocol]}_find`, { pattern: '*.md', limit: 5 }),
          ),
          'Fetched and found.',
        ],
      });
      bench.configure({
        providers: [bench.provider.entry(protocol)],
        mcpServers: { '1password': typedServer() },
      });
      const { session } = await bench.open({ mode: 'build' });
      assert.equal((await session.execute('Fetch and find.')).content, 'Fetched and found.');

      const { body } = bench.provider.requests[0];
      const offered = Object.fromEntries(
        (protocol === 'Gemini' ? body.tools[0].function_declarations : body.tools)
          .filter(({ name }) => name.startsWith(named[protocol]))
          .map((tool) => [tool.name.slice(named[protocol].length + 1), tool]),
      );
      if (protocol === 'Gemini') {
        const { url, level: offeredLevel } = offered.fetch.parameters.properties;
        assert.deepEqual(url, { type: 'string', description: 'The page.\n\nFormat: uri.' });
        assert.deepEqual(offeredLevel.enum, ['1', '2', '3']);
        assert.equal(offeredLevel.type, 'string');
        // What Gemini's subset lacks is told in words.
        assert.deepEqual(offered.fetch.parameters.properties.mode, {
          description:
            'Further rules of the schema: oneOf [{"const":"fast"},{"minimum":1,"type":"integer"}].',
        });
      } else {
        const schema = offered.find.input_schema;
        assert.equal(schema.anyOf, undefined);
        assert.deepEqual(Object.keys(schema.properties).sort(), ['limit', 'path', 'pattern']);
        // Only what every alternative requires is required of the one schema.
        assert.deepEqual(schema.required, ['limit']);
        assert.match(schema.description, /must match at least one of these schemas: /);
      }

      const results = bench.provider.requests[1].messages
        .filter(({ role }) => role === 'tool')
        .map(({ text }) => text);
      assert.equal(results.length, 2);
      const given = results.map((text) => JSON.parse(text.slice(text.indexOf('{'))));
      assert.deepEqual(given, [
        { fetch: { url: 'https://example.com/a', level: 2, raw: true } },
        { find: { pattern: '*.md', limit: 5 } },
      ]);
    });
  }
});

test('empty messages of an imported history are taken by every protocol', async (t) => {
  const history = [
    { role: 'user', content: '' },
    { role: 'assistant', content: '' },
    { role: 'user', content: 'Hi.' },
    { role: 'assistant', content: 'Hello.' },
    { role: 'user', content: '' },
  ];
  for await (const [protocol, messages] of answeredOnEach(t, history)) {
    assert.ok(messages.some(({ text }) => text === 'Hello.'), protocol);
  }
});

test('an imported history with marked results and an unanswered call is taken', async (t) => {
  const history = [
    {
      role: 'assistant',
      content: 'Reading all three.',
      tool_calls: ['a', 'b', 'c'].map((name, index) => ({
        id: `functions.core_view:${index}`,
        name: 'core_view',
        arguments: { file_path: `${name}.txt` },
      })),
    },
    {
      role: 'user',
      content: `ToolResult:\n${JSON.stringify({
        tool_call_id: 'functions.core_view:0',
        tool_name: 'core_view',
        success: true,
        stdout: 'alpha',
      })}`,
    },
    {
      role: 'user',
      content: `ToolResultJSON:${JSON.stringify({
        tool_use_id: 'functions.core_view:1',
        result: { tool_name: 'core_view', success: true, stdout: 'beta' },
      })}`,
    },
    { role: 'user', content: 'What do they say?' },
  ];
  for await (const [protocol, sent] of answeredOnEach(t, history)) {
    const results = sent.filter(({ role }) => role === 'tool').map(({ text }) => text);
    assert.equal(results.length, 3, `${protocol}: ${JSON.stringify(sent)}`);
    assert.ok(results.some((text) => /was not run/.test(JSON.stringify(text))));
  }
});

test('calls written as text are sent under names and ids that each protocol pairs', async (t) => {
  // A made-up name, and an answer to the middle call alone, which Gemini pairs by its place.
  const written = [
    { name: 'repo_browser.open_file', arguments: { path: 'a.txt' } },
    { id: 'functions.core_view:1', name: 'core_view', arguments: { file_path: 'a.txt' } },
    { name: 'core_ls', arguments: '.' },
  ];
  const history = [
    { role: 'user', content: 'Open a.txt.' },
    {
      role: 'assistant',
      content: `Opening it.\n<agent_tool_calls_json>${JSON.stringify(written)}</agent_tool_calls_json>`,
    },
    { role: 'tool', tool_call_id: 'functions.core_view:1', content: 'alpha' },
    { role: 'user', content: 'What does it say?' },
  ];
  for await (const [protocol, sent] of answeredOnEach(t, history)) {
    const calls = sent.flatMap((message) => message.toolCalls ?? []);
    assert.equal(calls.length, 3, `${protocol}: ${JSON.stringify(sent)}`);
    const results = sent.filter(({ role }) => role === 'tool').map(({ text }) => text);
    assert.equal(results.length, 3, `${protocol}: ${JSON.stringify(sent)}`);
    assert.ok(results.some((text) => /alpha/.test(JSON.stringify(text))));
  }
});

test('a call without an id is answered under the id that it is sent with', async (t) => {
  const history = [
    { role: 'user', content: 'Look around.' },
    { role: 'assistant', content: '', tool_calls: [{ id: ' ', name: 'core_ls', arguments: {} }] },
    { role: 'user', content: 'And?' },
  ];
  for await (const [protocol, sent] of answeredOnEach(t, history)) {
    const results = sent.filter(({ role }) => role === 'tool').map(({ text }) => text);
    assert.equal(results.length, 1, `${protocol}: ${JSON.stringify(sent)}`);
    assert.match(JSON.stringify(results[0]), /was not run/);
  }
});
