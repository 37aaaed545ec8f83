'use strict';
// The fake's calls as a gRPC client sees them.

const test = require('node:test');
const assert = require('node:assert/strict');
const { start } = require('./index');
const { connect, grpc, hex, oid } = require('./test_client');
const { toReverseHex } = require('./model');

const { status } = grpc;
const FILES = {
  'README.md': 'hello\n',
  src: { 'main.c': 'int main;\n' },
  'run.sh': { content: '#!/bin/sh\n', executable: true },
  link: { symlink: 'README.md' },
};

async function withRepo(fn, files = FILES) {
  const fake = await start();
  const c = connect(fake);
  try {
    const seeded = fake.control('seed', { org: 'acme', name: 'web', files });
    await fn({ fake, c, seeded, repo_id: seeded.repo_id, change: { value: Buffer.from(seeded.change_id_hex, 'hex') } });
  } finally {
    c.close();
    await fake.stop();
  }
}

function applyMessage(repoId, change, ops, extra = {}) {
  return {
    repo_id: repoId, change_id: change, ops, idempotency_key: `apply_${Math.random().toString(16).slice(2)}`,
    unnamed_6: true, ...extra,
  };
}

const write = (path, text, mode) => ({ write_file: { path, inline_data: Buffer.from(text), ...(mode ? { mode } : {}) } });

test('object IDs are the ones Git computes', async () => {
  await withRepo(async ({ seeded, c, repo_id }) => {
    // `git write-tree` of the same four files (regular, executable, symlink, subdirectory).
    assert.equal(seeded.tree_oid, 'cf8bfb1e2a10a5e16833e1f61ba11987caac051a');
    const found = await c.call('ResolvePath', { repo_id, view: { commit: { commit_oid: oid(seeded.commit_oid) } }, path: 'README.md', unnamed_4: true });
    assert.equal(hex(found.entry.target_oid), 'ce013625030ba8dba906f756967f9e9ca394464a'); // git hash-object
    assert.equal(found.entry.kind, 1); // Blob
    assert.equal(hex(found.tree_oid), seeded.tree_oid);
  });
  await withRepo(async ({ seeded }) => {
    assert.equal(seeded.tree_oid, '4b825dc642cb6eb9a060e54bf8d69288fbee4904');
  }, {});
  await withRepo(async ({ c, repo_id }) => {
    // Known in every repository, as in Git, although no commit of this one holds it.
    const empty = await c.call('ListTree', { repo_id, tree_oid: oid('4b825dc642cb6eb9a060e54bf8d69288fbee4904'), page: { page_size: 500 } });
    assert.deepEqual(empty.entries || [], []);
  });
});

test('OpenRepo, GetChange and GetCommit describe the seeded repository', async () => {
  await withRepo(async ({ c, seeded, repo_id, fake }) => {
    const open = await c.call('OpenRepo', { org: 'acme', repo_name: 'web' });
    assert.equal(open.repo_id, repo_id);
    assert.equal(open.repo_name, 'web');
    assert.equal(hex(open.change.id), seeded.change_id_hex);
    assert.equal(hex(open.change.current_commit.tree_oid), seeded.tree_oid);
    const atBookmark = await c.call('OpenRepo', { org: 'acme', repo_name: 'web', bookmark: 'main' });
    assert.equal(hex(atBookmark.change.current_commit_oid), seeded.commit_oid);
    const atChange = await c.call('OpenRepo', { org: 'acme', repo_name: 'web', change_id: seeded.change_id });
    assert.equal(hex(atChange.change.id), seeded.change_id_hex);

    for (const [req, code] of [
      [{ org: 'acme', repo_name: 'web', bookmark: 'nope' }, status.NOT_FOUND],
      [{ org: 'acme', repo_name: 'nope' }, status.NOT_FOUND],
      [{ org: 'acme', repo_name: 'web', change_id: 'abc' }, status.INVALID_ARGUMENT],
    ]) {
      await assert.rejects(c.call('OpenRepo', req), (e) => e.code === code);
    }

    const got = await c.call('GetChange', { repo_id, change_id: { value: Buffer.from(seeded.change_id_hex, 'hex') }, unnamed_3: false });
    assert.equal(hex(got.change.current_commit_oid), seeded.commit_oid);
    const commit = await c.call('GetCommit', { repo_id, commit_oid: oid(seeded.commit_oid) });
    assert.equal(hex(commit.commit.tree_oid), seeded.tree_oid);
    await assert.rejects(c.call('GetCommit', { repo_id, commit_oid: oid('00'.repeat(20)) }), (e) => e.code === status.NOT_FOUND);

    const conflicted = fake.control('seed', { org: 'acme', name: 'cf', conflicts: [{ path: 'a.txt', adds: ['x', 'y'], removes: ['base'] }] });
    const opened = await c.call('OpenRepo', { org: 'acme', repo_name: 'cf' });
    assert.equal(opened.change.is_conflicted, true);
    assert.equal(opened.conflicts[0].path, 'a.txt');
    assert.equal(opened.conflicts[0].adds.length, 2);
    assert.equal(opened.repo_id, conflicted.repo_id);
    // Writing the path resolves the conflict.
    fake.control('writer_apply', { repo: 'acme/cf', ops: [{ write_file: { path: 'a.txt', content: 'resolved' } }] });
    const resolved = await c.call('GetChange', { repo_id: conflicted.repo_id, change_id: opened.change.id });
    assert.deepEqual([Boolean(resolved.change.is_conflicted), resolved.conflicts || []], [false, []]);
  });
});

