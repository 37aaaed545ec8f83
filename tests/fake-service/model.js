'use strict';
// In-memory model of the version-control service: organisations, repositories, changes with
// their working trees, commits, trees and blobs (Git object IDs), bookmarks, conflicts,
// extended attributes, the evolution log and the per-operation log that the watch streams follow.

const crypto = require('crypto');
const { MODE, ZERO_OID, blobOid, treeObject, commitObject } = require('./git_objects');

const Status = Object.freeze({
  OK: 0, CANCELLED: 1, UNKNOWN: 2, INVALID_ARGUMENT: 3, DEADLINE_EXCEEDED: 4, NOT_FOUND: 5,
  ALREADY_EXISTS: 6, PERMISSION_DENIED: 7, RESOURCE_EXHAUSTED: 8, FAILED_PRECONDITION: 9,
  ABORTED: 10, OUT_OF_RANGE: 11, UNIMPLEMENTED: 12, INTERNAL: 13, UNAVAILABLE: 14, DATA_LOSS: 15,
  UNAUTHENTICATED: 16,
});

const STALE_WRITE_MESSAGE = 'expected_last_op_id does not match current change state';

const KIND = Object.freeze({ BLOB: 1, TREE: 2, COMMIT: 3, SYMLINK: 4 });

const AUTHOR = Object.freeze({ name: 'Fake Writer', email: 'writer@fake.invalid' });

class ServiceError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function fail(code, message) {
  throw new ServiceError(code, message);
}

// ---- identifiers ----

const REVERSE_HEX = 'zyxwvutsrqponmlk';

function toReverseHex(bytes) {
  let out = '';
  for (const b of bytes) out += REVERSE_HEX[b >> 4] + REVERSE_HEX[b & 15];
  return out;
}

function fromReverseHex(text) {
  if (typeof text !== 'string' || !/^[k-z]{32}$/.test(text)) return null;
  const out = Buffer.alloc(16);
  for (let i = 0; i < 16; i++) {
    out[i] = (0x7a - text.charCodeAt(2 * i)) * 16 + (0x7a - text.charCodeAt(2 * i + 1));
  }
  return out;
}

// A change ID given by a test: reverse-hex (k..z) or plain hex (0-9a-f), 16 bytes either way.
function parseChangeIdText(text) {
  const rev = fromReverseHex(text);
  if (rev) return rev;
  if (typeof text === 'string' && /^[0-9a-f]{32}$/.test(text)) return Buffer.from(text, 'hex');
  return null;
}

function parseOidText(text) {
  if (typeof text === 'string' && /^[0-9a-f]{40}$/.test(text)) return Buffer.from(text, 'hex');
  return null;
}

function timestamp(date) {
  const ms = date.getTime();
  return { seconds: Math.floor(ms / 1000), nanos: (ms % 1000) * 1e6 };
}

// ---- paths ----

// Repository-relative path: non-empty segments, none "." or "..", no leading or trailing "/".
function checkPath(path) {
  if (typeof path !== 'string' || path === '') fail(Status.INVALID_ARGUMENT, 'empty path');
  const segments = path.split('/');
  if (segments.some((s) => s === '' || s === '.' || s === '..' || s.includes('\0'))) {
    fail(Status.INVALID_ARGUMENT, `invalid path '${path}'`);
  }
  return path;
}

// A lookup path: "" and "/" name the root; a trailing "/" is tolerated. Returns null when the
// text cannot name anything.
function lookupPath(path) {
  let p = path.replace(/^\/+/, '').replace(/\/+$/, '');
  if (p === '') return '';
  const segments = p.split('/');
  if (segments.some((s) => s === '' || s === '.' || s === '..')) return null;
  return p;
}

function isUnder(path, dir) {
  return path.startsWith(`${dir}/`);
}

// Git file modes as the client sends them: the decimal digits of the octal mode (100644) or the
// mode's value (33188).
function fileModeExecutable(mode) {
  if (mode === 100644 || mode === MODE.REGULAR) return false;
  if (mode === 100755 || mode === MODE.EXECUTABLE) return true;
  return null;
}

// ---- files of a working tree ----
// files: Map<path, {kind: 'file' | 'symlink', executable: bool, data: Buffer}>

