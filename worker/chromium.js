'use strict';

const fs = require('node:fs');
const path = require('node:path');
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
  const options = { executablePath: findChromium(), headless };
  // Loading the library takes a while, and a worker that is only asked for its stats never needs it.
  const { chromium } = require('playwright-core');
  // Chromium's sandbox does not start for root. Anyone else keeps it: pages come from the model's
  // choice of address, so a browser that fails with it is reported, never started without it.
  if (process.getuid() === 0) return chromium.launch(options);
  return chromium.launch({ ...options, chromiumSandbox: true }).catch((error) => {
    throw new WorkerError(
      'browser_launch_failed',
      `Chromium did not start with its sandbox (${error.message.split('\n')[0]}). ` +
        'Allow unprivileged user namespaces, or run Chromium where its sandbox works.',
    );
  });
}

// Intercepts at the level of the browser, because routes on a page do not see redirects.
async function guardRequests(browser, isAllowed) {
  const devtools = await browser.newBrowserCDPSession();
  devtools.on('Fetch.requestPaused', ({ requestId, request }) => {
    const answer = isAllowed(request.url)
      ? devtools.send('Fetch.continueRequest', { requestId })
      : devtools.send('Fetch.failRequest', { requestId, errorReason: 'BlockedByClient' });
    answer.catch(() => {}); // The page may be gone by now.
  });
  await devtools.send('Fetch.enable');
}

// Starts the system's Chromium, which loads only the addresses that pass `isAllowed`.
async function launchChromium(headless, isAllowed) {
  const browser = await start(headless);
  await guardRequests(browser, isAllowed);
  return browser;
}

module.exports = { launchChromium };
