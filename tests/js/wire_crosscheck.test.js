'use strict';
// Cross-check of our codec against protobufjs over tests/fake-service/vcs.proto: protobufjs decodes
// what our encoder writes for every request message, and our decoder (through the test-only
// wire_tool) reads what protobufjs writes for every reply message.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const repoRoot = path.resolve(__dirname, '..', '..');
const buildDir = process.env.ORVIX_BUILD_DIR || path.join(repoRoot, 'build', 'dev');
const wireTool = path.join(buildDir, 'tests', 'wire_tool');
const { root, requests, replies, reordered, toPb, norm, pbObject } = require('./wire_samples');

const fill = (byte, n) => Buffer.alloc(n, byte).toString('hex');
const service = root.lookupService('orvix.vcs.VCSService');

function tool(args, input) {
  const r = spawnSync(wireTool, args, { input, encoding: 'utf8' });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout.trim(), stderr: r.stderr };
}

test('the samples cover every request and reply of the service and of wire_tool', () => {
  const listed = JSON.parse(tool(['list']).stdout);
  const methods = Object.values(service.methods);
  assert.equal(methods.length, 22);
  const serviceRequests = new Set(methods.map((m) => m.requestType));
  const serviceReplies = new Set(methods.map((m) => m.responseType));
  assert.deepEqual(new Set(Object.keys(requests)), serviceRequests);
  assert.deepEqual(new Set(Object.keys(replies)), serviceReplies);
  assert.deepEqual(new Set(listed.requests), serviceRequests);
  assert.deepEqual(new Set(listed.replies), serviceReplies);
});

for (const [name, samples] of Object.entries(requests)) {
  test(`protobufjs decodes our ${name}`, () => {
    const type = root.lookupType(`orvix.vcs.${name}`);
    for (const sample of samples) {
      const r = tool(['encode', name], JSON.stringify(sample));
      assert.equal(r.status, 0, r.stderr);
      const ours = Buffer.from(r.stdout, 'hex');
      const decoded = type.decode(ours);
      assert.deepEqual(pbObject(type, decoded), norm(sample), `${name} ${JSON.stringify(sample)}`);
      if (!reordered.has(name)) {
        const theirs = Buffer.from(type.encode(toPb(type, sample)).finish()).toString('hex');
        assert.equal(r.stdout, theirs, `${name} bytes`);
      }
    }
  });
}

for (const [name, samples] of Object.entries(replies)) {
  test(`our decoder reads protobufjs's ${name}`, () => {
    const type = root.lookupType(`orvix.vcs.${name}`);
    for (const sample of samples) {
      const bytes = Buffer.from(type.encode(toPb(type, sample)).finish()).toString('hex');
      const r = tool(['decode', name], bytes);
      assert.equal(r.status, 0, `${r.stdout} ${r.stderr}`);
      assert.deepEqual(JSON.parse(r.stdout), norm(sample), `${name} ${JSON.stringify(sample)}`);
    }
  });
}

test('a malformed reply ends with status 13 and the failure text', () => {
  const type = root.lookupType('orvix.vcs.ListTreeResponse');
  // protobufjs writes a 19-byte target_oid without complaint; our decoder refuses it.
  const bytes = Buffer.from(type.encode(toPb(type, { entries: [{ name: 'a', target_oid: { value: fill(1, 19) } }] })).finish());
  const r = tool(['decode', 'ListTreeResponse'], bytes.toString('hex'));
  assert.equal(r.status, 3);
  assert.deepEqual(JSON.parse(r.stdout), {
    error: {
      code: 13,
      message:
        'failed to decode Protobuf message: TreeEntry.target_oid: ListTreeResponse.entries: OID length mismatch: expected 20, got 19',
    },
  });
});
