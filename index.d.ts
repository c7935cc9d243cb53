// The native engine of Zelvane.
//
// A failure of the engine's own work is an Error whose `code` is "GenericFailure". An argument of
// the wrong type is thrown at once, also by a function that returns a promise, with a `code` such
// as "StringExpected". An optional key without a value is left out of a result.

// Sessions

/** A new session id, such as "sess_1767225600123_k3x9qa0m". */
export function createSessionId(): string;

// Settings, providers and MCP servers

// Connectivity

export interface CoreConnectivityResult {
  success: boolean;
  /** Whole milliseconds until the outcome was known. */
  latencyMs: number;
  /** On success, the model that the reply names, or else the one asked for; otherwise empty. */
  serverModel: string;
  /** Why the check failed; empty on success. */
  error: string;
}

/**
 * Tries provider settings before they are saved, with one short request that may take a minute.
 * The protocol follows from `providerId`. A failure resolves the promise too.
 */
export function checkProviderConnectivity(
  ignored: string,
  providerId: string,
  baseUrl: string,
  apiKey: string,
  modelName: string,
): Promise<CoreConnectivityResult>;

// Saved sessions and token statistics

// Rules and skills

// Welcome message and updates

// Legacy

/** @deprecated Always returns one fixed line. */
export function generateRandomLines(): string[];
