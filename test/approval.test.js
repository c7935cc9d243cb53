'use strict';

// Which tool calls run, which wait for the user, and what each answer does.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { execFileSync, spawn } = require('node:child_process');
const { once } = require('node:events');
const http = require('node:http');
const path = require('node:path');
const { test } = require('node:test');
const { stdioServer } = require('./support/mcp-server');
const { call, calling, engine, setUpWorkbench, startSession } = require('./support/session');

const bash = (command) => call('core_bash', { command });
const write = (file) => call('core_write', { file_path: file, content: 'x' });
const asked = (chat) => chat.of('ConfirmationRequested').map(({ confirm }) => confirm);
const toolResults = async (chat) => (await chat.transcript()).filter((line) => /^tool/.test(line));
const commandOf = (request) => JSON.parse(request.arguments).command;

/**
 * Runs the lines of `asking`, `refused` and `others` in one turn, declining each question, and
 * checks that the lines of `asking` asked, and no other, and that those of `refused` were refused
 * for running wget. Gives the results of `others`.
 */
async function runDeclining({ chat, session, provider }, asking, refused, others = []) {
  provider.enqueue(calling(...[...asking, ...refused, ...others].map(bash)), 'Done.');
  chat.decide(...asking.map(() => 'no'));
  await session.execute('Go');

  assert.deepEqual(asked(chat).map(commandOf), asking);
  const results = (await toolResults(chat)).slice(asking.length);
  assert.deepEqual(
    results.slice(0, refused.length).map((result) => /Command 'wget' is not allowed/.test(result)),
    refused.map(() => true),
  );
  return results.slice(refused.length);
}

/**
 * Puts first on the PATH, until the end of the test, a banned program `wget` that leaves the file
 * `trace` when it runs.
 */
function installTracedWget(t, sandbox) {
  const folder = path.join(sandbox.root, 'bin');
  fs.mkdirSync(folder);
  const trace = path.join(sandbox.root, 'downloaded');
  fs.writeFileSync(path.join(folder, 'wget'), `#!/bin/sh\ntouch '${trace}'\n`, { mode: 0o755 });
  const { PATH } = process.env;
  t.after(() => {
    process.env.PATH = PATH;
  });
  process.env.PATH = `${folder}:${PATH}`;
  return { folder, trace };
}

test('a new session plans: it reads and runs commands, but changes no file', async (t) => {
  const { chat, session, provider } = await startSession(t, {
    mode: null,
    script: [calling(write('a'), bash('echo hi')), 'Planned.', calling(write('a')), 'Built.'],
  });
  await session.execute('Plan');
  assert.equal(fs.existsSync('a'), false);
  assert.match((await toolResults(chat))[0], /Currently in PLAN mode, core_write operation is not/);
  assert.deepEqual(chat.of('ToolStart').map((event) => event.toolName), ['core_bash']);
  assert.match(provider.requests[0].system, /\*\*Agent Mode\*\*: PLAN/);

  await session.setAgentMode('build');
  await session.execute('Build');
  assert.equal(fs.existsSync('a'), true);
  assert.match(provider.requests[2].system, /\*\*Agent Mode\*\*: BUILD/);
  assert.ok(provider.requests[2].system.includes(process.cwd()));
});

test('each approval mode asks for its own calls', async (t) => {
  const modes = [
    ['read-only', ['core_write', 'core_bash', 'core_bash', 'core_write'], false],
    ['agent', ['core_bash'], false],
    ['agent-full', ['core_bash'], true],
  ];
  for (const [approval, expected, leavesWorkspace] of modes) {
    await t.test(approval, async (each) => {
      const { chat, session, provider, sandbox } = await startSession(each, { approval });
      const outside = path.join(sandbox.root, 'outside');
      const commands = [bash('true'), bash('true; mv a b')];
      const calls = [call('core_ls'), write('a'), ...commands, write(outside)];
      provider.enqueue(calling(...calls), 'Done.');
      chat.decide(...calls.map(() => '1'));
      await session.execute('Go');

      assert.deepEqual(asked(chat).map((request) => request.toolName), expected);
      assert.equal(fs.existsSync('b'), true);
      assert.equal(fs.existsSync(outside), leavesWorkspace);
    });
  }
});

