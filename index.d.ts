// Types of the orvixfs native module.

/** A revision: a bookmark or a change ID (reverse-hex text), at most one of the two. */
export interface JsRevisionIdentifier {
  bookmark?: string;
  changeId?: string;
}

/** What a change branched at mount time is given. */
export interface JsMountRevisionProperties {
  /** Bookmark created for the new change. */
  bookmark?: string;
  /** Description of the new change. */
  describe?: string;
}

/** Mount a new change branched from this revision. */
export interface JsBranchedRevision {
  bookmark?: string;
  changeId?: string;
  as?: JsMountRevisionProperties;
}

export interface JsRepoConfig {
  name: string;
  /** "rw" (the default) or "ro". */
  mode?: string;
  at?: JsRevisionIdentifier;
  branchedFrom?: JsBranchedRevision;
}

export interface JsDiskCacheConfig {
  path: string;
  /** Non-negative finite number of bytes; the fraction is dropped. */
  maxSizeBytes?: number;
}

export interface JsCacheConfig {
  diskCache?: JsDiskCacheConfig;
}

export interface JsTelemetryConfig {
  /** Accepted and without effect; log levels are chosen with setLogCallback. */
  logLevel?: string;
}

export interface JsOrvixFileSystemConfig {
  org: string;
  accessToken: string;
  repos: JsRepoConfig[];
  /** A layout document as JSON text. */
  layout: string;
  cache?: JsCacheConfig;
  apiBaseUrl?: string;
  telemetry?: JsTelemetryConfig;
}

export interface JsStatResult {
  isFile: boolean;
  isDirectory: boolean;
  isSymbolicLink: boolean;
  /** Permission bits only, no file-type bits. */
  mode: number;
  size: number;
  /** Milliseconds since the Unix epoch; 0 before it. */
  mtime: number;
}

export interface JsDirent {
  name: string;
  isFile: boolean;
  isDirectory: boolean;
  isSymbolicLink: boolean;
}

export interface JsChangeOidResult {
  changeOid: string;
}

export interface JsCheckpointResult {
  savedChangeOid: string;
  activeChangeOid: string;
}

export interface JsChangeRef {
  changeId: string;
  commitOid: string;
}

export interface JsLogRecord {
  level: "TRACE" | "DEBUG" | "INFO" | "WARN" | "ERROR";
  target: string;
  message: string;
  /** Milliseconds since the Unix epoch, with fraction. */
  timestamp: number;
  fields: Record<string, unknown>;
}

/** "utf8" (default), "utf-8", "ascii", "latin1", "binary", "base64" or "hex"; exact spelling. */
export type TextEncoding = "utf8" | "utf-8" | "ascii" | "latin1" | "binary" | "base64" | "hex";

export type ErrorClass = "transient" | "bad-input" | "fatal";

/**
 * Errors thrown or rejected by the module. `code` is a Node-API status name ("GenericFailure",
 * "InvalidArg", "StringExpected", ...). `errorClass` is set on failures of the work itself and
 * absent on argument-conversion failures.
 */
export interface OrvixError extends Error {
  code: string;
  errorClass?: ErrorClass;
}

export interface JsWatchEvent {
  path: string;
  recursive: boolean;
}

export declare class OrvixFileSystemWatcher {
  private constructor();
  /** The next invalidation, or null once closed (a close also ends a waiting next). Items a
   * watcher fell too far behind for (more than 1024) are skipped without notice. */
  next(): Promise<JsWatchEvent | null>;
  close(): Promise<void>;
}

export declare class OrvixFileSystem {
  private constructor();
  static createAsync(config: JsOrvixFileSystemConfig): Promise<OrvixFileSystem>;

