'use strict';

// What goes beside the conversation: the model, the output limit, the field that carries it, the
// sampling values and the window. The scripted provider refuses each request as the real service
// would.

const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const {
  OFFICIAL_MESSAGES,
  call,
  calling,
  engine,
  setUpWorkbench,
  startSession,
} = require('./support/session');

const OFFICIAL_OPENAI = 'https://api.openai.com/v1';

test('each built-in model asks for no more output than its service allows', async (t) => {
  // Loopback is a gateway to the Messages API, which also refuses `temperature` beside `top_p`.
  const models = [
    ['OpenAI', 'gpt-4o', 16_384],
    ['OpenAI', 'gpt-4o-mini', 16_384],
    ['OpenAI', 'gpt-4.1', 32_768],
    ['OpenAI', 'gpt-4.1-nano', 32_768],
    ['OpenAI', 'gpt-4-turbo', 4_096],
    ['OpenAI', 'deepseek-chat', 8_192, undefined, { provider_id: 'deepseek' }],
    ['Anthropic', 'claude-opus-4-6', 128_000],
    ['Anthropic', 'claude-opus-4-6', 128_000, OFFICIAL_MESSAGES],
    ['Anthropic', 'claude-opus-4-5', 64_000],
    ['Anthropic', 'claude-sonnet-4-5', 64_000, OFFICIAL_MESSAGES],
    ['Anthropic', 'claude-haiku-4-5', 64_000],
    ['Anthropic', 'claude-sonnet-4.5', 64_000],
    ['Anthropic', 'claude-sonnet-4', 64_000],
    ['Anthropic', 'claude-opus-4-1', 32_000],
    ['Anthropic', 'claude-sonnet-4-5', 8_192, undefined, { output_max_tokens: 8_192 }],
  ];
  for (const [protocol, model, maximum, origin, entry] of models) {
    await t.test(`${model} by ${origin ?? protocol} ${JSON.stringify(entry ?? {})}`, async (each) => {
      const { session, provider } = await startSession(each, {
        protocol,
        origin,
        script: ['Hi.'],
        entry: { model_name: model, ...entry },
      });
      assert.equal((await session.execute('hello')).content, 'Hi.');
      const [request] = provider.requests;
      assert.equal(request.body.max_tokens, maximum);
      assert.equal(request.body.top_p, undefined);
    });
  }
});

test('a reasoning model gets its own output field and no sampling it cannot take', async (t) => {
  const cases = [
    ['gpt-5', {}, OFFICIAL_OPENAI],
    ['o3', {}, OFFICIAL_OPENAI],
    ['gpt-5', {}],
    ['o3', {}],
    // A deployment that a gateway names its own way, with the catalog's model.
    ['my-deployment', { model_id: 'gpt-5-mini' }],
    // What the user chose is sent.
    ['o4-mini', { temperature: 1 }],
  ];
  for (const [model, entry, origin] of cases) {
    const name = `${model} ${JSON.stringify(entry)} by ${origin ?? 'a gateway'}`;
    await t.test(name, async (each) => {
      const { session, provider } = await startSession(each, {
        origin,
        script: ['Hi.'],
        entry: { model_name: model, ...entry },
      });
      assert.equal((await session.execute('hello')).content, 'Hi.');
      const [{ body }] = provider.requests;
      assert.equal(body.max_tokens, undefined);
      assert.ok(body.max_completion_tokens >= 100_000, `${body.max_completion_tokens}`);
      assert.equal(body.temperature, entry.temperature);
      assert.equal(body.top_p, undefined);
    });
  }
});

test('a small window leaves room for the input, and is compacted where a request cannot fit', async (t) => {
  const window = 16_384;
  const entry = { context_window: window };
  // Too little to be compacted before a turn; with the file read twice, the window is full.
  const history = [
    { role: 'user', content: 'Tell me about the project.' },
    { role: 'assistant', content: 'It is a parser. '.repeat(950) },
  ];
  const readFile = calling(call('core_view', { file_path: 'a.txt' }));
  const summary = '<summary>{"goals":"Read a.txt"}</summary>';
  for (const protocol of ['OpenAI', 'Anthropic']) {
    await t.test(`hello by ${protocol}`, async (each) => {
      const { session, provider } = await startSession(each, { protocol, script: ['Hi.'], entry });
      provider.limits.contextWindow = window;
      assert.equal((await session.execute('hello')).content, 'Hi.');
    });

    await t.test(`a file by ${protocol}`, async (each) => {
      const replies = [readFile, readFile, 'Done.'];
      const { chat, session, provider } = await startSession(each, {
        protocol,
        history,
        script: (request) => (request.stream ? replies.shift() : summary),
        entry,
        files: { 'a.txt': `${'a '.repeat(40)}\n`.repeat(160) },
      });
      provider.limits.contextWindow = window;
      assert.equal((await session.execute('Read a.txt.')).content, 'Done.');
      assert.match(chat.text, /Context compacted/);
      assert.deepEqual(chat.of('Error'), []);
      // The server refuses the third, which holds both results, and it goes again compacted.
      const streamed = provider.requests.filter((request) => request.stream);
      assert.equal(streamed.length, 4);
      for (const { body } of streamed) assert.ok(body.max_tokens >= 1024, `${body.max_tokens}`);
    });
  }
});

