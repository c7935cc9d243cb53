'use strict';

// The two contestants behind one face: `open(id, history)` gives a conversation with
// `ask(prompt, onText)` and `cancel()`.

function engineClient() {
  const engine = require('..');
  return async function open(id, history) {
    if (history) {
      const unset = Array(5).fill(null);
      engine.saveSessionSnapshot(id, 2, 1, 1, 'plan', 'agent', ...unset, JSON.stringify(history));
    }
    const session = await engine.Session.open(id);
    let listener;
    session.subscribe((_, event) => event.eventType === 'Text' && listener?.(event.text));
    return {
      async ask(prompt, onText) {
        listener = onText;
        return (await session.execute(prompt)).content;
      },
      cancel: () => session.cancel(),
      clear: () => session.clearHistory(),
    };
  };
}

// The least any client must do: one kept-alive socket, each event parsed, the asked file read,
// nothing stored.
function floorClient({ baseUrl, model }) {
  const fs = require('node:fs');
  const http = require('node:http');

  return async function open(_, history = []) {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const messages = [...history];
    let request;

    const callModel = (onText) =>
      new Promise((resolve) => {
        const reply = { role: 'assistant', content: '' };
        request = http.request(`${baseUrl}/chat/completions`, { method: 'POST', agent });
        request.on('response', (response) => readEvents(response, reply, onText));
        request.on('error', () => {}).on('close', () => resolve(reply));
        request.end(JSON.stringify({ model, stream: true, messages }));
      });

    return {
      async ask(prompt, onText) {
        messages.push({ role: 'user', content: prompt });
        for (;;) {
          const reply = await callModel(onText);
          messages.push(reply);
          if (!reply.tool_calls) return reply.content;
          for (const call of reply.tool_calls) {
            const content = fs.readFileSync(JSON.parse(call.function.arguments).file_path, 'utf8');
            messages.push({ role: 'tool', tool_call_id: call.id, content });
          }
        }
      },
      cancel: () => request.destroy(),
    };
  };
}

function readEvents(response, reply, onText) {
  let unfinished = '';
  response.setEncoding('utf8').on('error', () => {});
  response.on('data', (text) => {
    const events = (unfinished + text).split('\n\n');
    unfinished = events.pop();
    for (const event of events) {
      if (event === 'data: [DONE]') continue;
      const delta = JSON.parse(event.slice('data: '.length)).choices[0]?.delta;
      if (delta?.content) {
        reply.content += delta.content;
        onText?.(delta.content);
      }
      for (const piece of delta?.tool_calls ?? []) {
        const calls = (reply.tool_calls ??= []);
        if (piece.id) calls[piece.index] = piece;
        else calls[piece.index].function.arguments += piece.function.arguments;
      }
    }
  });
}

module.exports = { engine: engineClient, floor: floorClient };
