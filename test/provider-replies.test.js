'use strict';

// What a turn makes of the ways in which providers end and authenticate their replies.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { PROTOCOLS } = require('./support/scripted-provider');
const { call, calling, setUpWorkbench, startSession } = require('./support/session');

const FAILED_TURN = { code: 'GenericFailure', message: '__ERROR_ALREADY_EMITTED__' };

const geminiEvent = (data) => `data: ${JSON.stringify(data)}\r\n\r\n`;
const geminiText = (text, finishReason) => ({
  candidates: [{ content: { role: 'model', parts: [{ text }] }, finishReason }],
});

test('a Gemini reply that has finished may end in events that cannot be read', async (t) => {
  const endings = ['data: [DONE]\r\n\r\n', 'event: end\r\ndata: {"candidates":\r\n\r\n'];
  const { chat, session } = await startSession(t, {
    protocol: 'Gemini',
    script: endings.map((ending) => ({
      raw: [geminiEvent(geminiText('Done ')), geminiEvent(geminiText('now.', 'STOP')), ending],
    })),
  });
  for (const [turn, ending] of endings.entries()) {
    const reply = await session.execute(`Turn ${turn}`);
    assert.deepEqual(reply, { content: 'Done now.', toolsUsed: false }, ending);
  }
  assert.deepEqual(chat.of('Error'), []);
  assert.deepEqual(await chat.transcript(), [
    'user: Turn 0',
    'assistant: Done now.',
    'user: Turn 1',
    'assistant: Done now.',
  ]);
});

test('an Ollama entry sends its key, unless it is blank', async (t) => {
  const { configure, open, provider } = await setUpWorkbench(t, { script: 'Hello.' });
  const cases = [
    ['ollama-key', 'Bearer ollama-key'],
    ['', undefined],
    ['  ', undefined],
  ];
  for (const [key, authorization] of cases) {
    configure({ providers: [provider.entry('Ollama', { api_key: key })] });
    const { session } = await open({ mode: 'build' });
    assert.equal((await session.execute('Hi')).content, 'Hello.');
    assert.equal(provider.requests.at(-1).headers.authorization, authorization, JSON.stringify(key));
  }
});

test('a web page in place of a reply is shown as it came, on every protocol', async (t) => {
  const token = `ghp_${'a1'.repeat(15)}`;
  const page = `<html><title>Sign in</title><!-- ${token} -->${'<p>Welcome</p>'.repeat(200)}</html>`;
  const headers = { 'content-type': 'text/html; charset=utf-8' };
  for (const protocol of PROTOCOLS) {
    await t.test(protocol, async (each) => {
      const { chat, session, provider } = await startSession(each, {
        protocol,
        script: [{ raw: page, headers }],
      });
      await assert.rejects(session.execute('Hi'), FAILED_TURN);
      assert.equal(provider.requests.length, 1);
      const [{ errorMessage }] = chat.of('Error');
      assert.match(errorMessage, /200 OK \(text\/html; charset=utf-8\): <html><title>Sign in</);
      assert.ok(!errorMessage.includes(token), errorMessage);
      // Cut after its first kilobyte.
      assert.match(errorMessage, /<p>Welcome<\/p><? …( \(Incomplete\))?$/);
      assert.ok(errorMessage.length < 1500, errorMessage);
    });
  }
});

test('a reply that the provider blocked fails the turn, after the text that came', async (t) => {
  const blocked = [
    ['OpenAI', 'content_filter'],
    ['Gemini', 'SAFETY'],
    ['Gemini', 'PROHIBITED_CONTENT'],
    ['Anthropic', 'refusal'],
  ];
  for (const [protocol, finish] of blocked) {
    await t.test(`${protocol} ${finish}`, async (each) => {
      const { chat, session } = await startSession(each, {
        protocol,
        script: [{ text: ['Half ', 'an answer'], finish }],
      });
      await assert.rejects(session.execute('Hi'), FAILED_TURN);
      assert.equal(chat.text, 'Half an answer');
      assert.deepEqual(
        chat.of('Error').map((event) => event.errorMessage),
        [`The provider blocked the reply (${finish})`],
      );
      assert.ok(!(await chat.transcript()).some((line) => line.startsWith('assistant')));
    });
  }
});

