'use strict';
// Version-control methods end to end against the stand-in service: checkpoint, changes and
// bookmarks. Each test seeds its own repository of acme and mounts it read-write at /m; the
// methods name the repository, not a path.
const test = require('node:test');
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const { fakeServicePath, journalEnd, mountSeeded } = require('./module_support');

let fake;
before(async () => { fake = await require(fakeServicePath).start({}); });
after(async () => { await fake.stop(); });

const CHANGE_ID = /^[k-z]{32}$/;
const COMMIT_OID = /^[0-9a-f]{40}$/;
let seeded = 0;

// A fresh repository with `files`, mounted at /m (read-write unless `mode` says "ro").
async function mounted(files = { 'a.txt': 'alpha' }, mode = 'rw') {
  const repo = `vcs${++seeded}`;
  const { fs, seed, state } = await mountSeeded(fake, repo, files, { mode });
  const change = (id) => state().changes.find((c) => c.change_id === id);
  const calls = (rpc) => fake.control('journal', { rpc, kind: 'grpc' }).entries.length;
  const bookmark = (name, commitOid = seed.commit_oid) =>
    fake.control('writer_move_bookmark', { repo: `acme/${repo}`, name, commit_oid: commitOid });
  return { fs, repo, seed, state, change, calls, bookmark };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Resolves once a call of `rpc` received since `since` is held open by a "hang" step.
async function untilHeld(rpc, since = 0) {
  for (;;) {
    const { entries } = fake.control('journal', { rpc, kind: 'grpc', since });
    if (entries.some((e) => e.fault && e.fault.hang && e.status === null)) return;
    await sleep(5);
  }
}

async function rejects(promise, errorClass, message, what) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.errorClass, errorClass, `${what}: ${e.message}`);
    if (message instanceof RegExp) assert.match(e.message, message, what);
    else assert.equal(e.message, message, what);
    return true;
  }, what);
}

test('checkpoint saves the work on the saved change and moves every bookmark onto the new one', async () => {
  const { fs, repo, seed, state, change, bookmark } = await mounted();
  bookmark('release');
  await fs.writeText('/m/a.txt', 'saved work');
  const result = await fs.checkpoint(repo, 'save the work');
  assert.deepEqual(Object.keys(result), ['savedChangeOid', 'activeChangeOid']);
  assert.match(result.savedChangeOid, CHANGE_ID);
  assert.match(result.activeChangeOid, CHANGE_ID);
  assert.equal(result.savedChangeOid, seed.change_id);
  assert.notEqual(result.activeChangeOid, result.savedChangeOid);

  const saved = change(result.savedChangeOid);
  assert.equal(saved.description, 'save the work');
  assert.equal(saved.files['a.txt'].text, 'saved work');
  const { bookmarks } = state();
  assert.equal(bookmarks.main.change_id, result.activeChangeOid);
  assert.equal(bookmarks.release.change_id, result.activeChangeOid);
  assert.equal((await fs.currentChange(repo)).changeId, result.activeChangeOid);
  // The view follows the switch: the new change starts from the saved tree, and takes writes.
  assert.equal(await fs.readText('/m/a.txt'), 'saved work');
  await fs.writeText('/m/b.txt', 'next');
  const again = await fs.checkpoint(repo);  // no message
  assert.equal(again.savedChangeOid, result.activeChangeOid);
  assert.equal(change(again.savedChangeOid).files['b.txt'].text, 'next');
});

