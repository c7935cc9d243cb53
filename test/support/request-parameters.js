'use strict';

// The parameters beside the conversation that the real services refuse, each with the service's
// own status and words: an output limit above the model's published maximum, the fields that
// OpenAI's and xAI's reasoning models do not take, `temperature` beside `top_p` for the newer
// Claude models, and input and output together above a window that the test gave the provider, in
// the words of the server that the test names. Ollama refuses nothing: it cuts a prompt longer
// than its window from the front, as the real server does, so the model sees what is left. The
// scripted provider asks here about every request, so a request that a service would refuse fails
// the test that sent it, whatever the test meant to check.

/** The most output each model takes, by its name at the service. */
const OPENAI_MAXIMA = [
  [/^(gpt-4o|gpt-4o-mini|chatgpt-4o-latest)$/, 16_384],
  [/^gpt-4\.1(-mini|-nano)?$/, 32_768],
  [/^gpt-4-turbo$/, 4_096],
  [/^gpt-5/, 128_000],
  [/^(o1|o3|o3-mini|o3-pro|o4-mini)$/, 100_000],
];
/** Models of other services that speak the protocol, with the words in which each refuses more. */
const OTHER_MAXIMA = [
  [
    /^deepseek-chat$/,
    8_192,
    (maximum) => `Invalid max_tokens value, the valid range of max_tokens is [1, ${maximum}]`,
  ],
];
const MESSAGES_MAXIMA = [
  [/^claude-opus-4-6$/, 128_000],
  [/^claude-(opus-4-5|sonnet-4-5|haiku-4-5|sonnet-4)$/, 64_000],
  [/^claude-opus-4(-1)?$/, 32_000],
];

/** OpenAI's reasoning models, wherever they are served. */
const REASONING = /^(o1|o3|o4-mini|gpt-5)/;
/** What they refuse whatever its value, zero included. */
const REASONING_REFUSES = [
  'frequency_penalty',
  'presence_penalty',
  'logprobs',
  'top_logprobs',
  'logit_bias',
];
/** xAI's reasoning models, which refuse both penalties, zero included. */
const XAI_REASONING = /^grok-(3-mini|[4-9]|\d{2,})/;
const XAI_REFUSES = { presence_penalty: 'presencePenalty', frequency_penalty: 'frequencyPenalty' };
/** The window of a stock Ollama server, where a request names none. */
const OLLAMA_DEFAULT_WINDOW = 4096;

/**
 * The name as the service knows it: without a gateway's "vendor/" prefix or a dated snapshot's
 * suffix, and for Claude with dashes where a gateway may write dots.
 */
function serviceName(model = '') {
  const name = model.toLowerCase().split('/').at(-1).replace(/-\d{8}$/, '');
  return name.startsWith('claude-') ? name.replaceAll('.', '-') : name;
}

const maximumOf = (table, name) => table.find(([pattern]) => pattern.test(name))?.[1];

/** Claude 4.1 and later. */
function isClaudeFrom41(name) {
  const version = /^claude-(?:opus|sonnet|haiku)-(\d+)(?:-(\d{1,2}))?$/.exec(name);
  if (!version) return false;
  const [major, minor = 0] = version.slice(1).map(Number);
  return major > 4 || (major === 4 && minor >= 1);
}

const CJK = /[\u3000-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uf900-\ufaff]/u;
const LATIN = /[\u0000-\u036f\u1e00-\u1eff\u2000-\u206f]/u;
/** Cyrillic, Greek, Hebrew and Arabic, which tokenizers take about three letters at a time. */
const ALPHABETS = /[\u0370-\u052f\u0590-\u06ff\u0750-\u077f\u1f00-\u1fff]/u;

/**
 * What a tokenizer would make of this text, near enough: four characters a token in Latin
 * script, one and a half in CJK, three in Cyrillic, Greek, Hebrew and Arabic, and a token a
 * character in any other script.
 */
