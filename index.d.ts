// The native engine of Zelvane.
//
// A failure of the engine's own work is an Error whose `code` is "GenericFailure". An argument of
// the wrong type is thrown at once, also by a function that returns a promise, with a `code` such
// as "StringExpected". An optional key without a value is left out of a result.

// Sessions

/** A new session id, such as "sess_1767225600123_k3x9qa0m". */
export function createSessionId(): string;

export enum CoreEventType {
  Text = 'Text',
  StageStart = 'StageStart',
  StageEnd = 'StageEnd',
  ToolStart = 'ToolStart',
  ToolOutput = 'ToolOutput',
  ToolEnd = 'ToolEnd',
  TokenStats = 'TokenStats',
  End = 'End',
  ConfirmationRequested = 'ConfirmationRequested',
  Error = 'Error',
}

/** docs/events.md says which keys each type of event has. */
export interface CoreEvent {
  protocolVersion: 1;
  sessionId: string;
  tsMs: number;
  eventType: CoreEventType;
  /** Counts from 1 with each `subscribe`, without gaps. */
  seq: number;
  text?: string;
  stage?: '__THINKING__' | '__ANSWERING__' | '__END__';
  toolOperation?: '__BASH__' | '__EXPLORED__' | '__EDITED__' | '__TODO__' | '__SKILL__' | '__MCP__';
  /**
   * The name the model calls: `core_view`, `core_write`, `core_edit`, `core_ls`, `core_glob`,
   * `core_grep`, `core_fetch`, `core_bash`, `core_browser`, `core_diagnostics`, `core_todo_write`,
   * `core_use_skill`, or an MCP tool's, such as `files_read` for the tool "read" of server "files".
   */
  toolName?: string;
  /**
   * One line that names what the call works on; for `core_bash`, one for each line of the
   * command, since where a line ends may start another command.
   */
  keyPath?: string;
  kind?: string;
  argsSummary?: string;
  inputSummary?: string;
  responseSummary?: string;
  outputSummary?: string;
  success?: boolean;
  confirm?: CoreConfirmationRequest;
  errorMessage?: string;
  inputTokens?: number;
  inputCachedTokens?: number;
  outputTokens?: number;
  outputThinkingTokens?: number;
  cacheCreationInputTokens?: number;
  /** The five counts above are not yet the provider's own. */
  tokenEstimated?: boolean;
  /** The three input counts above are all zero. */
  inputEstimated?: boolean;
  /**
   * The five session counts total the requests since this process opened the session, so they
   * start at 0 again after a restart. `getUserTokenTotals` has the device's stored totals.
   */
  sessionInputTokens?: number;
  sessionInputCachedTokens?: number;
  sessionOutputTokens?: number;
  sessionOutputThinkingTokens?: number;
  sessionCacheCreationInputTokens?: number;
}

export interface CoreConfirmationRequest {
  requestId: string;
  toolName: string;
  /** JSON text, as the model wrote it. */
  arguments: string;
  kind: string;
  /** As in `CoreEvent`: a shell command shows each of its lines. */
  keyPath: string;
}

export interface CoreConfirmDecision {
  requestId: string;
  /** "1" allows the call, "2" also its like for the session, "3" cancels it; all else denies it. */
  decision: string;
}

export interface CoreExecuteResult {
  content: string;
  toolsUsed: boolean;
}

export interface CoreHistoryMessage {
  role: 'system' | 'user' | 'assistant' | 'tool';
  content: string;
  /** Not stored, so absent from what was said before the session was last opened. */
  reasoningContent?: string;
  toolCalls?: CoreHistoryToolCall[];
  toolCallId?: string;
}

export interface CoreHistoryToolCall {
  id: string;
  name: string;
  /** The JSON of an object, or of a string that holds the text the model wrote. */
  argumentsJson: string;
}

export interface CoreCompactResult {
  /** False when too little would have been saved. */
  changed: boolean;
  /**
   * Both measure the whole next request, system prompt and tools included. `beforeTokens` is the
   * provider's count of the last request when nothing has joined or left the history since, else
   * an estimate, as `afterTokens` always is.
   */
  beforeTokens: number;
  afterTokens: number;
  /** Where a snapshot.json in the session's folder was moved to. */
  backupPath?: string;
}