test('listings page with opaque tokens until an empty one, and ListTree bundles subtrees', async () => {
  const files = { a: '1', b: '2', c: '3', d: { e: { f: '4' } }, g: '5' };
  await withRepo(async ({ c, fake, seeded, repo_id }) => {
    fake.control('set_options', { max_page_size: 2 });
    const pages = [];
    let token = Buffer.alloc(0);
    do {
      const reply = await c.call('ListTree', { repo_id, tree_oid: oid(seeded.tree_oid), page: { page_size: 500, page_token: token }, prefetch_depth: 2 });
      pages.push(reply);
      token = reply.next_page_token || Buffer.alloc(0);
    } while (token.length > 0);
    assert.deepEqual(pages.map((p) => p.entries.map((e) => e.name)), [['a', 'b'], ['c', 'd'], ['g']]);
    const bundle = pages[0].tree_bundle;
    assert.equal(bundle.trees.length, 2); // d and d/e
    assert.deepEqual(bundle.trees.map((t) => t.entries[0].name), ['e', 'f']);
    assert.ok(pages.slice(1).every((p) => !p.tree_bundle));

    fake.control('writer_create_change', { repo: 'acme/web', bookmark: 'feature' });
    fake.control('writer_move_bookmark', { repo: 'acme/web', name: 'other', commit_oid: seeded.commit_oid });
    const names = [];
    token = Buffer.alloc(0);
    do {
      const reply = await c.call('ListRefs', { repo_id, prefix: 'refs/heads/', page: { page_token: token } });
      names.push(...(reply.refs || []).map((r) => r.ref_name));
      token = reply.next_page_token || Buffer.alloc(0);
    } while (token.length > 0);
    assert.deepEqual(names, ['refs/heads/feature', 'refs/heads/main', 'refs/heads/other']);

    await assert.rejects(c.call('ListRefs', { repo_id, prefix: '', page: { page_token: Buffer.from('junk') } }), (e) => e.code === status.INVALID_ARGUMENT);
  }, files);
});

test('GetBlob streams the range in chunks and marks the last with eof', async () => {
  const data = Buffer.alloc(10).map((_, i) => 48 + i).toString(); // "0123456789"
  await withRepo(async ({ c, fake, repo_id }) => {
    fake.control('set_options', { blob_chunk_size: 4 });
    const blob = (await c.call('ResolvePath', { repo_id, view: { change: { change_id: { value: Buffer.from(fake.control('repo_state', { repo: 'acme/web' }).changes[0].change_id_hex, 'hex') } } }, path: 'f' })).entry.target_oid;
    const cases = [
      { range: {}, chunks: ['0123', '4567', '89'] },
      { range: { offset: 3, length: 5 }, chunks: ['3456', '7'] },
      { range: { offset: 20 }, chunks: [''] },
    ];
    for (const { range, chunks } of cases) {
      const { messages, error } = await c.readAll('GetBlob', { repo_id, blob_oid: blob, range });
      assert.equal(error, null);
      assert.deepEqual(messages.map((m) => (m.data ? Buffer.from(m.data).toString() : '')), chunks);
      assert.deepEqual(messages.map((m) => Boolean(m.eof)), chunks.map((_, i) => i === chunks.length - 1));
    }
  }, { f: data });
});

