'use strict';

// Usage: node turn.js MODULE COMMAND...
// Has the Node that COMMAND starts load MODULE and run a turn with tools, then restarts it and
// looks for the conversation. The scripted provider stays in this process.

const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const path = require('node:path');
const { promisify } = require('node:util');
const { enterSandbox } = require('../support/sandbox');
const { startScriptedProvider } = require('../support/scripted-provider');

const modulePath = path.resolve(process.argv[2]);
const [program, ...programArguments] = process.argv.slice(3);

async function runOnPlatform(body) {
  const script = `(${body})(require(${JSON.stringify(modulePath)}))
    .then((result) => console.log(JSON.stringify(result)))`;
  const { stdout } = await promisify(execFile)(program, [...programArguments, '-e', script]);
  return JSON.parse(stdout);
}

async function runTurn({ Session }) {
  const session = await Session.open('platform');
  await session.setAgentMode('build');
  const tools = [];
  session.subscribe((_, event) => event.eventType === 'ToolEnd' && tools.push(event.success));
  const { content } = await session.execute('Translate the greeting');
  session.unsubscribe();
  return { content, tools, arch: process.arch, version: process.version };
}

async function readHistory({ Session }) {
  return (await Session.open('platform')).getHistory();
}

async function main() {
  const sandbox = enterSandbox();
  const edit = { file_path: 'greeting.txt', old_string: 'hello', new_string: '你好' };
  const provider = await startScriptedProvider([
    { toolCalls: [{ name: 'core_view', arguments: { file_path: 'greeting.txt' } }] },
    { toolCalls: [{ name: 'core_edit', arguments: edit }] },
    { toolCalls: [{ name: 'core_bash', arguments: { command: 'cat greeting.txt' } }] },
    { text: ['Done: ', '你好'] },
  ]);
  try {
    sandbox.write('greeting.txt', 'hello, world\n');
    sandbox.write(path.join(sandbox.configDir, 'zelvane.json'), { providers: [provider.entry()] });

    const { content, tools, arch, version } = await runOnPlatform(runTurn);
    assert.equal(content, 'Done: 你好');
    assert.deepEqual(tools, [true, true, true]);
    assert.match(provider.requests[3].messages.at(-1).text, /你好, world/);
    assert.match(provider.requests[0].headers['user-agent'], arch === 'arm64' ? /aarch64/ : /x86_64/);

    const history = await runOnPlatform(readHistory);
    assert.equal(history.at(-1).content, 'Done: 你好');
    console.log(`A turn with tools and a restart passed on Node ${version}, ${arch}`);
  } finally {
    await provider.close();
    sandbox.leave();
  }
}

main();
