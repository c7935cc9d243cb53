'use strict';

// What a turn makes of the ways in which providers end and authenticate their replies.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { setUpWorkbench, startSession } = require('./support/session');

const geminiEvent = (data) => `data: ${JSON.stringify(data)}\r\n\r\n`;
const geminiText = (text, finishReason) => ({
  candidates: [{ content: { role: 'model', parts: [{ text }] }, finishReason }],
});

test('a Gemini reply that has finished may end in events that cannot be read', async (t) => {
  const endings = ['data: [DONE]\r\n\r\n', 'event: end\r\ndata: {"candidates":\r\n\r\n'];
  const { chat, session } = await startSession(t, {
    protocol: 'Gemini',
    script: endings.map((ending) => ({
      raw: [geminiEvent(geminiText('Done ')), geminiEvent(geminiText('now.', 'STOP')), ending],
    })),
  });
  for (const [turn, ending] of endings.entries()) {
    const reply = await session.execute(`Turn ${turn}`);
    assert.deepEqual(reply, { content: 'Done now.', toolsUsed: false }, ending);
  }
  assert.deepEqual(chat.of('Error'), []);
  assert.deepEqual(await chat.transcript(), [
    'user: Turn 0',
    'assistant: Done now.',
    'user: Turn 1',
    'assistant: Done now.',
  ]);
});

test('an Ollama entry sends its key, unless it is blank', async (t) => {
  const { configure, open, provider } = await setUpWorkbench(t, { script: 'Hello.' });
  const cases = [
    ['ollama-key', 'Bearer ollama-key'],
    ['', undefined],
    ['  ', undefined],
  ];
  for (const [key, authorization] of cases) {
    configure({ providers: [provider.entry('Ollama', { api_key: key })] });
    const { session } = await open({ mode: 'build' });
    assert.equal((await session.execute('Hi')).content, 'Hello.');
    assert.equal(provider.requests.at(-1).headers.authorization, authorization, JSON.stringify(key));
  }
});
