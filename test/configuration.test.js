'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, test } = require('node:test');

const engine = require('..');
const { runInChild } = require('./support/child');
const { enterSandbox, untilExists } = require('./support/sandbox');

function setUp(t) {
  const sandbox = enterSandbox(t);
  const userFile = path.join(sandbox.configDir, 'zelvane.json');
  const runtimeFile = path.join(sandbox.configDir, 'zelvane-runtime.json');
  return { sandbox, userFile, runtimeFile, stored: () => JSON.parse(sandbox.read(userFile)) };
}

const provider = (providerId, modelName, more) =>
  ({ providerBrand: '', providerId, modelName, baseUrl: '', apiKey: 'key', ...more });
const view = () => JSON.parse(engine.getAppConfig());
const modeOf = (file) => fs.statSync(file).mode & 0o777;
const failure = (message) => ({ code: 'GenericFailure', message });

describe('settings', () => {
  test('survive a restart', async (t) => {
    setUp(t);
    engine.setLanguage(' de ');
    engine.setLanguage(' ');
    engine.setCodeHighlightTheme(' nord ');
    engine.setCodeDiffTheme('');
    engine.setMermaidPreviewEnabled(false);
    engine.setWelcomeWizardDone(true);
    engine.setBannerTheme('ignored');

    const { result } = await runInChild((restarted) => restarted.getAppConfig());
    assert.equal(result, JSON.stringify({
      version: '0.7.5',
      runtime: {
        code_highlight_theme: ' nord ',
        code_diff_theme: '',
        mermaid_preview_enabled: false,
        language: 'de',
        is_welcome_wizard_done: true,
      },
      code_highlight_theme: ' nord ',
      code_diff_theme: '',
      providers: [],
      default_provider_id: null,
      mcp_servers: {},
    }));
  });

  test('report a bad argument and a failed save', (t) => {
    const { sandbox } = setUp(t);
    assert.throws(() => engine.setBannerTheme(1), { code: 'StringExpected' });
    assert.throws(() => engine.setWelcomeWizardDone('yes'), { code: 'BooleanExpected' });
    process.env.ZELVANE_RUNTIME_CONFIG_DIR = sandbox.write('file', '');
    assert.throws(() => engine.setLanguage('de'),
      failure(/^Failed to save runtime config: Not a directory/));
  });

  test('refuse a control character, which a header of the welcome request cannot carry', (t) => {
    const { sandbox, runtimeFile } = setUp(t);
    engine.setCodeHighlightTheme('solarized dark');
    for (const [set, value, message] of [
      [engine.setCodeHighlightTheme, 'nord\nX-Other: 1', /^code_highlight_theme may not hold a control character \(U\+000A as its character 5\)$/],
      [engine.setCodeDiffTheme, 'github\t', /^code_diff_theme .* \(U\+0009 at its end\)$/],
      [engine.setLanguage, 'de\u0085fr', /^language .* \(U\+0085 as its character 3\)$/],
    ]) {
      assert.throws(() => set(value), failure(message));
    }
    assert.deepEqual(JSON.parse(sandbox.read(runtimeFile)), { code_highlight_theme: 'solarized dark' });
  });

  test('ask for the wizard until it is done and has left a trace', (t) => {
    const { sandbox, userFile, runtimeFile } = setUp(t);
    const done = { is_welcome_wizard_done: true };
    assert.deepEqual(engine.getConfigBootstrapState(), { needsWelcomeWizard: true });
    for (const [settings, providers, expected] of [
      ['{', [], { needsWelcomeWizard: true }],
      [{ language: ' de ' }, [], { needsWelcomeWizard: true, runtimeLanguage: 'de' }],
      [{ ...done, language: 'de' }, [], { needsWelcomeWizard: false, runtimeLanguage: 'de' }],
      [{ ...done, default_provider_id: 'p', default_model_id: 'm' }, [], { needsWelcomeWizard: false }],
      [done, [{ provider_id: 'p', model_name: 'm' }], { needsWelcomeWizard: false }],
      [{ ...done, default_provider_id: 'p' }, [{ provider_id: 'p' }], { needsWelcomeWizard: true }],
    ]) {
      const before = sandbox.read(sandbox.write(runtimeFile, settings));
      sandbox.write(userFile, { providers });
      assert.deepEqual(engine.getConfigBootstrapState(), expected, before);
      assert.equal(sandbox.read(runtimeFile), before);
    }
  });

  test('follow the environment from one call to the next', (t) => {
    setUp(t);
    assert.equal(engine.getDefaultModel(), null);
    Object.assign(process.env, { OPENAI_API_KEY: 'key', OPENAI_MODEL: 'My-Model' });
    assert.equal(engine.getDefaultModel(), 'openai-env:my-model');
    assert.deepEqual(engine.listAvailableModels(),
      [{ provider: 'openai-env', modelId: '', model: 'My-Model' }]);
  });

  test('keep a default of the environment through a launch without its variable', (t) => {
    const { sandbox, userFile, runtimeFile } = setUp(t);
    const storedDefault = () => {
      const { default_provider_id: provider, default_model_id: model } =
        JSON.parse(sandbox.read(runtimeFile));
      return `${provider}:${model}`;
    };
    sandbox.write(userFile, { providers: [{ provider_id: 'mine', model_name: 'Local' }] });
    process.env.ANTHROPIC_AUTH_TOKEN = 'token';
    assert.equal(engine.getDefaultModel(), 'anthropic-env:claude-opus-4-6');

    delete process.env.ANTHROPIC_AUTH_TOKEN;
    assert.equal(engine.getDefaultModel(), 'mine:local');
    assert.equal(view().default_provider_id, 'mine');
    engine.setLanguage('de');
    assert.equal(storedDefault(), 'anthropic-env:claude-opus-4-6');
    assert.equal(JSON.parse(sandbox.read(runtimeFile)).language, 'de');

    process.env.ANTHROPIC_AUTH_TOKEN = 'token';
    assert.equal(engine.getDefaultModel(), 'anthropic-env:claude-opus-4-6');

    // A choice this process cannot follow is another's to change; only none at all is filled in.
    delete process.env.ANTHROPIC_AUTH_TOKEN;
    for (const gone of ['removed', 'mine-env']) {
      sandbox.write(runtimeFile, { default_provider_id: gone, default_model_id: 'local' });
      assert.equal(engine.getDefaultModel(), 'mine:local');
      engine.setLanguage('fr');
      assert.equal(storedDefault(), `${gone}:local`);
    }
    sandbox.write(runtimeFile, { default_provider_id: ' ', language: 'fr' });
    assert.equal(engine.getDefaultModel(), 'mine:local');
    engine.setLanguage('de');
    assert.equal(storedDefault(), 'mine:local');
  });

  test('of two projects with their own files never write over each other\'s default', (t) => {
    const { sandbox, runtimeFile } = setUp(t);
    const projects = {
      a: [provider('pa', 'model-a1'), provider('pa', 'model-a2')],
      b: [provider('pb', 'model-b1')],
    };
    const files = {};
    for (const [name, entries] of Object.entries(projects)) {
      files[name] = path.join(sandbox.root, name, 'zelvane.json');
      process.env.ZELVANE_CONFIG_FILE = files[name];
      engine.saveUserProviders(entries);
    }
    process.env.ZELVANE_CONFIG_FILE = files.a;
    engine.setLanguage('de');
    const chosen = { ...JSON.parse(sandbox.read(runtimeFile)), default_model_id: 'model-a2' };
    sandbox.write(runtimeFile, chosen);
    const written = () => fs.statSync(runtimeFile).mtimeMs;
    const before = written();

    for (let turn = 0; turn < 4; turn += 1) {
      process.env.ZELVANE_CONFIG_FILE = files.b;
      assert.equal(engine.getDefaultModel(), 'pb:model-b1');
      process.env.ZELVANE_CONFIG_FILE = files.a;
      assert.equal(engine.getDefaultModel(), 'pa:model-a2');
    }
    assert.equal(written(), before);
    process.env.ZELVANE_CONFIG_FILE = files.b;
    engine.setCodeDiffTheme('nord');
    assert.deepEqual(JSON.parse(sandbox.read(runtimeFile)), { ...chosen, code_diff_theme: 'nord' });
  });

  test('log a malformed runtime file, privately, in the folder they name', async (t) => {
    const { sandbox, runtimeFile } = setUp(t);
    sandbox.write(runtimeFile, '{"language": "de",}');
    const logDir = engine.getLogDir();
    assert.equal(fs.existsSync(logDir), false);

    const { stderr } = await runInChild((restarted) => restarted.getDefaultModel());
    assert.equal(stderr, '');
    const log = path.join(logDir, 'zelvane.log');
    assert.match(sandbox.read(log), /^[\d-]+ [\d:]+ \| WARN \| Failed to parse runtime config at /);
    assert.deepEqual([modeOf(logDir), modeOf(log)], [0o700, 0o600]);
  });
});

