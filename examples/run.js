'use strict';

// `npm start -- "prompt"` runs one prompt in the current directory against the configured provider.
// Without a prompt or a provider, it shows a scripted conversation instead.

const readline = require('node:readline');
const engine = require('..');
const { demonstrate } = require('./demonstration');
const { runPrompt } = require('./run-prompt');

async function runInTerminal(prompt) {
  // Not as a terminal, so that Ctrl-C stays a signal while a question is open.
  const input = readline.createInterface({ input: process.stdin, terminal: false });
  const lines = input[Symbol.asyncIterator]();
  try {
    return await runPrompt(prompt, async () => (await lines.next()).value ?? '');
  } finally {
    input.close();
  }
}

async function main() {
  // npm runs a script in the package's folder, wherever it was called from.
  if (process.env.npm_lifecycle_event === 'start') process.chdir(process.env.INIT_CWD ?? '.');

  const prompt = process.argv.slice(2).join(' ').trim();
  if (engine.getDefaultModel() === null) {
    console.log('No provider is configured; the README says how to set one up.');
  } else if (prompt === '') {
    console.log('To ask the configured model, give a prompt: npm start -- "your prompt"');
  } else {
    return runInTerminal(prompt);
  }
  return demonstrate();
}

main().then((exitCode) => (process.exitCode = exitCode));