// A working tree being changed by one batch of operations: the file map plus, built on first
// use, a count of files below each directory, so that directory tests need no scan.
class WorkingSet {
  constructor(files) {
    this.map = new Map(files);
    this.dirs = null;
  }

  countDirs(path, delta) {
    const segments = path.split('/');
    let dir = '';
    for (let i = 0; i < segments.length - 1; i++) {
      dir = i === 0 ? segments[0] : `${dir}/${segments[i]}`;
      const n = (this.dirs.get(dir) || 0) + delta;
      if (n) this.dirs.set(dir, n);
      else this.dirs.delete(dir);
    }
  }

  isDir(path) {
    if (path === '') return true;
    if (!this.dirs) {
      this.dirs = new Map();
      for (const p of this.map.keys()) this.countDirs(p, 1);
    }
    return this.dirs.has(path);
  }

  // [path, file] of every file below the directory `dir`.
  under(dir) {
    if (!this.isDir(dir)) return [];
    return [...this.map].filter(([p]) => isUnder(p, dir));
  }

  get(path) { return this.map.get(path); }

  has(path) { return this.map.has(path); }

  set(path, file) {
    if (this.dirs && !this.map.has(path)) this.countDirs(path, 1);
    this.map.set(path, file);
  }

  delete(path) {
    if (!this.map.delete(path)) return false;
    if (this.dirs) this.countDirs(path, -1);
    return true;
  }
}

function ensureParentsFree(files, path) {
  const segments = path.split('/');
  for (let i = 1; i < segments.length; i++) {
    const parent = segments.slice(0, i).join('/');
    if (files.has(parent)) fail(Status.FAILED_PRECONDITION, `parent of '${path}' is not a directory`);
  }
}

function removeTree(files, path) {
  files.delete(path);
  const below = files.under(path);
  for (const [p] of below) files.delete(p);
  return { wasDir: below.length > 0 };
}

class Repo {
  constructor({ id, org, name, defaultBookmark, createdAt, tags, upstream }) {
    this.id = id;
    this.org = org;
    this.name = name;
    this.defaultBookmark = defaultBookmark;
    this.createdAt = createdAt;
    this.tags = tags;
    this.upstream = upstream;
    this.objects = new Map(); // hex -> {type: 'blob'|'tree'|'commit', ...}
    this.changes = new Map(); // change hex -> change
    this.refs = new Map(); // ref name -> {target: Buffer, updateSeq, updatedAt}
    this.headChange = null;
    this.nextOpId = 1;
    this.nextEvologId = 1;
    this.nextUpdateSeq = 1;
    this.evolog = []; // {id, changeId, commitOid, createdAt, compactedThroughOpId}
    this.opLog = []; // {changeId, opId, createdAt, invalidations}
    this.xattrs = new Map(); // path -> Map<key, Buffer>
    this.applied = new Map(); // idempotency key -> {form, reply} (rpc.js)
    this.watchers = new Set(); // {kind: 'evolog' | 'ops', changeHex, push(event)}
    // Git knows the empty tree and the empty blob without storing them: so does every repository.
    this.putTree(new Map());
    this.putBlob(Buffer.alloc(0));
  }

  // The change of the default bookmark's commit; the seeded change when there is none.
  currentHead() {
    const ref = this.refs.get(`refs/heads/${this.defaultBookmark}`);
    const commit = ref ? this.object(ref.target, 'commit') : null;
    const change = commit && commit.changeId ? this.changes.get(commit.changeId.toString('hex')) : null;
    return change || this.headChange;
  }

  // ---- objects ----

  putBlob(data) {
    const oid = blobOid(data);
    const hex = oid.toString('hex');
    if (!this.objects.has(hex)) this.objects.set(hex, { type: 'blob', data: Buffer.from(data) });
    return oid;
  }

  object(oid, type) {
    const obj = this.objects.get(oid.toString('hex'));
    return obj && obj.type === type ? obj : null;
  }

