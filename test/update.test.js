'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { createHash } = require('node:crypto');
const { once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { after, before, beforeEach, describe, test } = require('node:test');

const engine = require('..');
const { version } = require('../package.json');
const { makeCertificate } = require('./support/certificate');
const { runInChild } = require('./support/child');
const { enterSandbox } = require('./support/sandbox');

const PLATFORM = `linux-${os.machine()}`;
const ORIGIN = 'https://zelvane.invalid';
const NEW_PROGRAM = '#!/bin/sh\necho new\n';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

describe('the web service', () => {
  let sandbox, proxy, routes, requests;

  // The built-in address cannot be changed, so a proxy leads it to our server. A route is a body or
  // a function of the response.
  before(async () => {
    sandbox = enterSandbox();
    const serve = (request, response) => {
      requests.push(request);
      const route = routes[new URL(request.url, ORIGIN).pathname];
      if (typeof route === 'function') route(response);
      else response.writeHead(route === undefined ? 404 : 200).end(route);
    };
    const certificate = makeCertificate(sandbox.root, [new URL(ORIGIN).host]);
    const service = https.createServer(certificate, (request, response) => {
      serve(request, response.setHeader('connection', 'close'));
    });
    proxy = http.createServer(serve).on('connect', (_, socket) => {
      socket.write('HTTP/1.1 200 OK\r\n\r\n');
      service.emit('connection', socket);
    });
    await once(proxy.listen(0, '127.0.0.1'), 'listening');
    process.env.https_proxy = process.env.http_proxy = `http://127.0.0.1:${proxy.address().port}`;
    process.env.SSL_CERT_FILE = certificate.file;
  });

  after(() => {
    proxy.close();
    sandbox.leave();
  });

  beforeEach(() => {
    routes = {};
    requests = [];
  });

  function announce(latest, releases = { [PLATFORM]: `${ORIGIN}/app` }, rest = {}) {
    const document = { latest_version: latest, latest_release: releases, ...rest };
    routes['/welcome.json'] = JSON.stringify(document);
  }

  const redirectToPlainHttp = (response) =>
    response.writeHead(302, { location: 'http://zelvane.invalid/plain' }).end();

  test('the welcome document is fetched with our identity, cached, and kept on failure', async () => {
    assert.equal(engine.getWelcomeMsgCached(), null);
    const settings = { language: 'de', code_diff_theme: '', is_welcome_wizard_done: false };
    sandbox.write(path.join(sandbox.configDir, 'zelvane-runtime.json'), settings);
    announce('v99', {}, { has_update: false, welcome_news: { de: ['Grüße'] }, other: 1 });
    const latin1 = Buffer.from(routes['/welcome.json'], 'latin1');
    routes['/welcome.json'] = (response) =>
      response.setHeader('content-type', 'application/json; charset="ISO-8859-1"').end(latin1);
    await engine.initWelcomeMsgCache();

    const [{ url, headers }] = requests;
    assert.match(url, /^\/welcome\.json\?t=\d{10}$/);
    const { 'x-device-id': deviceId, ...identity } = Object.fromEntries(
      Object.entries(headers).filter(([name]) => name.startsWith('x-')),
    );
    assert.match(deviceId, /^[0-9a-f]{32}$/);
    assert.deepEqual(identity, {
      'x-os-version': `linux ${os.machine()}`,
      'x-zelvane-version': version,
      'x-language': 'de',
      'x-welcome-wizard-done': 'false',
    });

    routes['/plain'] = '{"latest_version":"1","latest_release":{}}';
    for (const [route, message] of [
      [undefined, /^Failed to refresh welcome msg cache: Failed to fetch welcome.json: HTTP 404 Not Found$/],
      [(response) => response.writeHead(525).end(), /HTTP 525 \(SSL Handshake Failed\)\. This/],
      ['{"latest_version":"1"}', /\(content-type: \): welcome.json is not valid JSON: .*latest_release/],
      ['é'.repeat(1000), /\. body_head: é{240}$/],
      [redirectToPlainHttp, /^Failed to refresh/],
    ]) {
      routes['/welcome.json'] = route;
      await assert.rejects(engine.refreshWelcomeMsgCache(), { code: 'GenericFailure', message });
    }
    assert.equal(
      engine.getWelcomeMsgCached(),
      '{"release_news":{},"welcome_news":{"de":["Grüße"]},"has_update":true,' +
        '"latest_version":"v99","latest_release":{}}',
    );
  });

  test('a setting written by hand that no header can carry is left out of the welcome request', async () => {
    const settings = {
      language: 'de',
      code_highlight_theme: 'nord\nX-Injected: 1',
      code_diff_theme: 'solarized dark',
    };
    sandbox.write(path.join(sandbox.configDir, 'zelvane-runtime.json'), settings);
    announce('v8');
    await engine.refreshWelcomeMsgCache();
    assert.equal(JSON.parse(engine.getWelcomeMsgCached()).latest_version, 'v8');
    const [{ headers }] = requests;
    assert.equal(headers['x-code-highlight-theme'], undefined);
    assert.equal(headers['x-injected'], undefined);
    assert.deepEqual([headers['x-language'], headers['x-code-diff-theme']], ['de', 'solarized dark']);
  });

  test('a byte-order mark before the welcome document is skipped', async () => {
    announce('v7');
    const text = routes['/welcome.json'];
    const utf16be = Buffer.from(text, 'utf16le').swap16();
    for (const [charset, bytes] of [
      ['', Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from(text)])],
      ['utf-16', Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(text, 'utf16le')])],
      ['utf-16', Buffer.concat([Buffer.from([0xfe, 0xff]), utf16be])],
    ]) {
      routes['/welcome.json'] = (response) =>
        response.setHeader('content-type', `application/json; charset=${charset}`).end(bytes);
      await engine.refreshWelcomeMsgCache();
      assert.equal(JSON.parse(engine.getWelcomeMsgCached()).latest_version, 'v7');
    }
  });

  test('a check names a release only when it is newer and for this platform', async () => {
    const none = { hasUpdate: false, latestVersion: '99', currentVersion: version };
    await assert.rejects(engine.checkAppUpdate(), /^Error: Update check failed: .*404 Not Found$/);
    announce(version);
    assert.deepEqual(await engine.checkAppUpdate(), { ...none, latestVersion: version });
    announce('99', { 'linux-other': `${ORIGIN}/app` });
    assert.deepEqual(await engine.checkAppUpdate(), none);

    announce('99', { [PLATFORM]: ` \` ${ORIGIN}/app\` ` });
    const found = { ...none, hasUpdate: true, releaseUrl: `${ORIGIN}/app` };
    routes['/plain'] = 'abc';
    for (const route of [undefined, ' \n', redirectToPlainHttp]) {
      routes['/app.sha256'] = route;
      assert.deepEqual(await engine.checkAppUpdate(), found);
    }
    routes['/app.sha256'] = 'sha256:abc  app\n';
    assert.deepEqual(await engine.checkAppUpdate(), { ...found, releaseMd5: 'sha256:abc' });

    // A signed address keeps its query after the digest's name.
    announce('99', { [PLATFORM]: `${ORIGIN}/app?build=7` });
    assert.deepEqual(await engine.checkAppUpdate(), {
      ...found,
      releaseUrl: `${ORIGIN}/app?build=7`,
      releaseMd5: 'sha256:abc',
    });
    assert.equal(requests.at(-1).url, '/app.sha256?build=7');
  });

  // An update replaces the running executable, so these only ever run in a copy of it.
  function installCopy() {
    const folder = fs.mkdtempSync(path.join(sandbox.root, 'app-'));
    const executable = path.join(folder, 'app');
    fs.copyFileSync(process.execPath, executable, fs.constants.COPYFILE_FICLONE);
    fs.chmodSync(executable, 0o750);
    return {
      executable,
      file: (name) => path.join(folder, name),
      files: () => fs.readdirSync(folder).sort(),
      run: (body, input) => runInChild(body, input, { executable }),
    };
  }

  /** What a shell script, run in a new folder, prints. */
  function pack(script) {
    const cwd = fs.mkdtempSync(path.join(sandbox.root, 'pack-'));
    fs.writeFileSync(path.join(cwd, 'app'), NEW_PROGRAM);
    return execFileSync('sh', ['-ec', script], { cwd });
  }

  /** Runs in the child: one update after the other, giving each one's error message or null. */
  async function performEach(engine, updates) {
    const outcomes = [];
    for (const [url, digest] of updates) {
      outcomes.push(await engine.performAppUpdate(url, digest).catch((error) => error.message));
    }
    return outcomes;
  }

  test('the console update reports each step and swaps the executable', async () => {
    const app = installCopy();
    const oldFile = fs.statSync(app.executable).ino;
    const update = (engine) => engine.performAppUpdateCli().catch((error) => error.message);
    const banner = (latest) =>
      `Current OS: ${PLATFORM}\nCurrent version: ${version}\nLatest version: ${latest}\n`;

    announce('0.1');
    assert.equal((await app.run(update)).stdout, `${banner('0.1')}Already up to date.\n`);
    announce('99');
    assert.equal((await app.run(update)).result, 'Update execution failed: No release MD5');

    routes['/app'] = NEW_PROGRAM;
    routes['/app.sha256'] = `sha256:${sha256(NEW_PROGRAM).toUpperCase()}\n`;
    assert.equal(
      (await app.run(update)).stdout,
      `${banner('99')}Fetching latest release...\nApplying update...\nUpdate successful\n`,
    );
    assert.equal(execFileSync(app.executable, { encoding: 'utf8' }), 'new\n');
    assert.equal(fs.statSync(app.executable).mode & 0o7777, 0o750);
    assert.equal(fs.statSync(app.file('app.old')).ino, oldFile);
    assert.deepEqual(app.files(), ['app', 'app.old']);
  });

  test('archives are laid over the folder, also twice in one process', async () => {
    const app = installCopy();
    const oldFile = fs.statSync(app.executable).ino;
    const tar = pack('mkdir lib; echo 1 >lib/a; echo 1 >lib/b; echo tar >>app; tar -cz app lib');
    const zip = pack('mkdir lib; echo 2 >lib/b; zip -qr - app lib');
    routes['/a.tar.gz'] = (response) => response.setHeader('content-encoding', 'gzip').end(tar);
    routes['/latest'] = zip;

    const { result, stdout } = await app.run(performEach, [
      [`${ORIGIN}/a.tar.gz?sig=1`, sha256(tar)],
      [`${ORIGIN}/latest`, sha256(zip)],
    ]);
    assert.deepEqual([result, stdout], [[null, null], '']);
    assert.match(requests[0].url, /^\/a\.tar\.gz\?sig=1&t=\d+$/);
    assert.deepEqual(app.files(), ['app', 'app.old', 'lib']);
    assert.deepEqual(
      ['app', 'lib/a', 'lib/b'].map((name) => sandbox.read(app.file(name))),
      [NEW_PROGRAM, '1\n', '2\n'],
    );
    // The backup is the program that ran, not the release installed first.
    assert.equal(fs.statSync(app.file('app.old')).ino, oldFile);
    assert.equal(fs.statSync(app.executable).mode & 0o7777, 0o750);
  });

  // A release that names its program through a link, as `zip -y` keeps one.
  test('a zip release whose executable is a link is installed as one, and runs', async () => {
    const linked = (version) =>
      pack(`mkdir bin; mv app bin/app-${version}; ln -s bin/app-${version} app; zip -qry a.zip app bin; cat a.zip`);
    const app = installCopy();
    const zip = linked('9.0.0');
    routes['/linked.zip'] = zip;
    routes['/text.zip'] = pack('mkdir bin; echo not a program >bin/app-9; ln -sf bin/app-9 app; zip -qry a.zip app bin; cat a.zip');
    const { result } = await app.run(performEach, [
      [`${ORIGIN}/text.zip`, sha256(routes['/text.zip'])],
      [`${ORIGIN}/linked.zip`, sha256(zip)],
    ]);
    assert.match(result[0], /^Update execution failed: Exec format error/);
    assert.equal(result[1], null);
    assert.equal(fs.readlinkSync(app.executable), 'bin/app-9.0.0');
    assert.equal(execFileSync(app.executable, { encoding: 'utf8' }), 'new\n');

    // An installation whose program is a link is started through it, and the update replaces the
    // link, not the file that it leads to.
    const installed = installCopy();
    fs.mkdirSync(installed.file('bin'));
    fs.renameSync(installed.executable, installed.file('bin/app-8.0.0'));
    fs.symlinkSync('bin/app-8.0.0', installed.executable);
    const next = linked('9.1.0');
    routes['/next.zip'] = next;
    const again = await installed.run(performEach, [[`${ORIGIN}/next.zip`, sha256(next)]]);
    assert.deepEqual(again.result, [null]);
    assert.equal(fs.readlinkSync(installed.executable), 'bin/app-9.1.0');
    assert.equal(execFileSync(installed.executable, { encoding: 'utf8' }), 'new\n');
  });

  // Installations as installers lay them out, made by a shell script in a folder of their own with
  // `$PROGRAM` a copy of this program to place, and started by the name `start` there (a bare name
  // is looked up on a PATH that leads to `.local/bin` first). Each has the program in `opt/app`, and
  // the user's own `rg` beside the link on PATH.
  const LAYOUTS = {
    'a link on PATH': {
      script: 'mkdir -p opt/app; cp "$PROGRAM" opt/app/app; ln -s ../../opt/app/app .local/bin/app',
      start: 'app',
    },
    'two levels of links': {
      script:
        'mkdir -p opt/app bin; cp "$PROGRAM" opt/app/app; ln -s "$PWD/opt/app/app" .local/bin/app;' +
        'ln -s ../.local/bin/app bin/app',
      start: 'bin/app',
    },
    'a link to an unversioned file': {
      script:
        'mkdir -p opt/app/bin; cp "$PROGRAM" opt/app/bin/app; ln -s bin/app opt/app/app;' +
        'ln -s "$PWD/opt/app/app" .local/bin/app',
      start: '.local/bin/app',
    },
    'a link through a link to the current version': {
      script:
        'mkdir -p opt/app/app-2; cp "$PROGRAM" opt/app/app-2/app; ln -s app-2 opt/app/current;' +
        'ln -s current/app opt/app/app; ln -s "$PWD/opt/app/app" .local/bin/app',
      start: 'app',
    },
    'a chain of links': {
      script:
        'mkdir -p opt/app/bin; cp "$PROGRAM" opt/app/bin/app-1; ln -s bin/app-1 opt/app/app;' +
        'ln -s ../../opt/app/app .local/bin/app',
      start: '.local/bin/app',
    },
    'the real path': {
      script: 'mkdir -p opt/app/bin; cp "$PROGRAM" opt/app/bin/app-1; ln -s bin/app-1 opt/app/app',
      start: 'opt/app/bin/app-1',
    },
  };

  function layOut(layout) {
    const root = fs.mkdtempSync(path.join(sandbox.root, 'home-'));
    fs.mkdirSync(path.join(root, '.local/bin'), { recursive: true });
    fs.writeFileSync(path.join(root, '.local/bin/rg'), 'mine\n');
    execFileSync('sh', ['-ec', layout.script], { cwd: root, env: { PROGRAM: process.execPath } });
    const start = layout.start.includes('/') ? path.join(root, layout.start) : layout.start;
    const env = { PATH: `${path.join(root, '.local/bin')}:${process.env.PATH}` };
    return {
      file: (name) => path.join(root, name),
      run: (body, input) => runInChild(body, input, { executable: start, env }),
    };
  }

  // A release whose program is reached through a link to a file of the same name in every version,
  // so that the tree holds a new file of the running program's name.
  const LINKED_RELEASE = 'mkdir bin lib; mv app bin/app; ln -s bin/app app; echo release >rg; ' +
    'echo 1 >lib/a; tar -cz app bin rg lib';

  /** What a program prints when it is this program, told to say "old". */
  const runsAsOld = (program) =>
    execFileSync(program, ['-e', 'process.stdout.write("old")'], { encoding: 'utf8' });

  test('an update replaces the installation that the program runs from, and keeps it', async () => {
    const release = pack(LINKED_RELEASE);
    routes['/release.tgz'] = release;
    for (const [name, layout] of Object.entries(LAYOUTS)) {
      const home = layOut(layout);
      const { result, stderr } = await home.run(performEach, [
        [`${ORIGIN}/release.tgz`, sha256(release)],
      ]);
      assert.deepEqual(result, [null], `${name}: ${stderr}`);
      assert.equal(execFileSync(home.file('opt/app/app'), { encoding: 'utf8' }), 'new\n', name);
      assert.equal(runsAsOld(home.file('opt/app/app.old')), 'old', name);
      assert.equal(sandbox.read(home.file('opt/app/rg')), 'release\n', name);
      assert.equal(sandbox.read(home.file('opt/app/lib/a')), '1\n', name);
      // Nothing is laid over the folder of a link on PATH.
      const onPath = fs.readdirSync(home.file('.local/bin'));
      assert.deepEqual(onPath.filter((each) => !['app', 'rg'].includes(each)), [], name);
      assert.equal(sandbox.read(home.file('.local/bin/rg')), 'mine\n', name);
    }
  });

  test('a second process updating the same installation keeps the program that ran', async (t) => {
    const release = pack(LINKED_RELEASE);
    routes['/release.tgz'] = release;
    const update = [`${ORIGIN}/release.tgz`, sha256(release)];
    const home = layOut(LAYOUTS['a link to an unversioned file']);
    // Started from the old program, and updating once `go` exists.
    const waiting = async (go) => {
      // So that a failure ends the test, rather than leave the process waiting.
      t.after(() => fs.writeFileSync(go, ''));
      const child = home.run(async (engine, { update, go }) => {
        const { existsSync, writeFileSync } = require('node:fs');
        writeFileSync(`${go}.started`, '');
        while (!existsSync(go)) await new Promise((resolve) => setTimeout(resolve, 20));
        return engine.performAppUpdate(...update).then(() => null, (error) => error.message);
      }, { update, go });
      let ended = false;
      child.finally(() => (ended = true));
      while (!ended && !fs.existsSync(`${go}.started`)) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      return { go: () => fs.writeFileSync(go, '') || child };
    };
    const second = await waiting(home.file('second'));
    const third = await waiting(home.file('third'));

    const first = await home.run(performEach, [update]);
    assert.deepEqual(first.result, [null], first.stderr);
    // A copy, as a file system that refuses hard links has the backup made.
    const backup = home.file('opt/app/app.old');
    fs.copyFileSync(backup, `${backup}.copy`);
    fs.renameSync(`${backup}.copy`, backup);
    assert.equal((await second.go()).result, null);
    assert.equal(execFileSync(home.file('opt/app/app'), { encoding: 'utf8' }), 'new\n');
    assert.equal(runsAsOld(home.file('opt/app/app.old')), 'old');

    // Where neither the executable nor the backup is the program that runs, nothing is changed.
    fs.rmSync(home.file('opt/app/app.old'));
    assert.match(
      (await third.go()).result,
      /^Update execution failed: .*opt\/app\/app is no longer the program that runs, nor is app\.old: /,
    );
    assert.deepEqual(fs.readdirSync(home.file('opt/app')).sort(), ['app', 'bin', 'lib', 'rg']);
    assert.equal(fs.readlinkSync(home.file('opt/app/app')), 'bin/app');
  });

  // Programs that cannot run on this machine, each with what the refusal says of it.
  function foreignPrograms() {
    const elf = fs.readFileSync('/bin/true');
    const changed = (offset, write) => {
      const copy = Buffer.from(elf);
      write(copy, offset);
      return copy;
    };
    const otherMachine = elf.readUInt16LE(18) === 62 ? 183 : 62; // x86-64 or 64-bit Arm
    // The name of the loader that the program asks for, where it lies in the file.
    const loader = Array.from({ length: elf.readUInt16LE(56) }, (_, index) => {
      const header = Number(elf.readBigUInt64LE(32)) + index * elf.readUInt16LE(54);
      const [offset, size] = [8, 32].map((at) => Number(elf.readBigUInt64LE(header + at)));
      return elf.readUInt32LE(header) === 3 ? { offset, size } : undefined;
    }).find(Boolean);
    const elsewhere = '/nowhere/ld.so'.padEnd(loader.size - 1, '1');
    return [
      [changed(18, (copy) => copy.writeUInt16LE(otherMachine, 18)), /another processor/],
      [changed(4, (copy) => (copy[4] = 3 - copy[4])), /-bit program, and this one is not/],
      [changed(4, (copy) => (copy[4] = 7)), /ELF class 7 is neither 32-bit nor 64-bit/],
      // Built for a C library that is not here, say.
      [changed(0, (copy) => copy.write(elsewhere, loader.offset, 'latin1')), /loader \/nowhere\/ld\.so1* does not/],
      [changed(0, (copy) => copy.fill(1, loader.offset, loader.offset + loader.size)), /loader is not one/],
      [changed(5, (copy) => (copy[5] = 3 - copy[5])), /byte order/],
      [changed(16, (copy) => copy.writeUInt16LE(1, 16)), /type 1, not a program/],
      [elf.subarray(0, 64), /program headers lie past its end/],
      [Buffer.from('\x7fELF', 'latin1'), /ELF header is cut short/],
      [Buffer.from('#!/nowhere/sh\necho new\n'), /interpreter \/nowhere\/sh does not exist/],
      [Buffer.from('#!/bin/sh\r\necho new\r\n'), /#! line ends in a carriage return/],
      [Buffer.from('#! sh\necho new\n'), /no interpreter by a full path/],
      [Buffer.from('echo new\n'), /neither an ELF program nor a script/],
    ];
  }

  test('bad input leaves the installation as it was', async () => {
    const app = installCopy();
    const oldFile = fs.statSync(app.executable).ino;
    const digest = sha256(NEW_PROGRAM);
    const foreign = foreignPrograms().map(([program, reason], index) => {
      routes[`/foreign-${index}`] = program;
      const refusal = `^Exec format error: the release's app cannot run here: .*${reason.source}`;
      return [`${ORIGIN}/foreign-${index}`, sha256(program), RegExp(refusal)];
    });
    Object.assign(routes, {
      '/app': NEW_PROGRAM,
      '/plain': NEW_PROGRAM,
      '/moved': redirectToPlainHttp,
      '/cut': (response) => response.setHeader('content-length', 999).end(NEW_PROGRAM),
      '/damaged.zip': pack('zip -q - app').subarray(0, 60),
      '/outside': pack('ln -s /etc link; tar -cz app link'),
      '/nested.tar.gz': pack('mkdir zelvane-9.0.0; mv app zelvane-9.0.0; tar -cz zelvane-9.0.0'),
    });
    const cases = [
      ['http://zelvane.invalid/plain', digest, /^Security error: Update URL must use HTTPS\.$/],
      [`${ORIGIN}/moved`, digest, /./],
      [`${ORIGIN}/gone`, digest, /^Failed to download update: HTTP 404 Not Found$/],
      [`${ORIGIN}/app`, '', RegExp(`^Integrity check failed: .* Expected: , Actual: ${digest}$`)],
      [`${ORIGIN}/cut`, digest, /^error reading response body/],
      [`${ORIGIN}/damaged.zip`, sha256(routes['/damaged.zip']), /^invalid Zip archive: /],
      [`${ORIGIN}/outside`, sha256(routes['/outside']), /^trying to unpack outside .*: link$/],
      [
        `${ORIGIN}/nested.tar.gz`,
        sha256(routes['/nested.tar.gz']),
        /^The update archive holds no app at its top level$/,
      ],
      ...foreign,
    ];
    const { result } = await app.run(performEach, cases);
    for (const [index, [, , reason]] of cases.entries()) {
      assert.match(String(result[index]).split('Update execution failed: ')[1], reason);
    }

    fs.chmodSync(app.executable, 0o550);
    assert.deepEqual((await app.run(performEach, [[`${ORIGIN}/app`, digest]])).result, [
      'Update execution failed: PERMISSION_DENIED: Binary file is read-only',
    ]);
    assert.deepEqual(app.files(), ['app']);
    assert.equal(fs.statSync(app.executable).ino, oldFile);
  });

  test('the clean-up takes only our own files, and nothing during an update', async () => {
    const app = installCopy();
    for (const name of ['app.old', 'app.tmp_update', 'update_download.tmp', 'other.old', 'kept/f']) {
      sandbox.write(app.file(name), '');
    }
    fs.symlinkSync('kept', app.file('update_extract_tmp'));
    const everything = app.files();

    // The first download is held until the child asks for the welcome document.
    const asked = new Promise((resolve) => (routes['/welcome.json'] = resolve));
    asked.then((response) => response.writeHead(404).end());
    routes['/held'] = (response) => asked.then(() => response.writeHead(404).end());
    const { result } = await app.run(async (engine, url) => {
      const updates = [1, 2].map(() => engine.performAppUpdate(url, '').catch((e) => e.message));
      const refusal = await Promise.race(updates);
      engine.cleanupAppUpdates();
      const during = require('node:fs').readdirSync(require('node:path').dirname(process.execPath));
      await engine.checkAppUpdate().catch(() => {});
      await Promise.all(updates);
      engine.cleanupAppUpdates();
      return { refusal, during: during.sort() };
    }, `${ORIGIN}/held`);

    assert.equal(result.refusal, 'Update execution failed: another update is in progress');
    assert.deepEqual(result.during, everything);
    assert.deepEqual(app.files(), ['app', 'kept', 'other.old']);
    assert.ok(fs.existsSync(app.file('kept/f')));
  });

  test('the files of an update in another process are left alone', async () => {
    const app = installCopy();
    sandbox.write(app.file('update_download.tmp'), 'half');
    routes['/app'] = NEW_PROGRAM;
    // The lock belongs to the open folder, so it outlasts the program that takes it.
    const folder = fs.openSync(app.file('.'), 'r');
    execFileSync('flock', ['0'], { stdio: [folder] });

    await app.run((engine) => engine.cleanupAppUpdates());
    const { result } = await app.run(performEach, [[`${ORIGIN}/app`, sha256(NEW_PROGRAM)]]);
    fs.closeSync(folder);
    assert.deepEqual(result, ['Update execution failed: another update is in progress']);
    assert.equal(sandbox.read(app.file('update_download.tmp')), 'half');
  });
});