describe('providers', () => {
  test('are saved, listed, shown masked and deleted', (t) => {
    const { sandbox, userFile } = setUp(t);
    engine.deleteUserProvider('openai', 'gpt-4o');
    assert.equal(fs.existsSync(userFile), false);

    engine.saveUserProviders([
      provider(' openai ', 'GPT-4o', { apiKey: 'sk-0123456789', temperature: NaN, topP: 0.5 }),
      provider('openai-env', 'gpt-4o'),
      provider('nameless', ' '),
      provider('mine', 'Local', { baseUrl: 'http://me:pass@host/v1?key=abc' }),
    ]);
    assert.deepEqual([modeOf(sandbox.configDir), modeOf(userFile)], [0o700, 0o600]);
    assert.deepEqual(engine.loadUserProviders()[0], {
      providerBrand: 'OpenAI',
      providerProtocol: 'OpenAI',
      providerId: 'openai',
      modelId: 'gpt-4o',
      modelName: 'GPT-4o',
      baseUrl: 'https://api.openai.com/v1',
      apiKey: 'sk-0123456789',
      providerDesc: 'OpenAI',
      isStreamEnable: true,
      contextWindow: 128000,
      inputMaxTokens: 128000,
      outputMaxTokens: 16384,
      temperature: 0,
      topP: 0.5,
      frequencyPenalty: 0,
      presencePenalty: 0,
      modalitiesInput: 'Text',
      modalitiesOutput: 'Text',
    });
    assert.deepEqual(view().providers.map((shown) => [shown.api_key, shown.base_url]), [
      ['sk-0***6789', 'https://api.openai.com/v1'],
      ['***', 'http://me:***@host/v1?key=***'],
    ]);

    engine.deleteUserProvider('mine', 'local');
    assert.equal(engine.loadUserProviders().length, 2);
    engine.deleteUserProvider(' mine ', ' Local ');
    assert.deepEqual(engine.listAvailableModels(),
      [{ provider: 'openai', modelId: 'gpt-4o', model: 'GPT-4o' }]);
  });

  test('written by hand survive being saved back', (t) => {
    const { sandbox, userFile, stored } = setUp(t);
    const untouched = { provider_id: 'other', model_name: 'm', comment: 'mine' };
    // Skipped by loading, as it names its model under the wrong key; kept with its key.
    const skipped = { provider_id: 'typo', model: 'm', api_key: 'kept' };
    sandbox.write(userFile, {
      note: [1],
      providers: [
        { provider_id: 'p', model_name: 'My-Model', api_key: ' k ', top_p: '0.7', context_window: -1 },
        untouched,
        { provider_id: 'p', model_name: ' My-Model', model_id: 'twin' },
        skipped,
        'no entry',
      ],
    });
    const [loaded] = engine.loadUserProviders();
    assert.equal('modelId' in loaded, false);
    engine.saveUserProviders([loaded]);
    engine.saveUserProviders([{ ...loaded, modelId: 'gpt-4o' }]);

    const { note, providers: [first, ...rest] } = stored();
    assert.deepEqual([note, rest], [[1], [untouched, skipped, 'no entry']]);
    assert.deepEqual([first.model_id, first.api_key, first.top_p, first.context_window],
      ['gpt-4o', ' k ', 0.7, 131072]);
  });

  test('replace the entries of their model, known by its id or by its name', (t) => {
    const { sandbox, userFile, stored } = setUp(t);
    const twin = (model_name, api_key) =>
      ({ provider_id: 'p', model_id: 'gpt-4o', model_name, api_key });
    sandbox.write(userFile, { providers: [twin('Work', 'k1'), twin('Home', 'k2')] });
    const keys = () => stored().providers.map((entry) => `${entry.model_name}=${entry.api_key}`);
    const names = () => engine.loadUserProviders().map((record) => record.modelName);

    // What no record replaces stays, alike or not.
    engine.saveUserProviders([provider('q', 'm')]);
    assert.deepEqual(keys(), ['Work=k1', 'Home=k2', 'm=key']);
    // Nor is one lost when all that were loaded are saved back, or one of them is.
    engine.saveUserProviders(engine.loadUserProviders());
    engine.saveUserProviders([provider('p', 'Home', { modelId: 'gpt-4o', apiKey: 'k2' })]);
    assert.deepEqual(keys(), ['Work=k1', 'Home=k2', 'm=key']);
    // A rename leaves no ghost of the old name.
    engine.saveUserProviders([provider(' p ', ' Office ', { modelId: ' gpt-4o ', apiKey: 'k3' })]);
    assert.deepEqual(keys(), ['Office=k3', 'm=key']);
    assert.deepEqual(names(), ['Office', 'm']);
    // A new id under the old name; and of two records that replace each other, the later stands.
    engine.saveUserProviders([
      provider('p', 'Office', { modelId: 'gpt-4.1', apiKey: 'k4' }),
      provider('p', 'Desk', { modelId: 'gpt-4.1', apiKey: 'k5' }),
      provider('r', 'm'),
    ]);
    assert.deepEqual(keys(), ['Desk=k5', 'm=key', 'm=key']);
  });

  test('cannot be deleted while they are the default', (t) => {
    const { sandbox, userFile, runtimeFile } = setUp(t);
    sandbox.write(userFile, {
      providers: [{ provider_id: 'a', model_name: 'One' }, { provider_id: 'b', model_name: 'Two' }],
    });
    assert.throws(() => engine.deleteUserProvider('A', 'one'),
      failure('Cannot delete the current or default model'));
    sandbox.write(runtimeFile, { default_provider_id: 'b', default_model_id: 'two', language: 1 });
    assert.throws(() => engine.deleteUserProvider('b', 'Two'),
      failure('Cannot delete the current or default model (raw id check)'));
  });

  test('are checked before anything is written', (t) => {
    const { userFile } = setUp(t);
    for (const [argument, expected] of [
      [{}, { code: 'InvalidArg' }],
      [[provider('p', 'm'), provider('p', undefined)],
        { code: 'InvalidArg', message: 'Missing field `modelName`' }],
      [[provider('p', 'm', { contextWindow: null })],
        { code: 'NumberExpected', message: / on CoreUserProviderConfig\.contextWindow$/ }],
    ]) {
      assert.throws(() => engine.saveUserProviders(argument), expected);
    }
    assert.equal(fs.existsSync(userFile), false);
  });
});