test('a base URL is used as written, less a slash at its end, or the error names it', async (t) => {
  // A server that knows only the paths below its version, as the real ones do.
  const versioned = (prefix) => (request) =>
    request.path.startsWith(prefix) ? 'Hi.' : { status: 404, raw: '<html>Not Found</html>' };
  const withoutScheme = (url) => url.replace('http://', '');
  const cases = [
    ['a slash at the end', 'OpenAI', (url) => `${url}/v1/`, 'works'],
    ['a slash at the end', 'Gemini', (url) => `${url}/v1beta/`, 'works'],
    ['no scheme', 'Anthropic', withoutScheme, 'names the entry'],
    ['no scheme', 'Ollama', withoutScheme, 'names the entry'],
    ['none at all', 'OpenAI', () => ' ', 'names the entry'],
    ['a password and no scheme', 'OpenAI', (url) => `me:secret@${withoutScheme(url)}`, 'names the entry'],
    ['no version', 'Gemini', (url) => url, 'shows the address'],
    ['no version', 'OpenAI', (url) => url, 'shows the address'],
  ];
  for (const [name, protocol, base, outcome] of cases) {
    await t.test(`${name} by ${protocol}`, async (each) => {
      const bench = await startSession(each, { protocol });
      bench.provider.fallback = versioned(protocol === 'Gemini' ? '/v1beta/' : '/v1/');
      const baseUrl = base(bench.provider.url);
      bench.configure({ providers: [bench.provider.entry(protocol, { base_url: baseUrl })] });
      const chat = await bench.open({ mode: 'build' });
      const answer = await chat.session.execute('hello').then(({ content }) => content, String);
      const message = chat.of('Error')[0]?.errorMessage;
      const asked = bench.provider.requests.map((request) => request.path.split('?')[0]);
      if (outcome === 'works') {
        assert.equal(answer, 'Hi.', message);
        assert.ok(asked.every((path) => !path.includes('//')), `${asked}`);
      } else if (outcome === 'names the entry') {
        assert.deepEqual(asked, []);
        assert.match(message, /the provider entry "\w+" \(model "scripted-model"\)/);
        assert.match(message, /base_url/);
        assert.ok(message.includes(baseUrl.trim().replace('me:secret@', '')), message);
        assert.ok(!message.includes('secret'), message);
      } else {
        assert.match(message, / 404 /);
        assert.ok(message.includes(`asked was ${bench.provider.url}${asked[0]}`), message);
      }
    });
  }
});

test('a base URL that holds a query keeps it behind every path that is added', async (t) => {
  // As gateways that serve a protocol for several versions of it take the version.
  const query = 'api-version=2024-10-21';
  const cases = [
    ['OpenAI', '/v1/?', {}, '/v1/chat/completions?', '/v1/models?'],
    ['OpenAI', '?', { provider_protocol: 'OpenAICompatible' }, '/v1/chat/completions?', '/v1/models?'],
    ['Anthropic', '/v1?', {}, '/v1/messages?', `/v1/models?${query}&limit=1000`],
    ['Anthropic', '/?', {}, '/v1/messages?', `/v1/models?${query}&limit=1000`],
    ['Gemini', '/v1beta?', {},
      `/v1beta/models/scripted-model:streamGenerateContent?${query}&alt=sse`,
      `/v1beta/models?${query}&pageSize=1000`],
    ['Ollama', '?', {}, '/api/chat?', '/api/tags?'],
  ];
  for (const [protocol, base, entry, chatPath, listPath] of cases) {
    await t.test(`${protocol} at ${base}${query} ${JSON.stringify(entry)}`, async (each) => {
      const unknown = { status: 404, error: { type: 'not_found_error', message: 'model not found' } };
      const bench = await setUpWorkbench(each, { protocol, script: ['Hi.', unknown] });
      const baseUrl = `${bench.provider.url}${base}${query}`;
      bench.configure({ providers: [bench.provider.entry(protocol, { ...entry, base_url: baseUrl })] });
      bench.provider.models = ['model-one'];
      const chat = await bench.open({ mode: 'build' });
      assert.equal((await chat.session.execute('hello')).content, 'Hi.');
      await assert.rejects(chat.session.execute('again'));
      assert.match(chat.of('Error')[0].errorMessage, /It lists model-one/);
      const complete = (path) => (path.endsWith('?') ? path + query : path);
      assert.deepEqual(bench.provider.requests.map(({ path }) => path), [chatPath, chatPath].map(complete));
      assert.deepEqual(bench.provider.listings.map(({ path }) => path), [complete(listPath)]);
    });
  }
});

