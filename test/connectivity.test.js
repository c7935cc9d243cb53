'use strict';

const assert = require('node:assert/strict');
const { once } = require('node:events');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { after, test } = require('node:test');
const { makeCertificate } = require('./support/certificate');
const { runInChild } = require('./support/child');
const { enterSandbox } = require('./support/sandbox');
const { startScriptedProvider } = require('./support/scripted-provider');

const sandbox = enterSandbox();
after(sandbox.leave);
const { checkProviderConnectivity, getLogDir } = require('..');

async function start(t, script) {
  const provider = await startScriptedProvider(script);
  t.after(() => provider.close());
  return provider;
}

test('sends one short probe and names the model that answered', async (t) => {
  const provider = await start(t, [{ raw: '{"choices":[],"model":"served"}' }, { raw: '{"choices":[]}' }]);
  const check = () => checkProviderConnectivity('', ' openai ', ` ${provider.baseUrl()} `, ' key', ' asked ');

  const result = await check();
  assert.deepEqual(Object.keys(result), ['success', 'latencyMs', 'serverModel', 'error']);
  assert.ok(Number.isInteger(result.latencyMs));
  assert.deepEqual([result.success, result.serverModel, result.error], [true, 'served', '']);
  assert.equal((await check()).serverModel, 'asked');

  const [{ headers, body, clientPort }, second] = provider.requests;
  assert.equal(headers.authorization, 'Bearer  key');
  assert.deepEqual(body.messages, [{ role: 'user', content: 'hi' }]);
  assert.deepEqual([body.model, body.max_tokens, body.stream], ['asked', 256, false]);
  assert.equal(second.clientPort, clientPort);
});

test('speaks the protocol of the provider id', async (t) => {
  const provider = await start(t, 'Hello');
  const ids = { OpenAI: 'openai', Anthropic: 'anthropic', Gemini: 'gemini', Ollama: 'ollama' };
  for (const [protocol, id] of Object.entries(ids)) {
    const result = await checkProviderConnectivity('', id, provider.baseUrl(protocol), 'key', 'm');
    assert.deepEqual([result.success, result.serverModel, result.error], [true, 'm', '']);
    assert.equal(provider.requests.at(-1).protocol, protocol);
  }
});

test('fails for a reply that holds no answer or is a web page, on every protocol', async (t) => {
  const provider = await start(t, []);
  const ids = { OpenAI: 'openai', Anthropic: 'anthropic', Gemini: 'gemini', Ollama: 'ollama' };
  const token = `ghp_${'a1'.repeat(15)}`;
  const page = {
    raw: `<html><title>Sign in</title><!-- ${token} -->${'<p>Welcome</p>'.repeat(200)}</html>`,
    headers: { 'content-type': 'text/html' },
  };
  for (const [protocol, id] of Object.entries(ids)) {
    provider.enqueue({ raw: '{}' });
    const result = await checkProviderConnectivity('', id, provider.baseUrl(protocol), 'key', 'm');
    assert.equal(result.success, false, protocol);
    assert.match(result.error, protocol === 'OpenAI' ? /missing field `choices`/ : /: \{\}$/);

    provider.enqueue(page);
    const paged = await checkProviderConnectivity('', id, provider.baseUrl(protocol), 'key', 'm');
    assert.equal(paged.success, false, protocol);
    assert.match(paged.error, /200 OK \(text\/html\): <html><title>Sign in<\/title>.*<p>Welcome<\/p><? …$/, protocol);
    assert.ok(!paged.error.includes(token) && paged.error.length < 1500, paged.error);
  }
});

test('names the model that answered over the Messages protocol too', async (t) => {
  const reply = (model) => ({ raw: JSON.stringify({ content: [], model, stop_reason: 'end_turn' }) });
  const provider = await start(t, []);
  const cases = [
    ['anthropic', reply('served'), 'served'],
    ['moonshot-ai-plan', reply('served'), 'served'],
    ['anthropic', reply(undefined), 'asked'],
    ['anthropic', reply(' '), 'asked'],
  ];
  for (const [id, step, serverModel] of cases) {
    provider.enqueue(step);
    const result = await checkProviderConnectivity('', id, provider.baseUrl('Anthropic'), 'k', 'asked');
    assert.deepEqual([result.success, result.serverModel, result.error], [true, serverModel, '']);
  }
});

