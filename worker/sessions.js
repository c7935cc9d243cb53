'use strict';

const { removeBrowserFolder } = require('./browser-files');
const { launchChromium, takeCut } = require('./chromium');
const { connectPolicyOf, refusalOf } = require('./url-policy');

// How long a page that an action gave up on has to answer before it is taken for hung.
const HUNG_PAGE_MS = 1000;
// How many pages a session's context may hold beside its own, such as windows that a click opened.
// Those past it are closed as they open; all of them when the session navigates or is reset.
const MAX_OTHER_PAGES = 4;

// The open browser sessions by id. Each has a context of its own, with one page, in a browser that
// runs only while there is a session. Only `size` and `inTurn` may be used out of turn.
class Sessions {
  #browser;
  #open = new Map(); // The least recently used comes first.
  #settings; // The limits and URL policy of the latest request.
  #turns = Promise.resolve();

  // Runs `task` once the tasks before it have settled.
  inTurn(task) {
    const result = this.#turns.then(task);
    this.#turns = result.catch(() => {});
    return result;
  }

  get size() {
    return this.#open.size;
  }

  configure(settings) {
    this.#settings = settings;
  }

  find(id) {
    const session = this.#open.get(id);
    if (!session) return undefined;
    this.#open.delete(id);
    this.#open.set(id, session);
    session.usedAt = Date.now();
    return session;
  }

  // Opens `id` afresh. A call that names no session gets a new one, so a full table makes room
  // instead of refusing.
  async open(id) {
    await this.#discard(id);
    while (this.size >= Math.max(1, this.#settings.max_parallel_sessions)) {
      await this.#discard(this.#open.keys().next().value);
    }
    const isAllowed = (address) => !refusalOf(address, this.#settings);
    if (!this.#browser?.isConnected()) {
      const connectPolicy = () => connectPolicyOf(this.#settings);
      const budget = () => documentBudgetOf(this.#settings.timeout_ms);
      const { headless } = this.#settings;
      this.#browser = await launchChromium(headless, isAllowed, connectPolicy, budget);
    }
    // A service worker keeps running after its page is left or reset, so pages may not register
    // one; nothing that a session does needs them.
    const context = await this.#browser.newContext({
      acceptDownloads: false,
      serviceWorkers: 'block',
    });
    await context.routeWebSocket(
      (url) => !isAllowed(url.href),
      (socket) => socket.close(),
    );
    const now = Date.now();
    const session = { context, openedAt: now, usedAt: now, busy: 0, tracing: false };
    context.on('page', (page) => {
      const others = context.pages().filter((each) => each !== session.page);
      if (others.length > MAX_OTHER_PAGES) closePage(page);
    });
    await this.#newPage(session);
    this.#open.set(id, session);
    return session;
  }

  // Replaces the page of a session whose action timed out, if the page no longer answers: a
  // script that never returns holds its renderer, and every later action, until it is closed.
  // Windows that the page opened may share that renderer, so every page of the context is closed,
  // which ends it. The next action learns of it from `session.reset`.
  async resetIfHung(session) {
    const { page } = session;
    if (page.isClosed() || (await answerOf(page, '0')).answered) return;
    await Promise.all(session.context.pages().map(closePage));
    await this.#newPage(session);
    session.reset =
      'the previous action timed out in a script that never returned, so its page was closed ' +
      'and a blank one opened';
  }

  // Whether there was such a session.
  async close(id) {
    const existed = await this.#discard(id);
    if (this.size === 0) await this.closeAll();
    return existed;
  }

  // A session is idle only while no action runs on it: actions run out of turn, and one that takes
  // longer than the idle time would have its page closed beneath it.
  async closeExpired() {
    const now = Date.now();
    for (const [id, { page, crashed, openedAt, usedAt, busy }] of this.#open) {
      const { session_ttl_ms: lifetime, idle_ttl_ms: idleTime } = this.#settings;
      const idle = busy === 0 && now - usedAt >= idleTime;
      const expired = now - openedAt >= lifetime || idle;
      if (expired || crashed || page.isClosed()) await this.close(id);
    }
  }

  async closeAll() {
    this.#open.clear();
    await this.#browser?.close();
    this.#browser = undefined;
    removeBrowserFolder();
  }

  async #newPage(session) {
    const page = await session.context.newPage();
    watchLoading(page);
    session.page = page;
    session.devtools = await session.context.newCDPSession(page);
    session.crashed = false;
    page.on('crash', () => (session.crashed ||= session.page === page));
  }

  async #discard(id) {
    const session = this.#open.get(id);
    await session?.context.close().catch(() => {}); // The browser may have died.
    return this.#open.delete(id);
  }
}

// How long a document is read before what has come of it is shown: long enough to leave its page
// time to load what it has, within the action's limit.
function documentBudgetOf(limit) {
  return Math.max(limit / 2, limit - HUNG_PAGE_MS);
}

const closePage = (page) => page.close({ runBeforeUnload: false }).catch(() => {});

// Closes the pages of the session's context that are not its own.
async function closeOtherPages({ context, page }) {
  await Promise.all(context.pages().filter((each) => each !== page).map(closePage));
}

// The value of `expression` on `page`, if the page answers in time; a failure is an answer too.
// Through the library, which waits for a script that never returns, as the protocol does not.
function answerOf(page, expression) {
  let timer;
  const silence = new Promise((resolve) => {
    timer = setTimeout(resolve, HUNG_PAGE_MS, { answered: false });
  });
  const answer = page.evaluate(expression).then(
    (value) => ({ answered: true, value }),
    () => ({ answered: true }),
  );
  return Promise.race([answer, silence]).finally(() => clearTimeout(timer));
}

// Pages whose document has come in part, and not as far as its end.
const loadingPages = new WeakSet();

function watchLoading(page) {
  page.on('framenavigated', (frame) => frame === page.mainFrame() && loadingPages.add(page));
  page.on('domcontentloaded', () => loadingPages.delete(page));
}

// Whether the page still reads its document, which a page that streams its HTML does for as long
// as it likes, and answers all the same: such a page is not hung.
async function isLoading(page) {
  return loadingPages.has(page) && !page.isClosed() && (await answerOf(page, '0')).answered;
}

// How many bytes of its document the session's page shows, where its top document was cut short
// and no action has said so yet. A frame's document does not count.
async function takeCutOfPage({ page, devtools }) {
  if (page.isClosed()) return undefined;
  const tree = await devtools.send('Page.getFrameTree').catch(() => undefined);
  return tree && takeCut(tree.frameTree.frame.loaderId);
}

module.exports = { Sessions, closeOtherPages, isLoading, takeCutOfPage };