test('checkpoint failures: off a bookmark, a bookmark moved away, the switch failing after the move', async (t) => {
  await t.test('no bookmark at the working change', async () => {
    const { fs, repo } = await mounted();
    fake.control('writer_delete_bookmark', { repo: `acme/${repo}`, name: 'main' });
    await rejects(fs.checkpoint(repo), 'bad-input', 'checkpoint requires the current checkout to be on a bookmark', 'off');
  });

  await t.test('a bookmark moved away meanwhile is a transient conflict and moves nothing', async () => {
    const { fs, repo, seed, state, bookmark } = await mounted();
    bookmark('release');
    const elsewhere = fake.control('writer_create_change', { repo: `acme/${repo}` });
    await fs.writeText('/m/a.txt', 'work');
    fake.control('fault', { rpc: 'SnapshotChange', steps: [{ hang: true }] });
    const since = journalEnd(fake);
    const running = fs.checkpoint(repo);
    await untilHeld('SnapshotChange', since);  // held: another writer moves "release"
    bookmark('release', elsewhere.commit_oid);
    fake.control('end_streams', { rpc: 'SnapshotChange' }); // UNAVAILABLE: the snapshot is sent again
    await rejects(running, 'transient',
      "checkpoint conflict: bookmark 'release' no longer points at the described change after flush", 'conflict');
    assert.equal(state().bookmarks.main.change_id, seed.change_id);
  });

  await t.test('a failed switch after the move names the way back', async () => {
    const { fs, repo, state, bookmark } = await mounted();
    bookmark('release');
    // A first checkpoint shows how many GetChange calls come before the move.
    fake.control('clear_journal', {});
    await fs.checkpoint(repo);
    const rpcs = fake.control('journal', { kind: 'grpc' }).entries.map((e) => e.rpc);
    const beforeMove = rpcs.slice(0, rpcs.indexOf('BatchMoveBookmarks')).filter((r) => r === 'GetChange').length;
    const steps = beforeMove > 0 ? [{ pass: true, times: beforeMove }] : [];
    steps.push({ status: 'NOT_FOUND', message: 'change vanished', times: 20 });
    fake.control('fault', { rpc: 'GetChange', steps });
    let error;
    await fs.checkpoint(repo).catch((e) => { error = e; });
    fake.control('clear_faults', {});
    assert.ok(error, 'the checkpoint failed');
    assert.equal(error.errorClass, 'fatal', error.message);
    assert.equal(error.code, 'GenericFailure');
    const active = state().bookmarks.release.change_id;
    assert.ok(error.message.startsWith(
      `checkpoint advanced bookmark(s) [main, release] onto change ${active} but failed to switch the working copy (`),
    error.message);
    assert.ok(error.message.endsWith('). Recover with: orvix edit main'), error.message);
  });

  await t.test('the snapshot gives up after four aborted calls', async () => {
    const { fs, repo, calls } = await mounted();
    await fs.writeText('/m/a.txt', 'x');
    fake.control('clear_journal', {});
    fake.control('fault', { rpc: 'SnapshotChange', steps: [{ status: 'ABORTED', times: 4 }] });
    await rejects(fs.checkpoint(repo), 'transient',
      /^snapshot on [k-z]{32}: code: 'The operation was aborted', message: "scripted SnapshotChange failure"$/, 'aborted');
    assert.equal(calls('SnapshotChange'), 4);
    // The write is still there and goes out with the next checkpoint.
    assert.equal(await fs.readText('/m/a.txt'), 'x');
    await fs.checkpoint(repo);
  });

  await t.test('a name that is no repository of the organisation', async () => {
    const { fs } = await mounted();
    for (const name of ['/m', 'missing']) {
      await rejects(fs.checkpoint(name), 'bad-input', `repo 'acme/${name}' not found`, name);
    }
  });
});

test('a write racing a checkpoint lands on the new change', async () => {
  const { fs, repo, state, change } = await mounted();
  await fs.writeText('/m/a.txt', 'before');
  // The second ref listing (the re-check of the bookmarks, inside the publication step) is
  // held; the write comes meanwhile and waits for the switch.
  fake.control('fault', { rpc: 'ListRefs', steps: [{ pass: true }, { hang: true }] });
  const since = journalEnd(fake);
  const running = fs.checkpoint(repo);
  await untilHeld('ListRefs', since);
  const racing = fs.writeText('/m/a.txt', 'racing');
  fake.control('end_streams', { rpc: 'ListRefs' }); // UNAVAILABLE: the listing is asked again
  const [result] = await Promise.all([running, racing]);
  assert.equal(await fs.readText('/m/a.txt'), 'racing');
  // createBookmark flushes and snapshots what is still staged.
  await fs.createBookmark(repo, 'after');
  assert.equal(change(result.savedChangeOid).files['a.txt'].text, 'before');
  assert.equal(change(result.activeChangeOid).files['a.txt'].text, 'racing');
  assert.equal(state().bookmarks.after.change_id, result.activeChangeOid);
});

