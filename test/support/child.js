'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const PACKAGE_ROOT = path.resolve(__dirname, '../..');

/**
 * A launcher for `runInChild` that has the system calls `calls` ("openat2", "prctl=36", ...)
 * refused with EPERM, as container profiles refuse them; null where the kernel cannot filter
 * system calls. Its program is built beside the module by the tests.
 */
function refusing(calls) {
  const module = fs.realpathSync(path.join(PACKAGE_ROOT, 'build/zelvane.node'));
  const launcher = [path.join(path.dirname(module), 'refuse-calls'), calls.join(',')];
  const [program, ...args] = launcher;
  return spawnSync(program, [...args, 'true']).status === 0 ? launcher : null;
}

// The capabilities that pass over file permissions: CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH.
const FILE_OVERRIDE = { names: 'dac_override,dac_read_search', bits: 0b110n };

function passesOverFilePermissions() {
  const effective = fs.readFileSync('/proc/self/status', 'utf8').match(/^CapEff:\s*(\w+)$/m);
  return effective !== null && (BigInt(`0x${effective[1]}`) & FILE_OVERRIDE.bits) !== 0n;
}

let withoutOverride;

/**
 * `{ launcher, skip }`: a launcher for `runInChild` whose program runs as this user, but without
 * the capabilities that pass over file permissions, so that a mode that closes a file closes it to
 * root too. Another user could not reach a clone or a TMPDIR in a private folder; this user without
 * them can, which is tried once. The launcher is empty where this process passes over nothing, and
 * `skip` says why, where they cannot be given up or the package is then out of reach.
 */
function withoutFileOverride() {
  if (withoutOverride) return withoutOverride;
  if (!passesOverFilePermissions()) return (withoutOverride = { launcher: [], skip: false });
  const dropped = `-${FILE_OVERRIDE.names.replaceAll(',', ',-')}`;
  const launcher = ['setpriv', `--inh-caps=${dropped}`, `--bounding-set=${dropped}`];
  const probe = `
    require(${JSON.stringify(PACKAGE_ROOT)});
    const fs = require('node:fs');
    fs.rmdirSync(fs.mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'probe-')));`;
  const tried = spawnSync(launcher[0], [...launcher.slice(1), process.execPath, '-e', probe], {
    encoding: 'utf8',
  });
  const failure = tried.error?.message ?? (tried.status === 0 ? '' : tried.stderr.trim());
  const skip = failure
    ? `without ${FILE_OVERRIDE.names}, this user cannot run the package: ${failure}`
    : false;
  return (withoutOverride = { launcher, skip });
}

/**
 * For a top-level test whose body needs file permissions to hold. Where this process passes over
 * them, the test runs again, alone, in `file` in a process launched by `withoutFileOverride`, and
 * must pass there; or is skipped, saying why. True where the caller is to run the body itself.
 */
function whereFilePermissionsHold(t, file) {
  if (!passesOverFilePermissions()) return true;
  const { launcher, skip } = withoutFileOverride();
  if (skip) {
    t.skip(skip);
    return false;
  }
  const pattern = `^${t.name.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&')}$`;
  // Without the runner's own variable, the inner runner reports as a terminal's would.
  const { NODE_TEST_CONTEXT, ...env } = process.env;
  const [program, ...args] = [...launcher, process.execPath, '--test', '--test-reporter=tap',
    `--test-name-pattern=${pattern}`, file];
  const run = spawnSync(program, args, { encoding: 'utf8', env });
  assert.equal(run.status, 0, run.stdout + run.stderr);
  assert.match(run.stdout, /^# pass 1$/m);
  return false;
}

/**
 * Runs `body(engine, input)` in a new Node process with this one's variables and directory: a
 * restart, as far as the engine can tell. `body` is sent as source text, so it closes over nothing;
 * `input` and its result travel as JSON. Resolves when the process has ended by itself, with
 * `{ result, code, signal, stdout, stderr }`. The promise's `child` is the process. A `launcher` is
 * a command that runs its further arguments.
 */
function runInChild(body, input = null, options = {}) {
  const { executable = process.execPath, launcher = [], env = {} } = options;
  const script = `
    (async () => (${body})(require(${JSON.stringify(PACKAGE_ROOT)}), ${JSON.stringify(input)}))()
      .then((result) => require('node:fs').writeFileSync(3, JSON.stringify(result ?? null)));`;
  const [program, ...args] = [...launcher, executable, '-e', script];
  const child = spawn(program, args, {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
  });
  const texts = ['', '', '', ''];
  for (const fd of [1, 2, 3]) {
    child.stdio[fd].setEncoding('utf8').on('data', (text) => (texts[fd] += text));
  }
  const ended = new Promise((resolve, reject) => {
    child.on('error', reject).on('close', (code, signal) => {
      const [, stdout, stderr, result] = texts;
      resolve({ result: result ? JSON.parse(result) : undefined, code, signal, stdout, stderr });
    });
  });
  return Object.assign(ended, { child });
}

module.exports = {
  PACKAGE_ROOT,
  refusing,
  runInChild,
  whereFilePermissionsHold,
  withoutFileOverride,
};