function textTokens(text) {
  let latin = 0;
  let cjk = 0;
  let alphabets = 0;
  let other = 0;
  for (const character of text) {
    if (LATIN.test(character)) latin += 1;
    else if (CJK.test(character)) cjk += 1;
    else if (ALPHABETS.test(character)) alphabets += 1;
    else other += 1;
  }
  return Math.ceil(latin / 4 + cjk / 1.5 + alphabets / 3 + other);
}

/** What a tokenizer would make of the request's input. */
function inputTokens(body) {
  const { messages, system, tools, contents, systemInstruction } = body;
  return textTokens(JSON.stringify([messages, system, tools, contents, systemInstruction]));
}

function openAiRefusal(message, { param = null, code = null } = {}) {
  return { status: 400, error: { message, type: 'invalid_request_error', param, code } };
}

function messagesRefusal(message) {
  return { status: 400, error: { type: 'invalid_request_error', message } };
}

/** A body that a server writes in its own form, not in OpenAI's. */
const ownBody = (status, body) => ({ status, raw: JSON.stringify(body) });

/**
 * The refusal of a local server or gateway that words its window in its own way, or nothing where
 * it takes the request: Text Generation Inference ("tgi"), SGLang ("sglang", which refuses an input
 * longer than the window in other words), LM Studio ("lmstudio", and "lmstudio-old" for its older
 * words; it takes any output and refuses only an input that passes the window) and OpenRouter.
 */
function ownWordsRefusal(server, window, input, output) {
  const unseen = unseenWordsRefusal(server, window, input, output);
  if (unseen !== null) return unseen;
  if (server === 'lmstudio' || server === 'lmstudio-old') {
    if (input < window) return undefined;
    const error =
      server === 'lmstudio'
        ? 'The number of tokens to keep from the initial prompt is greater than the context ' +
          `length (n_keep: ${input} >= n_ctx: ${window}). Try to load the model with a larger ` +
          'context length, or provide a shorter input.'
        : `Trying to keep the first ${input} tokens when context the overflows. However, the ` +
          `model is loaded with context length of only ${window} tokens, which is not enough.`;
    return ownBody(400, { error });
  }
  if (server === 'sglang' && input > window) {
    return ownBody(400, {
      object: 'error',
      message:
        `The input (${input} tokens) is longer than the model's context length (${window} ` +
        'tokens).',
      type: 'BadRequestError',
      param: null,
      code: 400,
    });
  }
  if (input + output <= window) return undefined;
  const words = {
    tgi: () =>
      ownBody(422, {
        error:
          `Input validation error: \`inputs\` tokens + \`max_new_tokens\` must be <= ${window}. ` +
          `Given: ${input} \`inputs\` tokens and ${output} \`max_new_tokens\``,
        error_type: 'validation',
      }),
    sglang: () =>
      ownBody(400, {
        object: 'error',
        message:
          "Requested token count exceeds the model's maximum context length of " +
          `${window} tokens. You requested a total of ${input + output} tokens: ${input} tokens ` +
          `from the input messages and ${output} tokens for the completion. Please reduce the ` +
          'number of tokens in the input messages or the completion to fit within the limit.',
        type: 'BadRequestError',
        param: null,
        code: 400,
      }),
    openrouter: () => ({
      status: 400,
      error: {
        message:
          `This endpoint's maximum context length is ${window} tokens. However, you requested ` +
          `about ${input + output} tokens (${input} of text input, ${output} in the output). ` +
          'Please reduce the length of either one, or use the "middle-out" transform to ' +
          'compress your prompt automatically.',
        code: 400,
      },
    }),
  };
  return words[server]();
}

/** Groups a number's thousands with a no-break space, as some servers print them. */
const spaced = (number) => number.toLocaleString('en-US').replace(/,/g, '\u00a0');

/**
 * Refusals in words that no server of the shared list uses, to show that the words beside each
 * number are read rather than the sentence: "no-count" says only that the input is too long,
 * "prompt-bound" names a bound of the prompt, "spaced" groups thousands with spaces and
 * "proxy-413" is a proxy's page for a body too large for it. Each but "spaced" refuses an input
 * that passes the window alone. Null for another server.
 */