test('newChange and editChange move the working copy and the view follows', async () => {
  const { fs, repo, seed, state, change } = await mounted({ 'a.txt': 'alpha', 'old.txt': 'old' });
  const other = fake.control('writer_create_change', { repo: `acme/${repo}`, bookmark: 'other' });
  fake.control('writer_apply', {
    repo: `acme/${repo}`, change_id: other.change_id, snapshot: true,
    ops: [{ write_content: { path: 'a.txt', content: 'other' } }, { remove: { path: 'old.txt' } }],
  });
  assert.equal(await fs.readText('/m/a.txt'), 'alpha');

  const made = await fs.newChange(repo, 'other', null, 'next');
  assert.deepEqual(Object.keys(made), ['changeOid']);
  assert.match(made.changeOid, CHANGE_ID);
  assert.equal(change(made.changeOid).description, 'next');
  assert.equal(state().bookmarks.other.change_id, other.change_id, 'the parent bookmark stays');
  assert.equal(await fs.readText('/m/a.txt'), 'other');
  assert.equal(await fs.exists('/m/old.txt'), false);
  assert.equal((await fs.currentChange(repo)).changeId, made.changeOid);

  // Staged content is published to the change it was written on before the switch.
  await fs.writeText('/m/a.txt', 'staged only');
  const edited = await fs.editChange(repo, undefined, seed.change_id);
  assert.deepEqual(edited, { changeOid: seed.change_id });
  assert.equal(change(made.changeOid).files['a.txt'].text, 'staged only');
  assert.equal(await fs.readText('/m/a.txt'), 'alpha');
  assert.equal(await fs.readText('/m/old.txt'), 'old');

  // Editing the change already checked out keeps the view and its staged writes.
  await fs.writeText('/m/a.txt', 'kept');
  assert.deepEqual(await fs.editChange(repo, 'main'), { changeOid: seed.change_id });
  assert.equal(await fs.readText('/m/a.txt'), 'kept');

  // A change made on a change ID, without a message.
  const fromId = await fs.newChange(repo, undefined, other.change_id);
  assert.equal(await fs.readText('/m/a.txt'), 'other');
  assert.notEqual(fromId.changeOid, made.changeOid);

  // A revision that does not resolve leaves the working copy where it was.
  await rejects(fs.editChange(repo, 'no-such-bookmark'), 'bad-input', `resolve_rev on Bookmark("no-such-bookmark") in acme/${repo}: `
    + 'code: \'Some requested entity was not found\', message: "ref \'refs/heads/no-such-bookmark\' not found"', 'unresolved');
  assert.equal((await fs.currentChange(repo)).changeId, fromId.changeOid);
});

test('currentChange reports the working change, and the virtual root as 32 z', async () => {
  const { fs, repo, seed } = await mounted();
  const current = await fs.currentChange(repo);
  assert.deepEqual(Object.keys(current), ['changeId', 'commitOid']);
  assert.equal(current.changeId, seed.change_id);
  assert.match(current.commitOid, COMMIT_OID);
  assert.equal(current.commitOid, seed.commit_oid);

  // A bookmark whose ref carries the all-zero change ID puts the working copy on the virtual root.
  fake.control('fault', {
    rpc: 'ResolveRef',
    steps: [{ reply: { ref: { ref_name: 'refs/heads/root', kind: 1, target_oid: { value: seed.commit_oid }, change_id: { value: '00'.repeat(16) } } } }],
  });
  const edited = await fs.editChange(repo, 'root');
  assert.equal(edited.changeOid, 'z'.repeat(32));
  const root = await fs.currentChange(repo);
  assert.equal(root.changeId, 'z'.repeat(32));
  assert.match(root.commitOid, COMMIT_OID);
  assert.deepEqual(await fs.readdir('/m'), []);
  await rejects(fs.checkpoint(repo), 'bad-input', 'checkpoint requires the current checkout to be on a bookmark', 'root');
});

test('listChanges: at most 50 by default, 0 for all, fractions truncated, bad limits refused', async () => {
  const { fs, repo } = await mounted();
  for (let i = 0; i < 55; ++i) fake.control('writer_create_change', { repo: `acme/${repo}`, bookmark: 'main' });
  await fs.editChange(repo, 'main');
  fake.control('set_options', { max_page_size: 7 });
  try {
    const all = await fs.listChanges(repo, 0);
    assert.equal(all.length, 56);
    for (const ref of all) {
      assert.deepEqual(Object.keys(ref), ['changeId', 'commitOid']);
      assert.match(ref.changeId, CHANGE_ID);
      assert.match(ref.commitOid, COMMIT_OID);
    }
    assert.equal(all[0].changeId, (await fs.currentChange(repo)).changeId, 'newest first');
    const cases = [[undefined, 50], [null, 50], [50, 50], [2.9, 2], [0.5, 56], [-0, 56], [1e30, 56], [3, 3]];
    for (const [limit, length] of cases) {
      const listed = await fs.listChanges(repo, limit);
      assert.equal(listed.length, length, `limit ${limit}`);
      assert.deepEqual(listed, all.slice(0, length), `limit ${limit}`);
    }
    for (const [limit, shown] of [[-1, '-1'], [-0.5, '-0.5'], [NaN, 'NaN'], [-Infinity, '-inf']]) {
      await assert.rejects(fs.listChanges(repo, limit), (e) => e.code === 'InvalidArg' && e.errorClass === 'bad-input' &&
        e.message === `limit must be a non-negative finite number, got ${shown}`, `limit ${limit}`);
    }
  } finally {
    fake.control('set_options', { max_page_size: 0 });
  }
});

