'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { runInChild } = require('./support/child');
const { Stall } = require('./support/scripted-provider');
const { call, calling, engine, setUpWorkbench, startSession } = require('./support/session');

/** In a child process: the skills that session `id` lists after one turn. */
const skillNamesAfterATurn = async ({ Session, listAvailableSkills }, id) => {
  const session = await Session.open(id);
  await session.execute('Hi');
  return listAvailableSkills(id).map(({ name }) => name);
};

const skillFile = (name, frontMatter = '') => ({
  [`.zelv/skills/${name}/SKILL.md`]: `---\nname: ${name}\n${frontMatter}\n---\nHow to ${name}.\n`,
});

test('a session follows its own rule, and new ones the default', async (t) => {
  const { open, provider, sandbox, settings } = await setUpWorkbench(t, {
    script: 'Hello.',
    files: { 'AGENTS.md': 'Work in {{AGENT_MODE}}.', '.zelv/rules/Zen.md': 'Be calm.' },
  });
  sandbox.write(path.join(sandbox.configDir, 'rules/brief.md'), 'Be brief.');
  const ruleIn = async ({ session }) => {
    await session.execute('Hi');
    return /<rule_instruction .*\n(.*)/.exec(provider.requests.at(-1).system)?.[1];
  };

  const chat = await open();
  assert.equal(await ruleIn(chat), 'Work in PLAN.');
  await engine.setRuleForSession(chat.id, 'project:Zen');
  assert.equal(settings().default_rule_id, 'project:Zen');
  assert.equal(engine.loadSessionMeta(chat.id).selectedRuleId, 'project:Zen');

  await engine.setRuleForGlobal(' user:brief ');
  assert.equal(await ruleIn(chat), 'Be calm.');
  assert.equal(await ruleIn(await open()), 'Be brief.');
  assert.deepEqual(engine.listAvailableGuides(chat.id), [
    { id: 'agents', name: 'AGENTS.md', description: 'project', isCurrent: false, isDefault: false },
    { id: 'user:brief', name: 'brief.md', description: 'user', isCurrent: false, isDefault: true },
    { id: 'project:Zen', name: 'Zen.md', description: 'rules', isCurrent: true, isDefault: false },
  ]);

  assert.equal(chat.session.getRuleStatus(), true);
  await engine.setRuleForSession(chat.id, 'unknown');
  assert.equal(chat.session.getRuleStatus(), false);
  assert.equal(await ruleIn(await open()), 'Work in PLAN.');
  assert.equal(settings().default_rule_id, 'agents');
});

test('the rule and skill functions name what they cannot find', async (t) => {
  const { chat } = await startSession(t);
  const failures = [
    ['setRuleForSession', [chat.id, ' '], 'guide_id is empty'],
    ['setRuleForGlobal', [' absent '], "rule 'absent' not found"],
    ['getSkillMarkdown', [chat.id, 'absent'], 'Skill not found'],
    ['setRuleForSession', ['absent', 'x'], 'Session not found'],
    ['listAvailableGuides', ['absent'], 'Session not found'],
    ['listAvailableSkills', ['absent'], 'Session not found'],
    ['enableSkillForSession', ['absent', 'x'], 'Session not found'],
  ];
  for (const [name, args, message] of failures) {
    await assert.rejects(async () => engine[name](...args), { code: 'GenericFailure', message });
  }
});

