'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { SYSTEM_TEMPORARY, removeOnExit, useBrowserFolder } = require('./browser-files');
const { WorkerError } = require('./worker-error');

const PROGRAMS = ['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable'];

function isProgram(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

function findChromium() {
  // A relative entry would let the workspace supply the browser.
  const folders = (process.env.PATH ?? '').split(path.delimiter).filter(path.isAbsolute);
  const candidates = PROGRAMS.flatMap((name) => folders.map((folder) => path.join(folder, name)));
  const found = candidates.find(isProgram);
  if (found) return found;
  throw new WorkerError(
    'browser_not_found',
    'Chromium was not found on PATH. Install it (on Debian: apt-get install chromium).',
  );
}

async function start(headless) {
  // The library turns the popup blocker off, and a page could then open windows without end.
  const options = {
    executablePath: findChromium(),
    headless,
    ignoreDefaultArgs: ['--disable-popup-blocking'],
    // Chromium keeps a socket in its temporary folder, whose path may not be long: it keeps the
    // system's folder, and removes what it puts there itself.
    env: { ...process.env, TMPDIR: SYSTEM_TEMPORARY },
  };
  // Loading the library takes a while, and a worker asked only for its stats never needs it.
  const { chromium } = require('playwright-core');
  useBrowserFolder();
  // Chromium's sandbox does not start for root. Anyone else keeps it: pages come from the model's
  // choice of address, so a browser that fails with it is reported, never started without it.
  const launched =
    process.getuid() === 0
      ? chromium.launch(options)
      : chromium.launch({ ...options, chromiumSandbox: true }).catch((error) => {
          throw new WorkerError(
            'browser_launch_failed',
            `Chromium did not start with its sandbox (${error.message.split('\n')[0]}). ` +
              'Allow unprivileged user namespaces, or run Chromium where its sandbox works.',
          );
        });
  return launched.finally(removeOnExit);
}

const CSP_HEADER = 'Content-Security-Policy';
// Documents and workers, whose scripts run with the policy of their own response. A worker's
// script comes as "Other".
const GUARDED_RESPONSES = ['Document', 'Script', 'Other'].map((resourceType) => ({
  resourceType,
  requestStage: 'Response',
}));
// The body handed back is already decoded, and its length may differ.
const REWRITTEN_HEADERS = new Set(['content-encoding', 'content-length']);

// The most of a document that is read to be given its policy, as one message carries it.
const MAX_DOCUMENT_BYTES = 32 << 20;
// A read waits until it has as many bytes as it asks for, or the end, and what a read that is given
// up on had taken is lost: the protocol cannot say how much has come. So the first read asks for
// one byte, and each one after it for at most as many as all those before it, which keeps at least
// half of what had come when the reading stops.
const FIRST_READ_BYTES = 1;
const MAX_READ_BYTES = 1 << 20;

// The documents that were handed to their page before their end, as `readDocument` stopped reading
// them, with how many of their bytes were handed over. They are known by their loader, which is
// the document's own whatever its address becomes, and no other page's: the network id of a
// document's request is its loader's id. The oldest are forgotten, such as those of frames, which
// nobody asks for.
const cutDocuments = new Map();
const MAX_CUT_DOCUMENTS = 256;

function recordCut(loaderId, shownBytes) {
  cutDocuments.set(loaderId, shownBytes);
  if (cutDocuments.size > MAX_CUT_DOCUMENTS) cutDocuments.delete(cutDocuments.keys().next().value);
}

// How many bytes of the document of `loaderId` were handed to its page, where that was not all of
// it. Asking forgets it, so that a cut is told once.
function takeCut(loaderId) {
  const size = cutDocuments.get(loaderId);
  cutDocuments.delete(loaderId);
  return size;
}

// Whether a document of these headers can run a script, and so start a worker. Only such a one is
// read to be given its policy: a download or a file of another type, held in memory for nothing,
// could be larger than one message to the browser can carry.
function mayRunScripts(headers) {
  const valueOf = (name) => headers.find((each) => each.name.toLowerCase() === name)?.value ?? '';
  if (/^\s*attachment/i.test(valueOf('content-disposition'))) return false;
  const type = valueOf('content-type').split(';')[0].trim().toLowerCase();
  return type === '' || type.includes('html') || type.includes('xml');
}

// The body of a document as it arrives, until it ends, passes MAX_DOCUMENT_BYTES or `budgetMs`
// runs out: HTML may stream for as long as its server likes. Fails when nothing can be read.
async function readDocument(devtools, requestId, budgetMs) {
  const { stream } = await devtools.send('Fetch.takeResponseBodyAsStream', { requestId });
  const pieces = [];
  let size = 0;
  let timer;
  const expiry = new Promise((resolve) => (timer = setTimeout(resolve, budgetMs)));
  const body = (whole) => ({ body: Buffer.concat(pieces), whole });
  try {
    for (let asked = FIRST_READ_BYTES; size <= MAX_DOCUMENT_BYTES; ) {
      const read = devtools.send('IO.read', { handle: stream, size: asked });
      const piece = await Promise.race([read.catch(() => undefined), expiry]);
      if (!piece) return body(false);
      pieces.push(Buffer.from(piece.data, piece.base64Encoded ? 'base64' : 'utf8'));
      size += pieces.at(-1).length;
      if (piece.eof) return body(true);
      asked = Math.min(size, MAX_READ_BYTES);
    }
    return body(false);
  } finally {
    clearTimeout(timer);
    devtools.send('IO.close', { handle: stream }).catch(() => {});
  }
}

// Adds `connectPolicy` to a response. A document's own headers decide its policy before they can
// be changed, so a document is given, with its body, as a new response: whole, or as far as it came
// within `budgetMs`.
async function guardResponse(devtools, paused, { connectPolicy, budgetMs }) {
  const { requestId, responseStatusCode: status, resourceType } = paused;
  const isRedirect = status >= 300 && status < 400;
  if (paused.responseErrorReason) return devtools.send('Fetch.continueRequest', { requestId });
  if (!connectPolicy || isRedirect) return devtools.send('Fetch.continueResponse', { requestId });
  const received = paused.responseHeaders ?? [];
  if (resourceType === 'Document' && !mayRunScripts(received)) {
    return devtools.send('Fetch.continueResponse', { requestId });
  }
  const headers = [...received, { name: CSP_HEADER, value: connectPolicy }];
  // HTTP/2 has no reason phrase, and an empty one is refused.
  const responsePhrase = paused.responseStatusText || undefined;
  const head = { requestId, responseCode: status, responsePhrase };
  if (resourceType !== 'Document') {
    return devtools.send('Fetch.continueResponse', { ...head, responseHeaders: headers });
  }
  const read = await readDocument(devtools, requestId, budgetMs).catch(() => undefined);
  // Without its body, such as for a download, the response goes on as it came.
  if (!read) return devtools.send('Fetch.continueResponse', { requestId });
  if (!read.whole) recordCut(paused.networkId, read.body.length);
  return devtools.send('Fetch.fulfillRequest', {
    ...head,
    responseHeaders: headers.filter(({ name }) => !REWRITTEN_HEADERS.has(name.toLowerCase())),
    body: read.body.toString('base64'),
  });
}

// The script of a service worker, which Chromium asks for with this header whoever registers it.
// Such a worker would outlive its page, and the session's reset, and the library keeps even an idle
// one running: pages get none.
function isServiceWorkerScript({ headers = {} }) {
  return Object.entries(headers).some(
    ([name, value]) => name.toLowerCase() === 'service-worker' && value === 'script',
  );
}

// Intercepts at the level of the browser, because routes on a page do not see redirects, and see
// nothing of workers.
async function guardRequests(browser, { isAllowed, connectPolicy, documentBudget }) {
  const devtools = await browser.newBrowserCDPSession();
  devtools.on('Fetch.requestPaused', (paused) => {
    const { requestId, request } = paused;
    const atResponse = paused.responseStatusCode !== undefined || paused.responseErrorReason;
    let answer;
    if (atResponse) {
      // A response that cannot be changed goes on as it came, rather than hang the page.
      const guard = { connectPolicy: connectPolicy(), budgetMs: documentBudget() };
      answer = guardResponse(devtools, paused, guard).catch(() =>
        devtools.send('Fetch.continueResponse', { requestId }),
      );
    } else if (isServiceWorkerScript(request)) {
      answer = devtools.send('Fetch.failRequest', { requestId, errorReason: 'BlockedByClient' });
    } else if (isAllowed(request.url)) {
      answer = devtools.send('Fetch.continueRequest', { requestId });
    } else {
      answer = devtools.send('Fetch.failRequest', { requestId, errorReason: 'BlockedByClient' });
    }
    answer.catch(() => {}); // The page may be gone by now.
  });
  const patterns = [{ requestStage: 'Request' }, ...GUARDED_RESPONSES];
  await devtools.send('Fetch.enable', { patterns });
}

// Starts the system's Chromium, which loads only the addresses that pass `isAllowed`, and whose
// pages, workers and frames connect only as `connectPolicy()` allows. A document that is given that
// policy is read for at most `documentBudget()` milliseconds.
async function launchChromium(
  headless,
  isAllowed,
  connectPolicy = () => undefined,
  documentBudget = () => Infinity,
) {
  const browser = await start(headless);
  await guardRequests(browser, { isAllowed, connectPolicy, documentBudget });
  return browser;
}

module.exports = { launchChromium, takeCut };
