'use strict';
// Sample messages of every request and reply of orvix.vcs.VCSService (JSON with bytes as hex),
// and their conversion to protobufjs messages over tests/fake-service/vcs.proto. Shared by the
// wire cross-check and the fuzz seed generator.

const assert = require('node:assert/strict');
const path = require('node:path');
const protobuf = require('protobufjs');

const repoRoot = path.resolve(__dirname, '..', '..');
const root = new protobuf.Root().loadSync(path.join(repoRoot, 'tests', 'fake-service', 'vcs.proto'), { keepCase: true });

const fill = (byte, n) => Buffer.alloc(n, byte).toString('hex');
const oid = (byte) => ({ value: fill(byte, 20) });
const cid = (byte) => ({ value: fill(byte, 16) });

// Our JSON (bytes as hex) -> a protobufjs message object.
function toPb(type, obj) {
  const out = {};
  for (const [key, value] of Object.entries(obj)) {
    const field = type.fields[key];
    assert.ok(field, `${type.name} has no field ${key}`);
    field.resolve();
    const one = (v) => {
      if (field.resolvedType instanceof protobuf.Type) return toPb(field.resolvedType, v);
      if (field.type === 'bytes') return Buffer.from(v, 'hex');
      return v;
    };
    if (field.map) out[key] = Object.fromEntries(Object.entries(value).map(([k, v]) => [k, one(v)]));
    else if (field.repeated) out[key] = value.map(one);
    else out[key] = one(value);
  }
  return type.fromObject(out);
}

// Numbers to decimal strings and byte arrays to hex, so both sides compare alike.
function norm(value) {
  if (value instanceof Uint8Array) return Buffer.from(value).toString('hex');
  if (typeof value === 'number' || typeof value === 'bigint') return String(value);
  if (Array.isArray(value)) return value.map(norm);
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, norm(v)]));
  return value;
}

const pbObject = (type, message) => norm(type.toObject(message, { longs: String, defaults: false }));

const longText = 'zzzyzxzwzvzuztzszrzqzpzoznzmzlzk';