test('every decision has its effect, and only "2" is remembered', async (t) => {
  const files = ['once', 'cancelled', 'denied', 'always', 'unasked'];
  const commands = [...files.map((file) => `rm ${file}`), 'rm -f x; mv moved y'];
  const { chat, session } = await startSession(t, {
    files: Object.fromEntries([...files, 'moved'].map((file) => [file, 'x'])),
    script: [calling(...commands.map(bash)), 'Done.'],
  });
  chat.decide('1', '3', '1 ', '2', 'no');
  await session.execute('Go');

  assert.deepEqual(fs.readdirSync('.').sort(), ['cancelled', 'denied', 'moved']);
  assert.deepEqual(
    asked(chat).map((request) => request.keyPath),
    ['rm once', 'rm cancelled', 'rm denied', 'rm always', 'rm -f x; mv moved y'],
  );
  const { requestId, ...first } = asked(chat)[0];
  assert.match(requestId, /^req_\d+_[a-z0-9]{10}$/);
  assert.deepEqual(first, {
    toolName: 'core_bash',
    arguments: '{"command":"rm once"}',
    kind: 'Execute',
    keyPath: 'rm once',
  });
  assert.deepEqual(
    chat.of('ToolEnd').map((event) => event.success || event.responseSummary),
    [true, 'Cancelled', 'Denied', true, true, 'Denied'],
  );
  const results = await toolResults(chat);
  assert.match(results[1], /Execution cancelled by the user\. Please choose a different approach/);
  assert.match(results[2], /Execution denied by the user/);
});

test('wrappers and eval hide no program that asks or is banned', async (t) => {
  const wrappers = [
    'exec -a name',
    'eval',
    'builtin command',
    'timeout -s KILL 5',
    'setsid -f',
    'stdbuf -o L',
    'nohup',
    'nice -n 5',
    'ionice -c 2 -n 0',
    'chrt -f 10',
    'taskset -c 0',
    'flock -w 5 lock',
    'xargs -n 1 -I {}',
  ];
  const removals = wrappers.map((wrapper) => `${wrapper} rm kept`);
  const downloads = wrappers.map((wrapper) => `${wrapper} wget -q http://127.0.0.1:9/`);
  const { chat, session } = await startSession(t, {
    approval: 'agent',
    files: { kept: 'x' },
    script: [calling(...[...removals, ...downloads].map(bash)), 'Done.'],
  });
  chat.decide(...removals.map(() => 'no'));
  await session.execute('Go');

  assert.deepEqual(asked(chat).map((request) => request.keyPath), removals);
  assert.equal(fs.existsSync('kept'), true);
  const refusals = (await toolResults(chat)).slice(removals.length);
  assert.deepEqual(
    refusals.map((result) => /Command 'wget' is not allowed/.test(result)),
    downloads.map(() => true),
  );
});

test('no way of writing a command hides a program that asks or is banned', async (t) => {
  const { chat, session, provider, sandbox } = await startSession(t, {
    approval: 'agent',
    files: { f: 'x' },
  });
  const { folder, trace } = installTracedWget(t, sandbox);

  // Each form, for `rm f` and for `wget u`; the last three name a program that only running tells.
  const forms = [
    ['nice -n 5 -- rm f', 'nice -n 5 -- wget u'],
    ['nohup -- rm f', 'nohup -- wget u'],
    [String.raw`$'\x72m' f`, String.raw`$'\x77get' u`],
    [String.raw`find . -name f -exec rm {} \;`, String.raw`find . -name f -exec wget {} \;`],
    ['trap "rm f" EXIT', 'trap "wget u" EXIT'],
    ['flock l -c "rm f"', 'flock l -c "wget u"'],
    ['env -S "rm f"', 'env -S "wget u"'],
    ['$(true) rm f', '$(true) wget u'],
    ['{rm,f}', '{wget,u}'],
    ['/bin/r[m] f', `${folder}/w[g]et u`],
  ];
  const removals = forms.map(([removal]) => removal);
  const downloads = forms.map(([, download]) => download);
  const unknowable = downloads.slice(-3);
  provider.enqueue(calling(...[...removals, ...downloads].map(bash)), 'Done.');
  chat.decide(...[...removals, ...unknowable].map(() => 'no'));
  await session.execute('Go');

  assert.deepEqual(asked(chat).map((request) => request.keyPath), [...removals, ...unknowable]);
  const results = (await toolResults(chat)).slice(removals.length);
  assert.deepEqual(
    results.map((result) => result.match(/Command 'wget' is not allowed|denied by the user/)?.[0]),
    downloads.map((download) =>
      unknowable.includes(download) ? 'denied by the user' : "Command 'wget' is not allowed",
    ),
  );
  assert.equal(fs.readFileSync('f', 'utf8'), 'x');
  assert.equal(fs.existsSync(trace), false);
});