test('ApplyOps applies, de-duplicates by key, refuses stale writes and mixed streams', async () => {
  await withRepo(async ({ c, repo_id, change, fake }) => {
    const msg = applyMessage(repo_id, change, [write('new.txt', 'one', 100644), { rename: { old_path: 'src', new_path: 'lib' } }], { expected_last_op_id: 0 });
    const first = await c.applyOps([msg]);
    assert.deepEqual([first.previous_last_op_id || 0, first.last_op_id, first.applied_ops_count], [0, 2, 2]);
    const again = await c.applyOps([msg]); // a retry of the same stream
    assert.deepEqual(again, first);
    let state = fake.control('repo_state', { repo: repo_id }).changes[0];
    assert.deepEqual(Object.keys(state.files), ['README.md', 'lib/main.c', 'link', 'new.txt', 'run.sh']);
    assert.equal(state.last_op_id, 2);

    // Another writer's operation alone leaves the client's view (2) current; its snapshot does not.
    fake.control('writer_apply', { repo: 'acme/web', ops: [{ remove: { path: 'new.txt' } }] });
    await c.applyOps([applyMessage(repo_id, change, [write('x', 'y')], { expected_last_op_id: 2 })]);
    fake.control('writer_snapshot', { repo: 'acme/web' });
    for (const send of [
      () => c.applyOps([applyMessage(repo_id, change, [write('x', 'z')], { expected_last_op_id: 3 })]),
      () => c.call('SnapshotChange', { repo_id, change_id: change, expected_last_op_id: 3 }),
    ]) {
      await assert.rejects(send(), (e) => e.code === status.ABORTED && e.details === 'expected_last_op_id does not match current change state');
    }

    // Per-stream fields must agree across messages; field 3 only counts in the first.
    const a = applyMessage(repo_id, change, [write('p', '1')], { expected_last_op_id: 4 });
    await assert.rejects(c.applyOps([a, { ...a, expected_last_op_id: undefined, idempotency_key: 'other' }]), (e) => e.code === status.INVALID_ARGUMENT && /idempotency_key/.test(e.details));
    const two = await c.applyOps([a, { ...a, expected_last_op_id: undefined, ops: [write('q', '2')] }]);
    assert.deepEqual([two.last_op_id, two.applied_ops_count], [6, 2]);

    // All or nothing: a path below a file fails the whole stream.
    await assert.rejects(c.applyOps([applyMessage(repo_id, change, [write('r', '1'), write('p/below', '2')], { expected_last_op_id: 6 })]), (e) => e.code === status.FAILED_PRECONDITION);
    state = fake.control('repo_state', { repo: repo_id }).changes[0];
    assert.equal(state.files.r, undefined);
    assert.equal(state.last_op_id, 6);
  });
});

