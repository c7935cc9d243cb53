'use strict';

// MCP servers built with the protocol's SDK. Run as a program, this file is one over stdio;
// `serveMcpOverHttp` serves the other two transports from the test's own process.

const { randomUUID } = require('node:crypto');
const { EventEmitter, once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { SSEServerTransport } = require('@modelcontextprotocol/sdk/server/sse.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const {
  StreamableHTTPServerTransport,
} = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const types = require('@modelcontextprotocol/sdk/types.js');

/**
 * Offers two tools, on two pages. "say.it" pings the client and then answers "LABEL: TEXT";
 * "hang" calls `onHang` and never answers.
 */
function createServer(label, onHang = () => {}, schema = undefined) {
  const server = new Server({ name: label, version: '1' }, { capabilities: { tools: {} } });
  const inputSchema = schema ?? { type: 'object', properties: { text: { type: 'string' } } };
  server.setRequestHandler(types.ListToolsRequestSchema, ({ params }) =>
    params?.cursor
      ? { tools: [{ name: 'hang', inputSchema }] }
      : { tools: [{ name: 'say.it', inputSchema }], nextCursor: 'second' },
  );
  server.setRequestHandler(types.CallToolRequestSchema, async ({ params }, { sendRequest }) => {
    if (params.name !== 'say.it') return new Promise(() => onHang());
    await sendRequest({ method: 'ping' }, types.EmptyResultSchema);
    return { content: [{ type: 'text', text: `${label}: ${params.arguments.text}` }] };
  });
  return server;
}

/**
 * Serves "/sse" and, for streamable HTTP, "/mcp" until the end of the test. The result has the
 * `url`, the `sessionIds` so far and the `capabilities` that each client announced, by label; it
 * emits "hang" and, at the end of a session, "closed". `stop` ends every connection and session,
 * and `start` listens again on the same port, as a server that was redeployed. A message for a
 * session that it does not know is refused with 404.
 */
async function serveMcpOverHttp(t) {
  const peer = Object.assign(new EventEmitter(), { sessionIds: [], capabilities: {} });
  const transports = new Map();
  const register = (id, transport) => transports.set(id, transport) && peer.sessionIds.push(id);

  async function connect(label, transport) {
    const server = createServer(label, () => peer.emit('hang'));
    server.onclose = () => peer.emit('closed', label);
    server.oninitialized = () => {
      (peer.capabilities[label] ??= []).push(server.getClientCapabilities());
    };
    await server.connect(transport);
    return transport;
  }

  const notFound = (response) => response.writeHead(404).end('Session not found');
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
      if (id && !transports.has(id)) return notFound(response);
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
 * A configuration entry for the stdio server, which adds its process id to the file "pids". A
 * stubborn one goes on after the end of its input, ignores SIGHUP and SIGTERM, and also writes its
 * process id to "LABEL.pid". `schema` is the input schema of both its tools.
 */
const stdioServer = (label, { stubborn = false, schema } = {}) => ({
  command: process.execPath,
  args: [__filename],
  env: {
    LABEL: label,
    ...(stubborn && { STUBBORN: '1' }),
    ...(schema && { SCHEMA: JSON.stringify(schema) }),
  },
});

/** Serves over this process's standard streams, as the variables of `stdioServer` ask. */
function serveOverStdio({ LABEL, STUBBORN, SCHEMA } = process.env) {
  if (STUBBORN) {
    for (const signal of ['SIGHUP', 'SIGTERM']) process.on(signal, () => {});
    setInterval(() => {}, 60_000);
    fs.writeFileSync(`${LABEL}.pid`, `${process.pid}`);
  }
  fs.appendFileSync('pids', `${process.pid}\n`);
  console.error(`${LABEL} is up`);
  createServer(LABEL, undefined, SCHEMA && JSON.parse(SCHEMA)).connect(new StdioServerTransport());
}

if (require.main === module) serveOverStdio();

module.exports = { serveMcpOverHttp, serveOverStdio, stdioServer };