  // Stores the trees of a working tree; returns the root tree OID and the OID of every directory.
  putTree(files) {
    const dirs = new Map(); // dir path -> Map<name, entry>
    const dirOf = (path) => {
      let d = dirs.get(path);
      if (!d) {
        d = new Map();
        dirs.set(path, d);
      }
      return d;
    };
    dirOf('');
    for (const [path, file] of files) {
      const segments = path.split('/');
      for (let i = 1; i < segments.length; i++) {
        dirOf(segments.slice(0, i - 1).join('/')).set(segments[i - 1], { dir: segments.slice(0, i).join('/') });
        dirOf(segments.slice(0, i).join('/'));
      }
      const parent = segments.slice(0, -1).join('/');
      dirOf(parent).set(segments[segments.length - 1], { file });
    }
    const treeOids = new Map();
    const build = (dir) => {
      const entries = [];
      for (const [name, e] of dirOf(dir)) {
        if (e.dir !== undefined) {
          entries.push({ name, mode: MODE.TREE, oid: build(e.dir) });
        } else {
          const mode = e.file.kind === 'symlink' ? MODE.SYMLINK : e.file.executable ? MODE.EXECUTABLE : MODE.REGULAR;
          // File records are never changed in place, so the blob ID can stay with the record.
          if (!e.file.oid) e.file.oid = this.putBlob(e.file.data);
          entries.push({ name, mode, oid: e.file.oid });
        }
      }
      const tree = treeObject(entries);
      const hex = tree.oid.toString('hex');
      if (!this.objects.has(hex)) this.objects.set(hex, { type: 'tree', entries: tree.entries });
      treeOids.set(dir, tree.oid);
      return tree.oid;
    };
    const root = build('');
    return { root, treeOids };
  }

  putCommit({ tree, parents, message, changeId, when }) {
    const time = when || new Date();
    const { oid } = commitObject({
      tree, parents, author: AUTHOR, committer: AUTHOR, authorTime: time, committerTime: time, message,
    });
    const hex = oid.toString('hex');
    if (!this.objects.has(hex)) {
      this.objects.set(hex, { type: 'commit', oid, tree, parents, message, changeId, time, hasConflicts: false });
    }
    return this.objects.get(hex);
  }

  // ---- trees as the replies describe them ----

  treeEntry(entry) {
    const out = { name: entry.name, mode: entry.mode, target_oid: { value: entry.oid } };
    if (entry.mode === MODE.TREE) {
      out.kind = KIND.TREE;
    } else if (entry.mode === MODE.GITLINK) {
      out.kind = KIND.COMMIT;
    } else {
      const blob = this.object(entry.oid, 'blob');
      out.size_bytes = blob ? blob.data.length : 0;
      if (entry.mode === MODE.SYMLINK) {
        out.kind = KIND.SYMLINK;
        out.symlink_target = blob ? blob.data.toString('utf8') : '';
      } else {
        out.kind = KIND.BLOB;
      }
    }
    return out;
  }

  // Entry of `path` below the tree `rootOid`: {entry, treeOid (the tree holding it)} or null.
  // The root itself is answered as a tree entry with an empty name.
  resolveIn(rootOid, path) {
    const p = lookupPath(path);
    if (p === null) return null;
    if (p === '') return { entry: this.treeEntry({ name: '', mode: MODE.TREE, oid: rootOid }), treeOid: rootOid };
    let treeOid = rootOid;
    const segments = p.split('/');
    for (let i = 0; i < segments.length; i++) {
      const tree = this.object(treeOid, 'tree');
      if (!tree) return null;
      const e = tree.entries.find((x) => x.name === segments[i]);
      if (!e) return null;
      if (i === segments.length - 1) return { entry: this.treeEntry(e), treeOid };
      if (e.mode !== MODE.TREE) return null;
      treeOid = e.oid;
    }
    return null;
  }

  // ---- changes ----

  changeOf(idBytes) {
    const change = idBytes ? this.changes.get(Buffer.from(idBytes).toString('hex')) : null;
    if (!change) fail(Status.NOT_FOUND, `change '${idBytes ? toReverseHex(idBytes) : ''}' not found`);
    return change;
  }

  newChange({ id, parentCommit, files, description, conflicts }) {
    const changeId = id || crypto.randomBytes(16);
    const parent = parentCommit && !parentCommit.equals(ZERO_OID) ? this.object(parentCommit, 'commit') : null;
    const now = new Date();
    const change = {
      id: changeId,
      description: description || '',
      files: files || (parent ? this.filesOf(parent.tree) : new Map()),
      lastOpId: 0,
      compactedThroughOpId: 0,
      evologId: 0,
      parentChangeIds: parent && parent.changeId ? [parent.changeId] : [],
      createdAt: now,
      updatedAt: now,
      conflicts: conflicts || [],
      commit: null,
      treeCache: null,
    };
    this.changes.set(changeId.toString('hex'), change);
    const { root } = this.workingTree(change);
    this.recordCommit(change, this.putCommit({
      tree: root, parents: parent ? [parent.oid] : [], message: change.description, changeId, when: now,
    }));
    return change;
  }