describe('MCP servers', () => {
  test('are saved, shown masked and deleted', (t) => {
    const { sandbox, userFile, stored } = setUp(t);
    const remote = { mcp_url: 'http://host/?a=1&token=01234567890', headers: { 'X-API-Key': 'k' } };
    sandbox.write(userFile, { mcp_servers: { remote }, mcpServers: null });
    engine.upsertMcpServer(' ', 'not even parsed');
    // An address may carry a password wherever it stands.
    const database = (password) => ({ DATABASE_URL: `postgres://app:${password}@db/main` });
    const files = {
      args: ['--db=postgres://app:pw0rd@db/x', 'https://u@h/'],
      command: 'x',
      enabled: true,
      env: { ...database('s3cret'), PATH: '/', TOKEN: 't' },
      mcp_desc: null,
    };
    engine.upsertMcpServer(' files ', JSON.stringify({ ...files, extra: 1 }));

    assert.equal(sandbox.read(userFile), JSON.stringify({
      mcpServers: { files, remote: { headers: remote.headers, mcp_url: remote.mcp_url } },
    }, null, 2));
    assert.deepEqual(view().mcp_servers, {
      files: {
        ...files,
        type: 'stdio',
        args: ['--db=postgres://app:***@db/x', 'https://u@h/'],
        env: { ...database('***'), PATH: '/', TOKEN: '***' },
      },
      remote: {
        type: 'sse',
        mcp_desc: null,
        enabled: true,
        mcp_url: 'http://host/?a=1&token=0123***7890',
        headers: { 'X-API-Key': '***' },
      },
    });

    assert.throws(() => engine.upsertMcpServer('files', '{"command": "y"} more'),
      failure(/^Failed to parse mcp server config JSON: /));
    engine.deleteMcpServer(' remote ');
    assert.deepEqual(stored(), { mcpServers: { files } });
  });
});

