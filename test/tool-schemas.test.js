'use strict';

// The schemas that MCP servers publish, offered on each protocol to a provider that refuses what
// its service refuses, and the calls made with the offered form, as they reach the server.

const assert = require('node:assert/strict');
const path = require('node:path');
const test = require('node:test');
const { call, calling, engine, setUpWorkbench } = require('./support/session');
const { callsIn, schemaServer } = require('./support/schema-mcp-server');

const CORPUS = require('./fixtures/mcp-tool-schemas.json');
const PROTOCOLS = ['OpenAI', 'Anthropic', 'Gemini', 'Ollama'];
const SERVER = 'schemas';

/** The tools of the server as `request` offers them: their names and parameters. */
function offeredTools(request) {
  const { body } = request;
  const tools =
    request.protocol === 'Anthropic'
      ? body.tools.map(({ name, input_schema: schema }) => ({ name, schema }))
      : request.protocol === 'Gemini'
        ? body.tools[0].function_declarations.map(({ name, parameters }) => ({
            name,
            schema: parameters,
          }))
        : body.tools.map(({ function: { name, parameters } }) => ({ name, schema: parameters }));
  return tools.filter(({ name }) => name.startsWith(`${SERVER}_`));
}

/** A value that the model could give for `schema`, as the protocol offers it. */
function sampleOf(schema, depth = 0) {
  if (typeof schema !== 'object' || schema === null) return 'x';
  if (Array.isArray(schema.enum) && schema.enum.length > 0) return schema.enum[0];
  if (schema.const !== undefined) return schema.const;
  const alternatives = schema.anyOf ?? schema.oneOf;
  if (Array.isArray(alternatives) && alternatives.length > 0 && !schema.type) {
    return sampleOf(alternatives[0], depth);
  }
  const type = [schema.type].flat().find((each) => each && each !== 'null');
  if (type === 'object' || (!type && schema.properties)) {
    if (depth > 6) return {};
    return Object.fromEntries(
      Object.entries(schema.properties ?? {}).map(([key, below]) => [
        key,
        sampleOf(below, depth + 1),
      ]),
    );
  }
  if (type === 'array') {
    if (Array.isArray(schema.prefixItems)) return schema.prefixItems.map((each) => sampleOf(each));
    return depth > 6 || typeof schema.items !== 'object' ? [] : [sampleOf(schema.items, depth + 1)];
  }
  if (type === 'integer' || type === 'number') return schema.minimum ?? 1;
  if (type === 'boolean') return true;
  if (type === 'string' && schema.format === 'date-time') return '2024-01-02T03:04:05Z';
  return 'x';
}

/** Every key of `properties` anywhere in `schema`. */
function declaredKeys(schema, keys = new Set()) {
  if (Array.isArray(schema)) {
    for (const each of schema) declaredKeys(each, keys);
  } else if (typeof schema === 'object' && schema !== null) {
    if (typeof schema.properties === 'object' && schema.properties !== null) {
      for (const key of Object.keys(schema.properties)) keys.add(key);
    }
    for (const [key, below] of Object.entries(schema)) {
      if (!['enum', 'const', 'default', 'examples', 'example'].includes(key)) {
        declaredKeys(below, keys);
      }
    }
  }
  return keys;
}

/** Every key of every object in `value`, with the path to it. */
function* keysIn(value, at = []) {
  if (Array.isArray(value)) {
    for (const [index, each] of value.entries()) yield* keysIn(each, [...at, index]);
  } else if (typeof value === 'object' && value !== null) {
    for (const [key, each] of Object.entries(value)) {
      yield [key, [...at, key]];
      yield* keysIn(each, [...at, key]);
    }
  }
}

/** A reply that calls each tool of the server once, with arguments of the form offered. */
const callingEachTool = (request) =>
  calling(
    ...offeredTools(request).map(({ name, schema }) =>
      // Gemini is offered a tool without properties without parameters.
      call(name, sampleOf({ type: 'object', ...schema })),
    ),
  );