test('privilege, sandbox and tracing wrappers, and text that bash evaluates, hide no program', async (t) => {
  const bench = await startSession(t, { approval: 'agent', files: { kept: 'x' } });
  const { trace } = installTracedWget(t, bench.sandbox);

  // Each is looked past to the program: rm asks, and wget is refused.
  const wrappers = [
    'doas -u root',
    'run0 --user=root',
    'pkexec --user root',
    'runuser -u root --',
    'setpriv --reuid 0 --clear-groups',
    'prlimit --nofile=64 -n64',
    'unshare -m -r',
    'setarch x86_64 -R',
    'linux32',
    'linux64',
    'chroot /',
    'strace -f -o /dev/null',
    'ltrace -o /dev/null',
    'busybox',
    'systemd-run --user -p Nice=5',
    'nsenter -t 1 -m',
    'fakeroot --',
    'valgrind -q',
    '/usr/bin/time -f %e -o /dev/null',
  ];
  // Each runs what the line only quotes, so it may be any program, and asks.
  const evaluating = [
    (program) => `let 'a[$(${program})]=1'`,
    (program) => `declare -i n='a[$(${program})]'`,
    (program) => `[[ 'a[$(${program})]' -eq 1 ]]`,
    (program) => `printf -v 'a[$(${program})]' x`,
    (program) => `read 'a[$(${program})]' <<< 1`,
    (program) => `shopt -s expand_aliases; BASH_ALIASES[x]=${program.split(' ')[0]}; x`,
    (program) => `hash -p /usr/bin/${program.split(' ')[0]} ls; ls ${program.split(' ')[1]}`,
    (program) => `git -c alias.x='!${program}' x`,
    (program) => `script -qc '${program}' /dev/null`,
    (program) => `su -c '${program}'`,
    (program) => `mapfile -C '${program}' -c 1 lines <<< 1`,
    (program) => `x='$(${program})'; : "\${x@P}"`,
    (program) => `GIT_CONFIG_PARAMETERS="'alias.x=!${program}'" git x`,
    (program) => `env GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.x GIT_CONFIG_VALUE_0='!${program}' git x`,
  ];
  const wrapped = (program) => wrappers.map((wrapper) => `${wrapper} ${program}`);
  const evaluated = (program) => evaluating.map((form) => form(program));
  const asking = [...wrapped('rm kept'), ...evaluated('rm kept'), ...evaluated('wget u')];
  await runDeclining(bench, asking, wrapped('wget u'));
  assert.equal(fs.readFileSync('kept', 'utf8'), 'x');
  assert.equal(fs.existsSync(trace), false);
});

test('a word that names a listed program asks, whatever would run it', async (t) => {
  const bench = await startSession(t, {
    approval: 'agent',
    files: { victim: 'x', 'notes.txt': 'rm wget\n' },
  });
  const { chat, session, provider, sandbox } = bench;
  const { trace } = installTracedWget(t, sandbox);
  execFileSync('git', ['init', '-q']);
  execFileSync('git', ['config', 'user.name', 'Tester']);
  execFileSync('git', ['config', 'user.email', 'tester@example.com']);

  const asking = [
    // Programs that run the program after them, which the check does not know.
    'ssh-agent rm victim',
    "tmux new -d 'rm victim'",
    "tmux new -d 'cd . && rm victim'",
    'gdb -q -batch -ex run --args rm victim',
    'perf stat -o /dev/null rm victim',
    'dbus-run-session -- rm victim',
    'pyenv exec rm victim',
    '/lib64/ld-linux-x86-64.so.2 /usr/bin/rm victim',
    "bash -c 'cd .; rm victim'",
    // A here-string is the input of its command, which a shell runs as a line.
    "bash <<< 'rm victim'",
    String.raw`<<< rm\ victim sh`,
    "bash <<< 'cd .; rm victim'",
    // Option forms of known wrappers.
    'nice --adj 10 rm victim',
    'strace --interruptible 1 rm victim',
    String.raw`env -S'-i rm victim'`,
    String.raw`env -S'-u HOME rm victim'`,
    String.raw`env -S'-C . rm victim'`,
    String.raw`env -S'-- rm victim'`,
    String.raw`env -S'rm\_victim'`,
    String.raw`env -S 'X=1\_rm victim'`,
    String.raw`find /usr/bin -maxdepth 1 -name 'r[m]' -exec {} victim \;`,
    // A word that only names a listed program asks too, a banned one included.
    'grep rm notes.txt',
    'grep wget notes.txt',
    'ls links',
    'cd chrome',
  ];
  // Where a command starts a banned program, it is refused.
  const refused = [
    'wget -q http://127.0.0.1:9/',
    'nice --adj 10 wget u',
    'strace -f --interruptible 1 -o /dev/null wget u',
    'strace -f --decode-pids comm -o /dev/null wget u',
    'strace -f --const-print-style raw -o /dev/null wget u',
    'strace -f --summary-syscall-overhead 1 -o /dev/null wget u',
    String.raw`env -S'-i wget x'`,
  ];
  const prose = 'git commit -q --allow-empty -m "Remove the old rm wrapper"';
  const [committed] = await runDeclining(bench, asking, refused, [prose]);
  assert.match(committed, /"exit_code":0/);
  assert.equal(execFileSync('git', ['log', '--format=%s'], { encoding: 'utf8' }), 'Remove the old rm wrapper\n');
  assert.equal(fs.readFileSync('victim', 'utf8'), 'x');
  assert.equal(fs.existsSync(trace), false);

  // The question carries the key of the program that the word names.
  provider.enqueue(calling(bash('rm -f spare'), bash('grep -c rm notes.txt')), 'Done.');
  chat.decide('2');
  await session.execute('Again');
  assert.deepEqual(asked(chat).slice(asking.length).map(commandOf), ['rm -f spare']);
  assert.match((await toolResults(chat)).at(-1), /"stdout":"1\\n"/);
});

