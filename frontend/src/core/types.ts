// Records that cross the boundary to the native side, as JSON.

export interface TidyFile {
  id: string;
  relativePath: string;
  name: string;
  extension: string;
  size: number;
  isDir: boolean;
  modifiedAtMs: number;
}

export interface TidyOp {
  id: string;
  type?: string;
  sourceRel: string;
  targetRel: string;
  sourceType: string;
  rulePackId?: string;
  ruleId?: string;
  confidence: number;
  reason?: string;
  conflict?: boolean;
}

export interface TidyPlan {
  taskId: string;
  sourceRoot: string;
  operations: TidyOp[];
}

export interface TidyScanResult {
  root: string;
  files: TidyFile[] | null;
  unmatched: number;
  unmatchedFiles?: string[];
  cancelled?: boolean;
  plan: TidyPlan | null;
  aiCount?: number;
  aiError?: string;
  /** Files left out of the plan because they are in use (downloads in progress, lock files, files being written). */
  inUse?: TidyInUse[];
}

export interface TidyInUse {
  relativePath: string;
  reason: string;
}

export interface TidyOpResult {
  operationId: string;
  status: string;
  sourceAbs: string;
  targetAbs: string;
  error: string;
}

export interface TidyExecuteResult {
  taskId: string;
  succeeded: number;
  failed: number;
  skipped: number;
  cancelled?: boolean;
  operations: TidyOpResult[];
}

export interface TidyUndoResult {
  taskId: string;
  reverted: number;
  failed: number;
  remaining: number;
  // Set when the undo itself could not run: the reason shown to the user.
  error?: string;
  // Each file that could not be put back, and why.
  failures?: { path: string; error: string }[];
  // Files put back under another name because theirs was taken.
  notes?: string[];
}

export interface TidyHistoryItem {
  id: string;
  sourceRoot: string;
  createdAtMs: number;
  completedAtMs?: number;
  status: string;
  totalFiles: number;
  movedFiles: number;
  failedFiles: number;
  undoStatus: string;
}

export interface TidyHistoryPage {
  items: TidyHistoryItem[];
  total: number;
}

export interface TidyOpHistoryItem {
  operationId: string;
  sourceRel: string;
  targetRel: string;
  status: string;
  error: string;
}

export interface TidyRule {
  id: string;
  name: string;
  enabled: boolean;
  priority: number;
  stopOnMatch: boolean;
  action: string;
}

export interface TidyRulePack {
  id: string;
  name: string;
  description: string;
  version: string;
  enabled: boolean;
  priority: number;
  builtIn: boolean;
  file?: string;
  rules: TidyRule[];
}

export interface TidyPackProblem {
  file: string;
  error: string;
  builtIn: boolean;
}

export interface TidyRulePacksResult {
  packs: TidyRulePack[];
  problems: TidyPackProblem[];
}

export interface TidyFolderOption {
  key: string;
  defaultName: string;
}

export interface QuickRoot {
  path: string;
  type?: string;
  label?: string;
  [key: string]: unknown;
}

// The configuration record; the interface reads the few fields it needs and
// always saves the whole record back.
export interface Config {
  locale?: string;
  theme?: string;
  scanRecursive?: boolean;
  includeHidden?: boolean;
  duplicatePolicy?: string;
  previewOnExecute?: boolean;
  enabledRulePacks?: string[];
  [key: string]: unknown;
}
