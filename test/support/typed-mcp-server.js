'use strict';

// An MCP server built with the protocol's SDK whose tools have the schemas that servers often
// publish: a string with a `format`, an enum of integers, a value that is one of a constant and a
// number, and parameters that are one of two object schemas. Each tool answers with the JSON of the arguments it was given, so that a test
// sees their types. Run as a program, it serves over its standard streams.

const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const types = require('@modelcontextprotocol/sdk/types.js');

const TOOLS = [
  {
    name: 'fetch',
    description: 'Fetches a page.',
    inputSchema: {
      $schema: 'http://json-schema.org/draft-07/schema#',
      type: 'object',
      properties: {
        url: { type: 'string', format: 'uri', description: 'The page.' },
        level: { type: 'integer', enum: [1, 2, 3] },
        raw: { type: 'boolean' },
        mode: { oneOf: [{ const: 'fast' }, { type: 'integer', minimum: 1 }] },
      },
      required: ['url', 'level'],
      additionalProperties: false,
    },
  },
  {
    name: 'find',
    description: 'Finds a file by its path or by a pattern.',
    inputSchema: {
      anyOf: [
        {
          type: 'object',
          properties: { path: { type: 'string' }, limit: { type: 'integer' } },
          required: ['path', 'limit'],
        },
        {
          type: 'object',
          properties: { pattern: { type: 'string' }, limit: { type: 'integer' } },
          required: ['pattern', 'limit'],
        },
      ],
    },
  },
];

/** A configuration entry for the server. */
const typedServer = () => ({ command: process.execPath, args: [__filename] });

function serve() {
  const server = new Server({ name: 'typed', version: '1' }, { capabilities: { tools: {} } });
  server.setRequestHandler(types.ListToolsRequestSchema, () => ({ tools: TOOLS }));
  server.setRequestHandler(types.CallToolRequestSchema, ({ params }) => ({
    content: [{ type: 'text', text: JSON.stringify({ [params.name]: params.arguments }) }],
  }));
  return server.connect(new StdioServerTransport());
}

if (require.main === module) serve();

module.exports = { typedServer };