test('a skill is listed, loaded for good, and unloaded by disabling it', async (t) => {
  const load = calling(call('core_use_skill', { skill_name: 'deploy' }));
  const stall = new Stall();
  const { chat, session, provider, open } = await startSession(t, {
    script: [load, 'Loaded.', { text: 'Busy.', stall }, load, 'Refused.'],
    files: {
      ...skillFile('deploy', 'description: Ships it\ncontext: persistent'),
      ...skillFile('manual', 'disable-model-invocation: true'),
    },
  });
  await session.execute('Load');
  assert.match(provider.requests[0].system, /\n- \*\*deploy\*\*: Ships it\n<\/available_skills>/);

  await session.reloadSkills();
  const turn = session.execute('Work');
  await stall.reached;
  assert.match(provider.requests[2].system, /<skill_instruction name="deploy">\nHow to deploy\.\n/);
  const disabled = engine.disableSkillForSession(chat.id, 'deploy');
  assert.deepEqual(engine.listAvailableSkills(chat.id), [
    { name: 'deploy', description: 'Ships it', context: 'persistent', enabled: false },
    { name: 'manual', disableModelInvocation: true, enabled: true },
  ]);
  stall.release();
  await Promise.all([turn, disabled]);

  await session.execute('Load again');
  assert.match(provider.requests[3].system, /No skills available/);
  assert.doesNotMatch(provider.requests[3].system, /How to deploy/);
  assert.deepEqual(chat.of('ToolEnd').map((event) => event.success), [true, false]);
  assert.equal(engine.getSkillMarkdown(chat.id, 'deploy'), 'How to deploy.');
  assert.equal((await open()).session.getEnabledSkillCount(), 1);
});

test('a persistent skill is in the next request, and after a compaction', async (t) => {
  // Enough history for the compaction to have something to summarise.
  const history = Array.from({ length: 60 }, (_, index) => ({
    role: index % 2 === 0 ? 'user' : 'assistant',
    content: `Message ${index} `.padEnd(4000, 'x'),
  }));
  const replies = [calling(call('core_use_skill', { skill_name: 'deploy' })), 'Loaded.', 'Shipped.'];
  const { session, provider } = await startSession(t, {
    history,
    script: (request) => (request.stream ? replies.shift() : '<summary>{"goals":"Ship"}</summary>'),
    files: skillFile('deploy', 'context: persistent'),
  });
  const instruction = /<skill_instruction name="deploy">\nHow to deploy\.\n/;

  await session.execute('Load');
  assert.doesNotMatch(provider.requests[0].system, instruction);
  assert.match(provider.requests[1].system, instruction);
  assert.equal((await session.compact()).changed, true);
  await session.execute('Ship');
  assert.match(provider.requests.at(-1).system, instruction);
});