test('the default set-ups answer a turn with a tool round', async (t) => {
  const openai = 'https://api.openai.com';
  const cases = [
    ['a bare OPENAI_API_KEY', openai, { OPENAI_API_KEY: 'sk-test' }, 'gpt-5.2'],
    ...['gpt-5-mini', 'o3', 'o4-mini'].map((model) => [
      `OPENAI_MODEL=${model}`,
      openai,
      { OPENAI_API_KEY: 'sk-test', OPENAI_MODEL: model },
      model,
    ]),
    // As the preset lists it.
    ['the xai preset', 'https://api.x.ai', { provider_id: 'xai', model_name: 'grok-4' }, 'grok-4'],
  ];
  for (const [name, origin, setUp, model] of cases) {
    await t.test(name, async (each) => {
      const replies = [calling(call('core_view', { file_path: 'a.txt' })), 'Done.'];
      const bench = await setUpWorkbench(each, { origin, script: replies, files: { 'a.txt': 'a' } });
      if (setUp.provider_id) {
        bench.configure({ providers: [{ ...setUp, base_url: `${origin}/v1`, api_key: 'key' }] });
      } else {
        bench.configure({ providers: [] });
        Object.assign(process.env, setUp);
      }
      const chat = await bench.open({ mode: 'build' });
      assert.equal((await chat.session.execute('Read a.txt.')).content, 'Done.');
      const requests = bench.provider.requests;
      assert.equal(requests.length, 2);
      for (const { body } of requests) {
        assert.equal(body.model, model);
        assert.equal(body.frequency_penalty, undefined);
        assert.equal(body.presence_penalty, undefined);
      }
    });
  }
});

test('a penalty is sent only where it changes something and the model takes it', async (t) => {
  const cases = [
    ['gpt-4o', { frequency_penalty: 0.5 }, { frequency_penalty: 0.5 }],
    ['gpt-4o', { presence_penalty: 0 }, {}],
    // A reasoning model refuses it whatever its value: it is left out, with a warning.
    ['gpt-5', { frequency_penalty: 0.5, presence_penalty: -1 }, {}],
  ];
  for (const [model, entry, sent] of cases) {
    await t.test(`${model} ${JSON.stringify(entry)}`, async (each) => {
      const { session, provider } = await startSession(each, {
        script: ['Hi.'],
        entry: { model_name: model, ...entry },
      });
      assert.equal((await session.execute('hello')).content, 'Hi.');
      const [{ body }] = provider.requests;
      assert.deepEqual(
        { frequency_penalty: body.frequency_penalty, presence_penalty: body.presence_penalty },
        { frequency_penalty: undefined, presence_penalty: undefined, ...sent },
      );
    });
  }
});

test('a Gemini 3 model keeps the service default sampling unless the user chose one', async (t) => {
  const cases = [
    ['gemini-3-pro', {}, {}],
    ['gemini-3-flash', { top_p: 1 }, {}],
    ['gemini-3-pro', { temperature: 0.4 }, { temperature: 0.4 }],
    ['gemini-3-flash', { temperature: 1, top_p: 0.9 }, { temperature: 1, topP: 0.9 }],
    // Another model is sent what its entry holds.
    ['gemini-2.5-pro', {}, { temperature: 0 }],
  ];
  for (const [model, entry, sent] of cases) {
    await t.test(`${model} ${JSON.stringify(entry)}`, async (each) => {
      const { session, provider } = await startSession(each, {
        protocol: 'Gemini',
        script: ['Hi.'],
        entry: { model_name: model, ...entry },
      });
      assert.equal((await session.execute('hello')).content, 'Hi.');
      const [{ body }] = provider.requests;
      const { temperature, topP } = body.generationConfig;
      const rounded = (value) => value && Math.round(value * 100) / 100;
      assert.deepEqual(
        { temperature: rounded(temperature), topP: rounded(topP) },
        { temperature: undefined, topP: undefined, ...sent },
      );
    });
  }
});

