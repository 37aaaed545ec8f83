'use strict';
// The 22 calls of orvix.vcs.VCSService over the in-memory model. Requests arrive decoded (see
// codec.decode: present fields are own properties); replies are plain objects for codec.encode.
// Failures are thrown as ServiceError {code, message}.

const codec = require('./codec');
const { ZERO_OID } = require('./git_objects');
const {
  Status, STALE_WRITE_MESSAGE, checkPath, fail, fromReverseHex, timestamp,
} = require('./model');

const has = (obj, key) => obj !== undefined && obj !== null && Object.prototype.hasOwnProperty.call(obj, key);

function idBytes(msg, what) {
  if (!msg) fail(Status.INVALID_ARGUMENT, `${what} is required`);
  const v = msg.value || Buffer.alloc(0);
  return v;
}

function changeIdOf(msg) {
  const v = idBytes(msg, 'change_id');
  if (v.length !== 16) fail(Status.INVALID_ARGUMENT, `change_id must be 16 bytes, got ${v.length}`);
  return v;
}

function oidOf(msg, what) {
  const v = idBytes(msg, what);
  if (v.length !== 20) fail(Status.INVALID_ARGUMENT, `${what} must be 20 bytes, got ${v.length}`);
  return v;
}

// Field 3 of ApplyOps and SnapshotChange: the highest operation ID the client has seen. Operation
// IDs count per repository, so a client that moved to another change still holds IDs of the one
// before; an ID the repository never issued cannot have been seen: refused whether or not the
// write is guarded. A guarded write based on a view older than the change's latest snapshot is
// stale. Operations applied after the snapshot are not: a client that adopts a change starts from
// its compacted_through_op_id and cannot see later operations in the change's commit.
function checkPosition(repo, change, seenOpId, guarded) {
  if (seenOpId >= repo.nextOpId) fail(Status.ABORTED, STALE_WRITE_MESSAGE);
  if (guarded && seenOpId < change.compactedThroughOpId) fail(Status.ABORTED, STALE_WRITE_MESSAGE);
}

// What an idempotency key stands for: every message of the stream with every field as sent
// (the operations, fields 3 and 8 included). A resend must repeat them all.
function applyRequestForm(requests) {
  return requests.map((r) => codec.jsonable(r));
}

// Where a resend under a kept key departs from the stream that key was first sent with, or null.
function applyDifference(kept, requests) {
  if (kept.length !== requests.length) return `it had ${kept.length} messages, this one ${requests.length}`;
  for (let i = 0; i < kept.length; i++) {
    const names = new Set([...Object.keys(kept[i]), ...Object.keys(requests[i])]);
    for (const name of names) {
      if (JSON.stringify(kept[i][name]) !== JSON.stringify(requests[i][name])) return `message ${i + 1} differs in ${name}`;
    }
  }
  return null;
}