export interface CoreLatencyResult {
  latencyMs: number;
  providerId: string;
  modelId: string;
  modelName: string;
}

export interface CoreSavedSession {
  sessionId: string;
  createdAtMs: number;
  updatedAtMs: number;
  messageCount: number;
  title?: string;
}

export type AgentMode = 'plan' | 'build';
export type ApprovalMode = 'read-only' | 'agent' | 'agent-full';

/**
 * One conversation about the current directory. Calls that need the conversation wait for a
 * running turn, and act in the order they were made. Once the saved session is cleared, deleted or
 * restored, every method of its objects fails with "Session not found"; open it again.
 *
 * Two processes may have one session open. A save that finds what the other one saved meanwhile
 * first archives that as a compaction batch of its own, which `getSessionCompactHistory` lists and
 * `restoreSessionToCompactVersion` brings back.
 */
export class Session {
  private constructor();

  /**
   * The live session of this id, else the saved one, else a new one in plan mode. Rejects when no
   * provider is configured, when `zelvane.json` cannot be read, and an id that is blank, "." or
   * "..", holds "/" or a control character, or is longer than 1,024 bytes.
   */
  static open(sessionId: string): Promise<Session>;
  /** The ids of the sessions that are live in this process. */
  static getSessions(): string[];
  /** The 15 that were saved last, newest first. */
  static getSavedSessions(): CoreSavedSession[];

  /**
   * Replaces the session's one subscriber, which keeps the process alive until `unsubscribe`. A new
   * one is sent the `ConfirmationRequested` of a request that still waits first.
   */
  subscribe(callback: (error: Error | null, event: CoreEvent) => void): void;
  unsubscribe(): void;

  /**
   * Runs one turn and saves it. A cancelled turn resolves with an empty `content`. A failed one,
   * and one whose save fails after its End, sends an Error event and rejects with
   * "__ERROR_ALREADY_EMITTED__". An empty or blank prompt
   * rejects at once, and nothing is sent or stored.
   */
  execute(prompt: string): Promise<CoreExecuteResult>;
  /** Cancels the running turn or `compact`, and those that wait behind it. */
  cancel(): Promise<void>;
  /** Answers the session's waiting request, through any of its objects. A wrong id cancels it. */
  confirmTool(decision: CoreConfirmDecision): Promise<void>;

  getHistory(): Promise<CoreHistoryMessage[]>;
  clearHistory(): Promise<void>;
  /** Has the model summarise the older part of the history, which is archived first. */
  compact(instructions?: string | null): Promise<CoreCompactResult>;

  /** Plan mode refuses the tools that write files, but not shell commands. */
  getAgentMode(): AgentMode;
  /** Holds from the next tool call on. Any text but "plan" means "build". */
  setAgentMode(mode: string): Promise<void>;
  getApprovalMode(): ApprovalMode;
  /**
   * Holds from the next tool call on. An unknown text means "agent". A switch to or from
   * "read-only" also starts or stops the servers of the workspace's skills; one made during a turn
   * does so when the next turn starts.
   */
  setApprovalMode(mode: string): Promise<void>;

  /** Also makes it the default model. */
  setModel(providerId: string, modelName: string): Promise<void>;
  getAvailableModels(): Promise<CoreModelOption[]>;
  /** Times one GET of the provider's base URL, for at most five seconds. */
  checkLatency(): Promise<CoreLatencyResult>;

  /** Takes up changed providers and MCP servers now; `execute` does that by itself. */
  reloadConfig(): Promise<void>;
  /** Scans the skill folders again, and resolves with the number of skills. */
  reloadSkills(): Promise<number>;
  /** Of the configuration; servers that skills bring are not counted. */
  getEnabledMcpCount(): number;
  getEnabledSkillCount(): number;
  /** Whether the session's rule adds anything to its prompt. */
  getRuleStatus(): boolean;
}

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
 * `providerId` and its `modelName`, or, where none has that name, its model id; other entries stay.
 * Of two records that replace each other, the later stands. A record with a blank id or name, or an
 * id that ends in "-env", is skipped.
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

