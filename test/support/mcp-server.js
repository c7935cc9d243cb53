'use strict';

// MCP servers built with the protocol's SDK. Run as a program, this file is one over stdio;
// `serveMcpOverHttp` serves the other two transports from the test's own process.

const { randomUUID } = require('node:crypto');
const { EventEmitter, once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { SSEServerTransport } = require('@modelcontextprotocol/sdk/server/sse.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const {
  StreamableHTTPServerTransport,
} = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const types = require('@modelcontextprotocol/sdk/types.js');

/**
 * Offers two tools, on two pages. "say.it" pings the client and then answers "LABEL: TEXT";
 * "hang" calls `onHang` and never answers. Each first page of the tools calls `onList`; once the
 * client is initialized, `onRoots` gets what it answers to "roots/list", if it announced roots.
 * `schema`, if given, is the input schema of both tools.
 */
function createServer(
  label,
  { onHang = () => {}, onList = () => {}, onRoots = () => {}, schema } = {},
) {
  const server = new Server({ name: label, version: '1' }, { capabilities: { tools: {} } });
  const inputSchema = schema ?? { type: 'object', properties: { text: { type: 'string' } } };
  server.setRequestHandler(types.ListToolsRequestSchema, ({ params }) => {
    if (params?.cursor) return { tools: [{ name: 'hang', inputSchema }] };
    onList();
    return { tools: [{ name: 'say.it', inputSchema }], nextCursor: 'second' };
  });
  server.oninitialized = async () => {
    if (!server.getClientCapabilities()?.roots) return;
    onRoots(await server.listRoots().catch((error) => ({ error: error.message })));
  };
  server.setRequestHandler(types.CallToolRequestSchema, async ({ params }, { sendRequest }) => {
    if (params.name !== 'say.it') return new Promise(() => onHang());
    await sendRequest({ method: 'ping' }, types.EmptyResultSchema);
    return { content: [{ type: 'text', text: `${label}: ${params.arguments.text}` }] };
  });
  return server;
}

/**
 * Serves "/sse" and, for streamable HTTP, "/mcp" until the end of the test. The result has the
 * `url`, the `sessionIds` so far, the `capabilities` that each client announced, the `listings`
 * of tools and the `roots` that it answered, by label; it emits "hang" and, at the end of a
 * session, "closed". `stop` ends every connection and session, and `start` listens again on the
 * same port, as a server that was redeployed. A streamable HTTP message for a session that it does
 * not know is refused as `forgotten` says: with 404, as the SDK's own transport does when it was
 * never initialized ("uninitialized"), or as a server that finds no valid session ("invalid").
 */
async function serveMcpOverHttp(t, { forgotten = 404 } = {}) {
  const peer = Object.assign(new EventEmitter(), {
    sessionIds: [],
    capabilities: {},
    listings: {},
    roots: {},
  });
  const transports = new Map();
  const register = (id, transport) => transports.set(id, transport) && peer.sessionIds.push(id);

  async function connect(label, transport) {
    const server = createServer(label, {
      onHang: () => peer.emit('hang'),
      onList: () => (peer.listings[label] = (peer.listings[label] ?? 0) + 1),
      onRoots: (roots) => peer.emit('roots', (peer.roots[label] = roots)),
    });
    server.onclose = () => peer.emit('closed', label);
    const announced = server.oninitialized;
    server.oninitialized = () => {
      (peer.capabilities[label] ??= []).push(server.getClientCapabilities());
      announced();
    };
    await server.connect(transport);
    return transport;
  }

  const notFound = (response) => response.writeHead(404).end('Session not found');
  const invalid = (response) =>
    response.writeHead(400, { 'content-type': 'application/json' }).end(
      JSON.stringify({
        jsonrpc: '2.0',
        error: { code: -32000, message: 'Bad Request: No valid session ID provided' },
        id: null,
      }),
    );
  const refuse = async (request, response) => {
    if (forgotten === 'invalid') return invalid(response);
    if (forgotten === 404) return notFound(response);
    const fresh = new StreamableHTTPServerTransport({ sessionIdGenerator: randomUUID });
    await connect('http', fresh);
    await fresh.handleRequest(request, response);
  };
  const listener = http.createServer(async (request, response) => {
    const { pathname, searchParams } = new URL(request.url, peer.url);
    if (pathname === '/sse') {
      const transport = new SSEServerTransport('/messages', response);
      register(transport.sessionId, transport);
      await connect('sse', transport);
    } else if (pathname === '/messages') {
      const transport = transports.get(searchParams.get('sessionId'));
      if (!transport) return notFound(response);
      await transport.handlePostMessage(request, response);
    } else {
      const id = request.headers['mcp-session-id'];
      if (id && !transports.has(id)) return refuse(request, response);
      const transport =
        transports.get(id) ??
        (await connect(
          'http',
          new StreamableHTTPServerTransport({
            sessionIdGenerator: randomUUID,
            onsessioninitialized: (id) => register(id, transport),
          }),
        ));
      await transport.handleRequest(request, response);
    }
  });
  let port = 0;
  peer.start = async () => {
    await once(listener.listen(port, '127.0.0.1'), 'listening');
    port = listener.address().port;
    peer.url = `http://127.0.0.1:${port}`;
  };
  peer.stop = async () => {
    const closed = once(listener, 'close');
    listener.close().closeAllConnections();
    transports.clear();
    await closed;
  };
  await peer.start();
  t.after(() => listener.listening && listener.close().closeAllConnections());
  return peer;
}

/**
 * A configuration entry for the stdio server, which adds its process id to the file "pids", a
 * line to "LABEL.listed" for each listing of its tools, and what the client answered to
 * "roots/list" to "LABEL.roots"; while its "hang" runs, "LABEL.hanging" holds its process id. A
 * stubborn one goes on after the end of its input, ignores SIGHUP and SIGTERM, and also writes its
 * process id to "LABEL.pid". One that serves `once` exits with status 3 at every later start; a
 * `mute` one, at every later start, writes its process id to "LABEL.mute" and never answers.
 * `schema` is the input schema of both its tools.
 */
const stdioServer = (label, { stubborn = false, once = false, mute = false, schema } = {}) => ({
  command: process.execPath,
  args: [__filename],
  env: {
    LABEL: label,
    ...(stubborn && { STUBBORN: '1' }),
    ...(once && { ONCE: '1' }),
    ...(mute && { MUTE: '1' }),
    ...(schema && { SCHEMA: JSON.stringify(schema) }),
  },
});

/**
 * Serves over this process's standard streams, as the variables of `stdioServer` ask. A server
 * started in the home folder, as a read-only session starts the user's own, keeps its notes in the
 * sandbox's workspace beside it all the same, and notes there where it started in "LABEL.cwd".
 */
function serveOverStdio({ LABEL, STUBBORN, ONCE, MUTE, SCHEMA } = process.env) {
  const started = process.cwd();
  if (process.env.HOME && started === fs.realpathSync(process.env.HOME)) {
    process.chdir(path.join(started, '../workspace'));
  }
  fs.writeFileSync(`${LABEL}.cwd`, JSON.stringify({ cwd: started, args: process.argv.slice(2) }));
  if (STUBBORN) {
    for (const signal of ['SIGHUP', 'SIGTERM']) process.on(signal, () => {});
    setInterval(() => {}, 60_000);
    fs.writeFileSync(`${LABEL}.pid`, `${process.pid}`);
  }
  fs.appendFileSync('pids', `${process.pid}\n`);
  if (ONCE && fs.existsSync(`${LABEL}.served`)) process.exit(3);
  if (MUTE && fs.existsSync(`${LABEL}.served`)) {
    fs.writeFileSync(`${LABEL}.mute`, `${process.pid}`);
    return void setInterval(() => {}, 60_000);
  }
  if (ONCE || MUTE) fs.writeFileSync(`${LABEL}.served`, '');
  console.error(`${LABEL} is up`);
  createServer(LABEL, {
    onHang: () => fs.writeFileSync(`${LABEL}.hanging`, `${process.pid}`),
    onList: () => fs.appendFileSync(`${LABEL}.listed`, 'listed\n'),
    onRoots: (roots) => fs.writeFileSync(`${LABEL}.roots`, JSON.stringify(roots)),
    schema: SCHEMA && JSON.parse(SCHEMA),
  }).connect(new StdioServerTransport());
}

if (require.main === module) serveOverStdio();

module.exports = { serveMcpOverHttp, serveOverStdio, stdioServer };
