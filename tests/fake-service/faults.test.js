'use strict';
// Fault scripts, the journal, authentication, REST, TLS and the standalone CLI.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const https = require('https');
const { start, spawn } = require('./index');
const { connect, grpc } = require('./test_client');

const { status } = grpc;

async function withFake(fn, options = {}) {
  const fake = await start(options);
  const c = connect(fake);
  try {
    const seeded = fake.control('seed', { org: 'acme', name: 'web', files: { f: '0123456789' } });
    await fn({ fake, c, seeded, repo_id: seeded.repo_id });
  } finally {
    c.close();
    await fake.stop();
  }
}

async function restGet(fake, urlPath, headers = { authorization: `Bearer ${fake.token()}` }) {
  const r = await fetch(fake.base_url() + urlPath, { headers });
  return { status: r.status, body: await r.text() };
}

test('a status sequence fails calls in turn, then normal handling resumes', async () => {
  await withFake(async ({ fake, c, repo_id }) => {
    fake.control('fault', { rpc: 'GetApplyOpsPolicy', steps: [{ status: 'UNAVAILABLE', message: 'down', times: 2 }, { delay_ms: 5 }, { status: 10 }] });
    const codes = [];
    for (let i = 0; i < 5; i++) {
      codes.push(await c.call('GetApplyOpsPolicy', { repo_id }).then(() => 0, (e) => e.code));
    }
    assert.deepEqual(codes, [status.UNAVAILABLE, status.UNAVAILABLE, 0, status.ABORTED, 0]);
    assert.throws(() => fake.control('fault', { rpc: 'NoSuchRpc', steps: [] }), /unknown RPC/);
    assert.throws(() => fake.control('fault', { rpc: 'GetBlob', steps: [{ stauts: 14 }] }), /unknown step field/);
  });
});

test('reply faults: no message, raw bytes, oversize, cut stream, hang', async () => {
  await withFake(async ({ fake, c, repo_id, seeded }) => {
    const req = { repo_id, commit_oid: { value: Buffer.from(seeded.commit_oid, 'hex') } };
    fake.control('fault', { rpc: 'GetCommit', steps: [{ no_message: true }, { raw_base64: Buffer.from([0x0a, 0x05, 0xff]).toString('base64') }, { raw_base64: '' }, { oversize: true }] });
    await assert.rejects(c.call('GetCommit', req), (e) => e.code === status.UNIMPLEMENTED || e.code === status.INTERNAL); // grpc-js: no message
    await assert.rejects(c.call('GetCommit', req), (e) => e.code === status.INTERNAL); // undecodable
    assert.deepEqual(await c.call('GetCommit', req), {}); // empty message: the commit is missing
    await assert.rejects(c.call('GetCommit', req), (e) => e.code === status.RESOURCE_EXHAUSTED); // over 4 MiB
    assert.deepEqual(fake.control('journal', { rpc: 'GetCommit' }).entries.map((e) => e.status), [0, 0, 0, 0]);

    fake.control('set_options', { blob_chunk_size: 3 });
    const blob = (await c.call('BatchStat', { repo_id, view: { change: { change_id: { value: Buffer.from(seeded.change_id_hex, 'hex') } } }, paths: ['f'] })).results[0].entry.target_oid;
    fake.control('fault', { rpc: 'GetBlob', steps: [{ cut_after: 2 }, { cut_after: 1, status: 'INTERNAL', message: 'boom' }] });
    const cut = await c.readAll('GetBlob', { repo_id, blob_oid: blob, range: {} });
    assert.equal(cut.messages.length, 2);
    assert.equal(cut.error.code, status.UNAVAILABLE);
    const cut2 = await c.readAll('GetBlob', { repo_id, blob_oid: blob, range: {} });
    assert.deepEqual([cut2.messages.length, cut2.error.code, cut2.error.details], [1, status.INTERNAL, 'boom']);
    fake.control('fault', { rpc: 'GetBlob', steps: [{ cut_after: 1, reset: true }] });
    const reset = await c.readAll('GetBlob', { repo_id, blob_oid: blob, range: {} });
    assert.deepEqual([reset.messages.length, reset.error.code], [1, status.INTERNAL]);
    assert.match(reset.error.details, /RST_STREAM/);
    const whole = await c.readAll('GetBlob', { repo_id, blob_oid: blob, range: {} });
    assert.equal(Buffer.concat(whole.messages.map((m) => m.data)).toString(), '0123456789');

    fake.control('fault', { rpc: 'GetXattrs', steps: [{ hang: true }] });
    fake.control('fault', { rpc: 'ClearXattrs', steps: [{ hang: true }] });
    const hung = c.call('GetXattrs', { repo_id, path: 'f' });
    const other = c.call('ClearXattrs', { repo_id, path: 'f' });
    const held = () => fake.control('journal', {}).entries.filter((e) => e.fault && e.status === null).length;
    while (held() < 2) await new Promise((r) => setImmediate(r));
    // With `rpc`, only that call's open calls end.
    assert.equal(fake.control('end_streams', { rpc: 'ClearXattrs', status: 'ABORTED' }).ended, 1);
    await assert.rejects(other, (e) => e.code === status.ABORTED);
    assert.equal(held(), 1);
    assert.equal(fake.control('end_streams', {}).ended, 1);
    await assert.rejects(hung, (e) => e.code === status.UNAVAILABLE);
  });
});