test('a reply that holds no answer fails the turn, and says why', async (t) => {
  const openAiEvent = (delta, finish_reason = null) =>
    `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason }] })}\n\n`;
  const geminiEnd = (finishReason) =>
    geminiEvent({ candidates: [{ content: { role: 'model', parts: [] }, finishReason }] });
  const cases = [
    ...['MALFORMED_FUNCTION_CALL', 'UNEXPECTED_TOOL_CALL', 'TOO_MANY_TOOL_CALLS'].map((reason) => [
      reason,
      'Gemini',
      [geminiEnd(reason)],
      `The model's tool calls failed (${reason})`,
    ]),
    // Any other end without content, a reason this engine does not know included.
    ...['OTHER', 'LANGUAGE', 'MISSING_THOUGHT_SIGNATURE', 'MALFORMED_RESPONSE', 'NEW_REASON'].map(
      (reason) => [
        reason,
        'Gemini',
        [geminiEnd(reason)],
        `The reply ended without an answer (${reason})`,
      ],
    ),
    [
      'an OpenAI refusal',
      'OpenAI',
      [
        openAiEvent({ role: 'assistant', content: null, refusal: '' }),
        openAiEvent({ refusal: "I can't help " }),
        openAiEvent({ refusal: 'with that.' }),
        openAiEvent({}, 'stop'),
        'data: [DONE]\n\n',
      ],
      "The model refused to answer: I can't help with that.",
    ],
  ];
  for (const [name, protocol, raw, message] of cases) {
    await t.test(name, async (each) => {
      const { chat, session, provider } = await startSession(each, { protocol, script: [{ raw }] });
      await assert.rejects(session.execute('Hi'), FAILED_TURN);
      assert.deepEqual(chat.of('Error').map((event) => event.errorMessage), [message]);
      assert.equal(provider.requests.length, 1);
      assert.deepEqual(await chat.transcript(), []);
    });
  }
});