test('reports failures in the result, and throws only for a wrong argument', async (t) => {
  const provider = await start(t, [{ status: 401, error: 'Wrong key' }, { raw: '<html>' }]);
  const cases = [
    [provider.baseUrl(), /401 Unauthorized.*Wrong key/],
    [provider.baseUrl(), /failed to deserialize/],
    ['http://127.0.0.1:1', /error sending request.*connection/],
    ['', /No base_url is set for the provider entry "openai"/],
  ];
  for (const [url, error] of cases) {
    const result = await checkProviderConnectivity('', 'openai', url, 'key', 'm');
    assert.deepEqual([result.success, result.serverModel], [false, '']);
    assert.match(result.error, error);
  }
  assert.throws(() => checkProviderConnectivity(1, 'openai', provider.baseUrl(), 'key', 'm'));
});

test('speaks HTTPS, and only to a server it trusts', async (t) => {
  const { file, key, cert } = makeCertificate(sandbox.root);
  const server = https.createServer({ key, cert }, (_, response) => response.end('{"choices":[]}'));
  await once(server.listen(0, '127.0.0.1'), 'listening');
  t.after(() => server.close().closeAllConnections());
  const url = `https://127.0.0.1:${server.address().port}`;
  const check = () => checkProviderConnectivity('', 'openai', url, 'key', 'm');

  assert.match((await check()).error, /certificate/i);
  process.env.SSL_CERT_FILE = file;
  t.after(() => delete process.env.SSL_CERT_FILE);
  assert.equal((await check()).error, '');
});

test('logs packets at debug level, and the API key nowhere', async (t) => {
  const key = 'marked-api-key';
  const provider = await start(t, ['Hello', { status: 401, error: `Unknown key ${key}` }]);
  const { result } = await runInChild(
    async (engine, input) => {
      await engine.checkProviderConnectivity(...input);
      return engine.checkProviderConnectivity(...input);
    },
    ['', 'xai', provider.baseUrl(), key, 'm'],
    { env: { ZELVANE_LOG_LEVEL: 'debug' } },
  );
  assert.match(result.error, /Unknown key \*\*\*/);

  const read = (name) => fs.readFileSync(path.join(getLogDir(), name), 'utf8');
  const packets = read('zelvane-packet-xai.jsonl');
  const records = packets.trimEnd().split('\n').map(JSON.parse);
  assert.deepEqual(
    records.map((record) => record.direction),
    ['request', 'raw_request', 'raw_response', 'response', 'request', 'raw_request', 'error'],
  );
  assert.equal(records[3].payload.choices[0].message.content, 'Hello');
  assert.match(records[0].timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}){1,3})?\+00:00$/);
  assert.match(read('zelvane.log'), /\[ConnectivityCheck\] FAIL provider=xai model=m/);
  assert.ok(!(packets + read('zelvane.log')).includes(key));
});

test('sends an Ollama key, and logs it nowhere', async (t) => {
  const key = 'marked-api-key';
  const provider = await start(t, ['Hello', { status: 401, error: `Unknown key ${key}` }]);
  const { result } = await runInChild(
    async (engine, input) => {
      const first = await engine.checkProviderConnectivity(...input);
      return [first, await engine.checkProviderConnectivity(...input)];
    },
    ['', 'ollama', provider.baseUrl('Ollama'), key, 'm'],
    { env: { ZELVANE_LOG_LEVEL: 'debug' } },
  );
  assert.deepEqual(
    provider.requests.map((request) => request.headers.authorization),
    [`Bearer ${key}`, `Bearer ${key}`],
  );
  assert.equal(result[0].success, true);
  assert.match(result[1].error, /401 Unauthorized.*Unknown key \*\*\*/);

  const read = (name) => fs.readFileSync(path.join(getLogDir(), name), 'utf8');
  const packets = read('zelvane-packet-ollama.jsonl');
  assert.match(packets, /"direction":"error"/);
  assert.ok(!(packets + read('zelvane.log')).includes(key));
});
