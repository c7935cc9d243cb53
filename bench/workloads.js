'use strict';

// Each workload runs in a new process and a new home, and gives its times in milliseconds.
// `load()` loads the client. The prompts are orders to the provider in run.js.

const fs = require('node:fs');

const PIECE = 'word ';

async function timed(work) {
  const start = process.hrtime.bigint();
  await work();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

async function repeat(count, measure) {
  const times = [];
  for (let index = 0; index < count; index++) times.push(await measure(index));
  return times;
}

async function askForChunks(conversation, count) {
  let delivered = 0;
  await conversation.ask(`chunks ${count}`, (text) => (delivered += text.length));
  if (delivered !== count * PIECE.length) throw new Error(`${delivered} characters arrived`);
}

/** A conversation that has had one turn, so that one-time set-up is not measured again. */
async function warmedUp(open, id, history) {
  const conversation = await open(id, history);
  await askForChunks(conversation, 10);
  return conversation;
}

const WORKLOADS = {
  start: {
    title: 'load, open and a first answer',
    limit: 4,
    run: async (load) => [await timed(() => warmedUp(load(), 'first'))],
  },

  chunks: {
    title: 'one answer of 20,000 chunks',
    limit: 2,
    async run(load) {
      const open = load();
      return repeat(3, async (index) => {
        const conversation = await warmedUp(open, `long-${index}`);
        return timed(() => askForChunks(conversation, 20_000));
      });
    },
  },

  rounds: {
    title: '50 rounds, each viewing 2 KB',
    limit: 2,
    async run(load) {
      for (let index = 0; index < 50; index++) {
        fs.writeFileSync(`file-${index}.txt`, `${`${index} `.padEnd(63, 'x')}\n`.repeat(32));
      }
      const open = load();
      return repeat(3, async (index) => {
        const conversation = await warmedUp(open, `rounds-${index}`);
        return timed(async () => {
          const answer = await conversation.ask('rounds 50');
          if (answer !== 'viewed 50') throw new Error(`the turn ended with: ${answer}`);
        });
      });
    },
  },

  history: {
    title: 'a short turn on 400 messages, 400 KB',
    limit: 1.5,
    async run(load) {
      const history = Array.from({ length: 400 }, (_, index) => ({
        role: index % 2 ? 'assistant' : 'user',
        content: `${index}: `.padEnd(1024, 'Some "quoted" words.\n'),
      }));
      const conversation = await warmedUp(load(), 'history', history);
      return repeat(20, () => timed(() => askForChunks(conversation, 10)));
    },
  },

  sessions: {
    title: '64 sessions, 1,000 chunks each',
    limit: 2,
    memoryLimit: 60,
    async run(load) {
      const open = load();
      const all = await repeat(64, (index) => warmedUp(open, `parallel-${index}`));
      return [await timed(() => Promise.all(all.map((each) => askForChunks(each, 1000))))];
    },
  },

  cancel: {
    title: 'cancel on a stalled stream',
    limit: 2.5,
    async run(load) {
      const conversation = await warmedUp(load(), 'cancel');
      return repeat(20, async () => {
        let turn;
        await new Promise((resolve) => (turn = conversation.ask('stall', resolve)));
        await new Promise((resolve) => setTimeout(resolve, 5));
        return timed(() => Promise.all([conversation.cancel(), turn]));
      });
    },
  },
};

/** Memory, threads and descriptors after every 500 of 2,000 turns with cleared histories. */
async function endurance(load) {
  const conversation = await load()('endurance');
  return repeat(4, async () => {
    await repeat(500, () => askForChunks(conversation, 10).then(conversation.clear));
    global.gc();
    return {
      megabytes: Math.round(process.memoryUsage.rss() / 2 ** 20),
      threads: fs.readdirSync('/proc/self/task').length,
      descriptors: fs.readdirSync('/proc/self/fd').length,
    };
  });
}

if (require.main === module) {
  const [name, contestant, settings] = process.argv.slice(2);
  const load = () => require('./clients')[contestant](JSON.parse(settings));
  (WORKLOADS[name]?.run ?? endurance)(load).then((samples) => {
    // Not resourceUsage(): its peak includes that of the parent at the moment of the fork.
    const peak = /VmHWM:\s*(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1] / 1024;
    fs.writeSync(1, JSON.stringify({ samples, peak }));
    process.exit();
  });
}

module.exports = { PIECE, WORKLOADS };