test('a call cut off by the output limit is answered as such, and is no answer', async (t) => {
  const cut = {
    toolCalls: [call('core_write', '{"file_path": "notes.md", "content": "# Notes\\n\\nFirst')],
    finish: 'length',
  };
  for (const protocol of ['OpenAI', 'Anthropic']) {
    await t.test(`${protocol}: the model is told, and writes less`, async (each) => {
      const { session, provider, sandbox } = await startSession(each, {
        protocol,
        script: [cut, 'I will write it in parts.'],
      });
      assert.equal((await session.execute('Write notes.md.')).content, 'I will write it in parts.');
      const result = provider.requests[1].messages.at(-1);
      assert.equal(result.role, 'tool');
      assert.match(result.text, /cut off by the output limit .* not run\. Write less at once/);
      assert.equal(fs.existsSync(path.join(sandbox.workspace, 'notes.md')), false);
    });
    await t.test(`${protocol}: a model that keeps being cut fails the turn`, async (each) => {
      const { chat, session, provider } = await startSession(each, {
        protocol,
        script: Array(4).fill(cut),
      });
      await assert.rejects(session.execute('Write notes.md.'), FAILED_TURN);
      const [error] = chat.of('Error').map((event) => event.errorMessage);
      assert.match(error, /^The output limit cut off the model's call of core_write/);
      assert.equal(provider.requests.length, 4);
    });
  }
});

test('a character cut in two between events arrives whole, or as U+FFFD alone', async (t) => {
  const openAiText = (content) =>
    `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content }, finish_reason: null }] })}\n\n`;
  const end =
    'data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\n' + 'data: [DONE]\n\n';
  const cases = [
    ['OpenAI', [openAiText('ok \ud83d'), openAiText('\ude00 end'), end], 'ok 😀 end'],
    ['OpenAI', [openAiText('ok \ud83d'), openAiText(' end'), end], 'ok \ufffd end'],
    [
      'Gemini',
      [geminiEvent(geminiText('ok \ude00')), geminiEvent(geminiText(' end', 'STOP'))],
      'ok \ufffd end',
    ],
  ];
  for (const [protocol, raw, content] of cases) {
    await t.test(`${protocol}: ${content}`, async (each) => {
      const { chat, session } = await startSession(each, { protocol, script: [{ raw }] });
      assert.equal((await session.execute('Hi')).content, content);
      assert.equal(chat.text, content);
      assert.deepEqual(chat.of('Error'), []);
    });
  }
});

test('a refused output limit is asked for again at the maximum named', async (t) => {
  const refusals = [
    ['OpenAI', 8192, 'Invalid max_tokens value, the valid range of max_tokens is [1, 8192]'],
    [
      'OpenAI',
      16384,
      'max_tokens is too large: 64000. ' +
        'This model supports at most 16384 completion tokens, whereas you provided 64000.',
    ],
    [
      'Anthropic',
      32000,
      'max_tokens: 64000 > 32000, ' +
        'which is the maximum allowed number of output tokens for scripted-model',
    ],
  ];
  for (const [protocol, maximum, words] of refusals) {
    await t.test(`${protocol} ${maximum}`, async (each) => {
      const { chat, session, provider } = await startSession(each, {
        protocol,
        entry: { context_window: 200000, output_max_tokens: 64000 },
      });
      const asked = ({ body }) => body.max_tokens ?? body.max_completion_tokens;
      provider.fallback = (request) =>
        asked(request) > maximum
          ? { status: 400, error: { type: 'invalid_request_error', message: words } }
          : 'Fine.';
      assert.equal((await session.execute('One')).content, 'Fine.');
      assert.equal((await session.execute('Two')).content, 'Fine.');
      assert.deepEqual(provider.requests.map(asked), [64000, maximum, maximum]);
      assert.deepEqual(chat.of('Error'), []);
    });
  }
});

/** Refuses a request as the Messages API does: unique tool_use ids of its pattern, each answered. */
function checkAsMessagesApi({ messages }) {
  const seen = new Set();
  let asked = [];
  for (const { role, content } of messages) {
    const blocks = Array.isArray(content) ? content : [];
    for (const { type, id, tool_use_id: answered } of blocks) {
      if (type === 'tool_use') {
        assert.match(id, /^[a-zA-Z0-9_-]+$/);
        assert.ok(!seen.has(id), `tool_use ids must be unique: ${id}`);
        seen.add(id);
      } else if (type === 'tool_result') {
        assert.ok(asked.includes(answered), `no tool_use for ${answered}`);
      }
    }
    if (role === 'assistant') asked = blocks.filter(({ type }) => type === 'tool_use').map(({ id }) => id);
  }
  return seen.size;
}

/** Likewise for the OpenAI API: ids of at most 40 characters, unique, each answered after its call. */
function checkAsOpenAiApi({ messages }) {
  const seen = new Set();
  let asked = new Set();
  for (const { role, tool_calls: calls = [], tool_call_id: answered } of messages) {
    if (role === 'assistant') {
      asked = new Set(calls.map(({ id }) => id));
      for (const { id } of calls) {
        assert.ok(id.length <= 40, `id too long: ${id}`);
        assert.ok(!seen.has(id), `duplicate id: ${id}`);
        seen.add(id);
      }
    } else if (role === 'tool') {
      assert.ok(asked.has(answered), `no call for ${answered}`);
    }
  }
  return seen.size;
}

test("calls keep their pairing on every protocol, whoever gave their ids", async (t) => {
  const bench = await startSession(t, {
    script: [
      calling({ ...call('core_ls'), id: 'functions.core_ls:0' }, { ...call('core_ls'), id: 'my call.1' }),
      'Listed.',
    ],
  });
  const { session, provider, configure } = bench;
  assert.equal((await session.execute('List it')).content, 'Listed.');

  const entries = ['Gemini', 'Anthropic', 'OpenAI'].map((protocol) => provider.entry(protocol));
  configure({ providers: entries });
  await session.reloadConfig();
  const longName = 'x'.repeat(40);
  provider.enqueue(calling(call('core_ls')), calling(call('core_ls'), call(longName)), 'Done.');
  await session.setModel('gemini', 'scripted-model');
  assert.equal((await session.execute('List it twice')).content, 'Done.');

  for (const [protocol, check] of [['Anthropic', checkAsMessagesApi], ['OpenAI', checkAsOpenAiApi]]) {
    provider.enqueue('Fine.');
    await session.setModel(provider.entry(protocol).provider_id, 'scripted-model');
    assert.equal((await session.execute(`Now on ${protocol}`)).content, 'Fine.');
    const request = provider.requests.at(-1);
    assert.equal(request.protocol, protocol);
    assert.equal(check(request.body), 5);
  }
  // The history keeps the ids as they were given, and its own are unique.
  const history = await session.getHistory();
  const ids = history.flatMap(({ toolCalls = [] }) => toolCalls.map(({ id }) => id));
  assert.deepEqual(ids.slice(0, 2), ['functions.core_ls:0', 'my call.1']);
  assert.equal(new Set(ids).size, 5);
});
