'use strict';
// Control methods for tests (listed in README.md): seeding, another writer, scripted faults,
// the journal, reset. Each takes a JSON body and returns a JSON result or throws an Error whose
// message goes back to the caller.

const { ZERO_OID, blobOid } = require('./git_objects');
const { statusCode } = require('./faults');
const {
  Status, ServiceError, toReverseHex, parseChangeIdText, parseOidText,
} = require('./model');

const POLICY_FIELDS = [
  'inline_data_enabled', 'max_inline_data_bytes', 'max_ops_per_message', 'max_messages_per_stream',
  'max_total_ops_per_stream', 'max_total_inline_data_bytes', 'max_request_message_bytes',
];
const OPTION_FIELDS = ['default_page_size', 'max_page_size', 'blob_chunk_size', 'max_bundle_trees', 'idle_timeout_ms'];
const ZERO_ALLOWED = new Set(['max_page_size', 'idle_timeout_ms']);

function changeArg(repo, text) {
  if (text === undefined || text === null) return repo.currentHead();
  const id = parseChangeIdText(text);
  if (!id) throw new Error(`invalid change_id '${text}'`);
  const change = repo.changes.get(id.toString('hex'));
  if (!change) throw new Error(`unknown change '${text}'`);
  return change;
}

function oidArg(text, what) {
  const oid = parseOidText(text);
  if (!oid) throw new Error(`invalid ${what} '${text}'`);
  return oid;
}

// An operation of writer_apply in the shape of the wire's ApplyOp, contents as "content" (text)
// or "base64" instead of inline_data.
function wireOp(op) {
  if (!op || typeof op !== 'object') throw new Error('an operation must be an object');
  const kinds = Object.keys(op);
  if (kinds.length !== 1) throw new Error('an operation has exactly one kind');
  const kind = kinds[0];
  const body = { ...op[kind] };
  if (kind === 'write_file' || kind === 'write_content') {
    if (body.base64 !== undefined) body.inline_data = Buffer.from(String(body.base64), 'base64');
    else if (body.content !== undefined) body.inline_data = Buffer.from(String(body.content));
    delete body.base64;
    delete body.content;
    if (body.blob_oid !== undefined) body.blob_oid = { value: oidArg(body.blob_oid, 'blob_oid') };
  } else if (!['remove', 'rename', 'set_mode', 'symlink'].includes(kind)) {
    throw new Error(`unknown operation kind '${kind}'`);
  }
  return { [kind]: body };
}

function changeSummary(repo, change) {
  const files = {};
  for (const [path, f] of [...change.files].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
    const text = f.data.toString('utf8');
    files[path] = {
      type: f.kind,
      executable: f.executable,
      size: f.data.length,
      blob_oid: blobOid(f.data).toString('hex'),
      base64: f.data.toString('base64'),
      ...(Buffer.from(text, 'utf8').equals(f.data) ? { text } : {}),
    };
  }
  return {
    change_id: toReverseHex(change.id),
    change_id_hex: change.id.toString('hex'),
    commit_oid: change.commit.toString('hex'),
    commit_tree_oid: repo.object(change.commit, 'commit').tree.toString('hex'),
    tree_oid: repo.workingTree(change).root.toString('hex'),
    description: change.description,
    last_op_id: change.lastOpId,
    compacted_through_op_id: change.compactedThroughOpId,
    evolog_id: change.evologId,
    conflicted: change.conflicts.length > 0,
    files,
  };
}

function wrapServiceError(fn) {
  try {
    return fn();
  } catch (e) {
    if (e instanceof ServiceError) {
      const name = Object.keys(Status).find((k) => Status[k] === e.code);
      throw new Error(`${name}: ${e.message}`);
    }
    throw e;
  }
}