function unseenWordsRefusal(server, window, input, output) {
  const pages = {
    'no-count': () =>
      input <= window ? undefined : ownBody(400, { message: 'Input is too long for requested model.' }),
    'prompt-bound': () =>
      input <= window
        ? undefined
        : ownBody(400, {
            error: {
              message:
                `This model's maximum prompt length is ${window} but the request contains ` +
                `${input} tokens.`,
            },
          }),
    spaced: () =>
      input + output <= window
        ? undefined
        : ownBody(400, {
            error: {
              message:
                `This model's maximum context length is ${spaced(window)} tokens. However, you ` +
                `requested ${spaced(input + output)} tokens (${spaced(input)} in the messages, ` +
                `${spaced(output)} in the completion).`,
            },
          }),
    'proxy-413': () =>
      input <= window
        ? undefined
        : {
            status: 413,
            headers: { 'content-type': 'text/html' },
            raw:
              '<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n' +
              '<center><h1>413 Request Entity Too Large</h1></center>\r\n<hr><center>nginx' +
              '</center>\r\n</body>\r\n</html>\r\n',
          },
  };
  return pages[server] ? pages[server]() : null;
}

/** The servers whose words `ownWordsRefusal` speaks. */
const OWN_WORDS = [
  'tgi',
  'sglang',
  'lmstudio',
  'lmstudio-old',
  'openrouter',
  'no-count',
  'prompt-bound',
  'spaced',
  'proxy-413',
];

/**
 * The refusal of a request whose input and output pass the window, in the words of `server`:
 * OpenAI's and older vLLM's by default, "vllm" for the newer vLLM and "llama.cpp", which checks
 * the input alone, and those of `OWN_WORDS`.
 */
function windowRefusal(server, window, input, output) {
  if (OWN_WORDS.includes(server)) return ownWordsRefusal(server, window, input, output);
  if (server === 'llama.cpp') {
    if (input < window) return undefined;
    return {
      status: 400,
      error: {
        code: 400,
        type: 'exceed_context_size_error',
        message: 'the request exceeds the available context size, try increasing it',
        n_prompt_tokens: input,
        n_ctx: window,
      },
    };
  }
  if (input + output <= window) return undefined;
  if (server === 'vllm') {
    return {
      status: 400,
      error: {
        object: 'error',
        type: 'BadRequestError',
        param: null,
        code: 400,
        message:
          `This model's maximum context length is ${window} tokens. However, you requested ` +
          `${output} output tokens and your prompt contains at least ${input + 1} input tokens, ` +
          `for a total of at least ${input + 1 + output} tokens. Please reduce the length of the ` +
          'input prompt or the number of requested output tokens.',
      },
    };
  }
  return openAiRefusal(
    `This model's maximum context length is ${window} tokens. However, you requested ` +
      `${input + output} tokens (${input} in the messages, ${output} in the completion). ` +
      'Please reduce the length of the messages or completion.',
    { param: 'messages', code: 'context_length_exceeded' },
  );
}

