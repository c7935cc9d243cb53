'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs/promises');
const path = require('node:path');
const { SYSTEM_TEMPORARY } = require('./browser-files');
const { closeOtherPages, isLoading, takeCutOfPage } = require('./sessions');
const { refusalOf } = require('./url-policy');
const { WorkerError } = require('./worker-error');

const BLANK_PAGE = 'about:blank';
// Where a load that failed ends up, a moment after the failure is reported.
const ERROR_PAGE = /^chrome-error:/;
const ERROR_PAGE_WAIT_MS = 2000;

let artifactFolder;

// The folder is private to the user and outlives the worker, whose results name its files.
async function newArtifactPath(kind, extension) {
  artifactFolder ??= await fs.mkdtemp(path.join(SYSTEM_TEMPORARY, 'zelvane-browser-'));
  return path.join(artifactFolder, `${kind}-${crypto.randomUUID()}.${extension}`);
}

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

function required(value, name) {
  if (typeof value === 'string') return value;
  throw new WorkerError('invalid_params', `this action needs \`${name}\``);
}

async function navigate(session, request) {
  const { page } = session;
  const refusal = refusalOf(required(request.url, 'url'), request);
  if (refusal) throw new WorkerError('url_blocked', refusal);
  await closeOtherPages(session);
  await page.goto(request.url, { waitUntil: 'domcontentloaded' }).catch(async (error) => {
    // The error page would otherwise interrupt the next navigation.
    if (error.name !== 'TimeoutError') {
      const settled = { waitUntil: 'commit', timeout: ERROR_PAGE_WAIT_MS };
      await page.waitForURL(ERROR_PAGE, settled).catch(() => {});
    }
    throw error;
  });
  return { title: await page.title() };
}

// For a page whose document had not all come when the action's limit of `milliseconds` ran out.
// The page holds all that came of it, unless it was handed only the first `shownBytes`, which may
// be fewer than had come. An action other than `navigate` that was done says so, as the page it
// ended on may be another than the one it was done on; the error then names that page.
function stillLoading(milliseconds, shownBytes = undefined, done = undefined) {
  const message = `the page was still loading after ${milliseconds} ms`;
  const kept =
    shownBytes === undefined
      ? 'what it had loaded stays for the next action'
      : `it shows the first ${shownBytes} bytes of its document, which had been read by then, ` +
        'and the next action sees that';
  if (done === undefined) return new WorkerError('page_loading', `${message}; ${kept}`);
  const text = `the ${done.action} was done, and ${message}; ${kept}`;
  return new WorkerError('page_loading', text, done.url);
}

// The element that `selector` names, for an action allowed on one origin only: one of a document of
// that origin, which an action on it never leaves for another document. Else the page itself, which
// acts on whatever document it shows by then.
async function target(page, selector, request) {
  if (request.allowed_page === undefined) return page;
  const element = await page.waitForSelector(selector, { state: 'attached' });
  checkOrigin(await element.evaluate(() => window.location.href), request.allowed_page);
  return element;
}

async function click({ page }, request) {
  const selector = required(request.selector, 'selector');
  const on = await target(page, selector, request);
  await (on === page ? page.click(selector) : on.click());
  await page.waitForLoadState('domcontentloaded');
  return { selector };
}

async function type({ page }, request) {
  const selector = required(request.selector, 'selector');
  const text = required(request.text, 'text');
  const on = await target(page, selector, request);
  await (on === page ? page.fill(selector, text) : on.fill(text));
  return { selector };
}

async function extract({ page }, { selector = 'body' }) {
  return { selector, text: await page.innerText(selector) };
}

// A capture over its limit is not kept; the engine refuses it by the size reported.
async function screenshot({ page }, { selector, args, screenshot_max_bytes: limit }) {
  const image = await (selector
    ? page.locator(selector).first().screenshot()
    : page.screenshot({ fullPage: args?.full_page === true }));
  if (image.length > limit) return { size_bytes: image.length };
  const file = await newArtifactPath('screenshot', 'png');
  await fs.writeFile(file, image);
  return { size_bytes: image.length, screenshot_path: file, screenshot_sha256: sha256(image) };
}

async function evaluate({ page }, { args, text }) {
  const expression = required(args?.expression ?? text, 'args.expression');
  return { expression, value: await page.evaluate(expression) };
}

async function startTrace(session, { trace_enabled: enabled }) {
  if (!enabled) return { started: false, reason: 'tracing is disabled' };
  if (session.tracing) return { started: false, reason: 'a trace is already running' };
  await session.context.tracing.start({ screenshots: true, snapshots: true });
  session.tracing = true;
  return { started: true };
}