// Each row runs on a fresh repository whose change has one operation (op 1), snapshotted.
test('the service refuses what it cannot accept, and only that', async () => {
  const STALE = [status.ABORTED, 'expected_last_op_id does not match current change state'];
  const invalidPath = (p) => [status.INVALID_ARGUMENT, `invalid path '${p}'`];
  const apply = (ops, extra) => ({ c, repo_id, change }) => c.applyOps([applyMessage(repo_id, change, ops, extra)]);
  const xattrs = (path) => [
    ({ c, repo_id }) => c.call('SetXattrs', { repo_id, path, entries: [{ key: 'k', value: Buffer.from('v') }] }),
    ({ c, repo_id }) => c.call('GetXattrs', { repo_id, path }),
    ({ c, repo_id }) => c.call('ClearXattrs', { repo_id, path }),
  ];
  const bookmark = (name) => ({ c, repo_id, seeded }) => c.call('CreateBookmark', { repo_id, bookmark_name: name, target_commit_oid: oid(seeded.commit_oid) });
  const snapshot = (seen) => ({ c, repo_id, change }) => c.call('SnapshotChange', { repo_id, change_id: change, expected_last_op_id: seen });
  const rows = [
    ['ApplyOps at the latest position', apply([write('a', '1')], { expected_last_op_id: 1 }), null],
    ['ApplyOps from a position never issued', apply([write('a', '1')], { expected_last_op_id: 999 }), STALE],
    ['ApplyOps unguarded from a position never issued', apply([write('a', '1')], { expected_last_op_id: 2, unnamed_6: false }), STALE],
    ['ApplyOps from before the latest snapshot', apply([write('a', '1')], { expected_last_op_id: 0 }), STALE],
    // IDs count per repository: a client that wrote to another change holds its later IDs.
    ['ApplyOps from a position issued on another change', async (ctx) => {
      const other = ctx.fake.control('writer_create_change', { repo: ctx.repo_id });
      ctx.fake.control('writer_apply', { repo: ctx.repo_id, change_id: other.change_id, ops: [{ write_file: { path: 'o', content: 'x' } }] });
      await apply([write('a', '1')], { expected_last_op_id: 2 })(ctx);
    }, null],
    ['ApplyOps unguarded from before the latest snapshot', apply([write('a', '1')], { expected_last_op_id: 0, unnamed_6: false }), null],
    ['ApplyOps with field 3 in a later message', ({ c, repo_id, change }) => {
      const m = applyMessage(repo_id, change, [write('a', '1')], { expected_last_op_id: 1 });
      return c.applyOps([m, { ...m, ops: [write('b', '2')] }]);
    }, [status.INVALID_ARGUMENT, 'ApplyOps message 2 carries expected_last_op_id, which only the first message may']],
    ['ApplyOps reusing a key with the same operations', async (ctx) => {
      const m = applyMessage(ctx.repo_id, ctx.change, [write('a', '1')], { expected_last_op_id: 1 });
      const first = await ctx.c.applyOps([m]);
      assert.deepEqual(await ctx.c.applyOps([m]), first);
    }, null],
    // A resend under a kept key repeats every field of every message; the first departure is named.
    ...[
      ['other operations', { ops: [write('a', '2')] }, 'message 1 differs in ops'],
      ['another field 3', { expected_last_op_id: 2 }, 'message 1 differs in expected_last_op_id'],
      ['no field 3', { expected_last_op_id: undefined }, 'message 1 differs in expected_last_op_id'],
      ['another field 8', { base_snapshot_op_id: 2 }, 'message 1 differs in base_snapshot_op_id'],
      ['field 6 false', { unnamed_6: false }, 'message 1 differs in unnamed_6'],
    ].map(([what, resent, difference]) => [`ApplyOps reusing a key with ${what}`, async (ctx) => {
      const m = applyMessage(ctx.repo_id, ctx.change, [write('a', '1')], { idempotency_key: 'k1', expected_last_op_id: 1, base_snapshot_op_id: 1 });
      await ctx.c.applyOps([m]);
      const again = { ...m, ...resent };
      if (resent.expected_last_op_id === undefined && 'expected_last_op_id' in resent) delete again.expected_last_op_id;
      return ctx.c.applyOps([again]);
    }, [status.INVALID_ARGUMENT, `idempotency key 'k1' was used for a different request: ${difference}`]]),
    ['ApplyOps reusing a key with the same operations in two messages', async (ctx) => {
      const m = applyMessage(ctx.repo_id, ctx.change, [write('a', '1')], { idempotency_key: 'k1', expected_last_op_id: 1 });
      await ctx.c.applyOps([m]);
      const { expected_last_op_id: _, ...later } = m;
      return ctx.c.applyOps([{ ...m, ops: [] }, later]);
    }, [status.INVALID_ARGUMENT, "idempotency key 'k1' was used for a different request: it had 1 messages, this one 2"]],
    ...['/x', 'a//b', 'a/', '.', '..', '../x', 'a/./b'].map((p) => [`ApplyOps writing '${p}'`, apply([write(p, '1')]), invalidPath(p)]),
    ['ApplyOps writing an empty path', apply([write('', '1')]), [status.INVALID_ARGUMENT, 'empty path']],
    ['ApplyOps renaming to an invalid path', apply([{ rename: { old_path: 'README.md', new_path: '../up' } }]), invalidPath('../up')],
    ['SnapshotChange at the latest position', snapshot(1), null],
    ['SnapshotChange from a position never issued', snapshot(999), STALE],
    ['SnapshotChange from before the latest snapshot', snapshot(0), STALE],
    ...['', 'README.md', 'not/held/here'].flatMap((p) => xattrs(p).map((send) => [`xattrs of '${p}'`, send, null])),
    ...['../x', '/x', 'a//b', 'a/', '.', 'a/../b'].flatMap((p) => xattrs(p).map((send) => [`xattrs of '${p}'`, send, invalidPath(p)])),
    ['CreateBookmark feature/x', bookmark('feature/x'), null],
    ['CreateBookmark of an existing name', bookmark('main'), [status.ALREADY_EXISTS, "bookmark 'main' already exists"]],
    ['CreateBookmark without a name', bookmark(''), [status.INVALID_ARGUMENT, 'bookmark name is empty']],
    ...['a..b', 'a b', '/a', 'a/', 'a//b', '.hidden', 'x/.y', 'x.lock', 'a@{1}', '@', 'a~1', 'a^', 'a:b', 'a?', 'a*', 'a[b', 'a\\b', 'end.', 'tab\tb']
      .map((name) => [`CreateBookmark '${name}'`, bookmark(name), [status.INVALID_ARGUMENT, `invalid bookmark name '${name}'`]]),
  ];
  const fake = await start();
  const c = connect(fake);
  try {
    for (const [i, [name, send, refusal]] of rows.entries()) {
      const seeded = fake.control('seed', { org: 'acme', name: `r${i}`, files: FILES });
      fake.control('writer_apply', { repo: seeded.repo_id, ops: [{ write_file: { path: 'w', content: 'x' } }], snapshot: true });
      const ctx = { c, fake, seeded, repo_id: seeded.repo_id, change: { value: Buffer.from(seeded.change_id_hex, 'hex') } };
      const before = fake.control('repo_state', { repo: seeded.repo_id });
      if (refusal === null) {
        await send(ctx);
        continue;
      }
      await assert.rejects(send(ctx), (e) => {
        assert.deepEqual([e.code, e.details], refusal, name);
        return true;
      }, name);
      if (!name.startsWith('ApplyOps reusing')) {
        assert.deepEqual(fake.control('repo_state', { repo: seeded.repo_id }), before, `${name} changed nothing`);
      }
    }
  } finally {
    c.close();
    await fake.stop();
  }
});