test('scripted replies are encoded from JSON with bytes as hex', async () => {
  await withFake(async ({ fake, c, repo_id, seeded }) => {
    fake.control('fault', { rpc: 'ResolveRef', steps: [{ reply: { ref: { ref_name: 'refs/heads/x', kind: 2, target_oid: { value: seeded.commit_oid } } } }] });
    const ref = await c.call('ResolveRef', { repo_id, ref_name: 'refs/heads/main' });
    assert.deepEqual([ref.ref.kind, Buffer.from(ref.ref.target_oid.value).toString('hex'), ref.ref.change_id], [2, seeded.commit_oid, undefined]);
    fake.control('fault', { rpc: 'WatchEvoLog', steps: [{ replies: [{ id: 7 }, { id: 8 }], status: 'NOT_FOUND' }] });
    const watched = await c.readAll('WatchEvoLog', { repo_id });
    assert.deepEqual([watched.messages.map((m) => m.id), watched.error.code], [[7, 8], status.NOT_FOUND]);
    for (const [rpc, step, pattern] of [
      ['GetXattrs', { reply: { xattrs: { k: 'fffe' } } }, null],
      ['GetXattrs', { reply: { xattrs: { k: 'FF' } } }, /hex/],
      ['ResolveRef', { reply: { nope: 1 } }, /no field 'nope'/],
      ['ResolveRef', { reply: { ref: { update_seq: 'x' } } }, /update_seq/],
    ]) {
      if (pattern) assert.throws(() => fake.control('fault', { rpc, steps: [step] }), pattern);
      else fake.control('fault', { rpc, steps: [step] });
    }
    const xattrs = await c.call('GetXattrs', { repo_id, path: 'f' });
    assert.deepEqual(xattrs.xattrs.k, Buffer.from([0xff, 0xfe]));
  });
});

test('a lost reply: the call is handled, its answer replaced by the status; the same key gets the kept reply', async () => {
  await withFake(async ({ fake, c, repo_id, seeded }) => {
    const change = { value: Buffer.from(seeded.change_id_hex, 'hex') };
    const request = { repo_id, change_id: change, idempotency_key: 'lost', ops: [{ write_file: { path: 'g', inline_data: Buffer.from('x') } }] };
    fake.control('fault', { rpc: 'ApplyOps', steps: [{ lose_reply: true }, { lose_reply: true, status: 'UNKNOWN', message: 'gone' }] });
    await assert.rejects(c.applyOps([request]), (e) => e.code === status.UNAVAILABLE && /reply lost/.test(e.details));
    const applied = fake.control('repo_state', { repo: 'acme/web' }).changes.find((ch) => ch.change_id_hex === seeded.change_id_hex);
    assert.equal(applied.files.g.text, 'x');
    await assert.rejects(c.applyOps([request]), (e) => e.code === status.UNKNOWN && e.details === 'gone');
    const reply = await c.applyOps([request]);
    assert.equal(Number(reply.last_op_id), applied.last_op_id);
    const after = fake.control('repo_state', { repo: 'acme/web' }).changes.find((ch) => ch.change_id_hex === seeded.change_id_hex);
    assert.equal(after.last_op_id, applied.last_op_id);
  });
});

test('the journal keeps raw bytes, decoded fields as present on the wire, and headers', async () => {
  await withFake(async ({ fake, c, repo_id, seeded }) => {
    const change = { value: Buffer.from(seeded.change_id_hex, 'hex') };
    await c.applyOps([{ repo_id, change_id: change, expected_last_op_id: 0, idempotency_key: 'k', unnamed_6: true }]);
    const [entry] = fake.control('journal', { rpc: 'ApplyOps' }).entries;
    assert.equal(entry.path, '/orvix.vcs.VCSService/ApplyOps');
    assert.equal(entry.headers.authorization, 'Bearer test-token');
    assert.match(entry.user_agent, /grpc-node-js/);
    assert.equal(entry.requests[0].expected_last_op_id, 0); // present although 0
    assert.equal(entry.requests[0].change_id.value, seeded.change_id_hex);
    assert.ok(!('base_snapshot_op_id' in entry.requests[0]));
    const raw = Buffer.from(entry.messages[0], 'base64');
    assert.equal(raw.subarray(0, 2 + repo_id.length).toString('latin1'), `\x0a${String.fromCharCode(repo_id.length)}${repo_id}`);
    assert.ok(raw.includes(Buffer.from([0x18, 0x00])));
    const since = entry.seq;
    await c.call('GetApplyOpsPolicy', { repo_id });
    assert.deepEqual(fake.control('journal', { since }).entries.map((e) => e.rpc), ['GetApplyOpsPolicy']);
    fake.control('clear_journal');
    assert.equal(fake.control('journal').entries.length, 0);
  });
});

