'use strict';

// An MCP server built with the protocol's SDK that publishes tools with the input schemas it is
// given, as their servers publish them, and appends each call's name and arguments, as they
// reached it, to a file as a line of JSON. Run as a program, it serves over its standard streams.

const fs = require('node:fs');
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const types = require('@modelcontextprotocol/sdk/types.js');

/**
 * A configuration entry for a server whose tools are `tools` ({name, inputSchema}), which it reads
 * from `toolsFile`, and which writes the calls it gets to `callsFile`.
 */
function schemaServer(tools, toolsFile, callsFile) {
  fs.writeFileSync(toolsFile, JSON.stringify(tools));
  return {
    command: process.execPath,
    args: [__filename],
    env: { TOOLS_FILE: toolsFile, CALLS_FILE: callsFile },
  };
}

/** The calls that the server of `callsFile` got, in order. */
const callsIn = (callsFile) =>
  fs.existsSync(callsFile)
    ? fs.readFileSync(callsFile, 'utf8').trim().split('\n').map((line) => JSON.parse(line))
    : [];

function serve({ TOOLS_FILE, CALLS_FILE } = process.env) {
  const tools = JSON.parse(fs.readFileSync(TOOLS_FILE, 'utf8')).map((tool) => ({
    description: 'A tool of the test.',
    ...tool,
  }));
  const server = new Server({ name: 'schemas', version: '1' }, { capabilities: { tools: {} } });
  server.setRequestHandler(types.ListToolsRequestSchema, () => ({ tools }));
  server.setRequestHandler(types.CallToolRequestSchema, ({ params }) => {
    fs.appendFileSync(CALLS_FILE, `${JSON.stringify({ name: params.name, arguments: params.arguments })}\n`);
    return { content: [{ type: 'text', text: 'Done.' }] };
  });
  return server.connect(new StdioServerTransport());
}

if (require.main === module) serve();

module.exports = { callsIn, schemaServer };
