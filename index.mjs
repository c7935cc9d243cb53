import engine from './index.js';

export default engine;

export const {
  CoreEventType, Session, checkAppUpdate, checkProviderConnectivity, cleanupAppUpdates,
  clearSessionSnapshot, clearTokenRecords, compactSessionSnapshot, createSessionId,
  deleteMcpServer, deleteSessionSnapshot, deleteUserProvider, disableSkillForSession,
  enableSkillForSession, generateRandomLines, getAppConfig, getConfigBootstrapState,
  getDefaultModel, getLogDir, getModelContextWindow, getSessionCompactHistory, getSkillMarkdown,
  getTokenDisplayStats, getUserTokenTotals, getWelcomeMsgCached, initSessionSnapshotDb,
  initWelcomeMsgCache, listAvailableGuides, listAvailableModels, listAvailableSkills,
  listModelPresets, listProviderPresets, listSessionSnapshots, loadSessionMeta,
  loadSessionSnapshot, loadUserProviders, performAppUpdate, performAppUpdateCli,
  refreshWelcomeMsgCache, restoreSessionToCompactVersion, saveSessionSnapshot,
  saveUserProviders, setBannerTheme, setCodeDiffTheme, setCodeHighlightTheme, setLanguage,
  setMermaidPreviewEnabled, setRuleForGlobal, setRuleForSession, setWelcomeWizardDone,
  upsertMcpServer,
} = engine;
