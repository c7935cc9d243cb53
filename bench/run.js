'use strict';

// Usage: npm run bench [-- WORKLOAD...]
// Runs the engine and a bare node:http client, the floor, in turns against the scripted provider
// in this process, and prints medians and ratios.

const { execFile } = require('node:child_process');
const path = require('node:path');
const { promisify } = require('node:util');
const { enterSandbox } = require('../test/support/sandbox');
const { Stall, startScriptedProvider } = require('../test/support/scripted-provider');
const { PIECE, WORKLOADS } = require('./workloads');

const RUNS = 9;
// Its context window is large enough that no workload is compacted.
const MODEL = 'gpt-4.1';

function answer({ body: { messages } }) {
  const promptIndex = messages.findLastIndex((message) => message.role === 'user');
  const [order, count] = messages[promptIndex].content.split(/\s+/);
  const usage = { input: 100, output: 10 };
  if (order === 'stall') return { text: PIECE.repeat(10), stall: new Stall() };
  if (order === 'chunks') return { text: Array(Number(count)).fill(PIECE), usage };

  const done = (messages.length - 1 - promptIndex) / 2;
  if (done === Number(count)) return { text: `viewed ${done}`, usage };
  return { toolCalls: [{ name: 'core_view', arguments: { file_path: `file-${done}.txt` } }], usage };
}

async function runOnce(provider, name, contestant) {
  const sandbox = enterSandbox();
  try {
    sandbox.write(path.join(sandbox.configDir, 'zelvane.json'), {
      providers: [provider.entry('OpenAI', { model_name: MODEL })],
    });
    const settings = JSON.stringify({ baseUrl: provider.baseUrl(), model: MODEL });
    const flags = WORKLOADS[name] ? [] : ['--expose-gc'];
    const command = [...flags, path.join(__dirname, 'workloads.js'), name, contestant, settings];
    return JSON.parse((await promisify(execFile)(process.execPath, command)).stdout);
  } finally {
    sandbox.leave();
  }
}

const median = (values) => values.toSorted((a, b) => a - b)[values.length >> 1];
const round = (value) => Number(value.toFixed(2));

async function compare(provider, name) {
  const runs = { engine: [], floor: [] };
  for (let index = 0; index < RUNS; index++) {
    for (const contestant in runs) runs[contestant].push(await runOnce(provider, name, contestant));
  }
  const [engine, floor] = Object.values(runs).map((each) => ({
    time: median(each.flatMap((run) => run.samples)),
    peak: median(each.map((run) => run.peak)),
  }));
  const { limit, memoryLimit = 30 } = WORKLOADS[name];
  return {
    'engine ms': round(engine.time),
    'floor ms': round(floor.time),
    ratio: round(engine.time / floor.time),
    goal: limit,
    'extra MB': Math.round(engine.peak - floor.peak),
    'goal MB': memoryLimit,
  };
}

async function main() {
  const chosen = process.argv.slice(2);
  const wanted = (name) => chosen.length === 0 || chosen.includes(name);
  const provider = await startScriptedProvider(answer, { record: false });

  const rows = {};
  for (const name of Object.keys(WORKLOADS).filter(wanted)) {
    rows[WORKLOADS[name].title] = await compare(provider, name);
  }
  console.table(rows);

  if (wanted('endurance')) {
    const { samples } = await runOnce(provider, 'endurance', 'engine');
    console.table(Object.fromEntries(samples.map((row, n) => [`${500 * (n + 1)} turns`, row])));
  }
  await provider.close();
}

main();
