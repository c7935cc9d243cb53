// The native engine of Zelvane.
//
// A failure of the engine's own work is an Error whose `code` is "GenericFailure". An argument of
// the wrong type is thrown at once, also by a function that returns a promise, with a `code` such
// as "StringExpected". An optional key without a value is left out of a result.

// Sessions

/** A new session id, such as "sess_1767225600123_k3x9qa0m". */
export function createSessionId(): string;

// Settings, providers and MCP servers

export interface CoreConfigBootstrapState {
  needsWelcomeWizard: boolean;
  runtimeLanguage?: string;
}

/** The limits, in tokens, and the sampling values of a model. */
export interface CoreModelParameters {
  isStreamEnable: boolean;
  contextWindow: number;
  inputMaxTokens: number;
  outputMaxTokens: number;
  temperature: number;
  topP: number;
  frequencyPenalty: number;
  presencePenalty: number;
}

/**
 * One model of one provider. What is left out or blank comes from the provider's preset and the
 * model catalog; null is a value of the wrong type.
 */
export interface CoreUserProviderConfig extends Partial<CoreModelParameters> {
  providerBrand: string;
  providerProtocol?: string;
  providerId: string;
  /** The model's id in the catalog, which supplies its limits. */
  modelId?: string;
  /** What the provider calls the model. */
  modelName: string;
  baseUrl: string;
  apiKey: string;
  providerDesc?: string;
  modalitiesInput?: string;
  modalitiesOutput?: string;
}

export interface CoreProviderPreset {
  providerId: string;
  providerBrand: string;
  providerProtocol: string;
  providerRegion: string;
  baseUrl: string;
  apiKey: string;
  /** The provider's default model. */
  modelName: string;
  providerDesc: string;
}

export interface CoreModelPreset extends CoreModelParameters {
  /** In lower case. */
  modelId: string;
  modelName: string;
  /** A name for display. */
  modelNote?: string;
  /** The vendor. */
  providerInc?: string;
}

/** A configured model: `provider` and `model` are what `Session.setModel` takes. */
export interface CoreModelOption {
  provider: string;
  /** Empty when the entry has none and the catalog does not know the model. */
  modelId: string;
  model: string;
}

/**
 * The effective configuration as JSON text, with secrets masked: `version`, `runtime`,
 * `code_highlight_theme`, `code_diff_theme`, `providers`, `default_provider_id` and `mcp_servers`.
 */
export function getAppConfig(): string;

/** What a front end needs before it starts. Writes no configuration file. */
export function getConfigBootstrapState(): CoreConfigBootstrapState;

/** The folder of the log files, whether or not it exists yet. */
export function getLogDir(): string;

/** "provider id:model id" of the model that new sessions use, or null without any provider. */
export function getDefaultModel(): string | null;

/** Saves the interface language, trimmed. A blank one is ignored. */
export function setLanguage(language: string): void;

/** Saves the colour theme of code. */
export function setCodeHighlightTheme(theme: string): void;

/** Saves the colour theme of diffs. */
export function setCodeDiffTheme(theme: string): void;

/** Saves whether Mermaid diagrams are previewed. */
export function setMermaidPreviewEnabled(enabled: boolean): void;

/** Saves whether the welcome wizard has been completed. */
export function setWelcomeWizardDone(done: boolean): void;

/** Accepted and ignored. */
export function setBannerTheme(theme: string): void;

/** The providers of the user's file. Their API keys are NOT masked, so they can be saved again. */
export function loadUserProviders(): CoreUserProviderConfig[];

/**
 * Adds providers to the user's file. Each replaces, whole, the stored entries that have its
 * `providerId` and either its model id or its `modelName`; other entries stay. A record with a
 * blank id or name, or an id that ends in "-env", is skipped.
 */
export function saveUserProviders(providers: CoreUserProviderConfig[]): void;

/** Removes a provider's model from the user's file. Throws when it is the default model. */
export function deleteUserProvider(providerId: string, modelName: string): void;

/**
 * Adds or replaces an MCP server in the user's file. `configJson` is one entry as
 * docs/configuration.md describes it, such as `{"command": "npx", "args": ["some-server"]}`.
 */
export function upsertMcpServer(name: string, configJson: string): void;

/** Removes an MCP server from the user's file, if it is there. */
export function deleteMcpServer(name: string): void;

/** The providers offered out of the box. */
export function listProviderPresets(): CoreProviderPreset[];

/** The models of the built-in catalog, by vendor and then by id. */
export function listModelPresets(): CoreModelPreset[];

/** The configured models: those from environment variables first, then the user's. */
export function listAvailableModels(): CoreModelOption[];

/** The catalog's context window for a model name, in tokens; 131072 for an unknown one. */
export function getModelContextWindow(modelName: string): number;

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
