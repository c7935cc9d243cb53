'use strict';

// How each protocol spells the requests and replies of the scripted provider. A stream consists of
// its opening events (up to the end of the text) and its closing events (tool calls, finish reason
// and usage).

const serverSentEvent = (event) => `data: ${asText(event)}\n\n`;
const asText = (value) => (typeof value === 'string' ? value : JSON.stringify(value));
const nonEmpty = (list) => (list.length > 0 ? list : undefined);

/** Streams send the arguments of a call in pieces, which the client has to join. */
function argumentPieces(call) {
  const characters = [...asText(call.arguments)];
  const middle = Math.ceil(characters.length / 2);
  return [characters.slice(0, middle).join(''), characters.slice(middle).join('')];
}

/** Gives the value of JSON text, and anything else as it is. */
function asValue(text) {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

/** Reads the request shape that OpenAI and Ollama share. */
function readChatRequest({ messages, tools = [] }) {
  const isSystem = (message) => message.role === 'system';
  return {
    system: messages
      .filter(isSystem)
      .map((message) => message.content)
      .join('\n'),
    messages: messages
      .filter((message) => !isSystem(message))
      .map(({ role, content, tool_calls: calls = [], tool_call_id: id, tool_name: name }) =>
        neutralMessage(role, content ?? '', {
          toolCalls: calls.map((call) => [call.function.name, asValue(call.function.arguments)]),
          toolCallId: id ?? name,
        }),
      ),
    tools: tools.map((tool) => tool.function.name),
  };
}

function neutralMessage(role, text, { toolCalls = [], toolCallId } = {}) {
  const message = { role, text };
  if (toolCalls.length > 0) {
    message.toolCalls = toolCalls.map(([name, value]) => ({ name, arguments: value }));
  }
  if (toolCallId !== undefined) message.toolCallId = toolCallId;
  return message;
}

const openAi = {
  providerId: 'openai',
  basePath: '/v1',
  path: /\/chat\/completions$/,
  streamType: 'text/event-stream',
  frame: serverSentEvent,
  readRequest: readChatRequest,
  error: (error) => ({ error }),

  openingEvents: (reply) => [
    ...reply.reasoning.map((text) =>
      openAi.chunk(reply, { [reply.reasoningField ?? 'reasoning_content']: text }),
    ),
    ...reply.text.map((content) => openAi.chunk(reply, { content })),
  ],

  closingEvents: (reply) => [
    ...reply.toolCalls.flatMap((call, index) => {
      const [first, rest] = argumentPieces(call);
      return [openAi.toolCall(call, first), { function: { arguments: rest } }].map((piece) =>
        openAi.chunk(reply, { tool_calls: [{ index, ...piece }] }),
      );
    }),
    openAi.chunk(reply, {}, reply.finish),
    ...(reply.usage ? [{ ...openAi.chunk(reply), choices: [], usage: openAi.usage(reply) }] : []),
    '[DONE]',
  ],

  whole: (reply) => {
    const calls = reply.toolCalls.map((call) => openAi.toolCall(call, asText(call.arguments)));
    const content = reply.text.join('');
    const message = { role: 'assistant', content, tool_calls: nonEmpty(calls) };
    return {
      ...openAi.chunk(reply),
      object: 'chat.completion',
      choices: [{ index: 0, message, finish_reason: reply.finish }],
      usage: openAi.usage(reply),
    };
  },

  chunk: ({ model }, delta, finish = null) => ({
    id: 'chatcmpl-scripted',
    object: 'chat.completion.chunk',
    created: 1700000000,
    model,
    choices: [{ index: 0, delta, finish_reason: finish }],
  }),

  toolCall: ({ id, name }, text) => ({ id, type: 'function', function: { name, arguments: text } }),

  usage: ({ usage }) =>
    usage && {
      prompt_tokens: usage.input,
      completion_tokens: usage.output,
      total_tokens: usage.input + usage.output,
      prompt_tokens_details: { cached_tokens: usage.cached },
      completion_tokens_details: { reasoning_tokens: usage.thinking },
    },
};

const anthropic = {
  providerId: 'anthropic',
  basePath: '',
  path: /\/v1\/messages$/,
  streamType: 'text/event-stream',
  frame: (event) => `event: ${event.type}\n${serverSentEvent(event)}`,
  error: (error) => ({ type: 'error', error }),

  readRequest: ({ system = '', messages, tools = [] }) => ({
    system: typeof system === 'string' ? system : system.map((block) => block.text).join('\n'),
    messages: messages.flatMap(({ role, content }) => {
      if (role === 'user') {
        return content.map((block) =>
          block.type === 'tool_result'
            ? neutralMessage('tool', block.content, { toolCallId: block.tool_use_id })
            : neutralMessage('user', block.text),
        );
      }
      const calls = content.filter((block) => block.type === 'tool_use');
      return neutralMessage(role, content.map((block) => block.text ?? '').join(''), {
        toolCalls: calls.map((call) => [call.name, call.input]),
      });
    }),
    tools: tools.map((tool) => tool.name),
  }),

  openingEvents: (reply) => [
    {
      type: 'message_start',
      message: {
        ...anthropic.whole(reply),
        content: [],
        stop_reason: null,
        usage: reply.usage && { ...anthropic.usage(reply), output_tokens: 0 },
      },
    },
    ...anthropic.block(0, { type: 'thinking', thinking: '' }, 'thinking', reply.reasoning),
    ...anthropic.block(1, { type: 'text', text: '' }, 'text', reply.text),
  ],

  closingEvents: (reply) => [
    ...reply.toolCalls.flatMap((call, index) => {
      const start = { type: 'tool_use', id: call.id, name: call.name, input: {} };
      return anthropic.block(index + 2, start, 'partial_json', argumentPieces(call));
    }),
    {
      type: 'message_delta',
      delta: { stop_reason: anthropic.stopReason(reply), stop_sequence: null },
      usage: reply.usage && { output_tokens: reply.usage.output },
    },
    { type: 'message_stop' },
  ],

  whole: (reply) => ({
    id: 'msg_scripted',
    type: 'message',
    role: 'assistant',
    model: reply.model,
    content: [
      ...reply.reasoning.map((thinking) => ({ type: 'thinking', thinking })),
      ...reply.text.map((text) => ({ type: 'text', text })),
      ...reply.toolCalls.map(({ id, name, arguments: input }) => ({
        type: 'tool_use',
        id,
        name,
        input: asValue(input),
      })),
    ],
    stop_reason: anthropic.stopReason(reply),
    usage: anthropic.usage(reply),
  }),

  block: (index, start, key, pieces) => {
    if (pieces.length === 0) return [];
    const type = key === 'partial_json' ? 'input_json_delta' : `${key}_delta`;
    return [
      { type: 'content_block_start', index, content_block: start },
      ...pieces.map((text) => ({
        type: 'content_block_delta',
        index,
        delta: { type, [key]: text },
      })),
      { type: 'content_block_stop', index },
    ];
  },

  stopReason: ({ finish }) =>
    ({ stop: 'end_turn', length: 'max_tokens', tool_calls: 'tool_use' })[finish] ?? finish,

  usage: ({ usage }) =>
    usage && {
      input_tokens: usage.input - usage.cached,
      cache_read_input_tokens: usage.cached,
      cache_creation_input_tokens: usage.cacheCreation,
      output_tokens: usage.output,
    },
};

const gemini = {
  providerId: 'gemini',
  basePath: '/v1beta',
  path: /:(generateContent|streamGenerateContent\?alt=sse)$/,
  streamType: 'text/event-stream',
  frame: serverSentEvent,
  error: (error, code = 500) => ({ error: { code, ...error } }),

  readRequest: ({ systemInstruction, contents, tools = [] }) => ({
    system: systemInstruction?.parts[0].text ?? '',
    messages: contents.flatMap(({ role, parts }) => {
      if (role === 'user') {
        return parts.map(({ text, functionResponse: answer }) =>
          answer
            ? neutralMessage('tool', answer.response.output ?? asText(answer.response))
            : neutralMessage('user', text),
        );
      }
      const text = parts.map((part) => (part.thought ? '' : (part.text ?? ''))).join('');
      const calls = parts.flatMap((part) => part.functionCall ?? []);
      return neutralMessage('assistant', text, {
        toolCalls: calls.map((call) => [call.name, call.args]),
      });
    }),
    tools: tools.flatMap((tool) => tool.function_declarations).map((tool) => tool.name),
  }),

  openingEvents: (reply) =>
    gemini.textParts(reply).map((part) => ({
      candidates: [{ content: { role: 'model', parts: [part] } }],
    })),

  closingEvents: (reply) => [gemini.whole({ ...reply, reasoning: [], text: [] })],

  whole: (reply) => {
    const { usage, finish } = reply;
    const calls = reply.toolCalls.map((call) => ({
      functionCall: { name: call.name, args: asValue(call.arguments) },
      ...(call.signature && { thoughtSignature: call.signature }),
    }));
    const reasons = { stop: 'STOP', length: 'MAX_TOKENS', tool_calls: 'STOP' };
    return {
      candidates: [
        {
          content: { role: 'model', parts: [...gemini.textParts(reply), ...calls] },
          finishReason: reasons[finish] ?? finish,
        },
      ],
      usageMetadata: usage && {
        promptTokenCount: usage.input,
        cachedContentTokenCount: usage.cached,
        candidatesTokenCount: usage.output,
        thoughtsTokenCount: usage.thinking,
      },
    };
  },

  textParts: (reply) => [
    ...reply.reasoning.map((text) => ({ text, thought: true })),
    ...reply.text.map((text) => ({ text })),
  ],
};

const ollama = {
  providerId: 'ollama',
  basePath: '',
  path: /\/api\/chat$/,
  streamType: 'application/x-ndjson',
  frame: (line) => `${JSON.stringify(line)}\n`,
  readRequest: readChatRequest,
  error: (error) => ({ error: error.message }),

  openingEvents: ({ model, reasoning, text }) =>
    [
      ...reasoning.map((thinking) => ({ role: 'assistant', content: '', thinking })),
      ...text.map((content) => ({ role: 'assistant', content })),
    ].map((message) => ({ model, message, done: false })),

  closingEvents: (reply) => [ollama.whole({ ...reply, text: [] })],

  whole: ({ model, text, toolCalls, finish, usage }) => {
    const calls = toolCalls.map((call) => ({
      function: { name: call.name, arguments: asValue(call.arguments) },
    }));
    return {
      model,
      message: { role: 'assistant', content: text.join(''), tool_calls: nonEmpty(calls) },
      done: true,
      done_reason: finish === 'tool_calls' ? 'stop' : finish,
      prompt_eval_count: usage?.input,
      eval_count: usage?.output,
    };
  },
};

/** Keyed by the `provider_protocol` text of a provider entry. */
const WIRE_FORMATS = { OpenAI: openAi, Anthropic: anthropic, Gemini: gemini, Ollama: ollama };

module.exports = { WIRE_FORMATS };