describe('the user file', () => {
  const providerEdits = [
    () => engine.saveUserProviders([provider('p', 'm')]),
    () => engine.deleteUserProvider('p', 'm'),
  ];
  const serverEdits = [
    () => engine.upsertMcpServer('s', '{"command": "x"}'),
    () => engine.deleteMcpServer('s'),
  ];

  test('is never replaced when it makes no sense', (t) => {
    const { sandbox, userFile } = setUp(t);
    for (const [text, edits, reason] of [
      ['{"providers": [],}', [...providerEdits, ...serverEdits, engine.loadUserProviders], 'line 1'],
      ['[null, null]', [...providerEdits, ...serverEdits], 'expected an object'],
      ['{"providers": {}}', providerEdits, 'providers is not an array'],
      ['{"mcp_servers": []}', serverEdits, 'mcpServers is not an object'],
    ]) {
      sandbox.write(userFile, text);
      for (const edit of edits) {
        assert.throws(edit, failure(new RegExp(`^Failed to parse user config: .*${reason}`)));
        assert.equal(sandbox.read(userFile), text);
      }
    }
  });

  test('keeps its link and its mode', (t) => {
    const { sandbox, userFile } = setUp(t);
    const real = sandbox.write('dotfiles/zelvane.json', {});
    fs.chmodSync(real, 0o640);
    fs.mkdirSync(sandbox.configDir);
    fs.symlinkSync(real, userFile);
    providerEdits[0]();
    assert.equal(JSON.parse(sandbox.read(real)).providers.length, 1);
    assert.equal(modeOf(real), 0o640);
  });

  test('says once what is wrong with a byte-order mark or a comment, and how to put it right', async (t) => {
    const { sandbox, userFile } = setUp(t);
    const cases = [
      ['\ufeff{"providers": []}', /it begins with a byte-order mark, which JSON does not allow: save it as UTF-8 without one/],
      ['// mine\n{"providers": []}', /line 1 holds a comment \(\/\/\), which JSON does not allow: remove it/],
      ['{\n  "providers": [\n    /* off */ {"provider_id": "p", "model_name": "http://x"}\n  ]\n}',
        /line 3 holds a comment \(\/\*\)/],
      // Each of them, so that one edit puts the file right.
      ['\ufeff{\r\n  "providers": []\r\n  // off\r\n}', /save it as UTF-8 without one; line 3 holds a comment \(\/\/\)/],
    ];
    for (const [text, expected] of cases) {
      sandbox.write(userFile, text);
      const opened = async ({ Session, createSessionId }) => {
        try {
          await Session.open(createSessionId());
        } catch (error) {
          return error.message;
        }
        return null;
      };
      const { result, stderr } = await runInChild(opened);
      assert.match(result, expected);
      const warnings = stderr.split('\n').filter(Boolean);
      assert.equal(warnings.length, 1, stderr);
      assert.match(warnings[0], /^Warning: Failed to parse config patch at \S+zelvane\.json: /);
      assert.match(warnings[0], expected);
      // And so do the functions that list and edit the file, which leave it as it is.
      for (const edit of [() => engine.loadUserProviders(), () => engine.saveUserProviders([])]) {
        assert.throws(edit, { message: RegExp(`^Failed to parse user config: .*${expected.source}`) });
      }
      assert.equal(sandbox.read(userFile), text);
    }
  });

  test('gives one warning, without its secrets, when it is malformed', async (t) => {
    const { sandbox, userFile } = setUp(t);
    for (const text of ['{"providers": "sk-MARK"}', '{"providers": [{"api_key": sk-MARK}]}']) {
      sandbox.write(userFile, text);
      const { result, stderr } = await runInChild((restarted) => restarted.listAvailableModels());
      assert.deepEqual(result, []);
      assert.match(stderr, /^Warning: Failed to parse config patch at \S+zelvane\.json: .+\n$/);
      assert.doesNotMatch(stderr, /MARK/);
    }
  });
});

