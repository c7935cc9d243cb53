'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const engine = require('../..');
const { enterSandbox } = require('./sandbox');
const { startScriptedProvider } = require('./scripted-provider');

/** A session with a subscriber that keeps every event. */
class WatchedSession {
  events = [];
  #waiting = [];
  #decisions = [];

  constructor(id, session) {
    this.id = id;
    this.session = session;
    session.subscribe((error, event) => {
      if (error) throw error;
      this.#receive(event);
    });
  }

  /** The events of one type so far. */
  of(eventType) {
    return this.events.filter((event) => event.eventType === eventType);
  }

  /** All visible text so far. */
  get text() {
    return this.of('Text').reduce((all, event) => all + event.text, '');
  }

  /** Resolves with the next event of that type, or the next that the function accepts. */
  next(wanted) {
    const accepts = typeof wanted === 'string' ? (event) => event.eventType === wanted : wanted;
    return new Promise((resolve) => this.#waiting.push({ accepts, resolve }));
  }

  /** Answers the coming confirmation requests, one decision each. Further ones are left waiting. */
  decide(...decisions) {
    this.#decisions.push(...decisions);
  }

  /** The history as "role: content" lines. */
  async transcript() {
    return (await this.session.getHistory()).map(toLine);
  }

  /** Likewise, what the store holds. */
  stored() {
    return storedTranscript(this.id);
  }

  #receive(event) {
    this.events.push(event);
    // A promise keeps its first value, so a waiter that was served can simply stay.
    for (const { accepts, resolve } of this.#waiting) if (accepts(event)) resolve(event);
    if (event.confirm && this.#decisions.length > 0) {
      const decision = this.#decisions.shift();
      this.session.confirmTool({ requestId: event.confirm.requestId, decision });
    }
  }
}

const toLine = ({ role, content }) => `${role}: ${content}`;

function storedTranscript(id) {
  const snapshot = engine.loadSessionSnapshot(id);
  return snapshot && JSON.parse(snapshot.messagesJson).map(toLine);
}

/**
 * A sandbox that is configured for a scripted provider, until the end of the test.
 *
 * @param {object} options `script` is the provider's, `protocol` the one it is reached by, and
 *   `files` maps paths in the workspace to their content. `entry` overrides the provider's settings.
 *   `origin` is an address built into the engine, at which the entry reaches the provider.
 */
async function setUpWorkbench(t, options = {}) {
  const { script = [], protocol = 'OpenAI', files = {}, origin } = options;
  const entry = origin ? { base_url: origin, ...options.entry } : options.entry;
  const sandbox = enterSandbox();
  const provider = await startScriptedProvider(script);
  if (origin) await provider.serveOrigin(origin, sandbox.root);
  const opened = [];
  t.after(async () => {
    // An object whose session has ended refuses all three, and has no turn to wait for.
    const unlessEnded = (error) => assert.equal(error.message, 'Session not found');
    for (const { id, session } of opened) {
      try {
        session.unsubscribe();
        await session.cancel();
        await session.getHistory();
      } catch (error) {
        unlessEnded(error);
      }
      // Its shell, servers and browser end with it, before their folders go.
      try {
        engine.deleteSessionSnapshot(id);
      } catch {
        // A store that the test broke: they end with the process, and its browser below.
      }
    }
    await provider.close();
    await sandbox.endBrowsers();
    sandbox.leave();
  });

  const bench = {
    sandbox,
    provider,
    configure: (config) => sandbox.write(path.join(sandbox.configDir, 'zelvane.json'), config),
    settings: () => JSON.parse(sandbox.read(path.join(sandbox.configDir, 'zelvane-runtime.json'))),

    /** Opens and watches a session. `history` is stored first; the modes are set afterwards. */
    async open({ id = engine.createSessionId(), history, mode, approval } = {}) {
      if (history) {
        const settings = ['build', 'agent', ...Array(5).fill(null)];
        engine.saveSessionSnapshot(id, 2, 0, 0, ...settings, JSON.stringify(history));
      }
      const watched = new WatchedSession(id, await engine.Session.open(id));
      opened.push(watched);
      if (mode) await watched.session.setAgentMode(mode);
      if (approval) await watched.session.setApprovalMode(approval);
      return watched;
    },
  };
  bench.configure({ providers: [provider.entry(protocol, entry)] });
  for (const [file, content] of Object.entries(files)) sandbox.write(file, content);
  return bench;
}

/** A workbench with one session in build mode, as `chat`. Takes the options of both. */
async function startSession(t, options = {}) {
  const bench = await setUpWorkbench(t, options);
  const chat = await bench.open({ mode: 'build', ...options });
  return { ...bench, chat, session: chat.session };
}

/** The official Messages endpoint, which the engine speaks to in a client of its own. */
const OFFICIAL_MESSAGES = 'https://api.anthropic.com';

/** A tool call, and a reply that consists of such calls. */
const call = (name, args = {}) => ({ name, arguments: args });
const calling = (...toolCalls) => ({ toolCalls });

module.exports = {
  OFFICIAL_MESSAGES,
  call,
  calling,
  engine,
  setUpWorkbench,
  startSession,
  storedTranscript,
};