function controlMethods(service) {
  const repoOf = (body) => service.model.repoRef(body.repo);
  return {
    info: () => service.info(),

    reset: () => {
      service.reset();
      return {};
    },

    seed: (body) => service.model.seed(body),

    repo_state: (body) => {
      const repo = repoOf(body);
      const bookmarks = {};
      for (const [name, ref] of [...repo.refs].sort()) {
        const commit = repo.object(ref.target, 'commit');
        bookmarks[name.replace(/^refs\/heads\//, '')] = {
          ref_name: name,
          commit_oid: ref.target.toString('hex'),
          change_id: commit && commit.changeId ? toReverseHex(commit.changeId) : null,
          update_seq: ref.updateSeq,
        };
      }
      const xattrs = {};
      for (const [path, attrs] of repo.xattrs) {
        xattrs[path] = Object.fromEntries([...attrs].map(([k, v]) => [k, v.toString('base64')]));
      }
      return {
        repo_id: repo.id,
        org: repo.org,
        name: repo.name,
        default_bookmark: repo.defaultBookmark,
        head_change_id: toReverseHex(repo.currentHead().id),
        bookmarks,
        changes: [...repo.changes.values()].map((c) => changeSummary(repo, c)),
        xattrs,
      };
    },

    writer_apply: (body) => wrapServiceError(() => {
      const repo = repoOf(body);
      const change = changeArg(repo, body.change_id);
      if (!Array.isArray(body.ops)) throw new Error('ops must be a list');
      const reply = repo.applyOps(change, body.ops.map(wireOp));
      const result = { last_op_id: reply.last_op_id, previous_last_op_id: reply.previous_last_op_id };
      if (body.snapshot) {
        const snap = repo.snapshot(change, body.message);
        Object.assign(result, {
          commit_oid: snap.commit_oid.value.toString('hex'),
          evolog_id: snap.evolog_id,
          compacted_through_op_id: snap.compacted_through_op_id,
          tree_oid: snap.root_tree_oid.value.toString('hex'),
        });
      }
      return result;
    }),

    writer_snapshot: (body) => wrapServiceError(() => {
      const repo = repoOf(body);
      const snap = repo.snapshot(changeArg(repo, body.change_id), body.message);
      return {
        commit_oid: snap.commit_oid.value.toString('hex'),
        evolog_id: snap.evolog_id,
        compacted_through_op_id: snap.compacted_through_op_id,
        tree_oid: snap.root_tree_oid.value.toString('hex'),
      };
    }),

    writer_describe: (body) => wrapServiceError(() => {
      const repo = repoOf(body);
      const r = repo.describe(changeArg(repo, body.change_id), String(body.message || ''));
      return { commit_oid: r.commit_oid.value.toString('hex'), evolog_id: r.evolog_id, unchanged: r.unchanged };
    }),

    writer_create_change: (body) => wrapServiceError(() => {
      const repo = repoOf(body);
      let parent;
      if (body.parent_commit_oid !== undefined) {
        parent = oidArg(body.parent_commit_oid, 'parent_commit_oid');
        if (!parent.equals(ZERO_OID) && !repo.object(parent, 'commit')) throw new Error(`unknown commit '${body.parent_commit_oid}'`);
      } else if (body.parent_bookmark !== undefined) {
        const ref = repo.refs.get(`refs/heads/${body.parent_bookmark}`);
        if (!ref) throw new Error(`unknown bookmark '${body.parent_bookmark}'`);
        parent = ref.target;
      } else {
        parent = repo.currentHead().commit;
      }
      const change = repo.newChange({ parentCommit: parent, description: body.message || '' });
      if (body.bookmark !== undefined) repo.setRef(`refs/heads/${body.bookmark}`, change.commit);
      return changeSummary(repo, change);
    }),

    writer_move_bookmark: (body) => {
      const repo = repoOf(body);
      if (typeof body.name !== 'string' || body.name === '') throw new Error('name is required');
      let target;
      if (body.commit_oid !== undefined) {
        target = oidArg(body.commit_oid, 'commit_oid');
        if (!repo.object(target, 'commit')) throw new Error(`unknown commit '${body.commit_oid}'`);
      } else {
        target = changeArg(repo, body.change_id).commit;
      }
      const ref = repo.setRef(`refs/heads/${body.name}`, target);
      return { commit_oid: target.toString('hex'), update_seq: ref.updateSeq };
    },

    writer_delete_bookmark: (body) => {
      const repo = repoOf(body);
      return { deleted: repo.refs.delete(`refs/heads/${body.name}`) };
    },

    set_policy: (body) => {
      for (const [k, v] of Object.entries(body)) {
        if (!POLICY_FIELDS.includes(k)) throw new Error(`unknown policy field '${k}'`);
        if (k === 'inline_data_enabled' ? typeof v !== 'boolean' : !(Number.isSafeInteger(v) && v >= 0)) {
          throw new Error(`invalid value for ${k}`);
        }
      }
      Object.assign(service.policy, body);
      return { ...service.policy };
    },

    set_options: (body) => {
      for (const [k, v] of Object.entries(body)) {
        if (!OPTION_FIELDS.includes(k)) throw new Error(`unknown option '${k}'`);
        if (!(Number.isInteger(v) && v >= 0)) throw new Error(`${k} must be a non-negative integer`);
        if (!ZERO_ALLOWED.has(k) && v === 0) throw new Error(`${k} must be positive`);
      }
      Object.assign(service.options, body);
      return { ...service.options };
    },

    connections: () => ({ connections: service.grpcFront.connectionList() }),

    fault: (body) => service.faults.addGrpc(body.rpc, body.steps),

    rest_fault: (body) => service.faults.addRest(body.steps),

    clear_faults: () => {
      service.faults.clear();
      return {};
    },

    journal: (body) => ({ entries: service.journal.list(body) }),

    clear_journal: () => {
      service.journal.clear();
      return {};
    },

    end_streams: (body) => {
      const code = body.status === undefined ? Status.UNAVAILABLE : statusCode(body.status);
      const message = body.message === undefined ? 'stream ended by the test' : String(body.message);
      return { ended: service.grpcFront.endOpenCalls(code, message, body.rpc) };
    },
  };
}

module.exports = { controlMethods, POLICY_FIELDS, OPTION_FIELDS };