/** What is stored of a session beside its messages. Times are Unix milliseconds. */
export interface CoreSavedSessionSettings {
  sessionId: string;
  version: number;
  createdAtMs: number;
  updatedAtMs: number;
  /** 0 until a compaction makes the revision with its batch id current. */
  currentRevision: number;
  agentMode: string;
  approvalMode: string;
  selectedRuleId?: string;
  title?: string;
  providerId?: string;
  modelId?: string;
  modelName?: string;
}

export interface CoreSessionSnapshot extends CoreSavedSessionSettings {
  /** The current messages, in the form that `saveSessionSnapshot` takes. */
  messagesJson: string;
}

export interface CoreSessionMeta extends CoreSavedSessionSettings {
  messageCount: number;
  compactCount: number;
  lastCompactAtMs?: number;
  lastCompactBeforeTokens?: number;
  lastCompactAfterTokens?: number;
}

export interface CoreCompactHistoryEntry {
  compactBatchId: number;
  compactAtMs: number;
  /** How many messages were archived. */
  messageCount: number;
  sourceRevisionId: number;
  targetRevisionId: number;
}

/** Creates the store of saved sessions. Optional: every other function does so when needed. */
export function initSessionSnapshotDb(): void;

/**
 * Saves a session, and brings it back if it was cleared. `messagesJson` is a JSON array of
 * `{ role, content, tool_calls?, tool_call_id? }`; reasoning text is not kept. `version` and
 * `createdAtMs` (0 for now) count only at the first save, and `updatedAtMs` is ignored. Throws for
 * an id that `Session.open` refuses, with its message, and for a `version` outside 0 to 65535.
 */
export function saveSessionSnapshot(
  sessionId: string,
  version: number,
  createdAtMs: number,
  updatedAtMs: number,
  agentMode: string,
  approvalMode: string,
  selectedRuleId: string | null | undefined,
  title: string | null | undefined,
  providerId: string | null | undefined,
  modelId: string | null | undefined,
  modelName: string | null | undefined,
  messagesJson: string,
): void;

/** Null when the session was never saved, or was cleared. */
export function loadSessionSnapshot(sessionId: string): CoreSessionSnapshot | null;

/** Like `loadSessionSnapshot`, without reading the messages. */
export function loadSessionMeta(sessionId: string): CoreSessionMeta | null;

/** The saved sessions that are not cleared, most recently updated first. */
export function listSessionSnapshots(): CoreSessionMeta[];

/**
 * Hides a saved session but keeps its data. A live session of that id ends: its turn is cancelled,
 * and its `Session` objects reject further work with "Session not found".
 */
export function clearSessionSnapshot(sessionId: string): void;

/** Removes a saved session and its archive for good, and ends a live session of that id. */
export function deleteSessionSnapshot(sessionId: string): void;

/**
 * Archives a saved session's messages and stores `messagesJson` in their place. Returns the batch
 * id. A live session of that id keeps its own history.
 */
export function compactSessionSnapshot(
  sessionId: string,
  messagesJson: string,
  beforeTokens: number,
  afterTokens: number,
): number;

/** The compactions that hold archived messages, newest first. */
export function getSessionCompactHistory(sessionId: string): CoreCompactHistoryEntry[];

/**
 * Brings back the messages from before a compaction, and ends a live session of that id. The
 * messages it replaces are archived first as a batch of their own, unless one holds them already.
 */
export function restoreSessionToCompactVersion(sessionId: string, compactBatchId: number): void;

/** Totals since the last `clearTokenRecords`, as decimal text. */
export interface CoreTokenCounts {
  /** Without the input that was read from a cache. */
  inputTotal: string;
  outputTotal: string;
  inputCacheReadTotal: string;
  inputCacheWriteTotal: string;
  /** The sum of the two above. */
  inputCacheTotal: string;
  outputCacheTotal: string;
  updatedAtMs: string;
}

export interface CoreModelTokenTotals extends CoreTokenCounts {
  modelName: string;
}

export interface CoreTokenTotals extends CoreTokenCounts {
  deviceId: string;
  /** In byte order of the names. */
  modelStats: CoreModelTokenTotals[];
}