  // Files of a stored tree, as a working tree.
  filesOf(treeOid, prefix = '', out = new Map()) {
    const tree = this.object(treeOid, 'tree');
    if (!tree) return out;
    for (const e of tree.entries) {
      const path = prefix ? `${prefix}/${e.name}` : e.name;
      if (e.mode === MODE.TREE) {
        this.filesOf(e.oid, path, out);
      } else if (e.mode !== MODE.GITLINK) {
        const blob = this.object(e.oid, 'blob');
        out.set(path, {
          kind: e.mode === MODE.SYMLINK ? 'symlink' : 'file',
          executable: e.mode === MODE.EXECUTABLE,
          data: blob ? blob.data : Buffer.alloc(0),
        });
      }
    }
    return out;
  }

  // OID of every directory of a stored tree, by path ("" for the root).
  treeOidsOf(rootOid, prefix = '', out = new Map()) {
    out.set(prefix, rootOid);
    const tree = this.object(rootOid, 'tree');
    for (const e of tree ? tree.entries : []) {
      if (e.mode === MODE.TREE) this.treeOidsOf(e.oid, prefix ? `${prefix}/${e.name}` : e.name, out);
    }
    return out;
  }

  workingTree(change) {
    if (!change.treeCache) change.treeCache = this.putTree(change.files);
    return change.treeCache;
  }

  // Makes `commit` the change's current commit: moves the bookmarks of the old commit along and
  // appends an evolution-log entry.
  recordCommit(change, commit) {
    const old = change.commit;
    commit.hasConflicts = change.conflicts.length > 0;
    change.commit = commit.oid;
    change.updatedAt = new Date();
    if (old && !old.equals(commit.oid)) {
      for (const [name, ref] of this.refs) {
        if (ref.target.equals(old)) this.setRef(name, commit.oid);
      }
    }
    const entry = {
      id: this.nextEvologId++,
      changeId: change.id,
      commitOid: commit.oid,
      createdAt: new Date(),
      compactedThroughOpId: change.compactedThroughOpId,
    };
    change.evologId = entry.id;
    this.evolog.push(entry);
    this.notify('evolog', change, entry);
  }

  setRef(name, target) {
    const ref = { target: Buffer.from(target), updateSeq: this.nextUpdateSeq++, updatedAt: new Date() };
    this.refs.set(name, ref);
    return ref;
  }

  notify(kind, change, event) {
    const hex = change.id.toString('hex');
    for (const w of this.watchers) {
      if (w.kind === kind && w.changeHex === hex) w.push(event);
    }
  }

  // ---- messages ----

  commitMessage(commit) {
    const t = timestamp(commit.time);
    return {
      oid: { value: commit.oid },
      tree_oid: { value: commit.tree },
      parent_oids: commit.parents.map((p) => ({ value: p })),
      author_name: AUTHOR.name,
      author_email: AUTHOR.email,
      author_time: t,
      committer_name: AUTHOR.name,
      committer_email: AUTHOR.email,
      committer_time: t,
      message: commit.message,
      has_conflicts: commit.hasConflicts,
      authors: [{ name: AUTHOR.name, email: AUTHOR.email }],
      authored_at: t,
    };
  }

  changeMessage(change) {
    const commit = this.object(change.commit, 'commit');
    return {
      id: { value: change.id },
      current_commit_oid: { value: change.commit },
      created_at: timestamp(change.createdAt),
      updated_at: timestamp(change.updatedAt),
      last_op_id: change.lastOpId,
      is_conflicted: change.conflicts.length > 0,
      current_commit: this.commitMessage(commit),
      parent_change_ids: change.parentChangeIds.map((id) => ({ value: id })),
      evolog_id: change.evologId,
      unique_prefix_len: 12,
      compacted_through_op_id: change.compactedThroughOpId,
    };
  }