/**
 * Runs one turn on `protocol` with the server's `tools` on offer, in which the model calls each
 * once, and gives what the turn answered, the provider's requests and the calls that reached the
 * server.
 */
async function turnWithEachCalled(t, protocol, tools, { environment } = {}) {
  const origin = environment && 'https://api.openai.com';
  const bench = await setUpWorkbench(t, { origin, script: [callingEachTool, 'Done.'] });
  const { root } = bench.sandbox;
  const server = schemaServer(tools, path.join(root, 'tools.json'), path.join(root, 'calls'));
  if (environment) {
    bench.configure({ providers: [], mcpServers: { [SERVER]: server } });
    Object.assign(process.env, environment);
  } else {
    bench.configure({ providers: [bench.provider.entry(protocol)], mcpServers: { [SERVER]: server } });
  }
  const chat = await bench.open({ mode: 'build', approval: 'agent' });
  const answer = (await chat.session.execute('Use every tool.')).content;
  return { answer, requests: bench.provider.requests, calls: callsIn(path.join(root, 'calls')), chat };
}

/** Asserts that each of `tools` was called once, with keys that its own schema declares. */
function assertCalledInOwnForm(tools, calls, label) {
  assert.deepEqual(
    calls.map(({ name }) => name).sort(),
    tools.map(({ name }) => name).sort(),
    label,
  );
  const byName = new Map(tools.map((tool) => [tool.name, tool]));
  for (const { name, arguments: given } of calls) {
    assert.equal(typeof given, 'object', `${label} ${name}`);
    const keys = declaredKeys(byName.get(name).inputSchema);
    for (const [key, at] of keysIn(given)) {
      assert.ok(keys.has(key), `${label}: ${name} got ${JSON.stringify(at)}, not its own key`);
    }
  }
}

test('every schema of the corpus is offered on each protocol, and its calls reach the server in its own form', async (t) => {
  const tools = CORPUS.map(({ inputSchema }, index) => ({ name: `t${index}`, inputSchema }));
  // OpenAI takes at most 128 tools: the corpus goes in two halves, beside the engine's own.
  const half = Math.ceil(tools.length / 2);
  for (const protocol of PROTOCOLS) {
    for (const batch of [tools.slice(0, half), tools.slice(half)]) {
      await t.test(`${protocol} ${batch[0].name}`, async (each) => {
        const { answer, calls, requests } = await turnWithEachCalled(each, protocol, batch);
        assert.equal(answer, 'Done.', JSON.stringify(requests.at(-1)?.body).slice(0, 300));
        assertCalledInOwnForm(batch, calls, protocol);
        assert.equal(offeredTools(requests[0]).length, batch.length);
      });
    }
  }
});

// Shapes that servers publish and the corpus lacks.
const SHAPES = [
  { name: 'help', inputSchema: { type: 'object' } },
  {
    name: 'pick',
    inputSchema: {
      anyOf: [
        { type: 'object', properties: { id: { type: 'string' } }, required: ['id'] },
        { type: 'object', properties: { title: { type: 'string' } }, required: ['title'] },
      ],
    },
  },
  {
    name: 'chart',
    inputSchema: {
      type: 'object',
      properties: {
        point: { type: 'array', items: [{ type: 'number' }, { type: 'number' }], minItems: 2 },
      },
      required: ['point'],
    },
  },
  {
    name: 'search',
    inputSchema: {
      type: 'object',
      properties: {
        'filter[id]': { type: 'string' },
        $select: { type: 'array', items: { type: 'object', properties: { 'field name': { type: 'string' } } } },
        'page size': { type: 'integer' },
        page_size: { type: 'integer' },
      },
      required: ['filter[id]'],
    },
  },
  // Give one of the two, as widely used servers say it; and items that list what they require.
  {
    name: 'either',
    inputSchema: {
      type: 'object',
      properties: {
        path: { type: 'string' },
        url: { type: 'string' },
        rows: { type: 'array', items: { type: 'object', required: ['id'] } },
      },
      anyOf: [{ required: ['path'] }, { required: ['url'] }],
    },
  },
  { name: 'untyped', inputSchema: { properties: { q: { type: 'string' } }, required: ['q'] } },
  { name: 'dangling', inputSchema: { $ref: '#/definitions/EmptyRequest' } },
  {
    name: 'tree',
    inputSchema: {
      type: 'object',
      properties: { root: { $ref: '#/$defs/node' }, other: { $ref: '#/$defs/gone' } },
      $defs: {
        node: {
          type: 'object',
          properties: { label: { type: 'string' }, children: { type: 'array', items: { $ref: '#/$defs/node' } } },
        },
      },
    },
  },
];

