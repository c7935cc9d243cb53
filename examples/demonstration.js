'use strict';

// The real engine and its real tools, with a script on loopback in place of the model.

const path = require('node:path');
const { enterSandbox } = require('../test/support/sandbox');
const { startScriptedProvider } = require('../test/support/scripted-provider');
const { runPrompt } = require('./run-prompt');

const FILE = 'greeting.txt';
const PROMPT = `Fix the typo in ${FILE}.`;
const SCRIPT = [
  {
    text: 'I will read the file first.',
    toolCalls: [{ name: 'core_view', arguments: { file_path: FILE } }],
  },
  {
    text: 'Two letters of "world" are swapped.',
    toolCalls: [
      { name: 'core_edit', arguments: { file_path: FILE, old_string: 'wrold', new_string: 'world' } },
    ],
  },
  { text: ['The greeting ', 'is spelt ', 'correctly now.'] },
];

async function sayYes() {
  console.log('y');
  return 'y';
}

/** @returns {Promise<number>} An exit code. */
async function demonstrate() {
  console.log('Here is a scripted conversation, in a temporary workspace and home.\n');
  const provider = await startScriptedProvider(SCRIPT);
  const sandbox = enterSandbox();
  try {
    sandbox.write(path.join(sandbox.configDir, 'zelvane.json'), { providers: [provider.entry()] });
    sandbox.write(FILE, 'Hello, wrold!\n');

    console.log(`${FILE} before: ${sandbox.read(FILE)}\n> ${PROMPT}`);
    const exitCode = await runPrompt(PROMPT, sayYes);
    const edited = sandbox.read(FILE);
    console.log(`${FILE} after: ${edited}`);
    return exitCode || Number(edited !== 'Hello, world!\n');
  } finally {
    sandbox.leave();
    await provider.close();
  }
}

module.exports = { demonstrate };