  conflictMessages(change) {
    return change.conflicts.map((c) => ({
      path: c.path,
      adds: c.adds.map((oid) => ({ value: oid })),
      removes: c.removes.map((oid) => ({ value: oid })),
    }));
  }

  refMessage(name, ref) {
    const commit = this.object(ref.target, 'commit');
    const out = {
      ref_name: name,
      target_oid: { value: ref.target },
      kind: 1,
      update_seq: ref.updateSeq,
      updated_at: timestamp(ref.updatedAt),
    };
    if (commit && commit.changeId) out.change_id = { value: commit.changeId };
    return out;
  }

  bookmarkMessage(name, ref) {
    return {
      bookmark_name: name,
      commit_oid: { value: ref.target },
      update_seq: ref.updateSeq,
      updated_at: timestamp(ref.updatedAt),
    };
  }

  // ---- writes ----

  // Applies operations (already decoded as the wire messages) to a change, all or nothing.
  // Returns the ApplyOps reply fields and records one op-log entry per operation.
  applyOps(change, ops) {
    const files = new WorkingSet(change.files);
    const invalidations = ops.map((op) => this.applyOne(files, op));
    const previous = change.lastOpId;
    change.files = files.map;
    change.treeCache = null;
    change.updatedAt = new Date();
    // Writing, removing or moving a conflicted path resolves its conflict.
    const touched = new Set(invalidations.flat().map((i) => i.path));
    change.conflicts = change.conflicts.filter((c) => !touched.has(c.path));
    for (const inv of invalidations) {
      const event = { changeId: change.id, opId: this.nextOpId++, createdAt: new Date(), invalidations: inv };
      change.lastOpId = event.opId;
      this.opLog.push(event);
      this.notify('ops', change, event);
    }
    return {
      change_id: { value: change.id },
      previous_last_op_id: previous,
      last_op_id: change.lastOpId,
      applied_ops_count: ops.length,
    };
  }

  contentOf(files, path, op) {
    if (op.blob_oid) {
      const blob = this.object(op.blob_oid.value || Buffer.alloc(0), 'blob');
      if (!blob) fail(Status.NOT_FOUND, `blob for '${path}' not found`);
      return blob.data;
    }
    if (op.inline_data !== undefined && op.inline_data !== null) return Buffer.from(op.inline_data);
    const existing = files.get(path);
    return existing ? existing.data : Buffer.alloc(0);
  }

  writeFile(files, path, data, executable, kind = 'file') {
    checkPath(path);
    ensureParentsFree(files, path);
    if (files.isDir(path)) fail(Status.FAILED_PRECONDITION, `'${path}' is a directory`);
    files.set(path, { kind, executable, data });
  }

  applyOne(files, op) {
    if (op.write_file) {
      const w = op.write_file;
      const existing = files.get(w.path);
      let executable = existing ? existing.executable : false;
      if (w.mode) {
        executable = fileModeExecutable(w.mode);
        if (executable === null) fail(Status.INVALID_ARGUMENT, `unsupported file mode ${w.mode} for '${w.path}'`);
      }
      this.writeFile(files, w.path, this.contentOf(files, w.path, w), executable);
      return [{ path: w.path, recursive: false }];
    }
    if (op.write_content) {
      const w = op.write_content;
      const existing = files.get(w.path);
      this.writeFile(files, w.path, this.contentOf(files, w.path, w), existing ? existing.executable : false);
      return [{ path: w.path, recursive: false }];
    }
    if (op.remove) {
      const path = checkPath(op.remove.path);
      // A directory that only ever existed locally (Git keeps no empty directories) is unknown
      // here; removing it is not an error.
      const { wasDir } = removeTree(files, path);
      return [{ path, recursive: wasDir }];
    }
    if (op.rename) {
      const from = checkPath(op.rename.old_path);
      const to = checkPath(op.rename.new_path);
      if (from === to) return [{ path: from, recursive: false }];
      if (isUnder(to, from)) fail(Status.INVALID_ARGUMENT, `cannot move '${from}' below itself`);
      const moved = files.has(from) ? [[from, files.get(from)]] : files.under(from);
      const wasDir = !files.has(from) && moved.length > 0;
      if (moved.length > 0) {
        removeTree(files, to);
        for (const [p] of moved) files.delete(p);
        ensureParentsFree(files, to);
        for (const [p, f] of moved) files.set(to + p.slice(from.length), f);
      }
      return [{ path: from, recursive: wasDir }, { path: to, recursive: wasDir }];
    }
    if (op.set_mode) {
      const path = checkPath(op.set_mode.path);
      const executable = fileModeExecutable(op.set_mode.mode);
      if (executable === null) fail(Status.INVALID_ARGUMENT, `unsupported file mode ${op.set_mode.mode} for '${path}'`);
      const f = files.get(path);
      if (f && f.kind === 'file') {
        files.set(path, { ...f, executable });
      } else if (!f && !files.isDir(path)) {
        fail(Status.NOT_FOUND, `no such file '${path}'`);
      }
      return [{ path, recursive: false }];
    }
    if (op.symlink) {
      const s = op.symlink;
      this.writeFile(files, s.path, Buffer.from(s.target || ''), false, 'symlink');
      return [{ path: s.path, recursive: false }];
    }
    fail(Status.INVALID_ARGUMENT, 'operation without a kind');
    return [];
  }

