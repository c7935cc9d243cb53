// The native engine of Zelvane.
//
// A failure of the engine's own work is an Error whose `code` is "GenericFailure". An argument of
// the wrong type is thrown at once, also by a function that returns a promise, with a `code` such
// as "StringExpected". An optional key without a value is left out of a result.

// Sessions

/** A new session id, such as "sess_1767225600123_k3x9qa0m". */
export function createSessionId(): string;

// Settings, providers and MCP servers

// Saved sessions and token statistics

// Rules and skills

// Welcome message and updates

// Legacy

/** @deprecated Always returns one fixed line. */
export function generateRandomLines(): string[];
