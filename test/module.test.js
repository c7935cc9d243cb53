'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { describe, test } = require('node:test');
const { Worker } = require('node:worker_threads');

const engine = require('..');
const { PACKAGE_ROOT, runInChild } = require('./support/child');
const { enterSandbox } = require('./support/sandbox');

const words = (text) => text.trim().split(/\s+/);

const FUNCTIONS = words(`
  createSessionId getLogDir setLanguage getAppConfig checkAppUpdate setBannerTheme deleteMcpServer
  getDefaultModel loadSessionMeta upsertMcpServer getSkillMarkdown listModelPresets
  performAppUpdate cleanupAppUpdates clearTokenRecords loadUserProviders saveUserProviders
  setCodeDiffTheme setRuleForGlobal deleteUserProvider setRuleForSession generateRandomLines
  getUserTokenTotals listAvailableGuides listAvailableModels listAvailableSkills
  listProviderPresets loadSessionSnapshot saveSessionSnapshot clearSessionSnapshot
  getWelcomeMsgCached initWelcomeMsgCache listSessionSnapshots performAppUpdateCli
  deleteSessionSnapshot getTokenDisplayStats setWelcomeWizardDone compactSessionSnapshot
  enableSkillForSession getModelContextWindow initSessionSnapshotDb setCodeHighlightTheme
  disableSkillForSession refreshWelcomeMsgCache getConfigBootstrapState checkProviderConnectivity
  getSessionCompactHistory setMermaidPreviewEnabled restoreSessionToCompactVersion`);
const EXPORTS = [...FUNCTIONS, 'CoreEventType', 'Session'];

const filesIn = (sandbox) => fs.readdirSync(sandbox.root, { recursive: true }).sort();
const UNTOUCHED = ['home', 'tmp', 'workspace'];

async function listen(t, server) {
  await once(server.listen(0, '127.0.0.1'), 'listening');
  t.after(() => server.close());
  return `http://127.0.0.1:${server.address().port}`;
}

describe('the exports', () => {
  test('come in their order, under their own names', () => {
    assert.deepEqual(Object.keys(engine), EXPORTS);
    assert.deepEqual(FUNCTIONS.map((name) => engine[name].name), FUNCTIONS);
    const kinds = words(`Text StageStart StageEnd ToolStart ToolOutput ToolEnd TokenStats End
      ConfirmationRequested Error`);
    assert.deepEqual(Object.entries(engine.CoreEventType), kinds.map((kind) => [kind, kind]));
  });

  test('are the same when imported, and are all declared', async () => {
    const { default: whole, ...named } = await import('zelvane-engine');
    assert.equal(whole, require('zelvane-engine'));
    assert.deepEqual(named, { ...engine });

    const declarations = fs.readFileSync(path.join(PACKAGE_ROOT, 'index.d.ts'), 'utf8');
    const declared = declarations.matchAll(/^export (?:function|class|const|enum) (\w+)/gm);
    assert.deepEqual(new Set([...declared].map((match) => match[1])), new Set(EXPORTS));

    const [body] = /^export class Session \{$[^]*?^\}/m.exec(declarations);
    const methods = [...body.matchAll(/^  ((?:static )?\w+)\(/gm)].map((match) => match[1]);
    const { Session } = engine;
    const statics = Object.getOwnPropertyNames(Session).filter((name) => Session[name]?.call);
    assert.deepEqual(
      new Set(methods),
      new Set([...Object.keys(Session.prototype), ...statics.map((name) => `static ${name}`)]),
    );
  });

  test('make session ids and ignore surplus arguments', (t) => {
    enterSandbox(t);
    assert.match(engine.createSessionId(), /^sess_[1-9]\d{12}_[a-z0-9]{8}$/);
    assert.notEqual(engine.createSessionId(), engine.createSessionId());
    assert.deepEqual(engine.generateRandomLines(1, 2), ['Legacy function kept for compatibility']);
  });
});

test('loading creates no file and starts no thread', (t) => {
  const sandbox = enterSandbox(t);
  // With a provider to choose, even reading the configuration would leave a file.
  process.env.OPENAI_API_KEY = 'key';
  const script = `
    const countThreads = () => require('node:fs').readdirSync('/proc/self/task').length;
    const before = countThreads();
    require(${JSON.stringify(PACKAGE_ROOT)});
    countThreads() - before`;
  assert.equal(execFileSync(process.execPath, ['-p', script], { encoding: 'utf8' }), '0\n');
  assert.deepEqual(filesIn(sandbox), UNTOUCHED);
});

describe('a wrong argument', () => {
  test('is thrown at once, before the log is set up or any work is done', async (t) => {
    const sandbox = enterSandbox(t);
    const cases = [
      ['StringExpected', 'setLanguage', 1],
      ['StringExpected', 'upsertMcpServer', 'name'],
      ['BooleanExpected', 'setMermaidPreviewEnabled', 0],
      ['InvalidArg', 'saveUserProviders', 'none'],
      ['ObjectExpected', 'saveUserProviders', [null]],
      ['NumberExpected', 'compactSessionSnapshot', 'id', '[]', '1', null],
      ['StringExpected', 'setRuleForGlobal'],
      ['StringExpected', 'checkProviderConnectivity', '', 'openai', '', '', null],
    ];
    const { result } = await runInChild((restarted, calls) => calls.map(([, name, ...given]) => {
      try {
        return restarted[name](...given);
      } catch (error) {
        return error.code;
      }
    }), cases);
    assert.deepEqual(result, cases.map(([code]) => code));
    assert.deepEqual(filesIn(sandbox), UNTOUCHED);
  });

  test("keeps a getter's own exception, and ends the reading of a list", () => {
    const hostile = { get providerBrand() { throw new RangeError('mine'); } };
    assert.throws(() => engine.saveUserProviders([hostile]), new RangeError('mine'));
    assert.throws(() => engine.saveUserProviders(new Array(2 ** 32 - 1)), { code: 'ObjectExpected' });
  });
});

test('failed work rejects the promise', async (t) => {
  enterSandbox(t);
  await assert.rejects(engine.setRuleForSession('no such session', 'rule'), { code: 'GenericFailure' });
});

describe('a call that is still running', () => {
  test('is cancelled when its worker thread ends', async (t) => {
    enterSandbox(t);
    const silent = net.createServer((socket) => socket.resume().on('error', () => {}));
    const url = await listen(t, silent);
    const worker = new Worker(`
      const { root, url } = require('node:worker_threads').workerData;
      require(root).checkProviderConnectivity('', 'openai', url, 'key', 'model');`,
    { eval: true, workerData: { root: PACKAGE_ROOT, url } });
    const [socket] = await once(silent, 'connection');
    // Far less than the check's own time limit, which would close the connection too.
    const closed = once(socket, 'close', { signal: AbortSignal.timeout(30_000) });
    await worker.terminate();
    await closed;
  });

  // Exiting destroys the statics of every library while the pool's threads are still at work.
  test('does not disturb process.exit()', async (t) => {
    enterSandbox(t);
    const url = await listen(t, http.createServer((request, response) => response.end('{}')));
    const exitWhileBusy = (restarted, address) => {
      let answers = 0;
      const keepAsking = async () => {
        while (++answers < 40) await restarted.checkProviderConnectivity('', 'openai', address, 'k', 'm');
        process.exit(7);
      };
      return Promise.all(Array.from({ length: 16 }, keepAsking));
    };
    for (let round = 0; round < 5; ++round) {
      const { code, signal, stderr } = await runInChild(exitWhileBusy, url);
      assert.deepEqual({ code, signal, stderr }, { code: 7, signal: null, stderr: '' });
    }
  });
});