test('a Gemini 3 id that the catalog does not list keeps the default sampling, in summaries too', async (t) => {
  // The ids that the service serves, as Gemini names them and as a gateway does.
  const cases = [
    ['Gemini', 'gemini-3.1-pro-preview'],
    ['Gemini', 'gemini-3.5-flash'],
    ['Gemini', 'gemini-3-flash-preview'],
    ['OpenAI', 'google/gemini-3.5-flash'],
  ];
  const history = Array.from({ length: 60 }, (_, index) => ({
    role: index % 2 === 0 ? 'user' : 'assistant',
    content: `Message ${index} `.padEnd(4000, 'x'),
  }));
  const summary = '<summary>{"goals":"Finish the parser"}</summary>';
  for (const [protocol, model] of cases) {
    await t.test(`${model} by ${protocol}`, async (each) => {
      const { session, provider } = await startSession(each, {
        protocol,
        history,
        script: (request) => (request.stream ? 'Hi.' : summary),
        entry: { model_name: model },
      });
      assert.equal((await session.execute('hello')).content, 'Hi.');
      assert.equal((await session.compact()).changed, true);
      // The turn's request, then the summary's.
      const sent = provider.requests.map(({ stream, body }) => {
        const { temperature, top_p: topP, topP: geminiTopP } = body.generationConfig ?? body;
        return [stream, temperature, topP ?? geminiTopP];
      });
      assert.deepEqual(sent, [
        [true, undefined, undefined],
        [false, undefined, undefined],
      ]);
    });
  }
  // Another line of models is sent what the defaults hold.
  await t.test('gemini-2.0-flash', async (each) => {
    const { session, provider } = await startSession(each, {
      protocol: 'Gemini',
      script: ['Hi.'],
      entry: { model_name: 'gemini-2.0-flash' },
    });
    assert.equal((await session.execute('hello')).content, 'Hi.');
    assert.equal(provider.requests[0].body.generationConfig.temperature, 0);
  });
});

test('a variant of a model that a gateway tags is sent as its family wants', async (t) => {
  // The scripted service refuses the fields that each of these takes no more.
  for (const model of ['openai/gpt-5:online', 'openai/o3:online', 'google/gemini-3:free']) {
    await t.test(model, async (each) => {
      const { session, provider } = await startSession(each, {
        script: [calling(call('core_ls', { path: '.' })), 'Done.'],
        entry: { provider_id: 'openrouter', model_name: model },
      });
      assert.equal((await session.execute('hello')).content, 'Done.');
      for (const { body } of provider.requests) assert.equal(body.temperature, undefined);
    });
  }
});

/** The two ways in which the README sets up a local server, with a model no catalog knows. */
const LOCAL_SET_UPS = {
  'OPENAI_BASE_URL and OPENAI_MODEL': (bench) => {
    bench.configure({ providers: [] });
    Object.assign(process.env, {
      OPENAI_API_KEY: 'local',
      OPENAI_BASE_URL: bench.provider.baseUrl(),
      OPENAI_MODEL: 'Qwen/Qwen3-Coder-30B',
    });
  },
  'the vllm preset': (bench) => {
    const entry = { provider_id: 'vllm', model_name: 'Qwen/Qwen3-Coder-30B' };
    bench.configure({ providers: [{ ...entry, base_url: bench.provider.baseUrl() }] });
  },
};

test('a local server with a window of its own answers, once it has named the window', async (t) => {
  for (const [name, setUp] of Object.entries(LOCAL_SET_UPS)) {
    for (const server of [undefined, 'vllm']) {
      await t.test(`${name}, refused in the words of ${server ?? 'older vLLM'}`, async (each) => {
        const replies = [calling(call('core_view', { file_path: 'a.txt' })), 'Done.', 'Again.'];
        const bench = await setUpWorkbench(each, { script: replies, files: { 'a.txt': 'a' } });
        bench.provider.limits = { contextWindow: 32_768, server };
        setUp(bench);
        const chat = await bench.open({ mode: 'build' });
        assert.equal((await chat.session.execute('Read a.txt.')).content, 'Done.');
        assert.equal((await chat.session.execute('Once more.')).content, 'Again.');
        assert.deepEqual(chat.of('Error'), []);
        // Only the first request asks for more than the window leaves; the session keeps the window.
        const asked = bench.provider.requests.map(({ body }) => body.max_tokens);
        assert.equal(asked.length, 4);
        assert.equal(asked[0], 65_536);
        for (const output of asked.slice(1)) assert.ok(output < 32_768 - 8_000, `${asked}`);
      });
    }
  }
});