test('calls without the bearer token are refused', async () => {
  await withFake(async ({ fake, repo_id }) => {
    for (const token of [null, 'wrong']) {
      const c = connect(fake, { token });
      await assert.rejects(c.call('GetApplyOpsPolicy', { repo_id }), (e) => e.code === status.UNAUTHENTICATED);
      c.close();
    }
    assert.equal((await restGet(fake, '/v1/acme/web', {})).status, 401);
  });
});

test('REST lookup: record, error documents, scripted statuses and bodies', async () => {
  await withFake(async ({ fake, seeded }) => {
    fake.control('seed', { org: 'a b/c', name: 'r%1', tags: { team: 'x' }, upstream: { url: 'u' }, created_at: '2024-01-02T03:04:05Z' });
    const ok = await restGet(fake, `/v1/${encodeURIComponent('a b/c')}/${encodeURIComponent('r%1')}`);
    assert.equal(ok.status, 200);
    const record = JSON.parse(ok.body);
    assert.deepEqual(Object.keys(record), ['id', 'org', 'name', 'default_bookmark', 'head_change_id', 'upstream', 'created_at', 'tags']);
    assert.deepEqual([record.org, record.name, record.tags, record.upstream, record.created_at], ['a b/c', 'r%1', { team: 'x' }, { url: 'u' }, '2024-01-02T03:04:05.000Z']);
    assert.equal(JSON.parse((await restGet(fake, '/v1/acme/web')).body).head_change_id, seeded.change_id);

    const missing = await restGet(fake, '/v1/acme/none');
    assert.equal(missing.status, 404);
    assert.deepEqual(Object.keys(JSON.parse(missing.body).error), ['code', 'message', 'details', 'trace_id']);

    fake.control('rest_fault', { steps: [{ status: 503, body: 'busy', times: 2 }, { status: 404, body: '<html>no</html>', content_type: 'text/html' }, { pass: true }, { status: 204 }] });
    const seen = [];
    for (let i = 0; i < 6; i++) seen.push(await restGet(fake, '/v1/acme/web'));
    assert.deepEqual(seen.map((s) => s.status), [503, 503, 404, 200, 204, 200]);
    assert.deepEqual([seen[0].body, seen[2].body], ['busy', '<html>no</html>']);
    assert.deepEqual(fake.control('journal', { kind: 'rest' }).entries.slice(-6).map((e) => e.status), [503, 503, 404, 200, 204, 200]);
  });
});

test('TLS: gRPC and REST on one origin with the generated certificate', async () => {
  await withFake(async ({ fake, c, repo_id }) => {
    assert.match(fake.base_url(), /^https:\/\/127\.0\.0\.1:\d+$/);
    assert.deepEqual(await c.call('GetApplyOpsPolicy', { repo_id }), { inline_data_enabled: true });
    const ca = fs.readFileSync(fake.cert_pem_path());
    const body = await new Promise((resolve, reject) => {
      https.get(`${fake.base_url()}/v1/acme/web`, { ca, headers: { authorization: `Bearer ${fake.token()}` } }, (res) => {
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, text }));
      }).on('error', reject);
    });
    assert.equal(body.status, 200);
    assert.equal(JSON.parse(body.text).id, repo_id);
  }, { tls: true });
});

test('the CLI prints its ports, serves control over HTTP and exits when stdin closes', async () => {
  const fake = await spawn({ token: 'T' });
  assert.equal(fake.base_url(), `http://127.0.0.1:${fake.port}`);
  assert.deepEqual(Object.keys(fake).slice(0, 5), ['port', 'control_port', 'base_url', 'tls', 'cert_pem_path']);
  const refused = await fetch(`${fake.base_url()}/v1/o/r`, { headers: { authorization: 'Bearer test-token' } });
  assert.equal(refused.status, 401); // the token given on the command line is the one checked
  const seeded = await fake.control('seed', { org: 'o', name: 'r' });
  assert.match(seeded.repo_id, /^repo-/);
  await assert.rejects(fake.control('seed', { org: 'o', name: 'r' }), /repository 'o\/r' already exists/);
  await fake.stop(); // resolves when the process has exited
});