test('ApplyOps enforces the configured policy', async () => {
  await withRepo(async ({ c, repo_id, change, fake }) => {
    assert.deepEqual(await c.call('GetApplyOpsPolicy', { repo_id }), { inline_data_enabled: true });
    fake.control('set_policy', { max_ops_per_message: 1, max_inline_data_bytes: 3 });
    const policy = await c.call('GetApplyOpsPolicy', { repo_id });
    assert.deepEqual([policy.max_ops_per_message, policy.max_inline_data_bytes], [1, 3]);
    await assert.rejects(c.applyOps([applyMessage(repo_id, change, [write('a', '1'), write('b', '2')])]), (e) => e.code === status.INVALID_ARGUMENT);
    await assert.rejects(c.applyOps([applyMessage(repo_id, change, [write('a', '1234')])]), (e) => /per-file limit/.test(e.details));
    await c.applyOps([applyMessage(repo_id, change, [write('a', '123')])]);
  });
});

test('snapshots, new changes, descriptions and bookmarks', async () => {
  await withRepo(async ({ c, repo_id, change, seeded, fake }) => {
    const applied = await c.applyOps([applyMessage(repo_id, change, [write('src/new.c', 'x')], { expected_last_op_id: 0 })]);
    const snap = await c.call('SnapshotChange', { repo_id, change_id: change, expected_last_op_id: applied.last_op_id, message: 'add new.c' });
    assert.notEqual(hex(snap.commit_oid), seeded.commit_oid);
    assert.equal(snap.compacted_through_op_id, applied.last_op_id);
    assert.deepEqual(snap.path_tree_states.map((s) => s.path || '').sort(), ['', 'src']);
    const ref = await c.call('ResolveRef', { repo_id, ref_name: 'refs/heads/main' });
    assert.equal(hex(ref.ref.target_oid), hex(snap.commit_oid)); // the bookmark follows the rewrite
    assert.equal(hex(ref.ref.change_id), hex(change));
    assert.equal(ref.ref.kind, 1);
    await assert.rejects(c.call('ResolveRef', { repo_id, ref_name: 'refs/heads/none' }), (e) => e.code === status.NOT_FOUND);

    const same = await c.call('UpdateChangeMetadata', { repo_id, change_id: change, message: 'add new.c' });
    assert.equal(same.unchanged, true);
    const described = await c.call('UpdateChangeMetadata', { repo_id, change_id: change, message: 'better' });
    assert.ok(!described.unchanged);
    assert.notEqual(hex(described.commit_oid), hex(snap.commit_oid));

    const created = await c.call('CreateChange', { repo_id, parent_oids: [described.commit_oid], message: '' });
    assert.deepEqual(created.change.current_commit.parent_oids.map(hex), [hex(described.commit_oid)]);
    assert.equal(hex(created.change.current_commit.tree_oid), hex(snap.root_tree_oid));
    const root = await c.call('CreateChange', { repo_id, parent_oids: [oid('00'.repeat(20))] });
    assert.equal(hex(root.change.current_commit.tree_oid), '4b825dc642cb6eb9a060e54bf8d69288fbee4904');
    const listed = await c.call('ListChanges', { repo_id, commit_oid: created.change.current_commit_oid, page: {} });
    assert.deepEqual(listed.changes.map((x) => hex(x.id)), [hex(created.change.id), hex(change)]);

    const bm = await c.call('CreateBookmark', { repo_id, bookmark_name: 'topic', target_commit_oid: created.change.current_commit_oid });
    assert.equal(bm.bookmark.bookmark_name, 'topic');
    await assert.rejects(c.call('CreateBookmark', { repo_id, bookmark_name: 'topic', target_commit_oid: seeded.commit_oid ? oid(seeded.commit_oid) : null }), (e) => e.code === status.ALREADY_EXISTS);

    // main moves forward to the new change's commit; back again only with allow_backwards.
    const moved = await c.call('BatchMoveBookmarks', { repo_id, bookmark_names: ['main', 'topic'], target_commit_oid: created.change.current_commit_oid });
    assert.deepEqual(moved.bookmarks.map((b) => b.bookmark_name), ['main', 'topic']);
    // The head change follows the default bookmark.
    assert.equal(fake.control('repo_state', { repo: repo_id }).head_change_id, toReverseHex(created.change.id.value));
    await assert.rejects(c.call('BatchMoveBookmarks', { repo_id, bookmark_names: ['main'], target_commit_oid: described.commit_oid }), (e) => e.code === status.FAILED_PRECONDITION);
    await c.call('BatchMoveBookmarks', { repo_id, bookmark_names: ['main'], target_commit_oid: described.commit_oid, allow_backwards: true });
    await assert.rejects(c.call('BatchMoveBookmarks', { repo_id, bookmark_names: ['gone'], target_commit_oid: described.commit_oid }), (e) => e.code === status.NOT_FOUND);
  });
});