export interface CoreTokenDisplayStats {
  /** The first five describe the last model call; they are 0 before it. */
  inputTokens: number;
  inputCachedTokens: number;
  effectiveInputTokens: number;
  effectiveOutputTokens: number;
  requestTotal: number;
  contextWindow: number;
  /** The model's output limit plus the estimated input of the next request. */
  contextBudgetTokens: number;
  /** The history alone, as compaction measures it. */
  sessionEstimatedTokens: number;
  triggerTokens: number;
  /** Automatic compaction starts above this. */
  hysteresisTriggerTokens: number;
  targetTokens: number;
  overTrigger: boolean;
  overHysteresisTrigger: boolean;
}

/** Starts all token totals afresh. The records of single calls are marked, not deleted. */
export function clearTokenRecords(): void;

/** The tokens used on this device, and by each model. */
export function getUserTokenTotals(): CoreTokenTotals;

/** Figures for a status line, once a running turn has ended; null unless the session is live. */
export function getTokenDisplayStats(sessionId: string): Promise<CoreTokenDisplayStats | null>;

// Rules and skills

export interface CoreGuideInfo {
  /** "agents" for the workspace's AGENTS.md, else like "user:style" or "project:style". */
  id: string;
  name: string;
  /** Where it was found: AGENTS.md, the user's rules folder, or the workspace's. */
  description: 'project' | 'user' | 'rules';
  isCurrent: boolean;
  isDefault: boolean;
}

export interface CoreSkillInfo {
  name: string;
  description?: string;
  argumentHint?: string;
  disableModelInvocation?: boolean;
  userInvocable?: boolean;
  /** While the skill is enabled, the whole session may use only the tools that skills list. */
  allowedTools?: string[];
  context?: string;
  enabled: boolean;
}

/** The rules that were found when this live session was opened. */
export function listAvailableGuides(sessionId: string): CoreGuideInfo[];
/** Gives a live session this rule, and makes it the default too. */
export function setRuleForSession(sessionId: string, guideId: string): Promise<void>;
/** Sets the rule that new sessions start with. */
export function setRuleForGlobal(guideId: string): Promise<void>;

/** The skills of a live session, by name. */
export function listAvailableSkills(sessionId: string): CoreSkillInfo[];
/** The skill's instruction, without its front matter. */
export function getSkillMarkdown(sessionId: string, skillName: string): string;
/** Both hold from the next turn on, and for sessions opened later. */
export function enableSkillForSession(sessionId: string, skillName: string): Promise<void>;
export function disableSkillForSession(sessionId: string, skillName: string): Promise<void>;

// Welcome message and updates

export interface CoreUpdateCheckResult {
  /** A newer version exists, and has a release for this platform. */
  hasUpdate: boolean;
  latestVersion: string;
  currentVersion: string;
  /** Present when `hasUpdate` is true. */
  releaseUrl?: string;
  /** Despite its name the release's SHA-256 digest; absent when it could not be fetched. */
  releaseMd5?: string;
}

/**
 * The welcome document as JSON text, with the keys `release_news`, `welcome_news`, `has_update`,
 * `latest_version` and `latest_release`; null until one has been fetched.
 */
export function getWelcomeMsgCached(): string | null;

/** Fetches the welcome document into the cache. A failure keeps what the cache held. */
export function initWelcomeMsgCache(): Promise<void>;

/** Like `initWelcomeMsgCache`. */
export function refreshWelcomeMsgCache(): Promise<void>;

/** Asks the web service for the latest release. The welcome cache is neither read nor changed. */
export function checkAppUpdate(): Promise<CoreUpdateCheckResult>;

/**
 * Downloads a release over HTTPS, verifies its SHA-256 digest and installs it. A bare executable
 * replaces the running host executable (`process.execPath`); a zip or tar.gz archive is laid over
 * that executable's folder. It takes effect at the next start. One update runs at a time.
 */
export function performAppUpdate(releaseUrl: string, releaseMd5: string): Promise<void>;

/** Checks for an update and installs it, reporting each step on standard output. */
export function performAppUpdateCli(): Promise<void>;

/** Removes the backup and temporary files of earlier updates. Does nothing during an update. */
export function cleanupAppUpdates(): void;

// Legacy

/** @deprecated Always returns one fixed line. */
export function generateRandomLines(): string[];
