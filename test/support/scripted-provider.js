'use strict';

// A model provider on loopback that answers from a script. It speaks the OpenAI, Anthropic, Gemini
// and Ollama protocols, streamed and whole, and tells them apart by the path of each request, so
// one script serves them all.
//
//   const provider = await startScriptedProvider([
//     { toolCalls: [{ name: 'core_view', arguments: { file_path: 'notes.txt' } }] },
//     { text: ['Two ', 'lines.'], usage: { input: 120, output: 3 } },
//   ]);
//   const configuration = { providers: [provider.entry('Anthropic')] };
//   ...
//   assert.equal(provider.requests[1].messages.at(-1).role, 'tool');
//   await provider.close();

const { once } = require('node:events');
const http = require('node:http');
const https = require('node:https');
const { StringDecoder } = require('node:string_decoder');
const { makeCertificate } = require('./certificate');
const { ProviderRules } = require('./provider-rules');
const { refusedParameters } = require('./request-parameters');
const { WIRE_FORMATS } = require('./wire-formats');

const PROTOCOLS = Object.keys(WIRE_FORMATS);

/**
 * One answer of the provider. A plain string stands for `{ text }`.
 *
 * @typedef {object} Reply
 * @property {string | string[]} [text] The answer; a stream sends one event per piece.
 * @property {string | string[]} [reasoning] Thinking text, sent before the answer.
 * @property {string} [reasoningField] The member of an OpenAI-protocol delta that carries it;
 *   "reasoning_content" by default.
 * @property {{name: string, arguments?: object | string, id?: string}[]} [toolCalls]
 * @property {{input?: number, output?: number, cached?: number, cacheCreation?: number,
 *   thinking?: number}} [usage] `input` includes `cached`. Without it no usage is reported.
 * @property {string} [finish] "stop", "length" or "tool_calls", put into the protocol's words; any
 *   other text is sent as it is. By default it follows from the presence of tool calls.
 * @property {number} [status] Refuses the request with this status and `error` as the body.
 * @property {string | {message: string}} [error] The provider's error. Without `status` it breaks
 *   off a stream after the text.
 * @property {Stall} [stall] Holds the reply until the stall is released.
 * @property {'reset' | 'close'} [cut] Drops the connection, or ends the body, after the text.
 * @property {string | Buffer | (string | Buffer)[]} [raw] Sent as the body, in place of all else.
 * @property {object} [headers] Further response headers.
 */

/**
 * A reply, or a function of the request that gives one (or a promise of one).
 * @typedef {Reply | string | ((request: RecordedRequest) => Reply | string)} Step
 */

/** Holds a reply in the middle, so that a test can act at a known point without sleeping. */
class Stall {
  /** @param {{beforeHeaders?: boolean}} options By default the reply is held after its text. */
  constructor({ beforeHeaders = false } = {}) {
    this.beforeHeaders = beforeHeaders;
    /** Resolves when the reply is being held. */
    this.reached = new Promise((resolve) => (this.onReached = resolve));
    /** Resolves when the client hangs up on the held reply. */
    this.abandoned = new Promise((resolve) => (this.onAbandoned = resolve));
    /** Lets the reply go on. */
    this.release = undefined;
    this.released = new Promise((resolve) => (this.release = resolve));
  }

  async hold(response) {
    response.once('close', () => response.writableEnded || this.onAbandoned());
    this.onReached();
    await Promise.race([this.released, this.abandoned]);
  }
}

/** A request as it arrived, with views of it that read the same for every protocol. */
class RecordedRequest {
  #view;

  constructor(incoming, protocol, text) {
    this.protocol = protocol;
    this.path = incoming.url;
    this.headers = incoming.headers;
    this.body = JSON.parse(text);
    /** Tells connections apart. */
    this.clientPort = incoming.socket.remotePort;
    this.stream = this.body.stream === true || this.path.includes(':streamGenerateContent');
    this.model = this.body.model ?? /models\/([^:]*):/.exec(this.path)?.[1];
  }

  /** @returns {string} The system prompt. */
  get system() {
    return this.#read().system;
  }

  /**
   * @returns {{role: 'user' | 'assistant' | 'tool', text: string, toolCalls?: object[],
   *   toolCallId?: string}[]} The conversation, without the system prompt.
   */
  get messages() {
    return this.#read().messages;
  }

  /** @returns {string[]} The names of the tools on offer. */
  get tools() {
    return this.#read().tools;
  }

  #read() {
    return (this.#view ??= WIRE_FORMATS[this.protocol].readRequest(this.body));
  }
}

class ScriptedProvider {
  /** @type {RecordedRequest[]} Every request so far, in order of arrival. */
  requests = [];
  /** @type {Step} Answers once the script has run out. */
  fallback = {
    status: 400,
    error: { type: 'invalid_request_error', message: 'The script has no reply left' },
  };
  /** @type {{contextWindow?: number, server?: string}} The model behind it, where a test says. */
  limits = {};
  /** @type {string[] | undefined} The ids of the models that the service lists; none: 404. */
  models = undefined;
  /** @type {{path: string, headers: object}[]} Every request for that list. */
  listings = [];

