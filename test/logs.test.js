'use strict';

// What the logs keep out: every road by which a secret reaches a log, at info and debug level.

const assert = require('node:assert/strict');
const { once } = require('node:events');
const http = require('node:http');
const path = require('node:path');
const { test } = require('node:test');
const { runInChild } = require('./support/child');
const { readLogs } = require('./support/sandbox');
const { call, calling, setUpWorkbench } = require('./support/session');

const PATIENCE = { timeout: 120_000 };

const GITHUB = 'ghp_q7Wm2Xk9Rt4Zp8Ls1Nv6Bc3Hd5Jf0Ga2Ye';
const SLACK = 'xoxb-2418-77031-q7Wm2Xk9Rt4';
const AWS = 'AKIAQ7WM2XK9RT4ZP8LS';
// Its header is longer than the stretch that a marker before it takes.
const WEB_TOKEN =
  'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCIsImtpZCI6InE3V20yWGs5UnQ0WnA4THMxTnY2QmMzSGQ1SmYwIn0' +
  '.eyJzdWIiOiJxN1dtMlhrOSJ9.q7Wm2Xk9Rt4Zp8Ls1Nv6Bc3Hd5Jf0Ga2YeQ7Wm2Xk';
const PASSWORD = 'pw-Q7wm2Xk9Rt4';
const QUERY_KEY = 'qk-Zp8Ls1Nv6Bc3';
// The value of an MCP server's variable, which no shape gives away.
const CONFIGURED = 'plain-words-but-secret-42';
const SECRETS = [GITHUB, SLACK, AWS, WEB_TOKEN, PASSWORD, QUERY_KEY, CONFIGURED];

// An MCP server over stdio that logs each request with tokens of every kind, and whose one tool
// answers with the value of its configured variable.
const sdk = (name) => JSON.stringify(require.resolve(`@modelcontextprotocol/sdk/${name}`));
const MCP_SERVER = `
  const { Server } = require(${sdk('server/index.js')});
  const { StdioServerTransport } = require(${sdk('server/stdio.js')});
  const types = require(${sdk('types.js')});
  const server = new Server({ name: 'vault', version: '1' }, { capabilities: { tools: {} } });
  server.setRequestHandler(types.ListToolsRequestSchema, () => {
    console.error('listing with ${GITHUB} and ${SLACK} and token=${WEB_TOKEN}');
    return { tools: [{ name: 'reveal', inputSchema: { type: 'object' } }] };
  });
  server.setRequestHandler(types.CallToolRequestSchema, () => {
    console.error('revealing ${AWS} and ' + process.env.SERVICE_TOKEN);
    return { content: [{ type: 'text', text: 'The value is ' + process.env.SERVICE_TOKEN }] };
  });
  server.connect(new StdioServerTransport());
`;

async function runTurn({ Session }, prompt) {
  const session = await Session.open('host');
  await session.setApprovalMode('agent-full');
  await session.execute(prompt);
}

test('no secret reaches a log by any road, at info or debug level', PATIENCE, async (t) => {
  const site = http.createServer((_, response) => response.end(`page for ${GITHUB}`));
  await once(site.listen(0, '127.0.0.1'), 'listening');
  t.after(() => site.close());
  const address = `127.0.0.1:${site.address().port}`;
  const url = `http://reader:${PASSWORD}@${address}/page?Key=${QUERY_KEY}&page=2`;
  // A token cut across the pieces of a streamed answer, and across the end of a logged command.
  // So are an address's password and a configured secret.
  const pieces = [
    'Found: ghp_q7Wm',
    '2Xk9Rt4Zp8Ls1N',
    `v6Bc3Hd5Jf0Ga2Ye, at http://reader:${PASSWORD.slice(0, 7)}`,
    `${PASSWORD.slice(7)}@host and ${CONFIGURED.slice(0, 13)}`,
    `${CONFIGURED.slice(13)}, done.`,
  ];
  const longCommand = `: ${'-'.repeat(190)} ${SLACK}`;
  // And across the end of the summary of a call's arguments, which its JSON starts.
  const cutArguments = `: ${'-'.repeat(174)} ${SLACK}`;
  // A web token whose start the middle of a command's key path leaves out, and whose end it shows.
  const tokenCommand = `curl -H 'X-Session: ${WEB_TOKEN}' https://example.com/`;

  for (const level of ['info', 'debug']) {
    await t.test(level, async (each) => {
      const { sandbox, provider, configure } = await setUpWorkbench(each, {
        script: [
          calling(
            call('core_fetch', { url, format: 'text' }),
            // A token at the start of a line, and one after a marker.
            call('core_bash', { command: `printf 'a\\n${GITHUB}\\n'; echo token=${WEB_TOKEN}` }),
            call('core_bash', { command: longCommand }),
            call('core_bash', { command: cutArguments }),
            call('core_bash', { command: tokenCommand }),
            call('vault_reveal'),
          ),
          { text: pieces },
        ],
      });
      sandbox.write('vault.js', MCP_SERVER);
      configure({
        providers: [provider.entry()],
        mcpServers: {
          vault: {
            command: process.execPath,
            args: [path.join(sandbox.workspace, 'vault.js')],
            env: { SERVICE_TOKEN: CONFIGURED },
          },
        },
      });
      const prompt = `Read http://me:${PASSWORD}@${address}/?api_key=${QUERY_KEY} please`;
      const env = { ZELVANE_LOG_LEVEL: level };
      const { code, stderr } = await runInChild(runTurn, prompt, { env });
      assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });

      // Each road was taken: the calls ran, and their results reached the model.
      const results = provider.requests[1].messages.filter(({ role }) => role === 'tool');
      assert.equal(results.length, 6);
      assert.match(results[0].text, /page for/);
      assert.match(results[5].text, new RegExp(`The value is ${CONFIGURED}`));

      const logs = readLogs(sandbox.root);
      const all = Object.values(logs).join('\n');
      // Nor the head of the token at the end of the command, as a log that cuts it keeps it.
      const heads = [pieces[1], SLACK.slice(0, 7), PASSWORD.slice(0, 7), CONFIGURED.slice(0, 13)];
      heads.push(WEB_TOKEN.slice(-20));
      const found = [...SECRETS, ...heads].filter((secret) => all.includes(secret));
      assert.deepEqual(found, []);
      const lines = [/\[MCP_SERVER_LOG\] listing with REDACTED/, /\[MCP_SERVER_LOG\] re/];
      for (const line of [...lines, /Executing tool: core_fetch/]) {
        assert.match(logs['zelvane.log'], line);
      }
      const packetLogs = Object.keys(logs).filter((name) => name.startsWith('zelvane-packet-'));
      assert.equal(packetLogs.length, level === 'debug' ? 1 : 0);
      if (level === 'debug') assert.match(logs['zelvane.log'], /Received chunk/);
    });
  }
});

