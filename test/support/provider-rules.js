'use strict';

// What the real services refuse of a conversation, checked on every request that a scripted
// provider receives: the order of turns, the pairing of calls and results, the patterns of ids and
// names, the types of arguments and the rules of tool schemas. A request that breaks one is
// answered as the service answers it, with its status and its own words, so that a request a real
// service would refuse fails the test that sent it. Gemini reads a tool schema as its own subset,
// formats and enums of strings included, with each `required` naming what its node defines; OpenAI
// and the Messages API take draft 2020-12 schemas, the first with one object schema that lists its
// properties at the top, the second with no combination there and keys of `properties` in its
// pattern; OpenAI takes at most 128 tools.
//
// Gemini 3 models sign their calls: the provider hands out a `thoughtSignature` with the first call
// of each reply, and refuses a later request whose calls lack the one they came with.

const OPENAI_NAME = /^[a-zA-Z0-9_-]{1,64}$/;
const MESSAGES_ID = /^[a-zA-Z0-9_-]+$/;
const GEMINI_NAME = /^[a-zA-Z_][a-zA-Z0-9_.:-]{0,63}$/;
const OPENAI_MAX_ID = 40;
const SKIP_SIGNATURE = 'skip_thought_signature_validator';

const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

// The keywords of the schema subset that Gemini reads; any other key is an unknown field to it.
const GEMINI_SCHEMA_KEYS = new Set([
  'type',
  'format',
  'title',
  'description',
  'nullable',
  'enum',
  'maxItems',
  'minItems',
  'properties',
  'required',
  'minProperties',
  'maxProperties',
  'minLength',
  'maxLength',
  'pattern',
  'example',
  'anyOf',
  'propertyOrdering',
  'default',
  'items',
  'minimum',
  'maximum',
]);

const isArraySchema = (schema) => [schema.type].flat().includes('array');

// The schema rules of each service, at every depth of a tool's parameters.

const Ajv2020 = require('ajv/dist/2020');

const draft2020 = new Ajv2020({ strict: false, validateFormats: false });
const SCHEMA_KEYS = ['items', 'additionalProperties', 'additionalItems', 'not', 'if', 'then',
  'else', 'contains', 'propertyNames', 'unevaluatedItems', 'unevaluatedProperties'];
const SCHEMA_LIST_KEYS = ['anyOf', 'oneOf', 'allOf', 'prefixItems'];
const SCHEMA_MAP_KEYS = ['properties', 'patternProperties', '$defs', 'definitions',
  'dependentSchemas'];
const MESSAGES_PROPERTY_KEY = /^[a-zA-Z0-9_.-]{1,64}$/;

/**
 * Calls `visit(schema, context)` for the schema and every schema below it, each position of a
 * draft-07 tuple included; `context` is the path of keys to it.
 */
function eachSchemaNode(schema, visit, context = []) {
  if (!isObject(schema)) return;
  visit(schema, context);
  for (const key of SCHEMA_KEYS) {
    const below = schema[key];
    if (Array.isArray(below)) {
      below.forEach((each, index) => eachSchemaNode(each, visit, [...context, key, index]));
    } else {
      eachSchemaNode(below, visit, [...context, key]);
    }
  }
  for (const key of SCHEMA_LIST_KEYS) {
    if (Array.isArray(schema[key])) {
      schema[key].forEach((each, index) => eachSchemaNode(each, visit, [...context, key, index]));
    }
  }
  for (const key of SCHEMA_MAP_KEYS) {
    for (const [name, below] of Object.entries(isObject(schema[key]) ? schema[key] : {})) {
      eachSchemaNode(below, visit, [...context, key, name]);
    }
  }
}

/** The first way in which `schema` is no valid draft 2020-12 schema, or null. */
function draft2020Error(schema) {
  if (!isObject(schema)) return null;
  const { $schema, ...rest } = schema;
  if (draft2020.validateSchema(rest)) return null;
  const [first] = draft2020.errors;
  return first;
}

