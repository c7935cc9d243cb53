'use strict';

// What goes beside the conversation: the output limit, the field that carries it and the sampling
// values. The scripted provider refuses each request as the real service would.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { OFFICIAL_MESSAGES, call, calling, setUpWorkbench, startSession } = require(
  './support/session',
);

const OFFICIAL_OPENAI = 'https://api.openai.com/v1';

test('each built-in model asks for no more output than its service allows', async (t) => {
  // Loopback is a gateway to the Messages API, which also refuses `temperature` beside `top_p`.
  const models = [
    ['OpenAI', 'gpt-4o', 16_384],
    ['OpenAI', 'gpt-4o-mini', 16_384],
    ['OpenAI', 'gpt-4.1', 32_768],
    ['OpenAI', 'gpt-4.1-nano', 32_768],
    ['OpenAI', 'gpt-4-turbo', 4_096],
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

test('a small window leaves room for the input, and is compacted before a request that cannot fit', async (t) => {
  const window = 16_384;
  const entry = { context_window: window };
  // Too little to be compacted before a turn; with the file, the window is full.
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
        files: { 'a.txt': 'a '.repeat(10_000) },
      });
      provider.limits.contextWindow = window;
      assert.equal((await session.execute('Read a.txt.')).content, 'Done.');
      assert.match(chat.text, /Context compacted/);
      assert.deepEqual(chat.of('Error'), []);
      const streamed = provider.requests.filter((request) => request.stream);
      assert.equal(streamed.length, 3);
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

test('a key that no header can hold, or an address without a scheme, is named where it was set', async (t) => {
  const key = 'sk-test-7Qm2Xk9Rt4Zp8Ls1';
  const entry = (id, model) => `The api_key of the provider entry "${id}" \\(model "${model}"\\)`;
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