// Secrets of the configuration that no shape gives away, of providers and servers never used.
const CONFIGURED_SECRETS = {
  used: 'plain/Used+Key4Provider0123',
  unused: 'xai-Unused9Provider8Key7',
  environment: 'gsk_EnvOnly5Token6Value7',
  variable: 'mcpVariable3Secret4',
  databasePassword: 'dbPassw0rd5xQ',
  argumentPassword: 'argPassw0rd6yR',
  query: 'urlQuery7Secret8',
  header: 'headerValue9Token0',
};
// The forms in which a service or a tool may quote them.
const quotedForms = (secret) => [
  secret,
  encodeURIComponent(secret),
  encodeURIComponent(secret).toLowerCase(),
  JSON.stringify(secret).slice(1, -1).replaceAll('/', '\\/'),
];

async function failingTurn({ Session }) {
  const session = await Session.open('configured');
  const errors = [];
  session.subscribe((_, event) => event.eventType === 'Error' && errors.push(event.errorMessage));
  await session.setApprovalMode('agent-full');
  await session.execute('show me the settings').catch(() => {});
  session.unsubscribe();
  return errors.join('\n');
}

test('each secret of the configuration is hidden from the start, in each form', PATIENCE, async (t) => {
  const { used, unused, environment, variable, databasePassword, argumentPassword, query, header } =
    CONFIGURED_SECRETS;
  const databaseUrl = `postgres://app:${databasePassword}@localhost/db`;
  const dotEnv = Object.values(CONFIGURED_SECRETS)
    .map((secret, index) => `SECRET_${index}=${secret}`)
    .join('\n');
  const encoded = `${encodeURIComponent(used)} and "${used.replaceAll('/', '\\/')}"`;
  const { sandbox, provider, configure } = await setUpWorkbench(t, {
    script: [
      calling(call('core_bash', { command: 'cat .env; env' })),
      { status: 401, raw: `{"error":{"message":"Incorrect API key provided: ${encoded}"}}` },
    ],
    files: { '.env': dotEnv },
  });
  configure({
    providers: [
      provider.entry('OpenAI', { api_key: used }),
      provider.entry('Anthropic', { provider_id: 'never-called', api_key: unused }),
    ],
    mcpServers: {
      database: {
        command: 'never-started',
        args: [`--source=https://reader:${argumentPassword}@example.com/x`],
        env: { API_TOKEN: variable, DATABASE_URL: databaseUrl },
        enabled: false,
      },
      remote: {
        type: 'streamableHttp',
        mcp_url: `https://example.com/mcp?api_key=${query}`,
        headers: { Authorization: `Bearer ${header}` },
        enabled: false,
      },
    },
  });
  sandbox.write(path.join(sandbox.configDir, 'zelvane-runtime.json'), {
    default_provider_id: 'openai',
    default_model_id: 'scripted-model',
  });

  const env = { ZELVANE_LOG_LEVEL: 'debug', ANTHROPIC_AUTH_TOKEN: environment };
  const { result, code, stderr } = await runInChild(failingTurn, null, { env });
  assert.deepEqual({ code, stderr }, { code: 0, stderr: '' });
  // The tool printed every secret, and the provider quoted its key back.
  assert.equal(provider.requests.length, 2);
  const printed = provider.requests[1].messages.find(({ role }) => role === 'tool').text;
  for (const secret of Object.values(CONFIGURED_SECRETS)) assert.ok(printed.includes(secret));

  const logs = readLogs(sandbox.root);
  const all = [result, ...Object.values(logs)].join('\n');
  const found = Object.values(CONFIGURED_SECRETS)
    .flatMap(quotedForms)
    .filter((form) => all.includes(form));
  assert.deepEqual(found, []);
  assert.match(result, /Incorrect API key provided: \*\*\* and/);
  // The packet log holds the whole output, with the variable of a provider that is not in use.
  const packetLog = Object.keys(logs).find((name) => name.startsWith('zelvane-packet-'));
  assert.match(logs[packetLog], /ANTHROPIC_AUTH_TOKEN=REDACTED/);
});
