'use strict';

// The browser's profile, and what the library keeps beside it, live in a folder of this worker's,
// which it removes as it exits, also on a signal. A worker killed outright leaves its folder
// behind, and the next worker to start a browser removes it.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Read before the worker points the library at its own folder.
const SYSTEM_TEMPORARY = os.tmpdir();
const PREFIX = 'zelvane-chromium-';
const OWNED = new RegExp(`^${PREFIX}(\\d+)-`);

let folder;

function remove(target) {
  try {
    fs.rmSync(target, { recursive: true, force: true, maxRetries: 5 });
  } catch {
    // Another user's, or in use: it is left.
  }
}

function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code !== 'ESRCH';
  }
}

// The folders of workers of this user that no longer run.
function removeAbandoned() {
  const uid = process.getuid();
  for (const name of fs.readdirSync(SYSTEM_TEMPORARY)) {
    const owner = name.match(OWNED)?.[1];
    if (owner === undefined || isRunning(Number(owner))) continue;
    const target = path.join(SYSTEM_TEMPORARY, name);
    if (fs.lstatSync(target, { throwIfNoEntry: false })?.uid === uid) remove(target);
  }
}

// The folders that Chromium makes for itself in the system's temporary folder, which it removes
// only when it ends by itself.
const chromiumFolders = new Set();

const removeOwn = () => {
  // Noted again: the browser may have made its folder only after the launch had returned.
  if (folder) noteChromiumFolders();
  if (folder) remove(folder);
  for (const each of chromiumFolders) remove(each);
};

// Chromium names its folder by the link to its socket that it puts in each profile.
function noteChromiumFolders() {
  let names = [];
  try {
    names = fs.readdirSync(folder);
  } catch {
    // Gone already.
  }
  for (const name of names) {
    try {
      const socket = fs.readlinkSync(path.join(folder, name, 'SingletonSocket'));
      const parent = path.dirname(socket);
      if (path.dirname(parent) === SYSTEM_TEMPORARY) chromiumFolders.add(parent);
    } catch {
      // Not a profile, or one without a socket.
    }
  }
}

// Makes the folder, unless the worker has one, the temporary folder of the library, which keeps the
// browser's profile there.
function useBrowserFolder() {
  if (folder) return;
  removeAbandoned();
  folder = fs.mkdtempSync(path.join(SYSTEM_TEMPORARY, `${PREFIX}${process.pid}-`));
  process.env.TMPDIR = folder;
}

// To be called once the browser has closed, so that a worker that is killed later leaves nothing;
// the next launch makes a new folder.
function removeBrowserFolder() {
  if (!folder) return;
  removeOwn();
  folder = undefined;
  chromiumFolders.clear();
}

// To be called after each launch. The library's own exit listener, added as it launches, kills the
// browser; the folders go after it, when nothing writes to them any more.
function removeOnExit() {
  noteChromiumFolders();
  process.off('exit', removeOwn);
  process.on('exit', removeOwn);
}

module.exports = { SYSTEM_TEMPORARY, removeBrowserFolder, removeOnExit, useBrowserFolder };
