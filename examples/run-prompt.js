'use strict';

const {
  CoreEventType,
  Session,
  createSessionId,
  getAppConfig,
  saveSessionSnapshot,
} = require('..');

const DECISIONS = new Map([
  ['y', '1'],
  ['yes', '1'],
  ['a', '2'],
  ['always', '2'],
]);
const DENY = '0';
const EXIT_INTERRUPTED = 130;
// The form of the saved sessions that this engine writes.
const SNAPSHOT_VERSION = 2;
// Rule, title, provider, model id and model name: those of the configuration.
const NO_SETTINGS = [null, null, null, null, null];
// A session opens once the MCP servers of the configuration have started, and waits up to a
// minute for one that does not answer; after this long the user is told which.
const SERVER_NOTICE_MS = 3000;

let atLineStart = true;

function print(text) {
  process.stdout.write(text);
  atLineStart = text.endsWith('\n');
}

function printLine(text) {
  print(`${atLineStart ? '' : '\n'}${text}\n`);
}

// A tool whose whole result a front end may draw, such as the to-do list, sends it as the JSON of
// the result; a line shows the summary within it.
function summaryOf(event) {
  const text = event.responseSummary ?? '';
  try {
    const summary = JSON.parse(text)?.response_summary;
    if (typeof summary === 'string') return summary;
  } catch {
    // Words, as most tools send.
  }
  return text;
}

function show(event) {
  switch (event.eventType) {
    case CoreEventType.Text:
      return print(event.text);
    case CoreEventType.ToolStart:
      return printLine(`[${event.toolName}] ${event.keyPath}`);
    case CoreEventType.ToolEnd:
      return printLine(`  ${event.success ? 'done' : 'failed'}: ${summaryOf(event)}`);
    case CoreEventType.Error:
      return printLine(`Error: ${event.errorMessage}`);
  }
}

async function confirm(session, request, readAnswer) {
  printLine(`  ${request.arguments}`);
  printLine('  Allow this? (y)es, (a)lways in this session, (n)o');
  const answer = await readAnswer();
  const decision = DECISIONS.get(answer.trim().toLowerCase()) ?? DENY;
  await session.confirmTool({ requestId: request.requestId, decision });
}

function enabledServers() {
  const { mcp_servers: servers = {} } = JSON.parse(getAppConfig());
  return Object.entries(servers)
    .filter(([, server]) => server.enabled !== false)
    .map(([name]) => name);
}

async function openSession(sessionId) {
  const notice = setTimeout(() => {
    const servers = enabledServers();
    if (servers.length > 0) printLine(`Waiting for MCP servers to start: ${servers.join(', ')}`);
  }, SERVER_NOTICE_MS);
  try {
    return await Session.open(sessionId);
  } finally {
    clearTimeout(notice);
  }
}

/**
 * Runs one prompt in a new session about the current directory, and prints what happens.
 *
 * @param {() => Promise<string>} readAnswer Gives the user's answer to a confirmation request.
 * @returns {Promise<number>} An exit code.
 */
async function runPrompt(prompt, readAnswer) {
  // A new session only plans, and opens in `agent`, which starts the servers of the workspace's
  // skills at once, from a repository that may have just been cloned. This one may change things,
  // but it is saved in `read-only` before it opens, so it starts none of them and asks before
  // every change.
  const sessionId = createSessionId();
  saveSessionSnapshot(sessionId, SNAPSHOT_VERSION, 0, 0, 'build', 'read-only', ...NO_SETTINGS, '[]');
  const session = await openSession(sessionId);
  printLine(`Session ${sessionId}; opening this id again goes on with the conversation.`);

  let interrupted = false;
  const interrupt = () => {
    interrupted = true;
    session.cancel();
  };
  process.on('SIGINT', interrupt);

  session.subscribe((error, event) => {
    if (error) throw error;
    show(event);
    // An answer that comes after the turn was cancelled is refused, which is fine.
    if (event.confirm) confirm(session, event.confirm, readAnswer).catch(() => {});
  });

  try {
    await session.execute(prompt);
    if (interrupted) printLine('Cancelled.');
    else if (!atLineStart) print('\n');
    return interrupted ? EXIT_INTERRUPTED : 0;
  } catch (error) {
    if (error.message !== '__ERROR_ALREADY_EMITTED__') printLine(`Error: ${error.message}`);
    return 1;
  } finally {
    // A subscriber keeps the process alive.
    session.unsubscribe();
    process.off('SIGINT', interrupt);
  }
}

module.exports = { runPrompt };