async function stopTrace(session, { trace_max_bytes_per_session: limit }) {
  if (!session.tracing) return { stopped: false, reason: 'no trace is running' };
  session.tracing = false;
  const file = await newArtifactPath('trace', 'zip');
  await session.context.tracing.stop({ path: file });
  const { size } = await fs.stat(file);
  const stopped = { stopped: true, trace_size_bytes: size };
  if (size <= limit) {
    return { ...stopped, trace_path: file, trace_sha256: sha256(await fs.readFile(file)) };
  }
  await fs.rm(file);
  return stopped;
}

// `opens` marks the actions that make sense in a session that has loaded nothing yet.
const PAGE_ACTIONS = new Map([
  ['navigate', { run: navigate, opens: true }],
  ['click', { run: click }],
  ['type', { run: type }],
  ['extract', { run: extract }],
  ['screenshot', { run: screenshot }],
  ['evaluate', { run: evaluate, opens: true }],
  ['trace_start', { run: startTrace, opens: true }],
  ['trace_stop', { run: stopTrace }],
]);

// Some steps have no limit of their own, such as a script that never returns.
function withTimeLimit(work, milliseconds) {
  let timer;
  const expiry = new Promise((_, reject) => {
    const error = new WorkerError('timeout', `Timeout ${milliseconds}ms exceeded.`);
    timer = setTimeout(reject, milliseconds + 500, error); // The step's own message says more.
  });
  return Promise.race([work, expiry]).finally(() => clearTimeout(timer));
}

async function sessionFor(sessions, request, { opens }) {
  const startsOver = request.action === 'navigate' && !request.reuse_context;
  const session = startsOver ? undefined : sessions.find(request.session_id);
  if (session) return session;
  if (opens || request.url !== undefined) return sessions.open(request.session_id);
  throw new WorkerError('no_session', 'no page is open; navigate first, with the same session_id');
}

const originOf = (address) => {
  try {
    return new URL(address).origin;
  } catch {
    return 'null';
  }
};

// An action that the user allowed on a page of one origin is not done on a page of another, where
// a redirect, a script or a link may have taken the page since.
function checkOrigin(url, allowed) {
  const expected = originOf(allowed ?? BLANK_PAGE);
  if (originOf(url) === expected) return;
  const where = expected === 'null' ? 'a blank page' : expected;
  const message = `the page is now at ${url}, not on ${where}, where the action was allowed`;
  throw new WorkerError('page_moved', `${message}; nothing was done`, url);
}

async function runOnPage(session, request, { run }) {
  const { page } = session;
  if (run !== navigate && request.url !== undefined && page.url() === BLANK_PAGE) {
    await navigate(session, request);
  }
  if (request.allowed_page !== undefined) {
    checkOrigin(page.url(), request.allowed_page);
  }
  const result = await run(session, request);
  // Whatever led the page to a document that was cut short, the first action that ends on it says
  // so; the next ones see the page as it is.
  const shown = await takeCutOfPage(session);
  if (shown !== undefined) {
    const done = run === navigate ? undefined : { action: request.action, url: page.url() };
    throw stillLoading(request.timeout_ms, shown, done);
  }
  return { ...result, url: page.url() === BLANK_PAGE ? null : page.url() };
}

// The result of one "browser.action" request. Work on a page is not done in turn, so an action that
// the engine has given up on does not hold back the next.
async function performAction(sessions, request) {
  const { action: name, session_id } = request;
  const withSessions = (task) =>
    sessions.inTurn(async () => {
      sessions.configure(request);
      await sessions.closeExpired();
      return task();
    });
  if (name === 'close') {
    const closed = await withSessions(() => sessions.close(session_id));
    return { action: name, session_id, closed };
  }
  const action = PAGE_ACTIONS.get(name);
  if (!action) throw new WorkerError('unsupported_action', `unknown action '${name}'`);

  const session = await withSessions(async () => {
    const found = await sessionFor(sessions, request, action);
    found.busy += 1;
    return found;
  });
  const limit = Math.max(1, request.timeout_ms); // To the library, 0 means no limit.
  session.page.setDefaultTimeout(limit);
  const work = withTimeLimit(runOnPage(session, request, action), limit);
  const result = await work
    .catch(async (error) => {
      const timedOut = error.name === 'TimeoutError' || error.code === 'timeout';
      if (!timedOut) throw error;
      if (await isLoading(session.page)) throw stillLoading(limit, await takeCutOfPage(session));
      // In turn, so that the next action of any session waits for the page to be replaced.
      sessions.inTurn(() => sessions.resetIfHung(session)).catch(console.error);
      throw error;
    })
    .finally(() => {
      session.busy -= 1;
      session.usedAt = Date.now();
    });
  const { reset } = session;
  delete session.reset;
  return { action: name, session_id, ...result, ...(reset && { page_reset: reset }) };
}

module.exports = { performAction };