test('path queries read the change working tree; xattrs are kept per path', async () => {
  await withRepo(async ({ c, repo_id, change }) => {
    await c.applyOps([applyMessage(repo_id, change, [{ symlink: { path: 'src/ln', target: '../README.md' } }])]);
    const view = { change: { change_id: change } };
    const stat = await c.call('BatchStat', { repo_id, view, paths: ['src/ln', 'run.sh', 'nope', '', 'README.md/x'] });
    assert.deepEqual(stat.results.map((r) => r.result), ['entry', 'entry', 'not_found', 'entry', 'not_found']);
    assert.equal(stat.results[0].entry.symlink_target, '../README.md');
    assert.equal(stat.results[1].entry.mode, 0o100755);
    assert.equal(stat.results[3].entry.kind, 2); // Tree
    await assert.rejects(c.call('ResolvePath', { repo_id, view, path: 'nope', unnamed_4: true }), (e) => e.code === status.NOT_FOUND);

    const set = await c.call('SetXattrs', { repo_id, path: 'README.md', entries: [{ key: 'a', value: Buffer.from('1') }, { key: 'b', value: Buffer.alloc(0) }] });
    assert.deepEqual(set.removed || [], []);
    const removed = await c.call('SetXattrs', { repo_id, path: 'README.md', entries: [{ key: 'a' }, { key: 'zz' }] });
    assert.deepEqual(removed.removed, ['a']);
    const got = await c.call('GetXattrs', { repo_id, path: 'README.md' });
    assert.deepEqual(Object.keys(got.xattrs), ['b']);
    assert.equal((await c.call('ClearXattrs', { repo_id, path: 'README.md' })).cleared, true);
    assert.ok(!(await c.call('ClearXattrs', { repo_id, path: 'README.md' })).cleared);
  });
});