test('a bare OPENAI_API_KEY answers with servers that offer what MCP servers publish', async (t) => {
  const { answer, calls, requests } = await turnWithEachCalled(t, 'OpenAI', SHAPES, {
    environment: { OPENAI_API_KEY: 'sk-test' },
  });
  assert.equal(answer, 'Done.');
  assertCalledInOwnForm(SHAPES, calls, 'OpenAI');
  const offered = Object.fromEntries(offeredTools(requests[0]).map(({ name, schema }) => [name, schema]));
  assert.deepEqual(offered.schemas_help, { type: 'object', properties: {} });
  assert.deepEqual(offered.schemas_chart.properties.point.items, { type: 'number' });
  assert.match(offered.schemas_chart.properties.point.description, /in this order/);
  assert.match(offered.schemas_dangling.description, /`#\/definitions\/EmptyRequest`, which the schema does not define/);
});

test('the shapes that MCP servers publish are offered on each protocol and called in the server\'s form', async (t) => {
  for (const protocol of PROTOCOLS) {
    await t.test(protocol, async (each) => {
      const { answer, calls, requests, chat } = await turnWithEachCalled(each, protocol, SHAPES);
      assert.equal(answer, 'Done.', JSON.stringify(requests.at(-1)?.body).slice(0, 300));
      assertCalledInOwnForm(SHAPES, calls, protocol);
      const help = offeredTools(requests[0]).find(({ name }) => name === `${SERVER}_help`);
      // Ollama is offered what OpenAI is; Gemini, a tool without properties with no parameters.
      const helpOffered = {
        OpenAI: { type: 'object', properties: {} },
        Ollama: { type: 'object', properties: {} },
        Anthropic: { type: 'object' },
        Gemini: undefined,
      };
      assert.deepEqual(help.schema, helpOffered[protocol]);
      const search = calls.find(({ name }) => name === 'search').arguments;
      assert.deepEqual(Object.keys(search).sort(), ['$select', 'filter[id]', 'page size', 'page_size']);
      assert.deepEqual(search.$select, [{ 'field name': 'x' }]);
      assert.deepEqual(calls.find(({ name }) => name === 'chart').arguments.point.length, protocol === 'Anthropic' ? 2 : 1);

      // The history keeps the server's keys, and the request after the call offers them again.
      const stored = JSON.parse(engine.loadSessionSnapshot(chat.id).messagesJson);
      const storedCall = stored
        .flatMap((message) => message.tool_calls ?? [])
        .find(({ name }) => name === `${SERVER}_search`);
      const storedArguments =
        typeof storedCall.arguments === 'string' ? JSON.parse(storedCall.arguments) : storedCall.arguments;
      assert.deepEqual(storedArguments, search);
      const { arguments: replayed } = requests[1].messages
        .flatMap(({ toolCalls = [] }) => toolCalls)
        .find(({ name }) => name === `${SERVER}_search`);
      const offeredSearch = offeredTools(requests[0]).find(({ name }) => name === `${SERVER}_search`);
      assert.deepEqual(
        Object.keys(typeof replayed === 'string' ? JSON.parse(replayed) : replayed).sort(),
        Object.keys(offeredSearch.schema.properties).sort(),
      );
    });
  }
});
