'use strict';
// Publication of whole-file writes beside a collaborator: a write the service refuses as stale is
// published once, and an upload that a publication step meets keeps its bookkeeping. Each test
// seeds its own repository of acme, mounted at /m.
const test = require('node:test');
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const { fakeServicePath, journalEnd, mountRepo, mountSeeded } = require('./module_support');

let fake;
before(async () => { fake = await require(fakeServicePath).start({}); });
after(async () => { await fake.stop(); });

let seeded = 0;
async function mounted(files) {
  const repo = `publish${++seeded}`;
  const { fs, filesOf: files_of, since } = await mountSeeded(fake, repo, files);
  const active = async () => files_of((await fs.currentChange(repo)).changeId);
  const describe = (message) => fake.control('writer_describe', { repo: `acme/${repo}`, message });
  const refusals = () => fake.control('journal', { rpc: 'ApplyOps', kind: 'grpc', since }).entries
    .filter((e) => e.status === 10).length;
  // A collaborator saves the change; the refusal of our next upload is scripted as well, so a
  // watcher that catches up first cannot hide it.
  const save = (i) => {
    fake.control('writer_apply', {
      repo: `acme/${repo}`, snapshot: true, ops: [{ write_file: { path: 'theirs.txt', content: `${i}` } }],
    });
    fake.control('fault', {
      rpc: 'ApplyOps', steps: [{ status: 'ABORTED', message: 'expected_last_op_id does not match current change state' }],
    });
  };
  return { fs, repo, files_of, active, describe, refusals, save };
}

test('a write or append refused as stale after a collaborator saved the change lands once', async () => {
  const { fs, repo, files_of, active, refusals, save } = await mounted({ 'log.txt': 'L0\n', 'doc.txt': 'old' });
  const steps = [
    ['append', () => fs.appendText('/m/log.txt', 'L1\n')],
    ['append', () => fs.appendText('/m/log.txt', 'L2\n')],
    ['write', () => fs.writeText('/m/doc.txt', 'new')],
    ['append', () => fs.appendText('/m/log.txt', 'L3\n')],
  ];
  for (const [i, [what, step]] of steps.entries()) {
    save(i);
    await step();  // resolves: its bytes are published on the refreshed change
    assert.equal(refusals(), i + 1, `${what} ${i}: the service refused its upload as stale`);
  }
  const want = { 'log.txt': 'L0\nL1\nL2\nL3\n', 'doc.txt': 'new', 'theirs.txt': '3' };
  const held = (files) => Object.fromEntries(Object.keys(want).map((p) => [p, files[p].text]));
  assert.deepEqual(held(await active()), want);
  for (const path of Object.keys(want)) assert.equal(await fs.readText(`/m/${path}`), want[path]);
  // Nothing of them is published again later.
  const saved = await fs.checkpoint(repo, 'saved');
  assert.deepEqual(held(files_of(saved.savedChangeOid)), want);
});

test('uploads held by the service while a collaborator describes the change keep their bookkeeping', async () => {
  const { fs, describe, active } = await mounted({ 'seed.txt': 'seed' });
  const journal = (rpc) => fake.control('journal', { rpc, kind: 'grpc' }).entries;
  const until = async (what, done) => {
    const deadline = Date.now() + 30000;
    for (let found = done(); !found; found = done()) {
      if (Date.now() > deadline) throw new Error(`never came: ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    return done();
  };
  const count = 3;
  const calls = [];
  for (let i = 0; i < count; ++i) calls.push(() => fs.writeText(`/m/f${i}.txt`, `first ${i}\n`));
  for (let i = 0; i < count; ++i) calls.push(() => fs.appendText(`/m/f${i}.txt`, 'next\n'));
  for (const [n, call] of calls.entries()) {
    // The service holds the upload; the collaborator describes the change meanwhile, and the
    // watch task reads the described change while the upload is still open.
    fake.control('fault', { rpc: 'ApplyOps', steps: [{ hang: true }] });
    const called = call();
    const held = await until(`held upload ${n}`, () => journal('ApplyOps').find((e) => e.fault && e.status === null));
    describe(`described ${n}`);
    const read = await until(`the described change read during upload ${n}`,
      () => journal('GetChange').find((e) => e.seq > held.seq));
    assert.equal(journal('ApplyOps').find((e) => e.seq === held.seq).status, null, `upload ${n} is still held`);
    fake.control('end_streams', { rpc: 'ApplyOps' });  // the held call fails over; its retry is answered
    await called;
    const retry = journal('ApplyOps').find((e) => e.seq > held.seq);
    assert.ok(retry && retry.status === 0 && retry.seq > read.seq, `upload ${n} was answered after the read`);
  }
  for (let i = 0; i < count; ++i) {
    assert.equal(await fs.readText(`/m/f${i}.txt`), `first ${i}\nnext\n`, `f${i}.txt locally`);
    assert.equal((await fs.stat(`/m/f${i}.txt`)).size, `first ${i}\nnext\n`.length, `f${i}.txt size`);
  }
  const files = await active();
  for (let i = 0; i < count; ++i) assert.equal(files[`f${i}.txt`].text, `first ${i}\nnext\n`, `f${i}.txt on the service`);
});

// A collaborator removed the file and saved the change: the upload is refused as stale, and the
// refreshed view keeps the file with its staged bytes, which are published on the refreshed
// change. The call resolves and the service holds what the file reads, once. The watch streams
// hang, so only the refusal brings the view up to date.
test('a write or append to a file a collaborator removed publishes what the file reads, once', async () => {
  const own = await require(fakeServicePath).start({});
  try {
    for (const rpc of ['WatchEvoLog', 'WatchChangeOps']) own.control('fault', { rpc, steps: [{ hang: true, times: 1000 }] });
    const cases = [
      { name: 'write', call: (fs) => fs.writeText('/m/gone.txt', 'mine\n'), want: 'mine\n' },
      { name: 'append', call: (fs) => fs.appendText('/m/gone.txt', 'mine\n'), want: 'G\nmine\n' },
    ];
    for (const c of cases) {
      const repo = `gone_${c.name}`;
      const { fs } = await mountSeeded(own, repo, { 'gone.txt': 'G\n' });
      assert.equal(await fs.readText('/m/gone.txt'), 'G\n');
      const since = journalEnd(own);
      own.control('writer_apply', { repo: `acme/${repo}`, snapshot: true, ops: [{ remove: { path: 'gone.txt' } }] });
      await c.call(fs);
      const statuses = own.control('journal', { rpc: 'ApplyOps', kind: 'grpc', since }).entries.map((e) => e.status);
      assert.deepEqual(statuses, [10, 0], `${c.name}: refused as stale, then published once`);
      const text_in = (id) => {
        const file = own.control('repo_state', { repo: `acme/${repo}` }).changes.find((ch) => ch.change_id === id).files['gone.txt'];
        return file ? file.text : null;
      };
      assert.equal(await fs.readText('/m/gone.txt'), c.want, `${c.name}: read back`);
      assert.equal(text_in((await fs.currentChange(repo)).changeId), c.want, `${c.name}: on the service`);
      const saved = await fs.checkpoint(repo, 'saved');
      assert.equal(text_in(saved.savedChangeOid), c.want, `${c.name}: saved change`);
      assert.equal(await (await mountRepo(own, repo)).readText('/m/gone.txt'), c.want, `${c.name}: fresh mount`);
    }
  } finally {
    await own.stop();
  }
});