function refuseOpenAi(body, { contextWindow, server }) {
  const name = serviceName(body.model);
  const reasoning = REASONING.test(name);
  for (const key of reasoning ? REASONING_REFUSES : []) {
    if (body[key] !== undefined) {
      return openAiRefusal(`Unsupported parameter: '${key}' is not supported with this model.`, {
        param: key,
        code: 'unsupported_parameter',
      });
    }
  }
  for (const [key, argument] of XAI_REASONING.test(name) ? Object.entries(XAI_REFUSES) : []) {
    if (body[key] !== undefined) {
      return { status: 400, error: `Argument not supported on this model: ${argument}` };
    }
  }
  if (reasoning && body.max_tokens !== undefined) {
    return openAiRefusal(
      "Unsupported parameter: 'max_tokens' is not supported with this model. " +
        "Use 'max_completion_tokens' instead.",
      { param: 'max_tokens', code: 'unsupported_parameter' },
    );
  }
  for (const key of reasoning ? ['temperature', 'top_p'] : []) {
    if (body[key] !== undefined && body[key] !== 1) {
      return openAiRefusal(
        `Unsupported value: '${key}' does not support ${body[key]} with this model. ` +
          'Only the default (1) value is supported.',
        { param: key, code: 'unsupported_value' },
      );
    }
  }
  const key = body.max_completion_tokens !== undefined ? 'max_completion_tokens' : 'max_tokens';
  const output = body[key];
  const other = OTHER_MAXIMA.find(([pattern]) => pattern.test(name));
  if (other && output > other[1]) {
    return openAiRefusal(other[2](other[1]), { param: key, code: 'invalid_request_error' });
  }
  const maximum = maximumOf(OPENAI_MAXIMA, name);
  if (maximum !== undefined && output > maximum) {
    return openAiRefusal(
      `${key} is too large: ${output}. This model supports at most ${maximum} completion ` +
        `tokens, whereas you provided ${output}.`,
      { param: key, code: 'invalid_value' },
    );
  }
  if (contextWindow === undefined) return undefined;
  return windowRefusal(server, contextWindow, inputTokens(body), output ?? 0);
}

function refuseMessages(body, { contextWindow }) {
  const name = serviceName(body.model);
  if (body.max_tokens === undefined) return messagesRefusal('max_tokens: Field required');
  const maximum = maximumOf(MESSAGES_MAXIMA, name);
  if (maximum !== undefined && body.max_tokens > maximum) {
    return messagesRefusal(
      `max_tokens: ${body.max_tokens} > ${maximum}, which is the maximum allowed number of ` +
        `output tokens for ${body.model}`,
    );
  }
  if (isClaudeFrom41(name) && body.temperature !== undefined && body.top_p !== undefined) {
    return messagesRefusal(
      '`temperature` and `top_p` cannot both be specified for this model. Please use only one.',
    );
  }
  const input = inputTokens(body);
  if (contextWindow !== undefined && input + body.max_tokens > contextWindow) {
    return messagesRefusal(
      `input length and \`max_tokens\` exceed context limit: ${input} + ${body.max_tokens} > ` +
        `${contextWindow}, decrease input length or \`max_tokens\` and try again`,
    );
  }
  return undefined;
}

/**
 * Ollama takes every request, and gives the model only the messages that fit its window beside
 * the output it is asked for (`num_predict`, which the server makes room for by dropping the
 * oldest part of the context as it writes), the newest: the system prompt goes first. What it cut
 * is kept as `request.cutMessages`.
 */
function cutOllamaPrompt(request) {
  const { body } = request;
  const window = body.options?.num_ctx ?? OLLAMA_DEFAULT_WINDOW;
  const output = Math.max(body.options?.num_predict ?? 0, 0);
  const kept = [...(body.messages ?? [])];
  const cut = [];
  while (kept.length > 0 && inputTokens({ ...body, messages: kept }) + output > window) {
    cut.push(kept.shift());
  }
  if (cut.length > 0) {
    body.messages = kept;
    request.cutMessages = cut;
  }
  return undefined;
}

const CHECKS = {
  OpenAI: (request, limits) => refuseOpenAi(request.body, limits),
  Anthropic: (request, limits) => refuseMessages(request.body, limits),
  Ollama: cutOllamaPrompt,
};

/**
 * The refusal that the real service would give `request`, as a reply of the scripted provider,
 * or nothing when it would take it.
 *
 * @param {{protocol: string, body: object}} request
 * @param {{contextWindow?: number, server?: string}} limits What the test says of the
 *   model behind the provider, and which server's words refuse a request that passes its window.
 */
function refusedParameters(request, limits = {}) {
  return CHECKS[request.protocol]?.(request, limits);
}

module.exports = { OWN_WORDS, inputTokens, refusedParameters };