test('a long turn on a small window goes on through each compaction it needs', async (t) => {
  // A model that writes a file in twelve parts, with prose that fills the window every few rounds,
  // and knows which parts it has written by the calls it sees.
  const parts = Array.from({ length: 12 }, (_, index) => `part ${index}\n`);
  const model = (request) => {
    if (!request.stream) return '<summary>{"goals":"Write the notes"}</summary>';
    const written = request.messages.flatMap(({ toolCalls = [] }) => toolCalls).length;
    if (written === parts.length) return 'Done.';
    const text = `Appending part ${written + 1}. `.padEnd(36_000, 'w');
    const content = parts[written];
    return { text, ...calling(call('core_write', { file_path: 'notes.txt', content, append: true })) };
  };
  for (const server of [undefined, 'llama.cpp']) {
    await t.test(`refused in the words of ${server ?? 'vLLM'}`, async (each) => {
      const bench = await setUpWorkbench(each, { script: model, files: { 'notes.txt': '' } });
      bench.provider.limits = { contextWindow: 32_768, server };
      LOCAL_SET_UPS['the vllm preset'](bench);
      const chat = await bench.open({ mode: 'build' });
      assert.equal((await chat.session.execute('Write the notes.')).content, 'Done.');
      assert.equal(bench.sandbox.read('notes.txt'), parts.join(''));
      assert.ok(chat.text.match(/Context compacted/g).length > 1, chat.text);
    });
  }
});

test('a server that counts the input alone against its window is compacted for it', async (t) => {
  const history = [
    { role: 'user', content: 'Tell me about the project.' },
    { role: 'assistant', content: 'It is a parser. '.repeat(10_000) },
  ];
  const summary = '<summary>{"goals":"Describe the parser"}</summary>';
  for (const [name, setUp] of Object.entries(LOCAL_SET_UPS)) {
    await t.test(`an input longer than the window, by ${name}`, async (each) => {
      const bench = await setUpWorkbench(each, {
        script: (request) => (request.stream ? 'Hi.' : summary),
      });
      bench.provider.limits = { contextWindow: 32_768, server: 'llama.cpp' };
      setUp(bench);
      const chat = await bench.open({ mode: 'build', history });
      assert.equal((await chat.session.execute('hello')).content, 'Hi.');
      assert.deepEqual(chat.of('Error'), []);
      assert.match(chat.text, /Context compacted/);
      // The window named is kept: the next turn asks for no more than it leaves.
      assert.equal((await chat.session.execute('again')).content, 'Hi.');
      const last = bench.provider.requests.filter((request) => request.stream).at(-1);
      assert.ok(last.body.max_tokens < 32_768, `${last.body.max_tokens}`);
    });
  }

  await t.test('a window that not even the instructions fit', async (each) => {
    const { chat, session, provider } = await startSession(each, { script: ['Hi.'] });
    provider.limits = { contextWindow: 2_048, server: 'llama.cpp' };
    await assert.rejects(session.execute('hello'));
    const [error] = chat.of('Error');
    assert.match(error.errorMessage, /`context_window` of the provider entry in the configuration/);
    assert.match(error.errorMessage, /n_ctx: 2048/);
  });
});

test('a conversation in a script outside Latin and CJK fits the window it is counted against', async (t) => {
  // About a token a character, where Latin script takes four characters a token.
  const QUESTION = 'कृपया इस परियोजना के बारे में बताइए। '.repeat(10);
  const ANSWER = 'यह एक लंबा उत्तर है। '.repeat(40);
  const { chat, session, provider } = await startSession(t, {
    script: (request) => `उत्तर ${request.messages.length}: ${ANSWER}`,
    entry: { context_window: 32_768 },
  });
  provider.limits = { contextWindow: 32_768 };
  for (let turn = 1; turn <= 10; turn += 1) {
    const answer = await session.execute(`प्रश्न ${turn}: ${QUESTION}`);
    assert.match(answer.content, /^उत्तर/);
  }
  assert.deepEqual(chat.of('Error'), []);
  // No request was refused and sent again: each was asked for no more than fits.
  assert.equal(provider.requests.filter((request) => request.stream).length, 10);
});

test('an Ollama server is told the window that the engine budgets with', async (t) => {
  const cases = [
    ['a model that the catalog does not know', {}, 32_768],
    ['a catalog model with a large window', { model_name: 'gpt-oss-120b' }, 32_768],
    ['an entry that names its window', { context_window: 50_000 }, 50_000],
  ];
  for (const [name, entry, window] of cases) {
    await t.test(name, async (each) => {
      const { chat, session, provider } = await startSession(each, {
        protocol: 'Ollama',
        script: [calling(call('core_view', { file_path: 'a.txt' })), 'Done.'],
        entry,
        files: { 'a.txt': 'a' },
      });
      assert.equal((await session.execute('Read a.txt.')).content, 'Done.');
      // The window that the engine measures the history by is the one the server holds.
      assert.equal((await engine.getTokenDisplayStats(chat.id)).contextWindow, window);
      assert.equal(provider.requests.length, 2);
      for (const request of provider.requests) {
        assert.equal(request.body.options.num_ctx, window);
        // The server cut nothing: the model saw its instructions.
        assert.equal(request.cutMessages, undefined);
        assert.equal(request.messages.length > 0 && request.body.messages[0].role, 'system');
      }
    });
  }
});