  // Records the change's working tree as a new commit when it differs from the current one (or
  // the description changes). Returns the SnapshotChange reply fields.
  snapshot(change, message) {
    const { root, treeOids } = this.workingTree(change);
    const current = this.object(change.commit, 'commit');
    const oldTrees = this.treeOidsOf(current.tree);
    const newMessage = message !== undefined && message !== null ? message : change.description;
    change.compactedThroughOpId = change.lastOpId;
    if (!root.equals(current.tree) || newMessage !== current.message) {
      change.description = newMessage;
      this.recordCommit(change, this.putCommit({
        tree: root, parents: current.parents, message: newMessage, changeId: change.id,
      }));
    }
    const pathTreeStates = [];
    for (const [dir, oid] of treeOids) {
      const before = oldTrees.get(dir);
      if (!before || !before.equals(oid)) pathTreeStates.push({ path: dir, tree_oid: { value: oid } });
    }
    return {
      change_id: { value: change.id },
      commit_oid: { value: change.commit },
      evolog_id: change.evologId,
      compacted_through_op_id: change.compactedThroughOpId,
      root_tree_oid: { value: root },
      path_tree_states: pathTreeStates,
    };
  }

  describe(change, message) {
    const current = this.object(change.commit, 'commit');
    if (message === undefined || message === null || message === current.message) {
      return { change_id: { value: change.id }, commit_oid: { value: change.commit }, unchanged: true, evolog_id: change.evologId };
    }
    change.description = message;
    this.recordCommit(change, this.putCommit({
      tree: current.tree, parents: current.parents, message, changeId: change.id,
    }));
    return { change_id: { value: change.id }, commit_oid: { value: change.commit }, unchanged: false, evolog_id: change.evologId };
  }

  // True when `descendant` is `ancestor` or reaches it through parents.
  reaches(descendant, ancestor) {
    const seen = new Set();
    const stack = [descendant];
    while (stack.length) {
      const oid = stack.pop();
      const hex = oid.toString('hex');
      if (seen.has(hex)) continue;
      seen.add(hex);
      if (oid.equals(ancestor)) return true;
      const c = this.object(oid, 'commit');
      if (c) stack.push(...c.parents);
    }
    return false;
  }
}

// Files of a directory-like description: a text is a file's content; an object with "content",
// "base64" or "symlink" is one file; any other object is a directory.
function filesFromDescription(desc, prefix = '', out = new Map()) {
  if (desc === undefined || desc === null) return out;
  if (typeof desc !== 'object' || Array.isArray(desc)) throw new Error('files must be an object');
  for (const [name, value] of Object.entries(desc)) {
    const path = prefix ? `${prefix}/${name}` : name;
    try {
      checkPath(path);
    } catch (e) {
      throw new Error(`invalid path '${path}' in files`);
    }
    if (typeof value === 'string') {
      out.set(path, { kind: 'file', executable: false, data: Buffer.from(value) });
    } else if (value && typeof value === 'object' && ('content' in value || 'base64' in value || 'symlink' in value)) {
      if ('symlink' in value) {
        out.set(path, { kind: 'symlink', executable: false, data: Buffer.from(String(value.symlink)) });
      } else {
        const data = 'base64' in value ? Buffer.from(String(value.base64), 'base64') : Buffer.from(String(value.content));
        out.set(path, { kind: 'file', executable: Boolean(value.executable), data });
      }
    } else if (value && typeof value === 'object') {
      filesFromDescription(value, path, out);
    } else {
      throw new Error(`unsupported value for '${path}' in files`);
    }
  }
  for (const path of out.keys()) {
    const segments = path.split('/');
    for (let i = 1; i < segments.length; i++) {
      if (out.has(segments.slice(0, i).join('/'))) throw new Error(`'${path}' lies below the file '${segments.slice(0, i).join('/')}'`);
    }
  }
  return out;
}

