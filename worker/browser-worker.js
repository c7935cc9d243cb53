'use strict';

// Drives Chromium for the browser tool: one JSON request a line on standard input, one reply a line
// on standard output. docs/browser-worker.md describes the protocol.

const os = require('node:os');
const { stripVTControlCharacters } = require('node:util');
const { performAction } = require('./actions');
const { Sessions } = require('./sessions');
const { WorkerError } = require('./worker-error');

const MAX_REPLY_BYTES = 64 * 1024 * 1024;
const SWEEP_INTERVAL_MS = 30_000;
const MIN_SWEEP_INTERVAL_MS = 100;
const SHUTDOWN_GRACE_MS = 1500;
// Tells the engine that the worker ended by itself, with no request read and unanswered, so that
// a request sent at that moment can go to a new worker.
const IDLE_EXIT_CODE = 75;

let unanswered = 0;

const sessions = new Sessions();

async function dispatch({ method, params }) {
  if (method === 'browser.action') {
    sweepWithin(Math.min(params.idle_ttl_ms, params.session_ttl_ms));
    return performAction(sessions, params);
  }
  if (method === 'session.stats') return { active_sessions: sessions.size };
  throw new WorkerError('unknown_method', `unknown method '${method}'`);
}

// Values come from the page, which can make some that JSON or UTF-8 cannot carry.
function portable(_key, value) {
  if (typeof value === 'bigint') return value.toString();
  return typeof value === 'string' ? value.toWellFormed() : value;
}

function encode(reply) {
  const line = JSON.stringify(reply, portable);
  if (Buffer.byteLength(line) < MAX_REPLY_BYTES) return line;
  throw new WorkerError('result_too_large', 'the result is larger than 64 MiB');
}

function describe(error) {
  const general = error.name === 'TimeoutError' ? 'timeout' : 'action_failed';
  const own = error instanceof WorkerError;
  const code = own ? error.code : general;
  const message = stripVTControlCharacters(error.message).trim();
  return { code, message, ...(own && error.url !== undefined && { url: error.url }) };
}

async function answer(line) {
  unanswered += 1;
  try {
    const request = JSON.parse(line);
    const reply = await dispatch(request)
      .then((result) => encode({ id: request.id, ok: true, result }))
      .catch((error) => encode({ id: request.id, ok: false, error: describe(error) }));
    process.stdout.write(`${reply}\n`);
  } finally {
    unanswered -= 1;
  }
}

// Exiting kills a browser that has not closed by then.
function shutDown() {
  setTimeout(process.exit, SHUTDOWN_GRACE_MS);
  sessions.inTurn(() => sessions.closeAll()).finally(process.exit);
}

// Split by hand: readline also breaks lines at U+2028, which JSON leaves unescaped.
let partialLine = '';
function receive(text) {
  const lines = text.split('\n');
  lines[0] = partialLine + lines[0];
  partialLine = lines.pop();
  for (const line of lines) answer(line).catch(console.error);
}

process.stdin.setEncoding('utf8').on('data', receive).on('close', shutDown);
process.stdout.on('error', shutDown);
// A signal ends the worker at once; its exit listeners end the browser and remove its files.
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(signal, () => process.exit(128 + os.constants.signals[signal]));
}
// The browser closes with the last session, and an idle worker ends with it: it would hold its
// memory until the engine exits.
async function sweep() {
  const hadSessions = sessions.size > 0;
  await sessions.closeExpired();
  if (hadSessions && sessions.size === 0 && unanswered === 0) process.exit(IDLE_EXIT_CODE);
}

let sweeper;
let sweepInterval;
// Sweeps often enough that no session outlives its limit by more than SWEEP_INTERVAL_MS. A page
// that fails to close is dropped all the same, and the next sweep tries the rest again.
function sweepWithin(limit) {
  const interval = Math.max(MIN_SWEEP_INTERVAL_MS, Math.min(SWEEP_INTERVAL_MS, limit || Infinity));
  if (interval === sweepInterval) return;
  clearInterval(sweeper);
  sweepInterval = interval;
  sweeper = setInterval(() => sessions.inTurn(sweep).catch(console.error), interval);
}
sweepWithin(SWEEP_INTERVAL_MS);