  #server = http.createServer({ keepAliveTimeout: 0 }, (...exchange) => this.#serve(...exchange));
  #servers = [this.#server];
  #tunnels = new Set();
  #script = [];
  #toolCallCount = 0;
  #rules = new ProviderRules();
  #record;

  constructor(record) {
    this.#record = record;
  }

  async listen() {
    await once(this.#server.listen(0, '127.0.0.1'), 'listening');
    this.url = `http://127.0.0.1:${this.#server.address().port}`;
  }

  /** Appends steps to the script; each answers one request. */
  enqueue(...steps) {
    this.#script.push(...steps);
  }

  /** The base URL under which the engine reaches this provider by `protocol`. */
  baseUrl(protocol = 'OpenAI') {
    return this.url + WIRE_FORMATS[protocol].basePath;
  }

  /** An entry for the `providers` list of the user configuration file. */
  entry(protocol = 'OpenAI', overrides = {}) {
    return {
      provider_id: WIRE_FORMATS[protocol].providerId,
      provider_protocol: protocol,
      model_name: 'scripted-model',
      base_url: this.baseUrl(protocol),
      api_key: 'scripted-api-key',
      ...overrides,
    };
  }

  /**
   * Answers for `origin` too, an HTTPS address that the engine has built in: a proxy on loopback
   * leads there, with a certificate made in `folder`. It sets the proxy and certificate variables,
   * so it is for a sandbox, whose end restores them.
   */
  async serveOrigin(origin, folder) {
    const certificate = makeCertificate(folder, [new URL(origin).hostname]);
    const secure = https.createServer({ ...certificate, keepAliveTimeout: 0 }, (...exchange) =>
      this.#serve(...exchange),
    );
    const proxy = http.createServer().on('connect', (_, socket) => {
      // A tunnel is no longer the proxy's connection, and would keep it from closing.
      this.#tunnels.add(socket.once('close', () => this.#tunnels.delete(socket)));
      socket.write('HTTP/1.1 200 OK\r\n\r\n');
      secure.emit('connection', socket);
    });
    this.#servers.push(secure, proxy);
    await once(proxy.listen(0, '127.0.0.1'), 'listening');
    process.env.https_proxy = `http://127.0.0.1:${proxy.address().port}`;
    process.env.SSL_CERT_FILE = certificate.file;
  }

  /** Stops listening and drops every connection, held replies included. */
  async close() {
    for (const tunnel of this.#tunnels) tunnel.destroy();
    await Promise.all(
      this.#servers.map((server) => {
        const closed = new Promise((resolve) => {
          if (server.listening) server.close(resolve);
          else resolve();
        });
        server.closeAllConnections();
        return closed;
      }),
    );
  }

  async #serve(incoming, response) {
    if (incoming.method === 'GET') {
      this.#list(incoming, response);
      return;
    }
    // A path is read apart from its query, which a gateway's base URL may bring.
    const { pathname, searchParams } = new URL(incoming.url, this.url);
    const protocol = PROTOCOLS.find((name) => WIRE_FORMATS[name].path.test(pathname));
    const text = await readBody(incoming);
    // Without `alt=sse`, Gemini's stream is one JSON array and no events.
    const events = !pathname.endsWith(':streamGenerateContent') || searchParams.get('alt') === 'sse';
    if (!protocol || !events) {
      response.writeHead(404).end(`No model is served at ${incoming.url}`);
      return;
    }
    const request = new RecordedRequest(incoming, protocol, text);
    if (this.#record) this.requests.push(request);
    const refusal = this.#rules.refusal(request) ?? refusedParameters(request, this.limits);
    // A test may count what the service would have refused.
    if (refusal) request.refused = refusal;
    const step = refusal ?? this.#script.shift() ?? this.fallback;
    const reply = this.#complete(typeof step === 'function' ? await step(request) : step, request);
    await send(response, reply, render(WIRE_FORMATS[protocol], reply, request.stream));
  }