test('a provider added through the front end\'s load and save leaves the others as written', async (t) => {
  const { sandbox, provider, configure, open } = await setUpWorkbench(t, {
    protocol: 'Ollama',
    script: [calling(call('core_view', { file_path: 'a.txt' })), 'Done.'],
    entry: { model_name: 'gpt-oss-120b' },
    files: { 'a.txt': 'a' },
  });
  const userFile = path.join(sandbox.configDir, 'zelvane.json');
  const stored = () => JSON.parse(sandbox.read(userFile)).providers;
  const [ollama] = stored();
  const numeric = { provider_id: 'numeric', model_name: 'm', api_key: 1234567890, base_url: 'http://h/v1' };
  // Of a catalog model by its id, under a name of the user's own.
  const aliased = { model_id: 'gpt-4o', api_key: 'k' };
  configure({ providers: [{ ...ollama, note: 'mine' }, { ...numeric, ...aliased }] });
  const loaded = engine.loadUserProviders();
  const added = {
    providerBrand: '', providerId: 'ollama-2', modelName: 'my-build', modelId: 'gpt-4o', baseUrl: '', apiKey: '',
  };
  engine.saveUserProviders([...loaded, added]);

  const [first, second, third] = stored();
  assert.deepEqual([first.note, first.base_url], ['mine', ollama.base_url]);
  assert.deepEqual([second.model_id, third.provider_id, third.model_id], ['gpt-4o', 'ollama-2', 'gpt-4o']);
  // The values that loading filled in stay the engine's defaults.
  for (const entry of [first, second, third]) {
    for (const absent of ['context_window', 'output_max_tokens', 'input_max_tokens', 'temperature']) {
      assert.equal(absent in entry, false, `${entry.provider_id}: ${absent}`);
    }
  }
  assert.deepEqual(engine.loadUserProviders().slice(0, 2), loaded);
  const { session } = await open();
  assert.equal((await session.execute('Read a.txt.')).content, 'Done.');
  for (const request of provider.requests) assert.equal(request.body.options.num_ctx, 32_768);

  // A value that loading cannot read, and elements that are no entry at all, are the user's too,
  // and may hold a key.
  const others = [['sk-nested-0123456789'], 'pasted sk-text-0123456789'];
  const [kept, , last] = stored();
  configure({ providers: [kept, numeric, last, ...others] });
  engine.saveUserProviders(engine.loadUserProviders());
  const [, unread, , ...rest] = stored();
  assert.deepEqual([unread.api_key, unread.base_url], [numeric.api_key, numeric.base_url]);
  assert.deepEqual(rest, others);
});

