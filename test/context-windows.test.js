'use strict';

// The window of the model as the engine learns it and keeps to it: refusals for size in every
// server's own words, the requests of a protocol that cuts a prompt without a word, and the
// estimate that the budget, the compaction and the recovery share. The scripted provider refuses,
// or for Ollama cuts, each request as the real server would.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { call, calling, engine, setUpWorkbench } = require('./support/session');

const SUMMARY = '<summary>{"goals":"Talk about the project"}</summary>';

/** A local server set up as the README says: the environment, with a model no catalog knows. */
function throughEnvironment(bench) {
  bench.configure({ providers: [] });
  Object.assign(process.env, {
    OPENAI_API_KEY: 'local-key-1234',
    OPENAI_BASE_URL: bench.provider.baseUrl(),
    OPENAI_MODEL: 'Qwen/Qwen3-Coder-30B',
  });
}

const SERVERS = [
  'tgi',
  'sglang',
  'lmstudio',
  'lmstudio-old',
  'openrouter',
  'vllm',
  'llama.cpp',
  undefined, // OpenAI's own words, which older vLLM shares.
];

test('a 32k server answers ten long turns through compactions, in whatever words it refuses', async (t) => {
  // Each answer is code of about 9k tokens, which a server counts higher than prose of its length,
  // so the conversation outgrows the window every few turns.
  const code = 'x = "y";\n'.repeat(3_000);
  const answer = (request) =>
    request.stream ? `Answer ${request.messages.length}.\n${code}` : SUMMARY;
  for (const server of SERVERS) {
    await t.test(`refused in the words of ${server ?? 'OpenAI'}`, async (each) => {
      const bench = await setUpWorkbench(each, { script: answer });
      bench.provider.limits = { contextWindow: 32_768, server };
      throughEnvironment(bench);
      const chat = await bench.open({ mode: 'build' });
      for (let turn = 1; turn <= 10; turn += 1) {
        const { content } = await chat.session.execute(`Question ${turn}: tell me more.`);
        assert.match(content, /^Answer \d+\.\nx = "y";/);
      }
      assert.deepEqual(chat.of('Error'), []);
      assert.ok(engine.getSessionCompactHistory(chat.id).length >= 2);
      // The window, once learnt, holds: few requests are refused, and each of those once.
      const refused = bench.provider.requests.filter((request) => request.refused).length;
      assert.ok(refused <= 3, `${refused} refusals`);
    });
  }
});

test('a server that counts far above the estimate is asked once more, with the output its count leaves', async (t) => {
  // Quoted lines, which the server counts at twice what the estimate makes of their characters.
  const history = [
    { role: 'user', content: 'Show me the list.' },
    { role: 'assistant', content: '"\n'.repeat(22_000) },
  ];
  for (const server of SERVERS) {
    await t.test(`refused in the words of ${server ?? 'OpenAI'}`, async (each) => {
      const bench = await setUpWorkbench(each, {
        script: (request) => (request.stream ? 'Here it is.' : SUMMARY),
      });
      bench.provider.limits = { contextWindow: 32_768, server };
      throughEnvironment(bench);
      const chat = await bench.open({ mode: 'build', history });
      assert.equal((await chat.session.execute('And now?')).content, 'Here it is.');
      assert.deepEqual(chat.of('Error'), []);
      const refused = bench.provider.requests.filter((request) => request.refused);
      assert.ok(refused.length <= 1, `${refused.length} refusals`);
    });
  }
});

test('a window that not even the instructions fit names the setting the user can set', async (t) => {
  await t.test('for a provider of the environment, the entry to add, without its key', async (each) => {
    const bench = await setUpWorkbench(each, { script: ['Hi.'] });
    bench.provider.limits = { contextWindow: 2_048, server: 'llama.cpp' };
    throughEnvironment(bench);
    const chat = await bench.open({ mode: 'build' });
    await assert.rejects(chat.session.execute('hello'));
    const [{ errorMessage }] = chat.of('Error');
    assert.match(errorMessage, /an entry for this server in the `providers` of the configuration/);
    assert.match(errorMessage, /"model_name": "Qwen\/Qwen3-Coder-30B"/);
    assert.match(errorMessage, /"context_window": 2048/);
    assert.match(errorMessage, /needs an `api_key` of its own/);
    assert.doesNotMatch(errorMessage, /local-key-1234/);
  });

  await t.test('for an entry of the configuration file, its `context_window`', async (each) => {
    const bench = await setUpWorkbench(each, { script: ['Hi.'] });
    bench.provider.limits = { contextWindow: 2_048, server: 'tgi' };
    const chat = await bench.open({ mode: 'build' });
    await assert.rejects(chat.session.execute('hello'));
    const [{ errorMessage }] = chat.of('Error');
    assert.match(errorMessage, /`context_window` of the provider entry in the configuration file/);
  });
});

test('a refusal that counts no tokens, or caps the output, is never read as the window', async (t) => {
  const refusals = {
    'too many tools': {
      message:
        "Invalid 'tools': array too long. Expected an array with maximum length 128, but got an " +
        'array with length 142 instead.',
      param: 'tools',
      code: 'array_above_max_length',
    },
    "an id's length": {
      message:
        "Invalid 'messages[2].tool_calls[0].id': string too long. Expected a string with maximum " +
        'length 40, but got a string with length 64 instead.',
      param: 'messages[2].tool_calls[0].id',
      code: 'string_above_max_length',
    },
    'a name': {
      message:
        "Invalid 'tools[3].function.name': string does not match pattern. Expected a string " +
        "that matches the pattern '^[a-zA-Z0-9_-]{1,64}$'.",
      param: 'tools[3].function.name',
      code: 'invalid_value',
    },
  };
  for (const [name, error] of Object.entries(refusals)) {
    await t.test(name, async (each) => {
      const bench = await setUpWorkbench(each, {
        script: [{ status: 400, error: { type: 'invalid_request_error', ...error } }, 'Hi.'],
      });
      throughEnvironment(bench);
      const chat = await bench.open({ mode: 'build' });
      await assert.rejects(chat.session.execute('hello'));
      const [{ errorMessage }] = chat.of('Error');
      assert.match(errorMessage, /check message history or request parameters/);
      assert.doesNotMatch(chat.text, /Context limit exceeded/);
      // Asked once: nothing was refitted or compacted.
      assert.equal(bench.provider.requests.length, 1);
    });
  }

  await t.test('an output cap in a wording that counts tokens', async (each) => {
    const cap = {
      status: 400,
      error: {
        type: 'invalid_request_error',
        message:
          'max_tokens is too large: 65536. This model supports at most 16384 completion tokens, ' +
          'whereas you provided 65536.',
      },
    };
    const bench = await setUpWorkbench(each, { script: [cap, 'Hi.', 'Again.'] });
    throughEnvironment(bench);
    const chat = await bench.open({ mode: 'build' });
    assert.equal((await chat.session.execute('hello')).content, 'Hi.');
    assert.equal((await chat.session.execute('again')).content, 'Again.');
    const asked = bench.provider.requests.map(({ body }) => body.max_tokens);
    assert.deepEqual(asked, [65_536, 16_384, 16_384]);
    assert.doesNotMatch(chat.text, /Context limit exceeded/);
  });
});