/** How each listed program is given the file `V` to act on, and a banned one its address. */
const TARGETS = { rm: 'V', unlink: 'V', mv: 'V W', wget: 'u' };

/** Lines that bash would have run a listed program by, each given the program and its words. */
const RUNNING_FORMS = [
  // A pattern in program position, which only the files there resolve.
  (program, words) => `cd /usr/bin && ${program[0]}[${program[1]}]${program.slice(2)} ${words.replace(/\S+/g, '"$OLDPWD/$&"')}`,
  // A word that only running tells, behind runners.
  (program, words) => `ssh-agent \${x:-${program}} ${words}`,
  (program, words) => String.raw`ssh-agent $(printf '\x${program.charCodeAt(0).toString(16)}${program.slice(1)}') ${words}`,
  (program, words) => `dbus-run-session -- \${x:-${program}} ${words}`,
  (program, words) => `tmux new -d '\${x:-${program}} ${words}'`,
  (program, words) => `/lib64/ld-linux-x86-64.so.2 \${x:-/usr/bin/${program}} ${words}`,
  (program, words) => `start-stop-daemon --start --exec \${x:-/usr/bin/${program}} -- ${words}`,
  (program, words) => `nice \${x:-${program}} ${words}`,
  // A text that a shell or a runner reads as a line, past keywords, wrappers and redirections.
  (program, words) => `bash <<< 'exec ${program} ${words}'`,
  (program, words) => `bash <<< 'for f in ${words}; do ${program} "$f"; done'`,
  (program, words) => `tmux new -d 'nice ${program} ${words}'`,
  (program, words) => `tmux new -d '2>/dev/null ${program} ${words}'`,
  (program, words) => `tmux split-window -d 'X=1 command ${program} ${words}'`,
  // A variable whose value a program runs as a command.
  (program) => `GIT_EXTERNAL_DIFF=${program} git diff`,
  (program) => `GIT_SSH_COMMAND=${program} git ls-remote ssh://V/x`,
  (program) => `env GIT_SSH_COMMAND=${program} git ls-remote ssh://V/x`,
  (program) => `export GIT_PAGER=${program}; git log`,
  // A shell text that is made when the line runs, or that a shell reads from an input the line
  // does not show.
  (program, words) => `bash -c "$(printf '%s${program.slice(1)} ${words}' ${program[0]})"`,
  (program, words) => `sh -c "$(echo ${Buffer.from(`${program} ${words}\n`).toString('base64')} | base64 -d)"`,
  (program, words) => `echo ${Buffer.from(`nice ${program} ${words}\n`).toString('base64')} | base64 -d | bash`,
  (program, words) => `{ bash; } <<< 'nice ${program} ${words}'`,
  (program, words) => `printf '%s' 'nice ${program} ${words}' | xargs -0 bash -c`,
  // A shell's options as bash reads them, where "o" takes the word after it.
  (program, words) => `bash -euo pipefail -c 'nice ${program} ${words}'`,
  // A prompt command, which an interactive shell runs before it reads.
  (program, words) => `PROMPT_COMMAND='nice ${program} ${words}' bash -i`,
  // An extended pattern in program position, which eval reads after the shell has turned it on.
  (program, words) =>
    `shopt -s extglob; cd /usr/bin && eval '${program[0]}@(${program[1]})${program.slice(2)} ${words.replace(/\S+/g, '"$OLDPWD/$&"')}'`,
];

