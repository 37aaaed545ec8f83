'use strict';
// Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/<target>/seed-*: replies
// encoded by protobufjs from the wire cross-check's samples (first byte: the decoder index of
// fuzz_reply_decode.cpp), REST bodies, and identifier texts. Regression inputs (crash-*, slow-*)
// and inputs picked from long runs (cov-*) are kept beside them by hand.
// Usage: node tests/fuzz/make_seeds.js

const fs = require('node:fs');
const path = require('node:path');
const { replies, encodeSample } = require('../js/wire_samples');

const corpus = path.join(__dirname, 'corpus');

function writeSeeds(target, seeds) {
  const dir = path.join(corpus, target);
  fs.mkdirSync(dir, { recursive: true });
  for (const f of fs.readdirSync(dir)) if (f.startsWith('seed-')) fs.unlinkSync(path.join(dir, f));
  seeds.forEach((bytes, i) => fs.writeFileSync(path.join(dir, `seed-${String(i).padStart(3, '0')}`), bytes));
}

// The order of VCS_PROTO_REPLY_TYPES then VCS_PROTO_RECORD_TYPES (vcs-proto/replies/responses.h).
const decoderOrder = [
  'ListTreeResponse', 'BlobChunk', 'BatchStatResponse', 'ResolvePathResponse', 'GetChangeResponse',
  'GetCommitResponse', 'CreateChangeResponse', 'ListChangesResponse', 'ListRefsResponse',
  'ResolveRefResponse', 'CreateBookmarkResponse', 'BatchMoveBookmarksResponse',
  'GetApplyOpsPolicyResponse', 'ApplyOpsResponse', 'SnapshotChangeResponse',
  'UpdateChangeMetadataResponse', 'GetXattrsResponse', 'SetXattrsResponse', 'ClearXattrsResponse',
  'OpenRepoResponse', 'EvoLogEvent', 'OpEvent',
];
const replySeeds = [];
for (const [name, samples] of Object.entries(replies)) {
  const index = decoderOrder.indexOf(name);
  if (index < 0) throw new Error(`no decoder index for ${name}`);
  for (const sample of samples) replySeeds.push(Buffer.concat([Buffer.from([index]), encodeSample(name, sample)]));
}
writeSeeds('reply_decode', replySeeds);

const repo = {
  id: 'r1', org: 'acme', name: 'widgets', default_bookmark: 'main', head_change_id: 'zzzz',
  upstream: { url: 'u', extra: [1, 2.5, null, true] }, created_at: '2024-01-02T03:04:05.123456789Z', tags: { team: 'x' },
};
writeSeeds('rest_json', [
  JSON.stringify(repo),
  JSON.stringify({ repo }),
  JSON.stringify({ error: { code: 'not_found', message: 'no such repo', details: { a: 1, a2: 'x' }, trace_id: 't' } }),
  '{"error":["c","m",null,null]}',
  '["r1","acme","widgets"]',
  '{"a":1,"a":2}',
  '{"id":"r","org":"o","name":"n","default_bookmark":"b","head_change_id":"h","created_at":"1937-01-01T12:00:27.87+00:20","tags":{"t":"v","t":"w"}}',
  Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x3a, 0x31, 0x7d]),
  '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]',
].map((t) => Buffer.from(t)));

writeSeeds('change_id', [
  'zzzyzxzwzvzuztzszrzqzpzoznzmzlzk', 'kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk', 'zzzz', 'ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ',
  'abcdefghijklmnopqrstuvwxyz012345',
].map((t) => Buffer.from(t)).concat([Buffer.alloc(16, 1), Buffer.alloc(20, 2)]));

writeSeeds('path', [
  '/', '', 'a/b', '/a//b/./c/', '/a/b/..', '/a/../..', '/../a', '/x"y', '/\t\n\r', '/e\u0301', '/\u202e/\u2028',
].map((t) => Buffer.from(t)).concat([Buffer.from([0x2f, 0xff, 0x2f, 0x2e, 0x2e]), Buffer.from([0x2f, 0xed, 0xa0, 0x80])]));

writeSeeds('invalidations', replies.OpEvent.map((sample) => encodeSample('OpEvent', sample)).concat([
  encodeSample('OpEvent', { op_id: '3', invalidations: [{ path: '/a//b/', recursive: true }, { path: '../x' }, { path: 'a/./b' }, { path: '' }] }),
  Buffer.from('a/b/../c'),
]));

writeSeeds('layout', [
  '{"/": {"kind": "repo", "name": "r"}}',
  '{"/a": {"kind": "repo", "name": "r", "mode": "ro", "at": {"bookmark": "main"}}, "/b": ["repo", "s"]}',
  '{"/a": {"name": "r", "subPaths": {"x/y": {"kind": "repo", "name": "t"}}}, "/a": null}',
  '{"/x": {"kind": "repo", "name": "r", "mode": "rw", "branchedFrom": {"changeId": "zzzz", "as": {"bookmark": "b", "describe": "d"}}}}',
  '{"/a": {"kind": "repo", "name": "r", "mode": "ro", "subPaths": {"x/y": {"kind": "repo", "name": "t", "mode": "rw"}, "z": ["repo", "u", "ro"]}}}',
  '{"/m": [{"kind": "repo", "name": "s", "mode": "ro", "alias": "t"}, {"kind": "repo", "name": "u", "mode": "ro", "at": {"changeId": "zz"}}]}',
  '[]', '{"/a": 1}', '{"a": {"kind": "repo"}}', '{"/a": {"kind": "repo", "name": "r"}} trailing',
].map((t) => Buffer.from(t)));

const defaultIgnore = fs.readFileSync(path.join(__dirname, '..', '..', 'orvixfs-core', 'default_ignore.cpp'), 'utf8');
writeSeeds('ignore', [
  '*.log\n!keep.log\n/build/\n**/tmp\n\0a.log\0keep.log\0build\0x/y/tmp\0src/core/lib.c',
  '\\#x\n\\!y\ntrail\\ \n[abc\n[z-a]\nfoo\r\n\0#x\0!y\0trail \0[abc\0foo',
  'core\ncore.[0-9]*\n\0core\0core.123\0src/core',
  defaultIgnore.slice(0, 4000) + '\0.DS_Store\0node_modules/x\0a.swp',
].map((t) => Buffer.from(t)));

writeSeeds('encodings', [
  '', 'hello', 'aGVsbG8=', 'aGVsbG9=', '68656C6C6F', '68656c6c6f', '\u00e9\u00ff', 'caf\u00e9 \ud83d\ude00',
].map((t) => Buffer.from(t)).concat([Buffer.from([0xc3]), Buffer.from([0xe0, 0x80, 0x80]), Buffer.from([0xf4, 0x90, 0x80, 0x80]), Buffer.from([0xed, 0xa0, 0x80])]));