test('bookmarks: list, create over unflushed writes, move by glob', async () => {
  const { fs, repo, seed, state, change, bookmark } = await mounted();
  assert.deepEqual(await fs.listBookmarks(repo), ['main']);

  await fs.writeText('/m/a.txt', 'covered');
  await fs.createBookmark(repo, 'snap');
  const { bookmarks } = state();
  assert.equal(bookmarks.snap.commit_oid, change(seed.change_id).commit_oid);
  assert.equal(change(seed.change_id).files['a.txt'].text, 'covered');
  await rejects(fs.createBookmark(repo, 'bad..name'), 'bad-input', 'create_bookmark on bad..name: code: \'Client specified an invalid '
    + 'argument\', message: "invalid bookmark name \\"bad..name\\": name contains \'..\'"', 'bad..name');

  const head = change(seed.change_id).commit_oid;
  for (const name of ['feat-a', 'feat-b', 'foo', 'fooo', 'rel*']) bookmark(name, head);
  assert.deepEqual([...await fs.listBookmarks(repo)].sort(), ['feat-a', 'feat-b', 'foo', 'fooo', 'main', 'rel*', 'snap']);
  // A name the service gives with a NUL inside is kept whole, not cut in two.
  bookmark('nul\0in', head);
  assert.deepEqual([...await fs.listBookmarks(repo)].sort(), ['feat-a', 'feat-b', 'foo', 'fooo', 'main', 'nul\0in', 'rel*', 'snap']);
  fake.control('writer_delete_bookmark', { repo: `acme/${repo}`, name: 'nul\0in' });
  const next = fake.control('writer_create_change', { repo: `acme/${repo}` });
  const cases = [
    ['feat-*', ['feat-a', 'feat-b']],
    ['f?o', ['foo']],
    ['rel\\*', []],  // no escapes: a backslash is itself
    ['nothing', []],
  ];
  for (const [pattern, moved] of cases) {
    const beforeMove = state().bookmarks;
    assert.equal(await fs.moveBookmark(repo, pattern, next.change_id), undefined);
    const after = state().bookmarks;
    for (const [name, ref] of Object.entries(after)) {
      const expected = moved.includes(name) ? next.change_id : beforeMove[name].change_id;
      assert.equal(ref.change_id, expected, `${pattern}: ${name}`);
    }
  }
  assert.equal(state().bookmarks.fooo.change_id, seed.change_id);
  // Back onto the saved change: refused unless allowBackwards is true.
  for (const flag of [undefined, null, false]) {
    await rejects(fs.moveBookmark(repo, 'feat-*', seed.change_id, flag), 'bad-input', 'batch_move_bookmarks on 2 bookmarks: code: '
      + '\'The system is not in a state required for the operation\'s execution\', message: "moving bookmark \'feat-a\' backwards '
      + 'or sideways is not allowed"', `${flag}`);
  }
  await fs.moveBookmark(repo, 'feat-*', seed.change_id, true);
  assert.equal(state().bookmarks['feat-b'].change_id, seed.change_id);
  await rejects(fs.moveBookmark(repo, 'main', 'k'.repeat(31)), 'bad-input',
    `invalid reverse-hex change ID '${'k'.repeat(31)}': expected 16 bytes, got 15`, 'short ID');
});

test('a read-only repository answers the queries and refuses what would change it', async () => {
  const { fs, repo, seed, state } = await mounted({ 'a.txt': 'alpha' }, 'ro');
  assert.equal((await fs.currentChange(repo)).changeId, seed.change_id);
  assert.equal((await fs.listChanges(repo)).length, 1);
  assert.deepEqual(await fs.listBookmarks(repo), ['main']);
  const other = fake.control('writer_create_change', { repo: `acme/${repo}` });
  const refusals = [
    ['checkpoint', () => fs.checkpoint(repo)],
    ['newChange', () => fs.newChange(repo, 'main')],
    ['createBookmark', () => fs.createBookmark(repo, 'x')],
    ['moveBookmark', () => fs.moveBookmark(repo, 'main', other.change_id)],
  ];
  for (const [what, call] of refusals) {
    await assert.rejects(call(), (e) => e.code === 'GenericFailure' && /read-only/.test(e.message), what);
  }
  assert.deepEqual(Object.keys(state().bookmarks), ['main']);
  assert.equal(state().bookmarks.main.change_id, seed.change_id);
});