test('two processes that save at the same moment lose nothing of each other', async (t) => {
  const ROUNDS = 60;
  // Each process adds an entry of its own to the user file, and sets a setting of its own in the
  // runtime file, which must still hold its last value when it comes to set the next.
  const saver = async (engine, { me, rounds, runtimeFile, entry }) => {
    const fs = require('node:fs');
    fs.writeFileSync(`ready-${me}`, '');
    while (!fs.existsSync('go')) await new Promise((resolve) => setTimeout(resolve, 1));
    const key = me === 'a' ? 'language' : 'code_highlight_theme';
    const set = me === 'a' ? engine.setLanguage : engine.setCodeHighlightTheme;
    let overwritten = 0;
    for (let round = 0; round < rounds; round++) {
      const stored = round > 0 && JSON.parse(fs.readFileSync(runtimeFile, 'utf8'))[key];
      if (round > 0 && stored !== `${me}${round - 1}`) overwritten++;
      set(`${me}${round}`);
      if (me === 'a') engine.upsertMcpServer(`a${round}`, '{"command": "x"}');
      else engine.saveUserProviders([{ ...entry, providerId: `b${round}` }]);
    }
    return overwritten;
  };
  // The second process may reach the files through links that the first does not take.
  const layouts = {
    'one path': () => [{}, {}],
    'a home through a link': ({ sandbox }) => {
      fs.symlinkSync(sandbox.home, 'home');
      return [{}, { HOME: path.resolve('home') }];
    },
    'a link to each file': ({ userFile, runtimeFile }) => {
      const real = (file) => path.resolve('dotfiles', path.basename(file));
      fs.mkdirSync('dotfiles');
      for (const file of [userFile, runtimeFile]) {
        fs.writeFileSync(real(file), '{}');
        fs.symlinkSync(real(file), file);
      }
      const named = { ZELVANE_CONFIG_FILE: real(userFile), ZELVANE_RUNTIME_CONFIG_FILE: real(runtimeFile) };
      return [{}, named];
    },
  };
  for (const [name, lay] of Object.entries(layouts)) {
    await t.test(name, async (each) => {
      const { sandbox, userFile, runtimeFile, stored } = setUp(each);
      fs.mkdirSync(sandbox.configDir, { recursive: true });
      const envs = lay({ sandbox, userFile, runtimeFile });
      const entry = provider('b', 'm');
      const children = ['a', 'b'].map((me, index) => {
        const env = envs[index];
        const own = env.ZELVANE_RUNTIME_CONFIG_FILE ??
          path.join(env.HOME ?? sandbox.home, path.relative(sandbox.home, runtimeFile));
        const input = { me, rounds: ROUNDS, runtimeFile: own, entry };
        return runInChild(saver, input, { env });
      });
      each.after(() => children.forEach(({ child }) => child.kill()));
      for (const [index, me] of ['a', 'b'].entries()) {
        await untilExists(`ready-${me}`, children[index].child);
      }
      sandbox.write('go', '');

      const ended = await Promise.all(children);
      const endings = ended.map(({ code, stderr, result }) => [code, stderr, result]);
      assert.deepEqual(endings, [[0, '', 0], [0, '', 0]]);
      const rounds = [...Array(ROUNDS).keys()];
      const { mcpServers, providers } = stored();
      assert.deepEqual(Object.keys(mcpServers).sort(), rounds.map((round) => `a${round}`).sort());
      assert.deepEqual(providers.map((entry) => entry.provider_id), rounds.map((round) => `b${round}`));
      const settings = JSON.parse(sandbox.read(runtimeFile));
      const last = [`a${ROUNDS - 1}`, `b${ROUNDS - 1}`];
      assert.deepEqual([settings.language, settings.code_highlight_theme], last);
    });
  }
});

