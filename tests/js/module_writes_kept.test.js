'use strict';
// A write that no answer settles rejects as transient and its bytes stay staged for the background
// publisher; what becomes of them later reaches the log callback.
const test = require('node:test');
const assert = require('node:assert/strict');
const { mountRepo, startMounted, runWithFileSystem } = require('./module_support');

const kept = '; the bytes stay staged here and the background publisher keeps sending them while this file system lives; '
  + 'they are lost if it ends first; do not repeat an append';

test('a write the service answers with CANCELLED rejects, and its bytes are published later', async () => {
  const { fake, fs } = await startMounted({ 'a.txt': 'old' });
  try {
    const text = () => fake.control('repo_state', { repo: 'acme/r' }).changes.at(-1).files['a.txt'].text;
    fake.control('fault', { rpc: 'ApplyOps', steps: [{ status: 'CANCELLED', times: 50 }] });
    const error = await fs.writeText('/m/a.txt', 'NEW').then(() => null, (e) => e);
    assert.ok(error, 'the call rejects');
    assert.equal(error.errorClass, 'transient');
    assert.ok(error.message.endsWith(kept), error.message);
    assert.match(error.message, /^apply_ops on [k-z]+: code: 'The operation was cancelled', message: "scripted ApplyOps failure"; /);
    assert.equal(await fs.readText('/m/a.txt'), 'NEW');
    assert.equal(text(), 'old');
    fake.control('clear_faults');
    // The checkpoint publishes what stayed staged first.
    await fs.checkpoint('r', 'saved');
    const fresh = await mountRepo(fake, 'r');
    assert.equal(await fresh.readText('/m/a.txt'), 'NEW');
  } finally {
    await fake.stop();
  }
});

test('a refused background publication and a file system dropped with staged bytes reach the log callback', () => {
  const r = runWithFileSystem(`
    const records = [];
    let other = await mount();
    other.setLogCallback((record) => records.push(record));
    // The call's upload says nothing; the background publisher's are refused.
    fake.control('fault', { rpc: 'ApplyOps', steps: [{ status: 'CANCELLED' }, { status: 'PERMISSION_DENIED', times: 1000 }] });
    const first = await settle(other.writeText('/m/a.txt', 'NEW'));
    for (let k = 0; k < 1000 && !records.some((r) => r.level === 'WARN'); k++) await new Promise((r) => setTimeout(r, 10));
    other = null;
    for (let k = 0; k < 500 && !records.some((r) => r.level === 'ERROR'); k++) {
      gc();
      await new Promise((r) => setTimeout(r, 10));
    }
    return { first, records: records.map((r) => ({ level: r.level, message: r.message, fields: r.fields })) };`,
  { files: { 'a.txt': 'old' }, nodeArgs: ['--expose-gc'] });
  assert.equal(r.status, 0, r.stderr);
  const { first, records } = r.result;
  assert.equal(first.errorClass, 'transient');
  assert.ok(first.message.endsWith(kept), first.message);
  const warn = records.find((x) => x.level === 'WARN');
  assert.ok(warn, JSON.stringify(records));
  assert.equal(warn.message, 'write_wal sweeper: flush failed');
  assert.match(String(warn.fields.err), /PermissionDenied|Permission|PERMISSION/);
  const error = records.find((x) => x.level === 'ERROR');
  assert.ok(error, JSON.stringify(records));
  assert.equal(error.message, 'file system dropped with unpublished staged content');
  const paths = error.fields.paths;
  assert.deepEqual(typeof paths === 'string' ? JSON.parse(paths) : paths, ['acme/r/a.txt']);
});
