'use strict';

// The window of the model as the engine learns it and keeps to it: refusals for size in every
// server's own words, the requests of a protocol that cuts a prompt without a word, and the
// estimate that the budget, the compaction and the recovery share. The scripted provider refuses,
// or for Ollama cuts, each request as the real server would.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { inputTokens } = require('./support/request-parameters');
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
  // Words that no server above uses: a bound of the prompt, and thousands grouped by spaces.
  'prompt-bound',
  'spaced',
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

test('a window refusal inside a stream is read as one in a status', async (t) => {
  // A gateway that has begun its answer before the upstream refuses.
  const WINDOW = 32_768;
  let refused = 0;
  const bench = await setUpWorkbench(t, {
    script: (request) => {
      if (!request.stream) return SUMMARY;
      const input = inputTokens(request.body);
      if (input + request.body.max_tokens <= WINDOW) return `Answer.\n${'x = "y";\n'.repeat(3_000)}`;
      refused += 1;
      return {
        error: {
          message:
            `This endpoint's maximum context length is ${WINDOW} tokens. However, you requested ` +
            `about ${input + request.body.max_tokens} tokens (${input} of text input, ` +
            `${request.body.max_tokens} in the output).`,
          code: 400,
        },
      };
    },
  });
  throughEnvironment(bench);
  const chat = await bench.open({ mode: 'build' });
  for (let turn = 1; turn <= 6; turn += 1) {
    assert.match((await chat.session.execute(`Question ${turn}.`)).content, /^Answer\./);
  }
  assert.deepEqual(chat.of('Error'), []);
  assert.ok(refused >= 1 && refused <= 2, `${refused} refusals`);
});

/**
 * Asks once after `history` on a 32k server through the environment that refuses in the words of
 * `server`, checks that the turn is answered without an error, and counts the refusals.
 */
async function answerOnce(t, server, history) {
  const bench = await setUpWorkbench(t, {
    script: (request) => (request.stream ? 'Here it is.' : SUMMARY),
  });
  bench.provider.limits = { contextWindow: 32_768, server };
  throughEnvironment(bench);
  const chat = await bench.open({ mode: 'build', history });
  assert.equal((await chat.session.execute('And now?')).content, 'Here it is.');
  assert.deepEqual(chat.of('Error'), []);
  return { chat, refused: bench.provider.requests.filter((request) => request.refused).length };
}

test('a server that counts far above the estimate is asked once more, with the output its count leaves', async (t) => {
  // Quoted lines, which the server counts at twice what the estimate makes of their characters.
  const history = [
    { role: 'user', content: 'Show me the list.' },
    { role: 'assistant', content: '"\n'.repeat(22_000) },
  ];
  for (const server of SERVERS) {
    await t.test(`refused in the words of ${server ?? 'OpenAI'}`, async (each) => {
      const { refused } = await answerOnce(each, server, history);
      assert.ok(refused <= 1, `${refused} refusals`);
    });
  }
});