test('the catalogs are listed', (t) => {
  setUp(t);
  const providers = engine.listProviderPresets();
  assert.equal(providers.length, 26);
  assert.deepEqual(providers[6], {
    providerId: 'gemini',
    providerBrand: 'Google Gemini',
    providerProtocol: 'Gemini',
    providerRegion: 'global',
    baseUrl: 'https://generativelanguage.googleapis.com/v1beta',
    apiKey: '',
    modelName: 'gemini-3-pro',
    providerDesc: 'Google Gemini',
  });

  const models = engine.listModelPresets();
  const order = models.map((model) => `${model.providerInc} ${model.modelId}`);
  assert.equal(models.length, 92);
  assert.deepEqual(order, order.toSorted());
  const { modelName, outputMaxTokens } = models.find((model) => model.modelId === 'minimax-m2-v2');
  assert.deepEqual([modelName, outputMaxTokens], ['MiniMax-M2', 131072]);
  assert.deepEqual([' GPT-5.4 ', ''].map(engine.getModelContextWindow), [1048576, 131072]);
});

describe('saves', () => {
  test('leave no copy behind when a host is killed in the middle of one', async (t) => {
    const { sandbox, userFile } = setUp(t);
    fs.mkdirSync(sandbox.configDir, { recursive: true });
    const copies = () => fs.readdirSync(sandbox.configDir).filter((name) => name.includes('.tmp.'));
    const saver = (engine, { entry }) => {
      for (let round = 0; ; round++) engine.saveUserProviders([{ ...entry, apiKey: `key-${round}` }]);
    };
    // A save takes a moment: the host is killed as soon as one is seen under way, until a kill
    // has come before its rename.
    for (let attempt = 0; copies().length === 0; attempt++) {
      assert.ok(attempt < 200, 'no kill came in the middle of a save');
      const running = runInChild(saver, { entry: provider('p', 'm') });
      const deadline = Date.now() + 30_000;
      while (copies().length === 0 && Date.now() < deadline) fs.readdirSync(sandbox.configDir);
      running.child.kill('SIGKILL');
      await running;
    }

    // This process lives, and has made its copy since it started; a copy older than the process
    // that has its number now was made by an earlier one.
    const own = `${path.basename(userFile)}.tmp.${process.pid}.0`;
    const reused = `${path.basename(userFile)}.tmp.${process.pid}.1`;
    for (const name of [own, reused]) sandbox.write(path.join(sandbox.configDir, name), '{}');
    fs.utimesSync(path.join(sandbox.configDir, reused), new Date(2001, 0), new Date(2001, 0));

    const started = await runInChild((engine) => engine.getAppConfig() && null);
    assert.equal(started.code, 0, started.stderr);
    assert.deepEqual(copies(), [own]);
  });

  test('keep a runtime file that could not be read for want of descriptors', async (t) => {
    const { runtimeFile } = setUp(t);
    engine.setWelcomeWizardDone(true);
    engine.setCodeHighlightTheme('nord');
    const before = fs.readFileSync(runtimeFile, 'utf8');

    const starved = (engine) => {
      const fs = require('node:fs');
      const held = [];
      const failures = [];
      try {
        for (;;) held.push(fs.openSync('/dev/null', 'r'));
      } catch {
        // Every descriptor is taken.
      }
      for (const language of ['de', 'fr']) {
        try {
          engine.setLanguage(language);
        } catch (error) {
          failures.push(error.message);
        }
      }
      for (const descriptor of held) fs.closeSync(descriptor);
      return failures;
    };
    const launcher = ['bash', '-c', 'ulimit -n 256 && exec "$@"', 'bash'];
    const { result, code, stderr } = await runInChild(starved, null, { launcher });
    assert.equal(code, 0, stderr);
    assert.equal(result.length, 2);
    for (const message of result) assert.match(message, /Too many open files/);
    assert.equal(fs.readFileSync(runtimeFile, 'utf8'), before);
    assert.equal(fs.existsSync(`${runtimeFile}.bak`), false);

    engine.setLanguage('de');
    const settings = JSON.parse(fs.readFileSync(runtimeFile, 'utf8'));
    assert.deepEqual([settings.is_welcome_wizard_done, settings.code_highlight_theme, settings.language], [true, 'nord', 'de']);
  });
});

test('a provider entry without model_name is named, with the missing key', async (t) => {
  const { sandbox, userFile } = setUp(t);
  sandbox.write(userFile, {
    providers: [{ provider_id: 'openai', model: 'gpt-4o', api_key: 'k' }, { model_name: 'm' }],
  });
  const opening = async (engine) => {
    try {
      await engine.Session.open(engine.createSessionId());
      return 'opened';
    } catch (error) {
      return error.message;
    }
  };
  const { result, stderr } = await runInChild(opening);
  const skipped = [
    `Skipped provider entry 1 ("openai") in ${userFile}: missing model_name`,
    `Skipped provider entry 2 in ${userFile}: missing provider_id`,
  ];
  assert.equal(result, `No provider configured: ${skipped.join('; ')}`);
  // Once, however many times the call loads the file.
  assert.equal(stderr, skipped.map((line) => `Warning: ${line}\n`).join(''));
});