// A bookmark name as Git accepts it after "refs/heads/" (git check-ref-format).
function checkBookmarkName(name) {
  if (name === '') fail(Status.INVALID_ARGUMENT, 'bookmark name is empty');
  const bad = name === '@' || name.includes('..') || name.includes('@{') || /[\x00-\x20\x7f~^:?*[\\]/.test(name)
    || name.startsWith('/') || name.endsWith('/') || name.endsWith('.') || name.includes('//')
    || name.split('/').some((s) => s.startsWith('.') || s.endsWith('.lock'));
  if (bad) fail(Status.INVALID_ARGUMENT, `invalid bookmark name '${name}'`);
}

// A metadata path: "" (the repository root) or a repository-relative path. The path need not
// exist: metadata can be set on paths whose content is still only local.
function xattrPath(req) {
  const path = req.path || '';
  return path === '' ? path : checkPath(path);
}

// Paging: opaque tokens holding an offset; the last page carries an empty token.
function page(items, pageReq, options) {
  const size = pageReq && pageReq.page_size ? pageReq.page_size : options.default_page_size;
  const limit = Math.max(1, Math.min(size, options.max_page_size || Infinity));
  let start = 0;
  const token = pageReq && pageReq.page_token ? Buffer.from(pageReq.page_token).toString() : '';
  if (token !== '') {
    const m = /^offset:(\d+)$/.exec(token);
    if (!m || Number(m[1]) > items.length) fail(Status.INVALID_ARGUMENT, 'invalid page token');
    start = Number(m[1]);
  }
  const end = Math.min(items.length, start + limit);
  return {
    items: items.slice(start, end),
    next: end < items.length ? Buffer.from(`offset:${end}`) : Buffer.alloc(0),
    first: token === '',
  };
}

class Rpc {
  constructor(service) {
    this.service = service; // {model, options, policy}
  }

  get model() {
    return this.service.model;
  }

  repo(req) {
    return this.model.repo(req.repo_id || '');
  }

  // Root tree of a view: a commit's tree or a change's live working tree.
  viewRoot(repo, view) {
    if (view && view.commit) {
      const oid = oidOf(view.commit.commit_oid, 'commit_oid');
      const commit = repo.object(oid, 'commit');
      if (!commit) fail(Status.NOT_FOUND, `commit '${oid.toString('hex')}' not found`);
      return commit.tree;
    }
    if (view && view.change) {
      const change = repo.changeOf(changeIdOf(view.change.change_id));
      return repo.workingTree(change).root;
    }
    fail(Status.INVALID_ARGUMENT, 'view names neither a commit nor a change');
    return null;
  }

  commitOf(repo, oid) {
    const commit = repo.object(oid, 'commit');
    if (!commit) fail(Status.NOT_FOUND, `commit '${oid.toString('hex')}' not found`);
    return commit;
  }

  // ---- reads ----

  OpenRepo(req) {
    let repo = null;
    if (has(req, 'repo_name')) {
      repo = this.model.repoByName(req.org || '', req.repo_name);
    } else if (has(req, 'unnamed_5')) {
      repo = this.model.repos.get(req.unnamed_5) || null;
    } else {
      fail(Status.INVALID_ARGUMENT, 'repository name is required');
    }
    if (!repo) fail(Status.NOT_FOUND, `repository '${req.org || ''}/${req.repo_name || req.unnamed_5}' not found`);
    let change;
    if (has(req, 'bookmark')) {
      const ref = repo.refs.get(`refs/heads/${req.bookmark}`);
      if (!ref) fail(Status.NOT_FOUND, `bookmark '${req.bookmark}' not found`);
      const commit = this.commitOf(repo, ref.target);
      change = commit.changeId ? repo.changes.get(commit.changeId.toString('hex')) : null;
      if (!change) fail(Status.FAILED_PRECONDITION, `bookmark '${req.bookmark}' has no change`);
    } else if (has(req, 'change_id')) {
      const id = fromReverseHex(req.change_id);
      if (!id) fail(Status.INVALID_ARGUMENT, `invalid change ID '${req.change_id}'`);
      change = repo.changeOf(id);
    } else {
      change = repo.currentHead();
    }
    return {
      repo_id: repo.id,
      change: repo.changeMessage(change),
      conflicts: repo.conflictMessages(change),
      repo_name: repo.name,
    };
  }

  GetChange(req) {
    const repo = this.repo(req);
    const change = repo.changeOf(changeIdOf(req.change_id));
    return { change: repo.changeMessage(change), conflicts: repo.conflictMessages(change) };
  }

  GetCommit(req) {
    const repo = this.repo(req);
    return { commit: repo.commitMessage(this.commitOf(repo, oidOf(req.commit_oid, 'commit_oid'))) };
  }

  ResolveRef(req) {
    const repo = this.repo(req);
    const name = req.ref_name || '';
    const ref = repo.refs.get(name);
    if (!ref) fail(Status.NOT_FOUND, `ref '${name}' not found`);
    return { ref: repo.refMessage(name, ref) };
  }

  ResolvePath(req) {
    const repo = this.repo(req);
    const root = this.viewRoot(repo, req.view);
    const path = req.path || '';
    const found = repo.resolveIn(root, path);
    if (!found) fail(Status.NOT_FOUND, `path '${path}' not found`);
    return { entry: found.entry, tree_oid: { value: found.treeOid } };
  }

  BatchStat(req) {
    const repo = this.repo(req);
    const root = this.viewRoot(repo, req.view);
    return {
      results: (req.paths || []).map((path) => {
        const found = repo.resolveIn(root, path);
        return found ? { path, entry: found.entry } : { path, not_found: { message: `path '${path}' not found` } };
      }),
    };
  }

  ListTree(req) {
    const repo = this.repo(req);
    const oid = oidOf(req.tree_oid, 'tree_oid');
    const tree = repo.object(oid, 'tree');
    if (!tree) fail(Status.NOT_FOUND, `tree '${oid.toString('hex')}' not found`);
    const p = page(tree.entries, req.page, this.service.options);
    const reply = { entries: p.items.map((e) => repo.treeEntry(e)), next_page_token: p.next };
    if (p.first && req.prefetch_depth > 0) reply.tree_bundle = this.bundle(repo, tree, req.prefetch_depth);
    return reply;
  }

  // Subtrees below `tree`, breadth first, down to `depth` levels.
  bundle(repo, tree, depth) {
    const max = this.service.options.max_bundle_trees;
    const trees = [];
    let truncated = false;
    let level = [tree];
    for (let d = 0; d < depth && level.length > 0 && !truncated; d++) {
      const next = [];
      for (const t of level) {
        for (const e of t.entries) {
          if (e.mode !== 0o040000) continue;
          const sub = repo.object(e.oid, 'tree');
          if (!sub) continue;
          if (trees.length >= max) {
            truncated = true;
            break;
          }
          trees.push({ tree_oid: { value: e.oid }, entries: sub.entries.map((x) => repo.treeEntry(x)) });
          next.push(sub);
        }
        if (truncated) break;
      }
      level = next;
    }
    return { trees, truncated };
  }

  // Server stream: the chunks of the requested range, the last with eof.
  GetBlob(req) {
    const repo = this.repo(req);
    const oid = oidOf(req.blob_oid, 'blob_oid');
    const blob = repo.object(oid, 'blob');
    if (!blob) fail(Status.NOT_FOUND, `blob '${oid.toString('hex')}' not found`);
    const range = req.range || {};
    const start = Math.min(range.offset || 0, blob.data.length);
    const end = range.length ? Math.min(blob.data.length, start + range.length) : blob.data.length;
    const size = this.service.options.blob_chunk_size;
    const chunks = [];
    for (let at = start; at < end; at += size) {
      chunks.push({ data: blob.data.subarray(at, Math.min(end, at + size)) });
    }
    if (chunks.length === 0) chunks.push({ data: Buffer.alloc(0) });
    chunks[chunks.length - 1].eof = true;
    return chunks;
  }

  ListChanges(req) {
    const repo = this.repo(req);
    let changes;
    if (req.commit_oid) {
      // The changes of the commit and of its first-parent ancestors.
      changes = [];
      const seen = new Set();
      let commit = this.commitOf(repo, oidOf(req.commit_oid, 'commit_oid'));
      while (commit) {
        const hex = commit.changeId ? commit.changeId.toString('hex') : null;
        if (hex && !seen.has(hex) && repo.changes.has(hex)) {
          seen.add(hex);
          changes.push(repo.changes.get(hex));
        }
        commit = commit.parents.length ? repo.object(commit.parents[0], 'commit') : null;
      }
    } else {
      changes = [...repo.changes.values()];
    }
    const p = page(changes, req.page, this.service.options);
    return { changes: p.items.map((c) => repo.changeMessage(c)), next_page_token: p.next };
  }

  ListRefs(req) {
    const repo = this.repo(req);
    const prefix = req.prefix || '';
    const names = [...repo.refs.keys()].filter((n) => n.startsWith(prefix)).sort();
    const p = page(names, req.page, this.service.options);
    return { refs: p.items.map((n) => repo.refMessage(n, repo.refs.get(n))), next_page_token: p.next };
  }

  GetXattrs(req) {
    const repo = this.repo(req);
    const attrs = repo.xattrs.get(xattrPath(req)) || new Map();
    return { xattrs: Object.fromEntries(attrs) };
  }

  GetApplyOpsPolicy(req) {
    this.repo(req);
    return { ...this.service.policy };
  }

  // ---- writes ----

  // requests: every message of the stream, decoded.
  ApplyOps(requests) {
    if (requests.length === 0) fail(Status.INVALID_ARGUMENT, 'ApplyOps stream carried no message');
    const first = requests[0];
    this.checkStreamFields(requests);
    const repo = this.repo(first);
    const change = repo.changeOf(changeIdOf(first.change_id));
    const key = first.idempotency_key || '';
    const ops = requests.flatMap((r) => r.ops || []);
    const form = applyRequestForm(requests);
    if (key !== '' && repo.applied.has(key)) {
      const stored = repo.applied.get(key);
      const difference = applyDifference(stored.form, form);
      if (difference !== null) {
        fail(Status.INVALID_ARGUMENT, `idempotency key '${key}' was used for a different request: ${difference}`);
      }
      return stored.reply;
    }
    this.checkLimits(requests);
    if (has(first, 'expected_last_op_id')) checkPosition(repo, change, first.expected_last_op_id, Boolean(first.unnamed_6));
    const reply = repo.applyOps(change, ops);
    if (key !== '') repo.applied.set(key, { form, reply });
    return reply;
  }

  // Fields that every message of one stream carries alike.
  checkStreamFields(requests) {
    const same = (a, b) => (Buffer.isBuffer(a) || Buffer.isBuffer(b) ? Buffer.compare(a || Buffer.alloc(0), b || Buffer.alloc(0)) === 0 : a === b);
    const fields = {
      repo_id: (r) => r.repo_id || '',
      change_id: (r) => (r.change_id ? r.change_id.value || Buffer.alloc(0) : null),
      idempotency_key: (r) => r.idempotency_key || '',
      unnamed_6: (r) => Boolean(r.unnamed_6),
      base_commit_oid: (r) => (r.base_commit_oid ? r.base_commit_oid.value || Buffer.alloc(0) : null),
      base_snapshot_op_id: (r) => r.base_snapshot_op_id || 0,
    };
    for (let i = 1; i < requests.length; i++) {
      if (has(requests[i], 'expected_last_op_id')) {
        fail(Status.INVALID_ARGUMENT, `ApplyOps message ${i + 1} carries expected_last_op_id, which only the first message may`);
      }
      for (const [name, get] of Object.entries(fields)) {
        if (!same(get(requests[0]), get(requests[i]))) {
          fail(Status.INVALID_ARGUMENT, `ApplyOps message ${i + 1} differs from the first in ${name}`);
        }
      }
    }
  }

  // The configured stream limits (a 0 limit is not enforced).
  checkLimits(requests) {
    const p = this.service.policy;
    const inline = (op) => {
      if (op.write_file && op.write_file.inline_data) return op.write_file.inline_data.length;
      if (op.write_content && op.write_content.inline_data) return op.write_content.inline_data.length;
      if (op.symlink && op.symlink.target) return Buffer.byteLength(op.symlink.target);
      return 0;
    };
    if (p.max_messages_per_stream && requests.length > p.max_messages_per_stream) {
      fail(Status.INVALID_ARGUMENT, `${requests.length} messages exceed the ${p.max_messages_per_stream}-message stream limit`);
    }
    let total = 0;
    let totalInline = 0;
    for (const r of requests) {
      const ops = r.ops || [];
      if (p.max_ops_per_message && ops.length > p.max_ops_per_message) {
        fail(Status.INVALID_ARGUMENT, `${ops.length} operations exceed the ${p.max_ops_per_message}-op message limit`);
      }
      if (p.max_request_message_bytes && r.__size > p.max_request_message_bytes) {
        fail(Status.INVALID_ARGUMENT, `message of ${r.__size} bytes exceeds the ${p.max_request_message_bytes}-byte limit`);
      }
      total += ops.length;
      for (const op of ops) {
        const n = inline(op);
        if (p.max_inline_data_bytes && n > p.max_inline_data_bytes) {
          fail(Status.INVALID_ARGUMENT, `inline payload of ${n} bytes exceeds the ${p.max_inline_data_bytes}-byte per-file limit`);
        }
        totalInline += n;
      }
    }
    if (p.max_total_ops_per_stream && total > p.max_total_ops_per_stream) {
      fail(Status.INVALID_ARGUMENT, `${total} operations exceed the ${p.max_total_ops_per_stream}-op stream limit`);
    }
    if (p.max_total_inline_data_bytes && totalInline > p.max_total_inline_data_bytes) {
      fail(Status.INVALID_ARGUMENT, `aggregate inline payload of ${totalInline} bytes exceeds the ${p.max_total_inline_data_bytes}-byte stream limit`);
    }
  }

  CreateChange(req) {
    const repo = this.repo(req);
    const parents = req.parent_oids || [];
    if (parents.length !== 1) fail(Status.INVALID_ARGUMENT, `expected exactly one parent, got ${parents.length}`);
    const parent = oidOf(parents[0], 'parent_oids');
    if (!parent.equals(ZERO_OID)) this.commitOf(repo, parent);
    const change = repo.newChange({ parentCommit: parent, description: has(req, 'message') ? req.message : '' });
    return { change: repo.changeMessage(change) };
  }

  SnapshotChange(req) {
    const repo = this.repo(req);
    const change = repo.changeOf(changeIdOf(req.change_id));
    if (has(req, 'expected_last_op_id')) checkPosition(repo, change, req.expected_last_op_id, true);
    return repo.snapshot(change, has(req, 'message') ? req.message : undefined);
  }

  UpdateChangeMetadata(req) {
    const repo = this.repo(req);
    const change = repo.changeOf(changeIdOf(req.change_id));
    return repo.describe(change, has(req, 'message') ? req.message : undefined);
  }

  CreateBookmark(req) {
    const repo = this.repo(req);
    const name = req.bookmark_name || '';
    checkBookmarkName(name);
    const target = oidOf(req.target_commit_oid, 'target_commit_oid');
    this.commitOf(repo, target);
    const refName = `refs/heads/${name}`;
    if (repo.refs.has(refName)) fail(Status.ALREADY_EXISTS, `bookmark '${name}' already exists`);
    return { bookmark: repo.bookmarkMessage(name, repo.setRef(refName, target)) };
  }

  BatchMoveBookmarks(req) {
    const repo = this.repo(req);
    const target = oidOf(req.target_commit_oid, 'target_commit_oid');
    this.commitOf(repo, target);
    const names = req.bookmark_names || [];
    for (const name of names) {
      const ref = repo.refs.get(`refs/heads/${name}`);
      if (!ref) fail(Status.NOT_FOUND, `bookmark '${name}' not found`);
      if (!req.allow_backwards && !repo.reaches(target, ref.target)) {
        fail(Status.FAILED_PRECONDITION, `moving bookmark '${name}' backwards or sideways is not allowed`);
      }
    }
    return {
      bookmarks: names.map((name) => {
        const refName = `refs/heads/${name}`;
        const ref = repo.refs.get(refName).target.equals(target) ? repo.refs.get(refName) : repo.setRef(refName, target);
        return repo.bookmarkMessage(name, ref);
      }),
    };
  }

  // An entry with a value sets the key (also to the empty value); one without removes it.
  SetXattrs(req) {
    const repo = this.repo(req);
    const path = xattrPath(req);
    const attrs = new Map(repo.xattrs.get(path) || []);
    const removed = [];
    for (const e of req.entries || []) {
      const key = e.key || '';
      if (has(e, 'value')) {
        attrs.set(key, Buffer.from(e.value));
      } else if (attrs.delete(key)) {
        removed.push(key);
      }
    }
    if (attrs.size) repo.xattrs.set(path, attrs);
    else repo.xattrs.delete(path);
    return { removed };
  }

  ClearXattrs(req) {
    const repo = this.repo(req);
    return { cleared: repo.xattrs.delete(xattrPath(req)) };
  }

  // ---- watches ----

  // Replays the events after the start position, then follows new ones. Returns a function that
  // stops following.
  watch(kind, req, push) {
    const repo = this.repo(req);
    const change = repo.changeOf(changeIdOf(req.change_id));
    const hex = change.id.toString('hex');
    const from = req.unnamed_3 || 0;
    const message = kind === 'evolog' ? evologMessage : opMessage;
    const log = kind === 'evolog' ? repo.evolog : repo.opLog;
    const position = (e) => (kind === 'evolog' ? e.id : e.opId);
    for (const e of log) {
      if (e.changeId.equals(change.id) && position(e) > from) push(message(e));
    }
    const watcher = { kind, changeHex: hex, push: (e) => push(message(e)) };
    repo.watchers.add(watcher);
    return () => repo.watchers.delete(watcher);
  }
}

function evologMessage(e) {
  return {
    id: e.id,
    change_id: { value: e.changeId },
    commit_oid: { value: e.commitOid },
    created_at: timestamp(e.createdAt),
    compacted_through_op_id: e.compactedThroughOpId,
  };
}

function opMessage(e) {
  return {
    change_id: { value: e.changeId },
    op_id: e.opId,
    created_at: timestamp(e.createdAt),
    invalidations: e.invalidations,
  };
}

module.exports = { Rpc };