const requests = {
  OpenRepoRequest: [
    { org: 'acme', repo_name: 'widgets', change_id: longText },
    { org: 'acme', repo_name: '', bookmark: 'main' },
    { unnamed_5: 'x' },
  ],
  GetChangeRequest: [{ repo_id: 'r', change_id: cid(0), unnamed_3: false }],
  GetCommitRequest: [{ repo_id: 'r', commit_oid: oid(0xaa) }],
  ResolveRefRequest: [{ repo_id: 'r', ref_name: 'refs/heads/main' }],
  ResolvePathRequest: [
    { repo_id: 'r', view: { change: { change_id: cid(1) } }, path: 'a/é', unnamed_4: true },
    { repo_id: 'r', view: {}, unnamed_4: true },
    { view: { commit: {} }, unnamed_4: true },
  ],
  BatchStatRequest: [
    { repo_id: 'r', view: { commit: { commit_oid: oid(2) } }, paths: ['a', '', 'c/d'] },
    { view: { change: {} } },
  ],
  ListTreeRequest: [
    { repo_id: 'r', tree_oid: oid(3), page: { page_size: 500 }, prefetch_depth: 5 },
    { repo_id: 'r', tree_oid: oid(3), page: { page_size: 500, page_token: '0102' } },
  ],
  GetBlobRequest: [
    { repo_id: 'r', blob_oid: oid(4), range: {} },
    { range: { offset: '10', length: '18446744073709551615' } },
  ],
  ListChangesRequest: [{ repo_id: 'r', commit_oid: oid(5), page: { page_size: 7, page_token: 'ff' } }],
  ListRefsRequest: [{ repo_id: 'r', prefix: 'refs/heads/', page: {} }, { unnamed_4: '' }],
  GetXattrsRequest: [{ repo_id: 'r', path: 'p' }],
  GetApplyOpsPolicyRequest: [{ repo_id: 'r' }, {}],
  WatchEvoLogRequest: [{ repo_id: 'r', change_id: cid(6), unnamed_3: '12345678901234' }],
  WatchChangeOpsRequest: [{ repo_id: 'r', change_id: cid(7) }],
  ApplyOpsRequest: [
    {
      repo_id: 'r',
      change_id: cid(8),
      expected_last_op_id: '0',
      ops: [
        { write_file: { path: 'a', inline_data: '616263', mode: 100644 } },
        { write_file: { path: 'e', inline_data: '' } },
        { write_file: { path: 'f', blob_oid: oid(1), mode: 100755 } },
        { write_content: { path: 'b', blob_oid: oid(9) } },
        { write_content: { path: 'g', inline_data: '00' } },
        { remove: { path: 'c' } },
        { rename: { old_path: 'x', new_path: 'y' } },
        { set_mode: { path: 'x', mode: 100755 } },
        { symlink: { path: 'l', target: '../t' } },
        {},
      ],
      idempotency_key: 'apply_00112233445566778899aabbccddeeff',
      unnamed_6: true,
      base_commit_oid: oid(10),
      base_snapshot_op_id: '42',
    },
    { repo_id: 'r', change_id: cid(8), idempotency_key: 'k', unnamed_6: true, base_commit_oid: oid(0) },
  ],
  CreateChangeRequest: [
    { repo_id: 'r', parent_oids: [oid(11)], message: 'm' },
    {
      unnamed_5: -3,
      unnamed_6: [
        { unnamed_1: 'k', single: { number: -1 } },
        { single: { text: '' } },
        { list: { items: [{ unnamed_1: 'i', text: '' }, { number: 0 }] } },
      ],
      message: '',
    },
  ],
  SnapshotChangeRequest: [
    { repo_id: 'r', change_id: cid(12), expected_last_op_id: '77', message: '' },
    {
      unnamed_5: 'a',
      unnamed_6: 'b',
      unnamed_7: 'c',
      unnamed_8: { seconds: '-1', nanos: -1 },
      unnamed_9: 'd',
      unnamed_10: 'e',
      unnamed_11: {},
    },
  ],
  UpdateChangeMetadataRequest: [{ repo_id: 'r', change_id: cid(13), message: 'desc' }],
  CreateBookmarkRequest: [{ repo_id: 'r', bookmark_name: 'b', target_commit_oid: oid(14) }],
  BatchMoveBookmarksRequest: [{ repo_id: 'r', bookmark_names: ['a', 'b'], target_commit_oid: oid(15), allow_backwards: true }],
  SetXattrsRequest: [{ repo_id: 'r', path: 'p', entries: [{ key: 'k' }, { key: 'v', value: 'ff00' }, { key: 'n', unnamed_3: -2 }] }],
  ClearXattrsRequest: [{ repo_id: 'r', path: 'p' }],
};

// Our encoder writes these in an order of its own (a oneof member before a lower field number),
// so only the decoded contents are compared.
const reordered = new Set(['OpenRepoRequest', 'ApplyOpsRequest']);

const commit = {
  oid: oid(7),
  tree_oid: oid(8),
  parent_oids: [oid(9), oid(0)],
  author_name: 'Ä',
  author_email: 'a@x',
  author_time: { seconds: '1' },
  committer_name: 'C',
  committer_email: 'c@x',
  committer_time: { nanos: 1 },
  message: 'msg\n😀',
  has_conflicts: true,
  authors: [{ name: 'A' }, { name: 'B', email: '' }, { name: 'C', email: 'c@x' }],
  authored_at: { seconds: '2' },
};

const change = {
  id: cid(1),
  current_commit_oid: oid(1),
  created_at: { seconds: '1700000000', nanos: 5 },
  updated_at: { seconds: '-5', nanos: -7 },
  last_op_id: '18446744073709551615',
  is_conflicted: true,
  current_commit: commit,
  parent_change_ids: [cid(2), cid(3)],
  evolog_id: '9',
  unique_prefix_len: 4,
  compacted_through_op_id: '8',
};