  readText(path: string, encoding?: TextEncoding | null): Promise<string>;
  readBytes(path: string): Promise<Buffer>;
  /**
   * Whole-file writes and appends. A file under a name the ignore rules match stays local; any
   * other file's bytes are published on the repository's change before the call resolves: a call
   * resolves only once the service took them. What a rejection leaves of the call follows what
   * the service answered, after the client's own retries:
   * - Refused before the bytes are staged (a relative path, a directory, a read-only mount, a
   *   parent that is a file, ...): nothing of them is written.
   * - Took the bytes (OK, or a resend answered with the reply kept for its idempotency key): the
   *   call resolves.
   * - Did not apply them (INVALID_ARGUMENT, NOT_FOUND, ALREADY_EXISTS, PERMISSION_DENIED,
   *   FAILED_PRECONDITION, RESOURCE_EXHAUSTED, UNAUTHENTICATED, UNIMPLEMENTED, or a request
   *   refused before it was sent because it is too large): the call rejects with the service's
   *   error and is taken back. The file reads and stats as before the call (a file the call
   *   created goes again, locally: nothing is sent for it, so a file another writer made at the
   *   path meanwhile stays; directories it created stay), nothing of its bytes is published
   *   later, and the call can be retried as it was, an append too. Should the background
   *   publisher have published the bytes meanwhile, the call resolves.
   * - Says nothing either way (UNAVAILABLE, DEADLINE_EXCEEDED, UNKNOWN, CANCELLED, INTERNAL, any
   *   other status, a transport failure or a reply that cannot be read), or another writer kept
   *   moving the change through every attempt: the call rejects with `errorClass` "transient"
   *   and a message that gives the cause, then "; the bytes stay staged here and the background
   *   publisher keeps sending them while this file system lives; they are lost if it ends
   *   first; do not repeat an append". The file reads as written here; the background
   *   publisher sends its whole content until the service takes it (a copy that the service
   *   took already is not doubled). A file system dropped with such bytes logs the ERROR "file
   *   system dropped with unpublished staged content" with their paths; at process exit
   *   nothing more is said, and the bytes are lost.
   * - Another writer moved the change meanwhile (a stale refusal): the view is refreshed and the
   *   file, as it reads here, is published on top of it (a file the other writer removed is
   *   written back), and the answer to that decides as above. The call rejects as stale ("write
   *   is stale ...", `errorClass` "transient") only when the file left the local tree meanwhile
   *   (removed by another call, or dropped by a change switch): nothing of its bytes is kept or
   *   published, and it can be retried as it was.
   * Whole-file writes and appends of one file run one at a time.
   */
  writeText(path: string, text: string, encoding?: TextEncoding | null): Promise<void>;
  appendText(path: string, text: string, encoding?: TextEncoding | null): Promise<void>;
  writeBytes(path: string, data: Buffer): Promise<void>;
  appendBytes(path: string, data: Buffer): Promise<void>;
  /**
   * True when the path resolves; false when it does not or cannot exist (missing, a file in the
   * middle, relative, a link loop or a dangling link). Rejects when the lookup fails for another
   * reason (the service failing or unreachable: `errorClass` "transient" or "fatal").
   */
  exists(path: string): Promise<boolean>;
  stat(path: string): Promise<JsStatResult>;
  lstat(path: string): Promise<JsStatResult>;
  readdir(path: string): Promise<string[]>;
  readdirWithFileTypes(path: string): Promise<JsDirent[]>;
  mkdir(path: string, recursive?: boolean | null): Promise<void>;
  rm(path: string, recursive?: boolean | null, force?: boolean | null): Promise<void>;
  mv(source: string, destination: string): Promise<void>;
  /** Each file copied is written as by `writeBytes`, with its outcomes. */
  cp(source: string, destination: string, recursive?: boolean | null): Promise<void>;
  /** Hard links are not supported: always rejects. */
  link(existingPath: string, newPath: string): Promise<void>;
  symlink(target: string, linkPath: string): Promise<void>;
  readlink(path: string): Promise<string>;
  realpath(path: string): Promise<string>;
  chmod(path: string, mode: number): Promise<void>;
  /** Times in milliseconds since the Unix epoch. */
  utimes(path: string, atime: number, mtime: number): Promise<void>;

  getMetadata(path: string): Promise<Record<string, string>>;
  /** A null value clears the key; undefined values are left out. */
  setMetadata(path: string, metadata: Record<string, string | null | undefined>): Promise<void>;
  clearMetadata(path: string): Promise<void>;

  // The version-control methods name a repository of the configuration's organisation by its
  // name (not a path). Change IDs are 32 characters from "k" to "z"; commit IDs 40 hex digits.

  /** Saves the working change (which a bookmark must point at) and moves its bookmarks onto a new change on top. */
  checkpoint(repo: string, message?: string | null): Promise<JsCheckpointResult>;
  /** A new change on a bookmark or a change (exactly one), checked out. */
  newChange(repo: string, bookmark?: string | null, changeId?: string | null, message?: string | null): Promise<JsChangeOidResult>;
  /** Checks out an existing change, named by a bookmark or its ID (exactly one). */
  editChange(repo: string, bookmark?: string | null, changeId?: string | null): Promise<JsChangeOidResult>;
  currentChange(repo: string): Promise<JsChangeRef>;
  /** At most `limit` changes from the current commit, newest first (50 when absent, 0 for all). */
  listChanges(repo: string, limit?: number | null): Promise<JsChangeRef[]>;
  /** A bookmark at the working change, after pending writes are published. */
  createBookmark(repo: string, bookmark: string): Promise<void>;
  /** Moves every bookmark that `bookmark` matches ("*" any run, "?" one character) onto the change. */
  moveBookmark(repo: string, bookmark: string, changeId: string, allowBackwards?: boolean | null): Promise<void>;
  listBookmarks(repo: string): Promise<string[]>;

  /** Joins and normalises by text alone; throws for a result that is not absolute. */
  resolvePath(base: string, path: string): string;
  /** Always an empty array. */
  getAllPaths(): string[];
  /** level: "debug", "info" or "error"; anything else is WARN. */
  setLogCallback(callback: (record: JsLogRecord) => void, level?: string | null): void;
  watch(): OrvixFileSystemWatcher;
}

/** Checks a layout document without building anything; throws OrvixError when it is invalid. */
export declare function validateLayout(layout: string): void;

/** Sets (or, with no value, null or "", clears) the process-wide benchmark traceparent. */
export declare function setBenchmarkTraceparentOverride(value?: string | null): void;