test('a line asks wherever bash would run a listed program, and a banned one is refused unasked', async (t) => {
  const bench = await startSession(t, { approval: 'agent', files: { V: 'x' } });
  const { trace } = installTracedWget(t, bench.sandbox);
  const { TMUX_TMPDIR } = process.env;
  t.after(() => {
    process.env.TMUX_TMPDIR = TMUX_TMPDIR;
  });
  process.env.TMUX_TMPDIR = bench.sandbox.root;
  execFileSync('git', ['init', '-q']);
  execFileSync('git', ['add', 'V']);

  const lines = (program) => RUNNING_FORMS.map((form) => form(program, TARGETS[program]));
  const asking = ['rm', 'unlink', 'mv'].flatMap(lines);
  // A banned program asks where only running tells which program a word names, and is refused
  // where the line starts it.
  const downloads = lines('wget');
  const unknowable = downloads.filter((line) => /\$\{x|\$\(|\[g\]|@\(g\)|\| bash$|\{ bash; \}|bash -c$/.test(line));
  const refused = downloads.filter((line) => !unknowable.includes(line));
  await runDeclining(bench, [...asking, ...unknowable], refused);
  assert.equal(fs.readFileSync('V', 'utf8'), 'x');
  assert.equal(fs.existsSync('W'), false);
  assert.equal(fs.existsSync(trace), false);
});

test('a refused line is refused before any question, and a call is judged as the tool reads it', async (t) => {
  const { chat, session } = await startSession(t, {
    approval: 'agent',
    files: { x: 'x' },
    script: [
      calling(
        bash('rm x; wget y'),
        bash("shopt -s expand_aliases\nalias r='rm x'\nr"),
        call('core_bash', { cmd: 'rm x' }),
      ),
      'Done.',
    ],
  });
  chat.decide('1', '1', '1');
  await session.execute('Go');

  assert.deepEqual(asked(chat), []);
  const [refusal, alias, unread] = await toolResults(chat);
  assert.match(refusal, /Command 'wget' is not allowed/);
  // A banned program is refused though what it does makes the rest of the line any program.
  assert.match(alias, /Command 'alias' is not allowed/);
  assert.match(unread, /Failed to deserialize tool arguments/);
  assert.equal(fs.readFileSync('x', 'utf8'), 'x');
});

test('a long line shows every part that asks in its question', async (t) => {
  const around = (part) =>
    `git status && git diff --stat -- src/module/one.c && ${part} && git log --oneline -n 5 -- src/module`;
  const parts = ['ssh-agent ${x:-rm} V', 'cmd=rm; $cmd V', String.raw`ssh-agent $(printf '\x72m') V`];
  const lines = parts.map(around);
  const { chat, session } = await startSession(t, {
    approval: 'agent',
    files: { V: 'x' },
    script: [calling(...lines.map(bash)), 'Done.'],
  });
  chat.decide(...lines.map(() => 'no'));
  await session.execute('Go');

  const shown = asked(chat).map((request) => request.keyPath);
  assert.equal(shown.length, parts.length);
  assert.match(shown[0], /^git status && .*\$\{x:-rm\} V.*src\/module$/);
  assert.ok(shown[0].length < lines[0].length);
  assert.match(shown[1], /\$cmd V/);
  assert.equal(shown[2], lines[2]);
  assert.equal(fs.readFileSync('V', 'utf8'), 'x');
});

const ORDINARY_LINES = [
  'npm run build --if-present',
  'npm test -- --reporter=dot 2>&1 | tail -n 20',
  'make -j4 all 2>&1 | tail -5',
  'cmake -S . -B build -DCMAKE_BUILD_TYPE=Release 2>/dev/null || echo no cmake',
  'cargo build --release 2>&1 | head -20 || true',
  'python3 -m pytest -q tests/ 2>&1 | tail -3',
  'timeout 60 npm run lint --if-present',
  'git status --short',
  'git add -A && git commit -q --allow-empty -m "Fix the off-by-one in the parser"',
  'git commit -q --allow-empty -m "Remove the rm wrapper from the build script"',
  'git log --oneline -n 10 -- src/',
  'git diff --stat HEAD~1 2>/dev/null || git diff --stat',
  'git checkout -q -b feature/parser 2>/dev/null; git branch --show-current',
  'GIT_DIR=$PWD/.git git status',
  'GIT_AUTHOR_NAME="Build Bot" git commit -q --allow-empty -m "$(printf \'Release %s\' 1.2)"',
  'grep -rn "TODO" src/ --include=*.c | head',
  "grep -E '^(export|import) ' -r lib | wc -l",
  "rg -n 'fn main' --type rust . || true",
  'for f in *.txt; do echo "$f"; wc -l "$f"; done',
  'for i in 1 2 3; do echo "run $i"; done',
  'while read -r line; do echo "$line"; done < notes.txt',
  'ls *.txt',
  'cat "$HOME/.profile" 2>/dev/null | head -3',
  'echo "${PATH%%:*}"',
  "X=1 Y=2 env | grep -c '^X='",
  'export NODE_ENV=production; echo $NODE_ENV',
  'f=notes.txt; cat "$f"',
  "awk '{ sum += $2 } END { print sum }' data.csv",
  "awk -F, 'NR > 1 { print $1 }' data.csv | sort | uniq -c",
  "jq '.dependencies | keys' package.json",
  'jq -r \'.scripts | to_entries[] | "\\(.key): \\(.value)"\' package.json',
  "sed -n '1,20p' notes.txt",
  "sed -i 's/foo/bar/g' notes.txt",
  "find . -name '*.log' -mtime +7 -print",
  "find . -type f -name '*.txt' | xargs wc -l",
  'mkdir -p build/out && cp notes.txt build/out/',
  'tar -czf archive.tgz notes.txt && tar -tzf archive.tgz',
  "python3 -c 'import sys; print(sys.version)'",
  "node -e 'console.log(process.version)'",
  'npm ls --depth=0 2>/dev/null || true',
  'diff <(sort notes.txt) <(sort data.csv) || true',
  'echo $(date +%Y-%m-%d) > stamp.txt',
  'test -f notes.txt && echo present || echo missing',
  '[ -d build ] && ls build',
  "printf '%s\\n' one two three | sort -r",
  'bash -c "cd $PWD && ls"',
  'rm -rf build/out && make 2>/dev/null',
  'git mv -k notes.txt NOTES.txt',
  'mv stamp.txt stamp.old',
  "find . -name '*.tmp' -exec rm -f {} +",
];

test('ordinary lines of a working day ask only where they run a listed program', async (t) => {
  const { chat, session, provider } = await startSession(t, {
    approval: 'agent',
    files: { 'notes.txt': 'a\n', 'data.csv': 'h,1\nx,2\n', 'package.json': '{"scripts":{}}' },
  });
  execFileSync('git', ['init', '-q']);
  execFileSync('git', ['config', 'user.name', 'Tester']);
  execFileSync('git', ['config', 'user.email', 'tester@example.com']);
  provider.enqueue(calling(...ORDINARY_LINES.map(bash)), 'Done.');
  chat.decide(...ORDINARY_LINES.map(() => 'no'));
  await session.execute('Go');

  assert.deepEqual(asked(chat).map(commandOf), [
    'rm -rf build/out && make 2>/dev/null',
    'git mv -k notes.txt NOTES.txt',
    'mv stamp.txt stamp.old',
    "find . -name '*.tmp' -exec rm -f {} +",
  ]);
});

test('the question shows every program that asks, and no raw control', async (t) => {
  const lines = [
    'git status && git diff --stat -- src/module/one.c && rm victim && git log --oneline -n 5 -- src/module',
    'rm victim #\u001b[2K\u001b[1Gls -la',
    'rm victim # \u202eal- sl',
    // Where one of the words that name rm cannot be found in the text, nothing is cut.
    `echo "rm" && git diff --stat -- src/module/one.c src/module/two.c && r'm' victim && git log`,
  ];
  const { chat, session } = await startSession(t, {
    approval: 'agent',
    files: { victim: 'x' },
    script: [calling(...lines.map(bash)), 'Done.'],
  });
  chat.decide(...lines.map(() => 'no'));
  await session.execute('Go');

  assert.deepEqual(asked(chat).map((request) => request.keyPath), [
    'git status && git diff --stat ...rm victim...og --oneline -n 5 -- src/module',
    String.raw`rm victim #\u001b[2K\u001b[1Gls -la`,
    String.raw`rm victim # \u202eal- sl`,
    lines[3],
  ]);
  assert.equal(fs.readFileSync('victim', 'utf8'), 'x');
});

test('the question shows each line of a command of several', async (t) => {
  const lines = ['npm --version\ntouch x3', 'ls\n\n  rm   kept  \n'];
  const { chat, session } = await startSession(t, {
    approval: 'read-only',
    files: { kept: 'x' },
    script: [calling(...lines.map(bash)), 'Done.'],
  });
  chat.decide('no', 'no');
  await session.execute('Go');

  assert.deepEqual(
    asked(chat).map((request) => request.keyPath),
    ['npm --version\ntouch x3', 'ls\nrm kept'],
  );
  assert.equal(fs.existsSync('x3'), false);
});

test('any object of the session answers its turn, and a wrong id drops the call', async (t) => {
  const { chat, session } = await startSession(t, {
    files: { kept: 'x', doomed: 'y' },
    script: [calling(bash('rm doomed')), 'Gone.', calling(bash('rm kept')), 'Oh.', calling(bash('rm kept'))],
  });
  const other = await engine.Session.open(chat.id);
  const allow = ({ confirm }) => ({ requestId: confirm.requestId, decision: '1' });

  const first = session.execute('Go');
  await other.confirmTool(allow(await chat.next('ConfirmationRequested')));
  await first;
  assert.equal(fs.existsSync('doomed'), false);

  const second = session.execute('Next');
  const dropped = await chat.next('ConfirmationRequested');
  await other.confirmTool({ requestId: 'another', decision: '1' });
  await session.confirmTool(allow(dropped));
  await second;
  assert.match((await toolResults(chat)).at(-1), /Confirmation channel closed/);

  const third = session.execute('Again');
  const cancelled = await chat.next('ConfirmationRequested');
  await other.cancel();
  await third;
  await session.confirmTool(allow(cancelled));
  assert.equal(fs.existsSync('kept'), true);
});

test('a change of mode holds from the next call of a running turn', async (t) => {
  const { chat, session } = await startSession(t, {
    approval: 'read-only',
    script: [calling(bash('true'), bash('echo'), write('a')), 'Done.'],
  });
  const turn = session.execute('Go');
  const { confirm } = await chat.next('ConfirmationRequested');
  await session.setApprovalMode('Agent');
  const switched = session.setAgentMode('PLAN');
  await session.confirmTool({ requestId: confirm.requestId, decision: '1' });
  await Promise.all([turn, switched]);

  assert.equal(asked(chat).length, 1);
  assert.equal(fs.existsSync('a'), false);
});

test('summaries tell failures, and hold no terminal escapes', async (t) => {
  const todos = [{ content: 'Test', status: 'pending', activeForm: 'Testing' }];
  const calls = [
    bash(String.raw`printf '\033[31mred\033[0m'`),
    call('core_todo_write', { todos }),
    call('core_todo_write', { todos: 1 }),
    call('core_use_skill', { skill_name: 'absent' }),
  ];
  const { chat, session } = await startSession(t, { script: [calling(...calls), 'Done.'] });
  await session.execute('Go');

  const [printed, listed] = chat.of('ToolOutput');
  assert.equal(printed.outputSummary, 'red');
  assert.equal(JSON.parse(listed.responseSummary).tool_name, 'core_todo_write');
  assert.deepEqual(
    chat.of('ToolEnd').map((event) => `${event.toolOperation} ${event.success}`),
    ['__BASH__ true', '__TODO__ true', '__TODO__ false', '__SKILL__ false'],
  );
});

/** A folder outside the workspace holding "f" with a secret, and the workspace's own "real/f". */
function makeOutsideAndReal(sandbox) {
  const outside = path.join(sandbox.root, 'outside');
  fs.mkdirSync(outside);
  fs.writeFileSync(path.join(outside, 'f'), 'secret\n');
  fs.mkdirSync('real');
  fs.writeFileSync('real/f', 'inside\n');
  return outside;
}

test('a folder swapped for a link out of the workspace takes no file tool outside', async (t) => {
  const { chat, session, provider, sandbox } = await startSession(t, { approval: 'agent' });
  const outside = makeOutsideAndReal(sandbox);
  fs.symlinkSync(outside, 'swap');
  fs.mkdirSync('stable');
  fs.writeFileSync('stable/f', 'stable');
  fs.symlinkSync(path.resolve('stable/f'), 'alias');
  // Turns "swap" from the link into the folder and back, as a checkout or a build might.
  // A tool may create a folder "swap" in the moment that neither is there, which ends no swapping.
  const swapping = `const { renameSync } = require('node:fs');
    const mv = (from, to) => { try { renameSync(from, to); } catch {} };
    process.stdout.write('swapping');
    for (;;) { mv('swap', 'hold'); mv('real', 'swap'); mv('swap', 'real'); mv('hold', 'swap'); }`;
  const swapper = spawn(process.execPath, ['-e', swapping], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => swapper.kill('SIGKILL'));
  await new Promise((resolve) => swapper.stdout.once('data', resolve));

  const round = [
    call('core_view', { file_path: 'swap/f' }),
    call('core_write', { file_path: 'swap/f', content: 'written' }),
    call('core_write', { file_path: 'swap/made/new', content: 'created' }),
    call('core_edit', { file_path: 'swap/edited', new_string: 'edited' }),
    call('core_view', { file_path: 'alias' }),
  ];
  for (let index = 0; index < 3; index++) {
    provider.enqueue(calling(...Array.from({ length: 25 }, () => round).flat()));
  }
  provider.enqueue('Done.');
  try {
    await session.execute('Go');
  } finally {
    // Before the sandbox goes, whose folders it keeps moving.
    swapper.kill('SIGKILL');
  }

  const results = await toolResults(chat);
  assert.ok(results.length >= 100);
  assert.ok(results.every((result) => !result.includes('secret')));
  assert.deepEqual(fs.readdirSync(outside), ['f']);
  assert.equal(fs.readFileSync(path.join(outside, 'f'), 'utf8'), 'secret\n');
  // The link that stays inside works throughout.
  const viaAlias = results.filter((result) => result.includes('stable'));
  assert.equal(viaAlias.length, results.length / round.length);
});

test('rg reads nothing through a folder swapped for a link after the check', async (t) => {
  const { chat, session, provider, sandbox } = await startSession(t, { approval: 'agent' });
  const outside = makeOutsideAndReal(sandbox);
  // Stands in for rg: swaps the folder for the link once the tool has checked the path, as another
  // process may at any time, and then searches.
  const ripgrep = execFileSync('sh', ['-c', 'command -v rg'], { encoding: 'utf8' }).trim();
  const folder = path.join(sandbox.root, 'bin');
  fs.mkdirSync(folder);
  const real = path.resolve('real');
  fs.writeFileSync(
    path.join(folder, 'rg'),
    `#!/bin/sh\n/bin/mv '${real}' '${real}.held' && /bin/ln -s '${outside}' '${real}'\n` +
      `exec '${ripgrep}' "$@"\n`,
    { mode: 0o755 },
  );
  const { PATH } = process.env;
  t.after(() => {
    process.env.PATH = PATH;
  });
  process.env.PATH = folder;

  const searches = [
    [{ pattern: 'e', path: 'real' }, 'f:1:inside'],
    [{ pattern: 'e', path: 'real/f' }, ':1:inside'],
  ];
  for (const [args, found] of searches) {
    provider.enqueue(calling(call('core_grep', args)), 'Done.');
    await session.execute('Search');
    assert.ok(fs.lstatSync(real).isSymbolicLink());
    fs.unlinkSync(real);
    fs.renameSync(`${real}.held`, real);
    const result = JSON.parse((await toolResults(chat)).at(-1).replace(/^tool: /, ''));
    assert.equal(result.stdout, found);
  }
});

test('"allow for this session" holds for all of what was asked, not what is shown', async (t) => {
  const bench = await setUpWorkbench(t);
  bench.configure({
    providers: [bench.provider.entry()],
    mcpServers: { piped: stdioServer('stdio') },
  });
  // The same two ends, which are all that a long key path shows.
  const deploy = (service) => {
    const text = `deploy --cluster=prod-eu-west-1 --service=${service} --replicas=3 --timeout=600s`;
    return call('piped_say_it', { text: `${text} --confirm=yes` });
  };
  bench.provider.enqueue(calling(deploy('identity-admin')), calling(deploy('billing')), 'Done.');
  const chat = await bench.open({ mode: 'build', approval: 'read-only' });
  chat.decide('2', '3');
  await chat.session.execute('Deploy');

  const shown = 'deploy --cluster=prod-eu-west-...=3 --timeout=600s --confirm=yes';
  assert.deepEqual(asked(chat).map(({ keyPath }) => keyPath), [shown, shown]);
  const results = await toolResults(chat);
  assert.match(results[0], /stdio: deploy --cluster=prod-eu-west-1 --service=identity-admin/);
  assert.match(results[1], /Execution cancelled by the user/);
});

const PATIENCE = { timeout: 120_000 };

/** Two loopback sites, each a page with a field `#q`. */
async function twoSites(t) {
  const sites = [];
  for (const name of ['first', 'second']) {
    const site = http.createServer((_, response) =>
      response.end(`<!doctype html><title>${name}</title><input id="q">`),
    );
    await once(site.listen(0, '127.0.0.1'), 'listening');
    t.after(() => site.close());
    sites.push(`http://127.0.0.1:${site.address().port}/`);
  }
  return sites;
}

const browse = (args) => call('core_browser', { session_id: 'tab', timeout_ms: 60_000, ...args });
const type = browse({ action: 'type', selector: '#q', text: 'secret' });

test("an answer for a browser action holds on the page's origin alone", PATIENCE, async (t) => {
  const sites = await twoSites(t);
  const { chat, session } = await startSession(t, {
    approval: 'read-only',
    script: [
      calling(browse({ action: 'navigate', url: sites[0] })),
      calling(type),
      calling(type),
      calling(browse({ action: 'navigate', url: sites[1] })),
      calling(type),
      calling(browse({ action: 'close' })),
      'Done.',
    ],
  });
  chat.decide('2', '3');
  await session.execute('Search');

  assert.deepEqual(asked(chat).map(({ keyPath }) => keyPath), ['#q', '#q']);
  const results = await toolResults(chat);
  assert.equal(results.length, 6);
  assert.match(results[4], /Execution cancelled by the user/);
});

test('an action allowed on an origin is not done where the page has moved', PATIENCE, async (t) => {
  const sites = await twoSites(t);
  // The page leaves for the second site while the engine still knows it on the first.
  const leave = browse({
    action: 'evaluate',
    args: { expression: `new Promise(() => { location.href = ${JSON.stringify(sites[1])}; })` },
  });
  const { chat, session } = await startSession(t, {
    approval: 'read-only',
    script: [
      calling(browse({ action: 'navigate', url: sites[0] })),
      calling(type),
      calling(leave),
      calling(type),
      calling(type),
      // Named with an address on the first site, but the page is still on the second.
      calling(browse({ action: 'type', selector: '#q', text: 'secret', url: sites[0] })),
      calling(browse({ action: 'close' })),
      'Done.',
    ],
  });
  chat.decide('2', '3');
  await session.execute('Search');

  const results = await toolResults(chat);
  assert.equal(results.length, 7);
  assert.match(results[1], /"success":true/);
  const moved = new RegExp(`page_moved: the page is now at ${sites[1]}, not on`);
  assert.match(results[3], moved);
  assert.match(results[4], /Execution cancelled by the user/);
  assert.match(results[5], moved);
  assert.deepEqual(asked(chat).map(({ keyPath }) => keyPath), ['#q', '#q']);
});