const replies = {
  ListTreeResponse: [
    {
      entries: [
        { name: 'a', mode: 33188, kind: 1, target_oid: oid(1), size_bytes: '3', symlink_target: 'x' },
        { name: 'd', mode: 16384, kind: 2, target_oid: oid(2) },
        { name: 'odd', kind: 9 },
        { name: 'negative kind', kind: -1 },
      ],
      next_page_token: '0a0b',
      tree_bundle: { trees: [{ tree_oid: oid(2), entries: [{ name: 'e', mode: 40960, kind: 4, target_oid: oid(3) }] }, {}], truncated: true },
    },
    { tree_bundle: {} },
  ],
  BlobChunk: [{ data: '00ff', eof: true }, {}],
  BatchStatResponse: [
    {
      results: [
        { path: 'a', entry: { name: 'a', kind: 1, mode: 100644, target_oid: oid(4) } },
        { path: 'b', not_found: { message: 'no such path' } },
        { path: 'c' },
        { entry: {} },
      ],
    },
  ],
  ResolvePathResponse: [{ entry: { name: 's', kind: 3, mode: 160000, target_oid: oid(5) }, tree_oid: oid(6) }],
  GetChangeResponse: [{ change, files: ['a', 'b'], conflicts: [{ path: 'c', adds: [oid(1), oid(2)], removes: [oid(3)] }] }],
  GetCommitResponse: [{ commit }, {}],
  CreateChangeResponse: [{ change: { id: cid(4) } }],
  ListChangesResponse: [{ changes: [{ id: cid(5), current_commit_oid: oid(1) }, {}], next_page_token: '01' }],
  ListRefsResponse: [
    {
      refs: [{ ref_name: 'refs/heads/main', target_oid: oid(1), kind: 1, update_seq: '3', updated_at: { seconds: '4' }, change_id: cid(6) }],
      next_page_token: 'aa',
    },
  ],
  ResolveRefResponse: [{ ref: { ref_name: 'refs/heads/x', kind: 2 } }, {}],
  CreateBookmarkResponse: [{ bookmark: { bookmark_name: 'b', commit_oid: oid(2), update_seq: '1', updated_at: { seconds: '5' } } }],
  BatchMoveBookmarksResponse: [{ bookmarks: [{ bookmark_name: 'a' }, { bookmark_name: 'b', commit_oid: oid(3) }] }],
  GetApplyOpsPolicyResponse: [
    {
      inline_data_enabled: true,
      max_inline_data_bytes: '10485760',
      max_ops_per_message: 500,
      max_messages_per_stream: 200,
      max_total_ops_per_stream: 10000,
      max_total_inline_data_bytes: '16777216',
      max_request_message_bytes: '33554432',
    },
    {},
  ],
  ApplyOpsResponse: [{ change_id: cid(7), previous_last_op_id: '4', last_op_id: '5', applied_ops_count: 2 }],
  SnapshotChangeResponse: [
    {
      change_id: cid(8),
      commit_oid: oid(4),
      evolog_id: '6',
      compacted_through_op_id: '2',
      root_tree_oid: oid(5),
      path_tree_states: [{ path: 'a', tree_oid: oid(6) }, {}],
    },
  ],
  UpdateChangeMetadataResponse: [{ change_id: cid(9), commit_oid: oid(7), unchanged: true, evolog_id: '3' }],
  GetXattrsResponse: [{ xattrs: { a: '31', b: 'ff', '': '00', 'ü': '' } }, {}],
  SetXattrsResponse: [{ removed: ['a', 'b', 'a', ''] }],
  ClearXattrsResponse: [{ cleared: true }, {}],
  OpenRepoResponse: [{ repo_id: 'rid', change: { id: cid(1), current_commit_oid: oid(1) }, conflicts: [{ path: 'p', adds: [oid(2)] }], repo_name: 'widgets' }],
  EvoLogEvent: [{ id: '1', change_id: cid(2), commit_oid: oid(3), created_at: { seconds: '6', nanos: 7 }, compacted_through_op_id: '8' }],
  OpEvent: [{ change_id: cid(3), op_id: '9', created_at: { seconds: '10' }, invalidations: [{ path: 'a', recursive: true }, { path: 'b' }] }],
};


// The protobufjs encoding of a sample of reply or request `name`.
function encodeSample(name, sample) {
  const type = root.lookupType(`orvix.vcs.${name}`);
  return Buffer.from(type.encode(toPb(type, sample)).finish());
}

module.exports = { root, requests, replies, reordered, toPb, norm, pbObject, encodeSample };