class Model {
  constructor() {
    this.repos = new Map(); // id -> Repo
    this.nextRepo = 1;
  }

  repoByName(org, name) {
    for (const r of this.repos.values()) if (r.org === org && r.name === name) return r;
    return null;
  }

  // Repository of a request's repo_id.
  repo(id) {
    const r = this.repos.get(id);
    if (!r) fail(Status.NOT_FOUND, `repository '${id}' not found`);
    return r;
  }

  // A repository named by a test: "org/name" or its ID.
  repoRef(ref) {
    if (typeof ref !== 'string') throw new Error('repo must be "org/name" or a repository ID');
    if (this.repos.has(ref)) return this.repos.get(ref);
    const slash = ref.indexOf('/');
    const r = slash > 0 ? this.repoByName(ref.slice(0, slash), ref.slice(slash + 1)) : null;
    if (!r) throw new Error(`unknown repository '${ref}'`);
    return r;
  }

  seed(desc) {
    if (!desc || typeof desc.org !== 'string' || typeof desc.name !== 'string' || !desc.org || !desc.name) {
      throw new Error('seed needs "org" and "name"');
    }
    if (this.repoByName(desc.org, desc.name)) throw new Error(`repository '${desc.org}/${desc.name}' already exists`);
    const id = desc.id || `repo-${String(this.nextRepo++).padStart(4, '0')}-${crypto.randomBytes(4).toString('hex')}`;
    if (this.repos.has(id)) throw new Error(`repository ID '${id}' already exists`);
    let changeId = null;
    if (desc.change_id !== undefined) {
      changeId = parseChangeIdText(desc.change_id);
      if (!changeId) throw new Error(`invalid change_id '${desc.change_id}'`);
    }
    const repo = new Repo({
      id,
      org: desc.org,
      name: desc.name,
      defaultBookmark: desc.default_bookmark === undefined ? 'main' : String(desc.default_bookmark),
      createdAt: desc.created_at ? new Date(desc.created_at) : new Date(),
      tags: desc.tags || {},
      upstream: desc.upstream === undefined ? null : desc.upstream,
    });
    const files = filesFromDescription(desc.files);
    const conflicts = (desc.conflicts || []).map((c) => ({
      path: String(c.path),
      adds: (c.adds || []).map((text) => repo.putBlob(Buffer.from(String(text)))),
      removes: (c.removes || []).map((text) => repo.putBlob(Buffer.from(String(text)))),
    }));
    const change = repo.newChange({ id: changeId, files, description: desc.description || '', conflicts });
    repo.headChange = change;
    if (repo.defaultBookmark) repo.setRef(`refs/heads/${repo.defaultBookmark}`, change.commit);
    for (const [path, attrs] of Object.entries(desc.xattrs || {})) {
      const m = new Map();
      for (const [k, v] of Object.entries(attrs)) m.set(k, Buffer.from(String(v)));
      repo.xattrs.set(path, m);
    }
    this.repos.set(id, repo);
    return describeSeeded(repo, change);
  }
}

function describeSeeded(repo, change) {
  return {
    repo_id: repo.id,
    org: repo.org,
    name: repo.name,
    default_bookmark: repo.defaultBookmark,
    change_id: toReverseHex(change.id),
    change_id_hex: change.id.toString('hex'),
    commit_oid: change.commit.toString('hex'),
    tree_oid: repo.workingTree(change).root.toString('hex'),
  };
}

module.exports = {
  Model, Repo, ServiceError, Status, STALE_WRITE_MESSAGE, KIND, fail, toReverseHex, fromReverseHex,
  parseChangeIdText, parseOidText, timestamp, lookupPath, checkPath, filesFromDescription,
};
