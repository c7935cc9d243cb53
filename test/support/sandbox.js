'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const KEPT_VARIABLES = /^(PATH|LANG|LD_\w+|NODE_\w+|\w+SAN_OPTIONS)$/;

/**
 * Moves this process into a new temporary home and workspace: the workspace becomes the current
 * directory, and every variable that could lead the engine to the user's own files, keys or proxy
 * is removed. `leave` undoes that and deletes the folders; given a test's context, the test's end
 * calls it. The log's folder and level are fixed by the first call that logs in a process.
 */
function enterSandbox(t) {
  const previous = { directory: process.cwd(), variables: { ...process.env } };
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'zelvane-test-')));
  const [home, workspace, tmp] = ['home', 'workspace', 'tmp'].map((name) => path.join(root, name));
  for (const folder of [home, workspace, tmp]) fs.mkdirSync(folder);

  const kept = Object.entries(process.env).filter(([name]) => KEPT_VARIABLES.test(name));
  replaceVariables({ ...Object.fromEntries(kept), HOME: home, TMPDIR: tmp });
  process.chdir(workspace);

  const sandbox = {
    root,
    home,
    workspace,
    configDir: path.join(home, '.zelv'),
    dataDir: path.join(home, '.local/share/zelvane/data'),

    /** Writes a text, or an object as JSON. A relative path is one in the workspace. */
    write(file, content) {
      const full = path.resolve(workspace, file);
      const isData = typeof content === 'string' || Buffer.isBuffer(content);
      fs.mkdirSync(path.dirname(full), { recursive: true });
      fs.writeFileSync(full, isData ? content : JSON.stringify(content));
      return full;
    },

    read: (file) => fs.readFileSync(path.resolve(workspace, file), 'utf8'),

    /**
     * Ends every browser that keeps its files in the sandbox, and resolves once it has gone: one
     * that outlived its worker would go on writing there, making its folders anew after `leave`.
     */
    async endBrowsers() {
      const own = processes().find(({ pid }) => pid === process.pid).group;
      const isBrowser = ({ args }) =>
        path.basename(args[0] ?? '').startsWith('chrom') && args.some((arg) => arg.includes(root));
      for (;;) {
        const running = processes();
        // A browser's group holds its renderers and helpers, unless it is this process's own.
        const groups = new Set(running.filter(isBrowser).map(({ group }) => group));
        groups.delete(own);
        const left = running.filter((each) => isBrowser(each) || groups.has(each.group));
        if (left.length === 0) return;
        for (const { pid } of left) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {
            // Gone already.
          }
        }
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
    },

    leave() {
      process.chdir(previous.directory);
      replaceVariables(previous.variables);
      fs.rmSync(root, { recursive: true, force: true, maxRetries: 3 });
    },
  };
  t?.after(sandbox.leave);
  return sandbox;
}

// Every process that has not ended, with its arguments and its process group.
function processes() {
  return fs.readdirSync('/proc').flatMap((name) => {
    if (!/^\d+$/.test(name)) return [];
    try {
      // The name in parentheses may hold any character.
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const [state, , group] = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
      const args = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      return state === 'Z' ? [] : [{ pid: Number(name), group: Number(group), args }];
    } catch {
      return [];
    }
  });
}

// In place: a new object assigned to process.env would never reach native code.
function replaceVariables(variables) {
  for (const name of Object.keys(process.env)) delete process.env[name];
  Object.assign(process.env, variables);
}

/**
 * Resolves once another thread or process has created the file, or once `child`, the process that
 * was to create it, has ended without.
 */
async function untilExists(file, child) {
  const ended = () => child && (child.exitCode !== null || child.signalCode !== null);
  while (!fs.existsSync(file) && !ended()) await new Promise((resolve) => setTimeout(resolve, 2));
}

/** The text of every log below `root` (the engine's log and packet logs), by file name. */
function readLogs(root) {
  const logs = {};
  for (const name of fs.readdirSync(root, { recursive: true })) {
    if (/^zelvane.*\.(log|jsonl)$/.test(path.basename(name))) {
      logs[path.basename(name)] = fs.readFileSync(path.join(root, name), 'utf8');
    }
  }
  return logs;
}

module.exports = { enterSandbox, readLogs, untilExists };