test('a model that the service does not know fails with the setting to change and the list', async (t) => {
  const gemini404 = {
    status: 404,
    error: {
      code: 404,
      message:
        'models/gemini-3-pro is not found for API version v1beta, or is not supported for ' +
        'generateContent. Call ListModels to see the list of available models and their ' +
        'supported methods.',
      status: 'NOT_FOUND',
    },
  };
  const openai404 = {
    status: 404,
    error: {
      message: 'The model `gpt-9` does not exist or you do not have access to it.',
      type: 'invalid_request_error',
      param: null,
      code: 'model_not_found',
    },
  };
  const messages404 = { status: 404, error: { type: 'not_found_error', message: 'model: claude-x' } };
  // A gateway answers an id that it does not serve with a 400.
  const gateway400 = {
    status: 400,
    error: { message: 'vendor/gpt-9 is not a valid model ID', code: 400 },
  };
  const cases = [
    ['Gemini', 'https://generativelanguage.googleapis.com', { GEMINI_API_KEY: 'g-key' },
      gemini404, 'gemini-3-pro', 'GEMINI_MODEL', 'x-goog-api-key'],
    ['OpenAI', 'https://api.openai.com', { OPENAI_API_KEY: 'o-key', OPENAI_MODEL: 'gpt-9' },
      openai404, 'gpt-9', 'OPENAI_MODEL', 'authorization'],
    ['Anthropic', OFFICIAL_MESSAGES, { ANTHROPIC_AUTH_TOKEN: 'a-key', ANTHROPIC_MODEL: 'claude-x' },
      messages404, 'claude-x', 'ANTHROPIC_MODEL', 'x-api-key'],
    ['OpenAI', undefined, { model_name: 'gpt-9' }, openai404, 'gpt-9',
      '`model_name` of the provider entry "openai"', 'authorization'],
    ['OpenAI', undefined, { provider_id: 'openrouter', model_name: 'vendor/gpt-9' }, gateway400,
      'vendor/gpt-9', '`model_name` of the provider entry "openrouter"', 'authorization'],
  ];
  // More ids than one page of Gemini's or the Messages API's holds: the list is read to its end.
  const many = Array.from({ length: 1100 }, (_, index) => `model-${String(index).padStart(4, '0')}`);
  const lists = { without: undefined, with: ['model-one', 'model-two'], 'with a long': many };
  for (const [protocol, origin, setUp, refusal, model, setting, keyHeader] of cases) {
    for (const [listed, ids] of Object.entries(lists)) {
      await t.test(`${protocol} by ${setting}, ${listed} a list`, async (each) => {
        const bench = await setUpWorkbench(each, { protocol, origin, script: [refusal] });
        if (setUp.model_name) {
          bench.configure({ providers: [bench.provider.entry(protocol, setUp)] });
        } else {
          bench.configure({ providers: [] });
          Object.assign(process.env, setUp);
        }
        bench.provider.models = ids;
        const chat = await bench.open({ mode: 'build' });
        await assert.rejects(chat.session.execute('hello'));
        const [{ errorMessage }] = chat.of('Error');
        assert.ok(errorMessage.includes(`does not know the model "${model}"`), errorMessage);
        assert.ok(errorMessage.includes(setting), errorMessage);
        assert.equal(errorMessage.includes('It lists model-one, model-two'), ids === lists.with);
        assert.equal(errorMessage.includes('model-0199 and 900 more'), ids === many, errorMessage);
        // Asked once, page by page where the service pages it, with the key of the turn.
        const pages = ids === many && ['Gemini', 'Anthropic'].includes(protocol) ? 2 : 1;
        assert.equal(bench.provider.listings.length, pages);
        const key = Object.values(setUp).find((value) => value.endsWith('-key'));
        for (const { headers } of bench.provider.listings) {
          assert.ok(headers[keyHeader].endsWith(key ?? 'scripted-api-key'));
        }
        assert.equal(bench.provider.requests.length, 1);
      });
    }
  }

  await t.test('a bare host in GOOGLE_GEMINI_BASE_URL is named in its error', async (each) => {
    const bench = await setUpWorkbench(each, { protocol: 'Gemini' });
    bench.configure({ providers: [] });
    Object.assign(process.env, {
      GEMINI_API_KEY: 'g-key',
      GEMINI_MODEL: 'gemini-3-pro',
      GOOGLE_GEMINI_BASE_URL: bench.provider.url,
    });
    bench.provider.models = ['gemini-3.5-flash'];
    const chat = await bench.open({ mode: 'build' });
    await assert.rejects(chat.session.execute('hello'));
    const [{ errorMessage }] = chat.of('Error');
    const asked = `${bench.provider.url}/models/gemini-3-pro:streamGenerateContent`;
    assert.ok(errorMessage.includes(`the address asked was ${asked}`), errorMessage);
    assert.ok(!errorMessage.includes('does not know the model'), errorMessage);
    assert.equal(bench.provider.listings.length, 0);
  });
});

test('a refusal that a gateway wraps is read as the upstream one', async (t) => {
  const wrapped = (upstream) => ({
    status: 400,
    error: {
      message: 'Provider returned error',
      code: 400,
      metadata: { raw: JSON.stringify(upstream), provider_name: 'Upstream' },
    },
  });
  const cases = [
    [
      'an output limit',
      {
        type: 'error',
        error: {
          type: 'invalid_request_error',
          message:
            'max_tokens: 65536 > 32000, which is the maximum allowed number of output tokens ' +
            'for some-model',
        },
      },
      (asked) => assert.deepEqual(asked, [65_536, 32_000]),
    ],
    [
      'a window',
      {
        error: {
          message:
            "This model's maximum context length is 32768 tokens. However, you requested 75536 " +
            'tokens (10000 in the messages, 65536 in the completion).',
          code: 400,
        },
      },
      (asked) => assert.ok(asked[1] <= 32_768 - 10_000, `${asked}`),
    ],
  ];
  for (const [name, upstream, check] of cases) {
    await t.test(name, async (each) => {
      const { chat, session, provider } = await startSession(each, {
        script: [wrapped(upstream), 'Hi.'],
        entry: { provider_id: 'openrouter', model_name: 'vendor/some-model' },
      });
      assert.equal((await session.execute('hello')).content, 'Hi.');
      assert.deepEqual(chat.of('Error'), []);
      check(provider.requests.map(({ body }) => body.max_tokens));
    });
  }

  await t.test('any other reason', async (each) => {
    const reason = 'tools.3: a reason of its own';
    const upstream = { type: 'error', error: { type: 'invalid_request_error', message: reason } };
    const { chat, session } = await startSession(each, {
      script: [wrapped(upstream)],
      entry: { provider_id: 'openrouter', model_name: 'vendor/some-model' },
    });
    await assert.rejects(session.execute('hello'));
    const [{ errorMessage }] = chat.of('Error');
    assert.match(errorMessage, /tools\.3: a reason of its own \(from Upstream\)/);
  });
});