/** Python's way of writing a value, as OpenAI's validator quotes one. */
const pythonic = (value) =>
  JSON.stringify(value)
    .replace(/"/g, "'")
    .replace(/([,:])(?=\S)/g, '$1 ');

/** What OpenAI refuses of the parameters of function `name`. */
function openAiSchemaRefusal(name, parameters) {
  if (parameters === undefined) return;
  const top = isObject(parameters) ? parameters : {};
  if (top.type !== 'object' || ['oneOf', 'anyOf', 'allOf', 'enum', 'not'].some((key) => key in top)) {
    refuse(
      `Invalid schema for function '${name}': schema must have type 'object' and not have ` +
        "'oneOf'/'anyOf'/'allOf'/'enum'/'not' at the top level.",
    );
  }
  if (!isObject(top.properties)) {
    refuse(`Invalid schema for function '${name}': In context=(), object schema missing properties.`);
  }
  const invalid = draft2020Error(parameters);
  if (invalid) {
    const types = invalid.params?.type;
    const value = invalid.instancePath
      .split('/')
      .slice(1)
      .reduce((at, step) => at?.[step.replace(/~1/g, '/').replace(/~0/g, '~')], parameters);
    refuse(
      `Invalid schema for function '${name}': ${pythonic(value)} is not of type ` +
        `${[types ?? 'object'].flat().map((type) => `'${type}'`).join(', ')}.`,
    );
  }
  eachSchemaNode(parameters, (schema, context) => {
    if (isArraySchema(schema) && schema.items === undefined) {
      const where = context.map((step) => `'${step}'`).join(', ');
      refuse(
        `Invalid schema for function '${name}': In context=(${where}), array schema missing ` +
          'items.',
      );
    }
  });
}

/** What the Messages API refuses of the `input_schema` of tool number `index`. */
function messagesSchemaRefusal(index, schema = {}) {
  const where = `tools.${index}.custom.input_schema`;
  if (['oneOf', 'allOf', 'anyOf'].some((key) => key in schema)) {
    refuse(`${where}: input_schema does not support oneOf, allOf, or anyOf at the top level`);
  }
  eachSchemaNode(schema, (node, context) => {
    if (!isObject(node.properties)) return;
    if (Object.keys(node.properties).some((key) => !MESSAGES_PROPERTY_KEY.test(key))) {
      refuse(
        `${[where, ...context, 'properties'].join('.')}: Property keys should match pattern ` +
          "'^[a-zA-Z0-9_.-]{1,64}$'",
      );
    }
  });
  if (draft2020Error(schema)) {
    refuse(
      `${where}: JSON schema is invalid. It must match JSON Schema draft 2020-12 ` +
        '(https://json-schema.org/draft/2020-12).',
    );
  }
}

/** What Gemini refuses of the parameters of the declaration at `where`. */
function geminiSchemaRefusal(where, parameters) {
  eachSchemaNode(parameters, (schema, context) => {
    const at = [where, 'parameters', ...context].join('.');
    for (const key of Object.keys(schema)) {
      if (!GEMINI_SCHEMA_KEYS.has(key)) {
        refuse(`Invalid JSON payload received. Unknown name "${key}" at '${at}': Cannot find field.`);
      }
    }
    if (Array.isArray(schema.items)) {
      refuse(
        `Invalid JSON payload received. Unknown name "items" at '${at}': Proto field is not ` +
          'repeating, cannot start list.',
      );
    }
    if (isArraySchema(schema) && schema.items === undefined) {
      refuse(`* ${at}.items: missing field.`);
    }
    if (isObject(schema.properties) && Object.keys(schema.properties).length === 0) {
      refuse(`* GenerateContentRequest.${at}.properties: should be non-empty for OBJECT type`);
    }
    (Array.isArray(schema.required) ? schema.required : []).forEach((name, index) => {
      if (!isObject(schema.properties) || !(name in schema.properties)) {
        refuse(`* GenerateContentRequest.${at}.required[${index}]: property is not defined`);
      }
    });
    const type = [schema.type].flat().find((each) => each !== 'null') ?? 'string';
    const formats = GEMINI_FORMATS[type] ?? [];
    if (schema.format !== undefined && !formats.includes(schema.format)) {
      const taken = formats.map((format) => `'${format}'`).join(' and ');
      refuse(
        `* ${at}.format: ${taken ? `only ${taken} are` : 'no format is'} supported for ` +
          `${type.toUpperCase()} type`,
      );
    }
    (Array.isArray(schema.enum) ? schema.enum : []).forEach((value, index) => {
      if (typeof value !== 'string') {
        refuse(`Invalid value at '${at}.enum[${index}]' (TYPE_STRING), ${JSON.stringify(value)}`);
      }
    });
  });
}

class Refusal extends Error {
  constructor(message, code = null) {
    super(message);
    this.code = code;
  }
}

function refuse(message, code) {
  throw new Refusal(message, code);
}

const OPENAI_MAX_TOOLS = 128;
// The formats that Gemini takes, by the type they qualify; it refuses any other.
const GEMINI_FORMATS = {
  integer: ['int32', 'int64'],
  number: ['float', 'double'],
  string: ['enum', 'date-time'],
};

const openAi = {
  reply: (message, code) => ({
    status: 400,
    error: { message, type: 'invalid_request_error', param: null, code },
  }),

  check({ messages = [], tools = [] }) {
    if (tools.length > OPENAI_MAX_TOOLS) {
      refuse(
        `Invalid 'tools': array too long. Expected an array with maximum length ` +
          `${OPENAI_MAX_TOOLS}, but got an array with length ${tools.length} instead.`,
        'array_above_max_length',
      );
    }
    tools.forEach((tool, index) => {
      const { name, parameters } = tool.function ?? {};
      if (!OPENAI_NAME.test(name ?? '')) {
        refuse(
          `Invalid 'tools[${index}].function.name': string does not match pattern. Expected a ` +
            "string that matches the pattern '^[a-zA-Z0-9_-]+$'.",
        );
      }
      openAiSchemaRefusal(name, parameters);
    });

    let open = null; // The calls of the last assistant message not yet answered.
    const closeTurn = () => {
      if (open && open.size > 0) {
        refuse(
          "An assistant message with 'tool_calls' must be followed by tool messages responding " +
            "to each 'tool_call_id'. The following tool_call_ids did not have response " +
            `messages: ${[...open].join(', ')}`,
        );
      }
      open = null;
    };
    messages.forEach((message, index) => {
      if (message.role === 'tool') {
        if (!open || !open.delete(message.tool_call_id)) {
          refuse(
            "Invalid parameter: messages with role 'tool' must be a response to a preceeding " +
              "message with 'tool_calls'.",
          );
        }
        return;
      }
      closeTurn();
      if (message.role !== 'assistant' || !message.tool_calls) return;
      open = new Set();
      message.tool_calls.forEach((call, callIndex) => {
        const where = `messages[${index}].tool_calls[${callIndex}]`;
        if (typeof call.id !== 'string' || call.id.length > OPENAI_MAX_ID) {
          refuse(
            `Invalid '${where}.id': string too long. Expected a string with maximum length ` +
              `${OPENAI_MAX_ID}, but got a string with length ${call.id?.length} instead.`,
          );
        }
        if (!OPENAI_NAME.test(call.function?.name ?? '')) {
          refuse(
            `Invalid '${where}.function.name': string does not match pattern. Expected a string ` +
              "that matches the pattern '^[a-zA-Z0-9_-]{1,64}$'.",
          );
        }
        if (typeof call.function.arguments !== 'string') {
          refuse(`Invalid type for '${where}.function.arguments': expected a string.`);
        }
        open.add(call.id);
      });
    });
    closeTurn();
  },
};

const messagesApi = {
  reply: (message) => ({ status: 400, error: { type: 'invalid_request_error', message } }),

  check({ messages = [], tools = [] }) {
    tools.forEach((tool, index) => {
      if (!OPENAI_NAME.test(tool.name ?? '')) {
        refuse(`tools.${index}.custom.name: String should match pattern '^[a-zA-Z0-9_-]{1,64}$'`);
      }
      messagesSchemaRefusal(index, tool.input_schema);
    });
    if (messages[0]?.role !== 'user') refuse('messages: first message must use the "user" role');

    let open = []; // The ids of the calls in the message before.
    messages.forEach((message, index) => {
      if (index > 0 && messages[index - 1].role === message.role) {
        refuse(
          `messages: roles must alternate between "user" and "assistant", but found multiple ` +
            `"${message.role}" roles in a row`,
        );
      }
      const blocks =
        typeof message.content === 'string'
          ? [{ type: 'text', text: message.content }]
          : message.content;
      if (blocks.length === 0) {
        refuse(
          `messages.${index}: all messages must have non-empty content except for the optional ` +
            'final assistant message',
        );
      }
      const answered = new Set();
      blocks.forEach((block, blockIndex) => {
        const where = `messages.${index}.content.${blockIndex}`;
        if (block.type === 'text' && block.text === '') {
          refuse('messages: text content blocks must be non-empty');
        }
        if (block.type === 'text' && block.text.trim() === '') {
          refuse('messages: text content blocks must contain non-whitespace text');
        }
        if (block.type === 'tool_use') {
          if (!MESSAGES_ID.test(block.id ?? '')) {
            refuse(`${where}.tool_use.id: String should match pattern '^[a-zA-Z0-9_-]+$'`);
          }
          if (!OPENAI_NAME.test(block.name ?? '')) {
            refuse(`${where}.tool_use.name: String should match pattern '^[a-zA-Z0-9_-]{1,64}$'`);
          }
          if (!isObject(block.input)) refuse(`${where}.tool_use.input: Input should be an object`);
        }
        if (block.type === 'tool_result') {
          if (!open.includes(block.tool_use_id)) {
            refuse(
              `${where}: unexpected \`tool_use_id\` found in \`tool_result\` blocks: ` +
                `${block.tool_use_id}. Each \`tool_result\` block must have a corresponding ` +
                '`tool_use` block in the previous message.',
            );
          }
          answered.add(block.tool_use_id);
        }
      });
      const missing = open.filter((id) => !answered.has(id));
      if (missing.length > 0) {
        refuse(
          `messages.${index - 1}: \`tool_use\` ids were found without \`tool_result\` blocks ` +
            `immediately after: ${missing.join(', ')}. Each \`tool_use\` block must have a ` +
            'corresponding `tool_result` block in the next message.',
        );
      }
      open = blocks.filter((block) => block.type === 'tool_use').map((block) => block.id);
    });
    if (open.length > 0) {
      refuse(
        `messages.${messages.length - 1}: \`tool_use\` ids were found without \`tool_result\` ` +
          `blocks immediately after: ${open.join(', ')}. Each \`tool_use\` block must have a ` +
          'corresponding `tool_result` block in the next message.',
      );
    }
  },
};

const GEMINI_NAME_TEXT =
  'Invalid function name. Must start with a letter or an underscore. Must be alphameric ' +
  '(a-z, A-Z, 0-9), underscores (_), dots (.), colons (:) or dashes (-), with a maximum length ' +
  'of 64.';

const RESPONSE_AFTER_CALL =
  'Please ensure that function response turn comes immediately after a function call turn.';

const gemini = {
  reply: (message) => ({
    status: 400,
    error: { message, status: 'INVALID_ARGUMENT' },
  }),

  check({ contents = [], tools = [] }, model, signatures) {
    tools.forEach((tool, toolIndex) => {
      (tool.function_declarations ?? []).forEach((declaration, index) => {
        const where = `tools[${toolIndex}].function_declarations[${index}]`;
        if (!GEMINI_NAME.test(declaration.name ?? '')) {
          refuse(`* ${where}.name: ${GEMINI_NAME_TEXT}`);
        }
        geminiSchemaRefusal(where, declaration.parameters);
      });
    });

    const signed = /^gemini-3/.test(model ?? '');
    let before = null; // The turn before, as "user", "response" or "model".
    let calls = []; // The names of the calls of the last model turn.
    contents.forEach(({ role, parts = [] }, index) => {
      if (parts.length === 0) {
        refuse(
          `* GenerateContentRequest.contents[${index}].parts: contents.parts must not be empty.`,
        );
      }
      if (parts.some((part) => part.text === '')) {
        refuse(
          'Unable to submit request because it has an empty text parameter. Add a value to the ' +
            'parameter and try again.',
        );
      }
      const responses = parts.filter((part) => part.functionResponse);
      const called = parts.filter((part) => part.functionCall);
      if (role === 'model' && before === null) {
        refuse("Please ensure that the first turn is a user turn, not the model's.");
      }
      if (calls.length > 0 && responses.length === 0) {
        refuse(RESPONSE_AFTER_CALL);
      }
      if (responses.length > 0) {
        const names = responses.map((part) => part.functionResponse.name);
        if (before !== 'model' || names.length !== calls.length) {
          refuse(
            'Please ensure that the number of function response parts is equal to the number of ' +
              'function call parts of the function call turn.',
          );
        }
        if (names.some((name, at) => name !== calls[at])) {
          refuse(
            'Please ensure that each function response part names the function of the call it ' +
              'answers.',
          );
        }
      }
      if (called.length > 0) {
        if (before !== 'user' && before !== 'response') {
          refuse(
            'Please ensure that function call turn comes immediately after a user turn or after ' +
              'a function response turn.',
          );
        }
        called.forEach((part, at) => {
          const where = `contents[${index}].parts[${parts.indexOf(part)}]`;
          const { name, args } = part.functionCall;
          if (!GEMINI_NAME.test(name ?? '')) {
            refuse(`* ${where}.function_call.name: ${GEMINI_NAME_TEXT}`);
          }
          if (!isObject(args)) {
            refuse(
              `Invalid value at '${where}.function_call.args' ` +
                `(type.googleapis.com/google.protobuf.Struct), ${JSON.stringify(args)}`,
            );
          }
          const signature = part.thoughtSignature;
          if (signed && signature === undefined && at === 0) {
            refuse(
              'Function call is missing a thought_signature in functionCall parts. This is ' +
                'required for tools to work correctly, and missing thought_signature may lead to ' +
                'degraded model performance. Additional data, function call ' +
                `\`${name}\`, position ${index + 1}. Please refer to ` +
                'https://ai.google.dev/gemini-api/docs/thought-signatures for more details.',
            );
          }
          if (signed && signature !== undefined && signature !== SKIP_SIGNATURE) {
            if (signatures.get(signature) !== name) {
              refuse(
                `Corrupted thought signature. Function call \`${name}\`, position ${index + 1}.`,
              );
            }
          }
        });
      }
      calls = called.map((part) => part.functionCall.name);
      if (role === 'model') before = 'model';
      else before = responses.length > 0 && responses.length === parts.length ? 'response' : 'user';
    });
    if (calls.length > 0) {
      refuse(RESPONSE_AFTER_CALL);
    }
  },
};

/**
 * Google's own page for a path outside the API, as a base address without its version path gives:
 * a web page that names the path asked, and nothing of the model.
 */
function geminiPathOutsideApi(path) {
  if (/^\/v1(beta|alpha)?\//.test(path)) return null;
  const asked = path.split('?')[0].replace(/&/g, '&amp;').replace(/</g, '&lt;');
  return {
    status: 404,
    headers: { 'content-type': 'text/html; charset=UTF-8' },
    raw:
      '<!DOCTYPE html>\n<html lang=en>\n  <meta charset=utf-8>\n  <title>Error 404 (Not Found)!!1' +
      '</title>\n  <p><b>404.</b> <ins>That’s an error.</ins>\n  <p>The requested URL <code>' +
      `${asked}</code> was not found on this server.  <ins>That’s all we know.</ins>\n`,
  };
}

const ollama = {
  reply: (message) => ({ status: 400, error: { message } }),

  check({ messages = [] }) {
    let calls = [];
    for (const message of messages) {
      if (message.role === 'tool') {
        if (!calls.includes(message.tool_name)) {
          refuse(
            `invalid tool message: tool_name ${JSON.stringify(message.tool_name ?? '')} names no ` +
              'tool that the assistant called',
          );
        }
        continue;
      }
      calls = [];
      for (const call of message.tool_calls ?? []) {
        if (!isObject(call.function?.arguments)) {
          refuse(
            `json: cannot unmarshal ${typeof call.function?.arguments} into Go struct field ` +
              'ChatRequest.messages.tool_calls.function.arguments of type ' +
              'api.ToolCallFunctionArguments',
          );
        }
        calls.push(call.function.name);
      }
    }
  },
};

/**
 * Thinking models of the OpenAI protocol, by their name at the service, with the words in which
 * each refuses an assistant message of the running turn whose calls lack their reasoning. They
 * stream `reasoning_content` with every reply, and want it back on the calls of the same turn: the
 * turn begins at the last user message. Reasoning of earlier turns may be left out.
 */
const THINKING = [
  [
    /^kimi-k2(\.\d+|-thinking)/,
    (index) =>
      `thinking is enabled but reasoning_content is missing in assistant tool call message at ` +
      `index ${index}`,
  ],
  [
    /^deepseek-(reasoner|v3\.2-thinking)/,
    () => 'The `reasoning_content` in the thinking mode must be passed back to the API.',
  ],
];

const thinkingOf = (model = '') => {
  const name = model.toLowerCase().split('/').at(-1);
  return THINKING.find(([pattern]) => pattern.test(name));
};

function checkThinking({ model, messages = [] }) {
  const thinking = thinkingOf(model);
  if (!thinking) return;
  const turnStart = messages.findLastIndex((message) => message.role === 'user');
  messages.forEach((message, index) => {
    if (index < turnStart || message.role !== 'assistant' || !message.tool_calls?.length) return;
    if (typeof message.reasoning_content !== 'string' || message.reasoning_content === '') {
      refuse(thinking[1](index));
    }
  });
}

const RULES = { OpenAI: openAi, Anthropic: messagesApi, Gemini: gemini, Ollama: ollama };

/** The rules of one provider, which remembers the signatures it handed out. */
class ProviderRules {
  #signatures = new Map(); // Signature → the name of the call it came with.
  #count = 0;

  /** The reply that refuses `request`, or nothing when the service would take it. */
  refusal(request) {
    if (request.protocol === 'Gemini') {
      const page = geminiPathOutsideApi(request.path);
      if (page) return page;
    }
    const rules = RULES[request.protocol];
    try {
      rules.check(request.body, request.model, this.#signatures);
      if (request.protocol === 'OpenAI') checkThinking(request.body);
      return null;
    } catch (error) {
      if (!(error instanceof Refusal)) throw error;
      return rules.reply(error.message, error.code);
    }
  }

  /** The reasoning of a reply to `request`: a thinking model always gives some. */
  reasoning(request, given) {
    if (given.length > 0 || request.protocol !== 'OpenAI' || !thinkingOf(request.model)) {
      return given;
    }
    return [`Thinking it over (${++this.#count}).`];
  }

  /** Signs the first of the calls that answer `request`, as Gemini 3 models do. */
  sign(request, calls) {
    if (request.protocol !== 'Gemini' || !/^gemini-3/.test(request.model ?? '')) return;
    if (calls.length === 0 || calls[0].signature) return;
    calls[0].signature = `signature-${++this.#count}`;
    this.#signatures.set(calls[0].signature, calls[0].name);
  }
}

module.exports = { ProviderRules, SKIP_SIGNATURE };