  /**
   * Answers for the list of models in the form of the protocol whose path was asked, a page at a
   * time where the service pages it: Gemini 50 by default and 1,000 at most, with a token for the
   * next page, and the Messages API 20 and 1,000, after the id that the request names.
   */
  #list(incoming, response) {
    this.listings.push({ path: incoming.url, headers: incoming.headers });
    const url = new URL(incoming.url, this.url);
    const { pathname: path, searchParams: asked } = url;
    const ids = this.models ?? [];
    const page = (size, maximum, start) => {
      const count = Math.min(Number(asked.get(size) ?? maximum.default), maximum.most);
      return ids.slice(start, start + count);
    };
    const gemini = () => {
      const start = Number(asked.get('pageToken')?.replace('page-', '') ?? 0);
      const shown = page('pageSize', { default: 50, most: 1000 }, start);
      const next = start + shown.length < ids.length ? `page-${start + shown.length}` : undefined;
      return {
        models: shown.map((id) => ({
          name: `models/${id}`,
          supportedGenerationMethods: ['generateContent', 'countTokens'],
        })),
        nextPageToken: next,
      };
    };
    const messages = () => {
      const start = asked.has('after_id') ? ids.indexOf(asked.get('after_id')) + 1 : 0;
      const shown = page('limit', { default: 20, most: 1000 }, start);
      return {
        data: shown.map((id) => ({ type: 'model', id, display_name: id })),
        has_more: start + shown.length < ids.length,
        first_id: shown[0] ?? null,
        last_id: shown.at(-1) ?? null,
      };
    };
    const isMessages = incoming.headers['anthropic-version'] !== undefined;
    const lists = {
      '/v1beta/models': gemini,
      '/v1/models': () =>
        isMessages ? messages() : { object: 'list', data: ids.map((id) => ({ id, object: 'model' })) },
      '/api/tags': () => ({ models: ids.map((name) => ({ name, model: name })) }),
    };
    if (!this.models || !lists[path]) {
      response.writeHead(404).end(`Nothing is listed at ${incoming.url}`);
      return;
    }
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify(lists[path]()));
  }

  /** Fills in all that a script may leave out. */
  #complete(given, request) {
    const reply = typeof given === 'string' ? { text: given } : given;
    const toolCalls = (reply.toolCalls ?? []).map((call) => ({
      id: `call_${++this.#toolCallCount}`,
      arguments: {},
      ...call,
    }));
    this.#rules.sign(request, toolCalls);
    const noUsage = { input: 0, output: 0, cached: 0, cacheCreation: 0, thinking: 0 };
    const error = reply.error ?? (reply.status >= 400 ? http.STATUS_CODES[reply.status] : null);
    return {
      ...reply,
      model: request.model,
      text: [reply.text ?? []].flat(),
      reasoning: this.#rules.reasoning(request, [reply.reasoning ?? []].flat()),
      toolCalls,
      usage: reply.usage && { ...noUsage, ...reply.usage },
      finish: reply.finish ?? (toolCalls.length > 0 ? 'tool_calls' : 'stop'),
      error: typeof error === 'string' ? { type: 'api_error', message: error } : error,
    };
  }
}

// Node 20 decodes a buffer far more slowly from its first byte beyond ASCII on, and a system prompt
// has such bytes. Small blocks lessen that cost, which is this server's own, in the benchmark.
function readBody(incoming) {
  const blockSize = 2048;
  const decoder = new StringDecoder();
  let text = '';
  incoming.on('data', (piece) => {
    for (let at = 0; at < piece.length; at += blockSize) {
      text += decoder.write(piece.subarray(at, at + blockSize));
    }
  });
  return new Promise((resolve) => incoming.on('end', () => resolve(text + decoder.end())));
}

/** Gives the body in two halves; a stall or a cut comes between them. */
function render(format, reply, stream) {
  const type = stream && !reply.status ? format.streamType : 'application/json';
  if (reply.raw !== undefined) return { type, opening: [reply.raw].flat(), closing: [] };
  if (!stream || reply.status) {
    const body = reply.error ? format.error(reply.error, reply.status) : format.whole(reply);
    return { type, opening: [], closing: [JSON.stringify(body)] };
  }
  const closing = reply.error ? [format.error(reply.error)] : format.closingEvents(reply);
  return {
    type,
    opening: format.openingEvents(reply).map(format.frame),
    closing: closing.map(format.frame),
  };
}

async function send(response, { status = 200, headers, stall, cut }, { type, opening, closing }) {
  if (stall?.beforeHeaders) await stall.hold(response);
  response.writeHead(status, { 'content-type': type, ...headers });
  for (const piece of opening) response.write(piece);
  if (stall && !stall.beforeHeaders) {
    response.flushHeaders();
    await stall.hold(response);
  }
  if (cut === 'close') {
    response.end();
  } else if (cut) {
    // The empty write calls back once all before it has left, so the client sees the text first.
    response.write('', () => response.destroy());
  } else {
    for (const piece of closing) response.write(piece);
    response.end();
  }
}

/**
 * Starts a provider on a free port.
 *
 * @param {Step[] | Step} script A list answers one request per step; a single step answers all.
 * @param {{record?: boolean}} options Long runs turn `record` off to keep their memory level.
 * @returns {Promise<ScriptedProvider>}
 */
async function startScriptedProvider(script = [], { record = true } = {}) {
  const provider = new ScriptedProvider(record);
  if (Array.isArray(script)) provider.enqueue(...script);
  else provider.fallback = script;
  await provider.listen();
  return provider;
}

module.exports = { PROTOCOLS, Stall, startScriptedProvider };