test('a window named by an error inside a stream is learnt the same way', async (t) => {
  const message =
    "This model's maximum context length is 32768 tokens. However, you requested 73320 tokens " +
    '(7784 in the messages, 65536 in the completion).';
  for (const protocol of ['OpenAI', 'Anthropic']) {
    await t.test(protocol, async (each) => {
      const { chat, session, provider } = await startSession(each, {
        protocol,
        script: [{ error: { type: 'invalid_request_error', message } }, 'Hi.'],
      });
      assert.equal((await session.execute('hello')).content, 'Hi.');
      assert.deepEqual(chat.of('Error'), []);
      const [first, second] = provider.requests.map(({ body }) => body.max_tokens);
      assert.equal(first, 65_536);
      assert.ok(second <= 32_768 - 7784, `${second}`);
    });
  }
});

test('a key of more than visible ASCII, or an address without a scheme, is named where it was set', async (t) => {
  const key = 'sk-test-7Qm2Xk9Rt4Zp8Ls1';
  const entry = (id, model) => `The api_key of the provider entry "${id}" \\(model "${model}"\\)`;
  const notAscii = (setting, where) =>
    `${setting} holds a character that is not visible ASCII \\(U\\+${where}\\), which no key holds$`;
  // The variables that set an entry, or the fields of the file's entry; and what the error says.
  const cases = [
    ['OpenAI', { OPENAI_API_KEY: `${key}\n` }, null, '^OPENAI_API_KEY ends in a line break'],
    ['Gemini', { GEMINI_API_KEY: `${key}\r\n` }, null, '^GEMINI_API_KEY ends in a line break'],
    [
      'OpenAI',
      { OPENAI_API_KEY: key, OPENAI_BASE_URL: 'localhost:8000/v1' },
      null,
      '^OPENAI_BASE_URL is not a usable http or https address \\(it does not begin with ' +
        'http:// or https://\\): localhost:8000/v1$',
    ],
    ['Anthropic', {}, { api_key: `${key}\n` }, `^${entry('anthropic', 'scripted-model')} ends in a`],
    ['Ollama', {}, { api_key: `${key}\r\n` }, `^${entry('ollama', 'scripted-model')} ends in a`],
    ['OpenAI', {}, { api_key: `${key}\nX: y` }, `^${entry('openai', 'scripted-model')} holds a line`],
    ['OpenAI', {}, { api_key: `${key}\x07` }, 'holds a control character'],
    // Nothing but visible ASCII, which is all that keys are made of.
    ['OpenAI', { OPENAI_API_KEY: `${key}\u00a0` }, null, `^${notAscii('OPENAI_API_KEY', '00A0 at its end')}`],
    ['Gemini', { GEMINI_API_KEY: `${key.slice(0, 3)}\u200b${key.slice(3)}` }, null,
      `^${notAscii('GEMINI_API_KEY', '200B as its character 4')}`],
    ['OpenAI', {}, { api_key: `${key}\t` }, `^${notAscii(entry('openai', 'scripted-model'), '0009 at its end')}`],
    ['Anthropic', {}, { api_key: `ñ${key}` }, notAscii('', '00F1 at its start')],
    ['Ollama', {}, { api_key: `${key} ${key}` }, notAscii('', '0020 as its character 25')],
  ];
  for (const [protocol, variables, fields, expected] of cases) {
    await t.test(`${protocol}: ${expected}`, async (each) => {
      const bench = await setUpWorkbench(each, { protocol, entry: fields ?? {} });
      const variable = Object.keys(variables)[0];
      const prefix = variable?.slice(0, variable.indexOf('_API_KEY'));
      if (variable) {
        const address = `${prefix === 'GEMINI' ? 'GOOGLE_GEMINI' : prefix}_BASE_URL`;
        process.env[address] = bench.provider.baseUrl(protocol);
        process.env[`${prefix}_MODEL`] = 'scripted-model';
        Object.assign(process.env, variables);
      }
      const chat = await bench.open({ mode: 'build' });
      if (variable) await chat.session.setModel(`${prefix.toLowerCase()}-env`, 'scripted-model');
      await chat.session.execute('hello').catch(String);
      const message = chat.of('Error')[0]?.errorMessage ?? '';
      assert.match(message, new RegExp(expected));
      assert.ok(!message.includes(key) && !message.includes('-env'), message);
      assert.deepEqual(bench.provider.requests, []);
    });
  }
});
