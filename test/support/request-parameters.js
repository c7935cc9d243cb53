'use strict';

// The parameters beside the conversation that the real services refuse, each with the service's
// own status and words: an output limit above the model's published maximum, the fields that
// OpenAI's reasoning models do not take, `temperature` beside `top_p` for the newer Claude models,
// and input and output together above a window that the test gave the provider. The scripted
// provider asks here about every request, so a request that a service would refuse fails the test
// that sent it, whatever the test meant to check.

/** The most output each model takes, by its name at the service. */
const OPENAI_MAXIMA = [
  [/^(gpt-4o|gpt-4o-mini|chatgpt-4o-latest)$/, 16_384],
  [/^gpt-4\.1(-mini|-nano)?$/, 32_768],
  [/^gpt-4-turbo$/, 4_096],
  [/^gpt-5/, 128_000],
  [/^(o1|o3|o3-mini|o3-pro|o4-mini)$/, 100_000],
];
const MESSAGES_MAXIMA = [
  [/^claude-opus-4-6$/, 128_000],
  [/^claude-(opus-4-5|sonnet-4-5|haiku-4-5|sonnet-4)$/, 64_000],
  [/^claude-opus-4(-1)?$/, 32_000],
];

/** OpenAI's reasoning models, wherever they are served. */
const REASONING = /^(o1|o3|o4-mini|gpt-5)/;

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

/** What a tokenizer would make of the request's input, near enough: four characters a token. */
function inputTokens(body) {
  const { messages, system, tools, contents, systemInstruction } = body;
  const text = JSON.stringify([messages, system, tools, contents, systemInstruction]);
  return Math.ceil(text.length / 4);
}

function openAiRefusal(message, { param = null, code = null } = {}) {
  return { status: 400, error: { message, type: 'invalid_request_error', param, code } };
}

function messagesRefusal(message) {
  return { status: 400, error: { type: 'invalid_request_error', message } };
}

function refuseOpenAi(body, { contextWindow }) {
  const name = serviceName(body.model);
  const reasoning = REASONING.test(name);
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
  const maximum = maximumOf(OPENAI_MAXIMA, name);
  if (maximum !== undefined && output > maximum) {
    return openAiRefusal(
      `${key} is too large: ${output}. This model supports at most ${maximum} completion ` +
        `tokens, whereas you provided ${output}.`,
      { param: key, code: 'invalid_value' },
    );
  }
  const input = inputTokens(body);
  if (contextWindow !== undefined && input + (output ?? 0) > contextWindow) {
    return openAiRefusal(
      `This model's maximum context length is ${contextWindow} tokens. However, you requested ` +
        `${input + output} tokens (${input} in the messages, ${output} in the completion). ` +
        'Please reduce the length of the messages or completion.',
      { param: 'messages', code: 'context_length_exceeded' },
    );
  }
  return undefined;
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

const CHECKS = { OpenAI: refuseOpenAi, Anthropic: refuseMessages };

/**
 * The refusal that the real service would give `request`, as a reply of the scripted provider,
 * or nothing when it would take it.
 *
 * @param {{protocol: string, body: object}} request
 * @param {{contextWindow?: number}} limits What the test says of the model behind the provider.
 */
function refusedParameters(request, limits = {}) {
  return CHECKS[request.protocol]?.(request.body, limits);
}

module.exports = { inputTokens, refusedParameters };