test('a skill too long for one tool result keeps the start and end of its instruction', async (t) => {
  const body = `First step "quoted".\n${'Then this.\n'.repeat(18_000)}Last step.`;
  const { session, provider } = await startSession(t, {
    script: [calling(call('core_use_skill', { skill_name: 'huge' })), 'Ok'],
    files: { '.zelv/skills/huge/SKILL.md': `---\nname: huge\ndescription: big one\n---\n${body}\n` },
  });
  await session.execute('Load');
  // All that the model is given of it.
  const { text } = provider.requests[1].messages.at(-1);
  assert.doesNotMatch(text, /…\(truncated\)$/);
  assert.match(text, /^core_use_skill huge ok [^]*\n\nstdout:\nThis skill's instruction has \d+ char/);
  assert.match(text, /<skill_instruction name="huge">\nFirst step "quoted"\./);
  assert.match(text, /Tool output truncated: original \d+ chars/);
  assert.match(text, /Last step\.\n<\/skill_instruction>$/);
});

test('a skill disabled during the turn that loads it stays out of the prompt', async (t) => {
  const stall = new Stall();
  const load = calling(call('core_use_skill', { skill_name: 'deploy' }));
  const { chat, session, provider } = await startSession(t, {
    script: [{ ...load, stall }, 'Loaded.', 'Hello.'],
    files: skillFile('deploy', 'context: persistent'),
  });
  const turn = session.execute('Load');
  await stall.reached;
  const disabled = engine.disableSkillForSession(chat.id, 'deploy');
  stall.release();
  await Promise.all([turn, disabled, session.execute('Hi')]);
  assert.doesNotMatch(provider.requests[2].system, /How to deploy/);
});

test('an enabled skill that lists its tools confines the session to them', async (t) => {
  const round = calling(call('core_ls'), call('core_glob', { pattern: '*' }));
  const { chat, session } = await startSession(t, {
    script: [round, 'Confined.', round, 'Free.'],
    files: skillFile('look', 'allowed-tools: [Core_LS]'),
  });
  await session.execute('Go');
  await engine.disableSkillForSession(chat.id, 'look');
  await session.execute('Go');
  assert.deepEqual(chat.of('ToolEnd').map((event) => event.success), [true, false, true, true]);
  assert.match((await chat.transcript())[3], /Tool execution denied by active skills/);
});

test('reloading finds new skills and forgets the ones that are gone', async (t) => {
  const { chat, session, sandbox, settings, open } = await startSession(t, {
    files: { ...skillFile('kept'), ...skillFile('old'), ...skillFile('on') },
  });
  for (const name of ['kept', 'old', 'old', 'on', 'unknown', 'stray']) {
    await engine.disableSkillForSession(chat.id, name);
  }
  await engine.enableSkillForSession(chat.id, 'on');
  await engine.enableSkillForSession(chat.id, 'stray');
  assert.deepEqual(settings().disabled_skills, ['kept', 'old', 'unknown']);
  assert.equal(session.getEnabledSkillCount(), 1);

  // Meanwhile a session of another workspace disables a skill of its own.
  const other = path.join(sandbox.workspace, '../other');
  sandbox.write(path.join(other, '.zelv/skills/lint/SKILL.md'), '---\nname: lint\n---\nLint.\n');
  process.chdir(other);
  try {
    await engine.disableSkillForSession((await open()).id, 'lint');
  } finally {
    process.chdir(sandbox.workspace);
  }

  fs.rmSync('.zelv/skills/old', { recursive: true });
  sandbox.write(...Object.entries(skillFile('new'))[0]);
  assert.equal(await session.reloadSkills(), 3);
  assert.equal(session.getEnabledSkillCount(), 2);
  // Only names of this workspace's skills follow the session; the others may be another's.
  assert.deepEqual(settings().disabled_skills, ['kept', 'old', 'unknown', 'lint']);
  await engine.disableSkillForSession(chat.id, 'new');
  assert.deepEqual(settings().disabled_skills, ['kept', 'old', 'unknown', 'lint', 'new']);
  assert.deepEqual(
    engine.listAvailableSkills(chat.id).map(({ name, enabled }) => [name, enabled]),
    [['kept', false], ['new', false], ['on', true]],
  );
});

/** Enters the workspace by a link to it, as a shell would keep it in PWD; gives the link's path. */
function enterThroughLink(sandbox) {
  const shown = path.join(sandbox.root, 'shown');
  fs.symlinkSync(sandbox.workspace, shown);
  process.chdir(shown);
  process.env.PWD = shown;
  return shown;
}

test('a workspace rule that links out of the workspace stays out of the prompt', async (t) => {
  const { open, provider, sandbox } = await setUpWorkbench(t, {
    script: () => 'Hello.',
    files: { 'docs/agents.md': 'Agents inside.', 'docs/in.md': 'Rule inside.' },
  });
  const outside = path.join(sandbox.root, 'credentials');
  fs.writeFileSync(outside, 'aws_secret_access_key = OUTSIDE-SECRET');
  fs.writeFileSync(path.join(sandbox.root, 'mine.md'), 'My own rule.');
  fs.mkdirSync(path.join(sandbox.configDir, 'rules'), { recursive: true });
  fs.symlinkSync(path.join(sandbox.root, 'mine.md'), path.join(sandbox.configDir, 'rules/mine.md'));
  fs.mkdirSync('.zelv/rules', { recursive: true });
  fs.symlinkSync(outside, '.zelv/rules/out.md');
  fs.symlinkSync('../../docs/in.md', '.zelv/rules/in.md');
  // The workspace is reached through a link, which an absolute link inside may name.
  const shown = enterThroughLink(sandbox);
  fs.symlinkSync(path.join(shown, 'docs/agents.md'), 'AGENTS.md');

  const ruleIn = async (ruleId) => {
    const chat = await open();
    if (ruleId) await engine.setRuleForSession(chat.id, ruleId);
    await chat.session.execute('Hi');
    return /<rule_instruction .*\n(.*)/.exec(provider.requests.at(-1).system)?.[1];
  };
  assert.equal(await ruleIn(), 'Agents inside.');
  assert.equal(await ruleIn('project:in'), 'Rule inside.');
  assert.equal(await ruleIn('user:mine'), 'My own rule.');
  assert.equal(await ruleIn('project:out'), undefined);
  fs.rmSync('AGENTS.md');
  fs.symlinkSync(outside, 'AGENTS.md');
  assert.equal(await ruleIn('agents'), undefined);
  for (const request of provider.requests) assert.doesNotMatch(request.system, /OUTSIDE-SECRET/);
});

test('a workspace skill that links out of the workspace is left out, with a warning', async (t) => {
  const { provider, sandbox } = await setUpWorkbench(t, {
    script: () => 'Hello.',
    files: {
      ...skillFile('inside', 'description: Stays inside'),
      'docs/relative/SKILL.md': '---\nname: relative\ndescription: Linked inside\n---\nIn.\n',
      'docs/absolute/SKILL.md': '---\nname: absolute\ndescription: Named inside\n---\nIn.\n',
    },
  });
  const outside = (name) => {
    const folder = path.join(sandbox.root, 'outside', name);
    fs.mkdirSync(folder, { recursive: true });
    const text = `---\nname: ${name}\ndescription: OUTSIDE-${name}\n---\nOUTSIDE-BODY\n`;
    fs.writeFileSync(path.join(folder, 'SKILL.md'), text);
    return folder;
  };
  fs.mkdirSync('.zelv/skills/file');
  fs.symlinkSync(path.join(outside('file'), 'SKILL.md'), '.zelv/skills/file/SKILL.md');
  fs.symlinkSync(outside('folder'), '.zelv/skills/folder');
  fs.symlinkSync('../../docs/relative', '.zelv/skills/relative');
  // The workspace is reached through a link, which an absolute link inside may name.
  const shown = enterThroughLink(sandbox);
  fs.symlinkSync(path.join(shown, 'docs/absolute'), '.zelv/skills/absolute');
  // The user's own skills are read wherever their links lead.
  fs.mkdirSync(path.join(sandbox.configDir, 'skills'), { recursive: true });
  fs.symlinkSync(outside('mine'), path.join(sandbox.configDir, 'skills/mine'));

  // In a process of its own, whose log is in this home.
  const { result: names, stderr } = await runInChild(skillNamesAfterATurn, 'linked');
  assert.equal(stderr, '');
  assert.deepEqual(names, ['absolute', 'inside', 'mine', 'relative']);

  // So is a skills folder that is itself a link out.
  fs.renameSync('.zelv/skills', 'kept-skills');
  fs.symlinkSync(path.join(sandbox.root, 'outside'), '.zelv/skills');
  assert.deepEqual((await runInChild(skillNamesAfterATurn, 'linked')).result, ['mine']);

  for (const request of provider.requests) {
    assert.doesNotMatch(request.system, /OUTSIDE-(file|folder)/);
  }
  assert.match(provider.requests[0].system, /OUTSIDE-mine/);
  const log = sandbox.read(path.join(engine.getLogDir(), 'zelvane.log'));
  for (const link of ['.zelv/skills/file/SKILL.md', '.zelv/skills/folder/SKILL.md', '.zelv/skills']) {
    const warning = `WARN | Skill path ${path.join(sandbox.workspace, link)} is a link that leads`;
    assert.ok(log.includes(warning), link);
  }
});

test('a skill file swapped for a link out after it was read gives nothing of the outside', async (t) => {
  let swapped = false;
  const { session, provider, sandbox } = await startSession(t, {
    // Between the scan that read the skill and the call that loads it.
    script: () => {
      if (swapped) return 'Ok';
      swapped = true;
      const outside = path.join(sandbox.root, 'outside.md');
      fs.writeFileSync(outside, 'OUTSIDE\n'.repeat(77));
      fs.rmSync('.zelv/skills/deploy/SKILL.md');
      fs.symlinkSync(outside, '.zelv/skills/deploy/SKILL.md');
      return calling(call('core_use_skill', { skill_name: 'deploy' }));
    },
    files: skillFile('deploy'),
  });
  await session.execute('Load');
  const { text } = provider.requests[1].messages.at(-1);
  assert.match(text, /^core_use_skill deploy ok .*\n5 lines\n/);
  assert.doesNotMatch(text, /OUTSIDE|77/);
});

test('a persistent skill stays in the prompt after a restart and a compaction', async (t) => {
  const history = Array.from({ length: 60 }, (_, index) => ({
    role: index % 2 === 0 ? 'user' : 'assistant',
    content: `Message ${index} `.padEnd(4000, 'x'),
  }));
  const replies = [calling(call('core_use_skill', { skill_name: 'deploy' })), 'Loaded.'];
  const { chat, session, provider } = await startSession(t, {
    history,
    script: (request) =>
      request.stream ? (replies.shift() ?? 'Shipped.') : '<summary>{"goals":"Ship"}</summary>',
    files: skillFile('deploy', 'context: persistent'),
  });
  const instruction = /<skill_instruction name="deploy">\nHow to deploy\.\n/;
  await session.execute('Load');
  assert.match(provider.requests.at(-1).system, instruction);
  const before = provider.requests.length;

  // A new process opens the session from the store.
  const restarted = async (engine, id) => {
    const session = await engine.Session.open(id);
    await session.execute('Ship');
    const { changed } = await session.compact();
    await session.execute('Ship again');
    return changed;
  };
  const { result, code, stderr } = await runInChild(restarted, chat.id);
  assert.equal(code, 0, stderr);
  assert.equal(result, true);
  const streamed = provider.requests.slice(before).filter((request) => request.stream);
  assert.equal(streamed.length, 2);
  for (const request of streamed) assert.match(request.system, instruction);
});

test('a rule and a skill of 256 MB are read within the limit of one file view', async (t) => {
  const LIMIT = 256000;
  const { provider, sandbox } = await setUpWorkbench(t, {
    script: () => 'Hello.',
    files: skillFile('small', 'description: Stays'),
  });
  // Sparse past their first lines, so that only what is read takes room.
  const huge = (file, head) => {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, head + 'A rule line that goes on.\n'.repeat(20000));
    fs.truncateSync(file, 256 * 1024 * 1024);
  };
  huge('AGENTS.md', 'Follow the house style.\n');
  huge('.zelv/skills/huge/SKILL.md', '---\nname: huge\ndescription: Too big\n---\n');

  const { result: names, stderr } = await runInChild(skillNamesAfterATurn, 'bounded');
  assert.equal(stderr, '');
  assert.deepEqual(names, ['small']);

  const rule = /<rule_instruction [^>]*>\n([^]*)\n<\/rule_instruction>/.exec(provider.requests[0].system)[1];
  assert.ok(Buffer.byteLength(rule) <= LIMIT + 200, `${Buffer.byteLength(rule)} bytes`);
  assert.match(rule, /^Follow the house style\.\n/);
  assert.match(rule, /goes on\.\n\[The rest of AGENTS\.md is left out: the file is larger than 256000 bytes\.\]$/);
  assert.doesNotMatch(provider.requests[0].system, /Too big/);
  const log = sandbox.read(path.join(engine.getLogDir(), 'zelvane.log'));
  assert.ok(log.includes(`Rule file ${path.join(sandbox.workspace, 'AGENTS.md')} is larger than ${LIMIT} bytes`));
  const skill = path.join(sandbox.workspace, '.zelv/skills/huge/SKILL.md');
  assert.ok(log.includes(`Failed to parse skill at ${skill}: SKILL.md is larger than ${LIMIT} bytes`));
});