test('watch streams replay from their start position, then follow', async () => {
  await withRepo(async ({ c, repo_id, change, fake }) => {
    fake.control('writer_apply', { repo: repo_id, ops: [{ write_file: { path: 'a', content: '1' } }, { remove: { path: 'src' } }], snapshot: true });
    const ops = c.open('WatchChangeOps', { repo_id, change_id: change, unnamed_3: 1 });
    const op2 = await ops.next();
    assert.equal(op2.op_id, 2);
    assert.deepEqual(op2.invalidations, [{ path: 'src', recursive: true }]);
    const evolog = c.open('WatchEvoLog', { repo_id, change_id: change });
    const [e1, e2] = [await evolog.next(), await evolog.next()];
    assert.deepEqual([e1.id, e2.id], [1, 2]);
    assert.equal(e2.compacted_through_op_id, 2);

    // Follow: another writer's operation and snapshot arrive on the open streams.
    const later = fake.control('writer_apply', { repo: repo_id, ops: [{ rename: { old_path: 'a', new_path: 'b' } }], snapshot: true });
    const op3 = await ops.next();
    assert.equal(op3.op_id, 3);
    assert.deepEqual(op3.invalidations.map((i) => i.path), ['a', 'b']);
    const e3 = await evolog.next();
    assert.equal(hex(e3.commit_oid), later.commit_oid);

    // end_streams ends them with the given status.
    fake.control('end_streams', { status: 'UNAVAILABLE' });
    await assert.rejects(ops.next(), (e) => e.code === status.UNAVAILABLE);
    await assert.rejects(evolog.next(), (e) => e.code === status.UNAVAILABLE);
  });
});

test('a connection without calls or PINGs for idle_timeout_ms is dropped', async () => {
  const fake = await start();
  const c = connect(fake);
  try {
    fake.control('set_options', { idle_timeout_ms: 300 });
    const seeded = fake.control('seed', { org: 'acme', name: 'web' });
    await c.call('GetApplyOpsPolicy', { repo_id: seeded.repo_id });
    const [conn] = fake.control('connections').connections;
    assert.deepEqual([conn.open, conn.streams, conn.pings], [true, 1, 0]);
    while (fake.control('connections').connections[0].open) await new Promise((resolve) => { setTimeout(resolve, 20); });
    const [dropped] = fake.control('connections').connections;
    assert.deepEqual([dropped.dropped_idle, dropped.streams], [true, 1]);
    await c.call('GetApplyOpsPolicy', { repo_id: seeded.repo_id }); // the client connects again
    assert.equal(fake.control('connections').connections.length, 2);
  } finally {
    c.close();
    await fake.stop();
  }
});
