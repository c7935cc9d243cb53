'use strict';

// What a turn makes of the ways in which providers end and authenticate their replies.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { PROTOCOLS } = require('./support/scripted-provider');
const { setUpWorkbench, startSession } = require('./support/session');

const FAILED_TURN = { code: 'GenericFailure', message: '__ERROR_ALREADY_EMITTED__' };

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

test('a web page in place of a reply is shown as it came, on every protocol', async (t) => {
  const token = `ghp_${'a1'.repeat(15)}`;
  const page = `<html><title>Sign in</title><!-- ${token} -->${'<p>Welcome</p>'.repeat(200)}</html>`;
  const headers = { 'content-type': 'text/html; charset=utf-8' };
  for (const protocol of PROTOCOLS) {
    await t.test(protocol, async (each) => {
      const { chat, session, provider } = await startSession(each, {
        protocol,
        script: [{ raw: page, headers }],
      });
      await assert.rejects(session.execute('Hi'), FAILED_TURN);
      assert.equal(provider.requests.length, 1);
      const [{ errorMessage }] = chat.of('Error');
      assert.match(errorMessage, /200 OK \(text\/html; charset=utf-8\): <html><title>Sign in</);
      assert.ok(!errorMessage.includes(token), errorMessage);
      // Cut after its first kilobyte.
      assert.match(errorMessage, /<p>Welcome<\/p><? …( \(Incomplete\))?$/);
      assert.ok(errorMessage.length < 1500, errorMessage);
    });
  }
});

test('a reply that the provider blocked fails the turn, after the text that came', async (t) => {
  const blocked = [
    ['OpenAI', 'content_filter'],
    ['Gemini', 'SAFETY'],
    ['Gemini', 'PROHIBITED_CONTENT'],
    ['Anthropic', 'refusal'],
  ];
  for (const [protocol, finish] of blocked) {
    await t.test(`${protocol} ${finish}`, async (each) => {
      const { chat, session } = await startSession(each, {
        protocol,
        script: [{ text: ['Half ', 'an answer'], finish }],
      });
      await assert.rejects(session.execute('Hi'), FAILED_TURN);
      assert.equal(chat.text, 'Half an answer');
      assert.deepEqual(
        chat.of('Error').map((event) => event.errorMessage),
        [`The provider blocked the reply (${finish})`],
      );
      assert.ok(!(await chat.transcript()).some((line) => line.startsWith('assistant')));
    });
  }
});