test('a refusal that counts nothing but speaks of the size compacts the conversation', async (t) => {
  // Forty old turns of about a thousand tokens each, which pass the 32k window alone.
  const history = Array.from({ length: 40 }, (_, index) => [
    { role: 'user', content: `Tell me about part ${index}.` },
    { role: 'assistant', content: `Part ${index}: ${'word '.repeat(800)}` },
  ]).flat();
  // Words that say only that the input is too long, and a proxy's page for a body too large.
  for (const server of ['no-count', 'proxy-413']) {
    await t.test(`refused by ${server}`, async (each) => {
      const { chat, refused } = await answerOnce(each, server, history);
      assert.equal(refused, 1);
      assert.equal(engine.getSessionCompactHistory(chat.id).length, 1);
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

test('a session that writes large files is measured by what its requests send', async (t) => {
  // Four parts of 59 KB, each appended by a call of its own turn, on a window of 65,536 tokens
  // that the server checks the input and the output against.
  const parts = Array.from({ length: 4 }, (_, part) =>
    Array.from({ length: 1_700 }, (_, line) => `part ${part} line ${line}: the quick brown fox\n`)
      .join('')
      .slice(0, 59_000),
  );
  const model = (request) => {
    if (!request.stream) return SUMMARY;
    const last = request.messages.at(-1);
    if (last.role === 'tool') return `Part written.`;
    const part = Number(/Write part (\d)/.exec(last.text)?.[1]);
    if (Number.isNaN(part)) return 'Going on.';
    return calling(call('core_write', { file_path: 'big.txt', content: parts[part], append: true }));
  };
  const bench = await setUpWorkbench(t, {
    script: model,
    files: { 'big.txt': '' },
    entry: { provider_id: 'vllm', model_name: 'Qwen/Qwen3-Coder-30B', context_window: 65_536 },
  });
  bench.provider.limits = { contextWindow: 65_536, server: 'vllm' };
  const chat = await bench.open({ mode: 'build' });
  for (let part = 0; part < 4; part += 1) {
    assert.equal((await chat.session.execute(`Write part ${part}.`)).content, 'Part written.');
  }
  assert.equal((await chat.session.execute('And now?')).content, 'Going on.');
  assert.deepEqual(chat.of('Error'), []);
  // Each part once, in order: no recovery ran a call again.
  assert.equal(bench.sandbox.read('big.txt'), parts.join(''));
});

test('a conversation in Russian is measured near what its tokenizer makes of it', async (t) => {
  // About 15k tokens of the server's count, where a token a letter would be 45k: the first
  // question alone would seem not to leave room for a reply.
  const LONG = 'Расскажите подробно о каждом модуле этого проекта и о его истории. '.repeat(720);
  const QUESTION = 'Что ещё можно сказать об этом модуле и о его связях с другими? '.repeat(24);
  const ANSWER = 'Этот модуль читает файлы настроек и проверяет каждое значение. '.repeat(24);
  const bench = await setUpWorkbench(t, {
    script: (request) => (request.stream ? `Ответ: ${ANSWER}` : SUMMARY),
    entry: { context_window: 32_768 },
  });
  bench.provider.limits = { contextWindow: 32_768 };
  const chat = await bench.open({ mode: 'build' });
  for (let turn = 1; turn <= 10; turn += 1) {
    const { content } = await chat.session.execute(turn === 1 ? LONG : `${turn}. ${QUESTION}`);
    assert.match(content, /^Ответ: /);
  }
  assert.deepEqual(chat.of('Error'), []);
  const { requests } = bench.provider;
  assert.equal(requests.filter((request) => request.refused).length, 0);
  // The first turn was asked for a reply of the size that the window leaves it.
  assert.ok(requests[0].body.max_tokens > 4_000, `${requests[0].body.max_tokens}`);
  // A compaction comes only once the request, by the server's count, passes the trigger that the
  // engine compacts at after a turn.
  const { hysteresisTriggerTokens } = await engine.getTokenDisplayStats(chat.id);
  assert.ok(requests.some((request) => !request.stream));
  requests.forEach((request, index) => {
    if (request.stream) return;
    const before = inputTokens(requests[index - 1].body);
    assert.ok(before > hysteresisTriggerTokens, `compacted at ${before} tokens`);
  });
});

test('an Ollama turn that reads more than its window holds is compacted, and nothing is cut', async (t) => {
  // Six files of 24 KB, read one a round: together about 40k tokens, on a window of 32,768.
  const files = Object.fromEntries(
    Array.from({ length: 6 }, (_, index) => [
      `part${index}.txt`,
      Array.from({ length: 600 }, (_, line) => `file ${index} line ${line}: some words here\n`)
        .join('')
        .slice(0, 24_000),
    ]),
  );
  const model = (request) => {
    if (!request.stream) return SUMMARY;
    const read = request.messages.filter(({ role }) => role === 'tool').length;
    if (read === 6) return 'All six read.';
    return calling(call('core_view', { file_path: `part${read}.txt` }));
  };
  const bench = await setUpWorkbench(t, {
    protocol: 'Ollama',
    script: model,
    files,
    // A history of earlier turns, so that the compaction has something to summarise.
    entry: { model_name: 'qwen3-coder:30b' },
  });
  const history = Array.from({ length: 8 }, (_, index) => ({
    role: index % 2 === 0 ? 'user' : 'assistant',
    content: `Earlier message ${index}. `.padEnd(8_000, 'e'),
  }));
  const chat = await bench.open({ mode: 'build', history });
  assert.equal((await chat.session.execute('Read the six parts.')).content, 'All six read.');
  assert.deepEqual(chat.of('Error'), []);
  const { requests } = bench.provider;
  assert.ok(requests.some((request) => !request.stream), 'no summary was asked for');
  for (const request of requests) {
    assert.equal(request.body.options?.num_ctx, 32_768, 'each request names the same window');
    assert.equal(request.cutMessages, undefined, `${request.cutMessages?.length} messages cut`);
  }
  // Each file was read once: the turn went on from the round it reached.
  assert.equal(requests.filter((request) => request.stream).length >= 7, true);
});

test("an output cap that a gateway names holds for the summariser's requests and the turns' alike", async (t) => {
  const CAP = 4_096;
  // DeepSeek's words, and words that no service of the shared list uses.
  const wordings = [
    `Invalid max_tokens value, the valid range of max_tokens is [1, ${CAP}]`,
    `max_tokens must be less than or equal to ${CAP}`,
    `The requested max_tokens (65536) exceeds the maximum (${CAP})`,
  ];
  const history = Array.from({ length: 20 }, (_, index) => ({
    role: index % 2 === 0 ? 'user' : 'assistant',
    content: `Message ${index} `.padEnd(4_000, 'x'),
  }));
  for (const message of wordings) {
    await t.test(message, async (each) => {
      const refusal = { status: 400, error: { type: 'invalid_request_error', message } };
      const bench = await setUpWorkbench(each, {
        script: (request) => {
          if (request.body.max_tokens > CAP) return refusal;
          return request.stream ? { text: 'Done. '.padEnd(24_000, 'z') } : SUMMARY;
        },
        entry: { context_window: 32_768 },
      });
      const chat = await bench.open({ mode: 'build', history });
      assert.match((await chat.session.execute('First.')).content, /^Done\./);
      assert.equal((await chat.session.compact()).changed, true);
      assert.match((await chat.session.execute('Second.')).content, /^Done\./);
      assert.deepEqual(chat.of('Error'), []);
      const { requests } = bench.provider;
      assert.ok(requests.filter((request) => !request.stream).length >= 2, 'summaries');
      // The cap, once named, was never asked past again, by whichever request learnt it.
      assert.equal(requests.filter((request) => request.body.max_tokens > CAP).length, 1);
    });
  }
});

test('an Ollama window that not even the instructions fit fails naming it, and sends nothing', async (t) => {
  const bench = await setUpWorkbench(t, {
    protocol: 'Ollama',
    script: ['Hi.'],
    entry: { context_window: 4_096 },
  });
  const chat = await bench.open({ mode: 'build' });
  await assert.rejects(chat.session.execute('hello'));
  const [{ errorMessage }] = chat.of('Error');
  assert.match(errorMessage, /context window of 4096 tokens/);
  assert.match(errorMessage, /`context_window` of the provider entry/);
  // A request that the server would have cut was never sent.
  assert.equal(bench.provider.requests.filter((request) => request.stream).length, 0);
});
