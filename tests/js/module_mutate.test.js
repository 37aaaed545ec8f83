'use strict';
// Removal, copy, rename, links, modes, times and metadata end to end against the stand-in
// service, each scenario in a child process.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runWithFileSystem } = require('./module_support');

function run(body, files) {
  const r = runWithFileSystem(`
    const ops = () => fake.control('journal', { rpc: 'ApplyOps' }).entries
      .flatMap((e) => e.requests).flatMap((q) => q.ops).map((o) => ({ [o.kind]: o[o.kind] }));
    ${body}`, { files });
  assert.equal(r.signal, null, `crashed: ${r.stderr}`);
  assert.equal(r.status, 0, r.stderr);
  return r.result;
}

// settle() of a promise of undefined, through JSON.
const ok = {};
const failure = (errorClass, message, code = 'GenericFailure') => ({ code, errorClass, message });

test('rm removes files while listing, subdirectories last-listed first, children before parents', () => {
  const out = run(`
    const out = {};
    out.plain = await settle(fs.rm('/m/t'));
    out.tree = await settle(fs.rm('/m/t//', true));
    out.ops = ops();
    out.gone = await fs.exists('/m/t');
    out.missing = await settle(fs.rm('/m/nothing/here'));
    out.forced = await settle(fs.rm('/m/nothing/here', false, true));
    out.link = await settle(fs.rm('/m/to-dir', true));
    out.target = await fs.readdir('/m/dir');
    out.empty = await settle(fs.rm('/m/empty', false, true));
    return out;`, {
    t: { f: '1', d1: { g: '2' }, d2: { h: '3' } },
    dir: { x: 'x' }, 'to-dir': { symlink: 'dir' }, empty: { keep: '' },
  });
  assert.deepEqual(out.plain, failure('bad-input', 'path is a directory: "/m/t"'));
  assert.deepEqual(out.tree, ok);
  assert.deepEqual(out.ops, ['t/f', 't/d2/h', 't/d2', 't/d1/g', 't/d1', 't'].map((path) => ({ remove: { path } })));
  assert.equal(out.gone, false);
  assert.deepEqual(out.missing, failure('bad-input', 'path not found: "/m/nothing/here"'));
  assert.deepEqual(out.forced, ok);
  assert.deepEqual(out.link, ok);
  assert.deepEqual(out.target, ['x']);
  assert.deepEqual(out.empty, failure('bad-input', 'path is a directory: "/m/empty"'));
});

test('rm never removes the root, a mount endpoint or what lies below them', () => {
  const out = run(`
    return {
      root: await settle(fs.rm('/', true)),
      mount: await settle(fs.rm('/m', true, true)),
      still: await fs.readdir('/m'),
      sent: ops().length,
    };`, { a: 'a', d: { b: 'b' } });
  assert.deepEqual(out.root, failure('bad-input', 'inode 1 is outside any repo interior'));
  assert.equal(out.mount.errorClass, 'bad-input');
  assert.match(out.mount.message, /^layout node 'm' in inode 1 is busy$/);
  assert.deepEqual(out.still, ['a', 'd']);
  assert.equal(out.sent, 0);
});

test('mv refusals: a file over a directory, a directory over a file or into itself; onto itself a no-op', () => {
  const out = run(`
    return {
      nonEmptyMv: await settle(fs.mv('/m/a', '/m/d')),
      fileOverDir: await settle(fs.mv('/m/a', '/m/e')),
      dirOverFile: await settle(fs.mv('/m/e', '/m/a')),
      intoItself: await settle(fs.mv('/m/d', '/m/d/sub/x')),
      onto: await settle(fs.mv('/m/a', '/m/a')),
      still: await fs.readText('/m/a'),
      root: await settle(fs.mv('/', '/m/x')),
      missing: await settle(fs.mv('/m/none', '/m/x')),
      sent: ops().length,
      removedEmpty: await settle(fs.rm('/m/e', true)),
    };`, { a: 'a', d: { sub: { f: 'f' } }, e: { keep: '' } });
  assert.deepEqual(out.nonEmptyMv, failure('bad-input', 'posix errno 21'));
  assert.deepEqual(out.fileOverDir, failure('bad-input', 'posix errno 21'));
  assert.deepEqual(out.dirOverFile, failure('bad-input', 'posix errno 20'));
  assert.equal(out.intoItself.message, 'posix errno 22');
  assert.deepEqual(out.onto, ok);
  assert.equal(out.still, 'a');
  assert.deepEqual(out.root, failure('bad-input', 'invalid argument: path has no parent directory'));
  assert.match(out.missing.message, /^'none' not found in inode \d+$/);
  assert.equal(out.sent, 0);
  assert.deepEqual(out.removedEmpty, ok);
});

test('mv over an empty directory replaces it; over a non-empty one it is refused', () => {
  const out = run(`
    return {
      full: await settle(fs.mv('/m/src', '/m/full')),
      empty: await settle(fs.mv('/m/src', '/m/hollow')),
      moved: await fs.readdir('/m/hollow'),
      top: await fs.readdir('/m'),
      ops: ops(),
    };`, { src: { f: '1' }, full: { g: '2' }, hollow: {} });
  assert.deepEqual(out.full, failure('bad-input', 'posix errno 39'));
  assert.deepEqual(out.empty, ok);
  assert.deepEqual(out.moved, ['f']);
  assert.deepEqual(out.top, ['full', 'hollow']);
  assert.deepEqual(out.ops, [{ rename: { old_path: 'src', new_path: 'hollow' } }]);
});

test('cp copies files, trees and links; new files get 0o644; a copy into its own subtree is refused', () => {
  const out = run(`
    const out = {};
    out.file = await settle(fs.cp('/m/run.sh', '/m/new/deep/run.sh'));
    out.fileMode = (await fs.stat('/m/new/deep/run.sh')).mode;
    out.fileText = await fs.readText('/m/new/deep/run.sh');
    out.viaLink = await settle(fs.cp('/m/to-run', '/m/plain.sh'));
    out.viaLinkKind = (await fs.lstat('/m/plain.sh')).isSymbolicLink;
    out.dirPlain = await settle(fs.cp('/m/src', '/m/copy'));
    out.tree = await settle(fs.cp('/m/src', '/m/copy', true));
    out.listing = await fs.readdirWithFileTypes('/m/copy');
    out.links = [await fs.readlink('/m/copy/rel'), await fs.readlink('/m/copy/dangling')];
    out.nested = await fs.readText('/m/copy/sub/inner.txt');
    out.exists = await settle(fs.cp('/m/src', '/m/copy', true));
    out.inside = await settle(fs.cp('/m/src', '/m/src/sub/again', true));
    out.insideViaLink = await settle(fs.cp('/m/src', '/m/to-src/x', true));
    out.after = await fs.readdir('/m/src/sub');
    return out;`, {
    'run.sh': { content: '#!/bin/sh\n', executable: true },
    'to-run': { symlink: 'run.sh' },
    'to-src': { symlink: 'src' },
    src: { 'a.txt': 'A', rel: { symlink: '../run.sh' }, dangling: { symlink: 'nowhere' }, sub: { 'inner.txt': 'I' } },
  });
  assert.deepEqual(out.file, ok);
  assert.equal(out.fileMode, 0o644);
  assert.equal(out.fileText, '#!/bin/sh\n');
  assert.deepEqual(out.viaLink, ok);
  assert.equal(out.viaLinkKind, false);
  assert.deepEqual(out.dirPlain, failure('bad-input', 'path is a directory: "/m/src"'));
  assert.deepEqual(out.tree, ok);
  assert.deepEqual(out.listing.map((e) => e.name).sort(), ['a.txt', 'dangling', 'rel', 'sub']);
  assert.deepEqual(out.links, ['../run.sh', 'nowhere']);
  assert.equal(out.nested, 'I');
  assert.deepEqual(out.exists, failure('bad-input', 'path already exists: "/m/copy"'));
  assert.deepEqual(out.inside, failure('bad-input', 'invalid argument: cannot copy a directory into itself'));
  assert.deepEqual(out.insideViaLink, failure('bad-input', 'invalid argument: cannot copy a directory into itself'));
  assert.deepEqual(out.after, ['inner.txt']);
});

test('symlink stores targets up to 4096 bytes as given; a second link on the name is refused; link refuses', () => {
  const out = run(`
    const long = 'a'.repeat(4096);
    return {
      rel: await settle(fs.symlink('../x/y', '/m/rel')),
      relStat: await fs.lstat('/m/rel'),
      max: await settle(fs.symlink(long, '/m/max')),
      maxBack: (await fs.readlink('/m/max')).length,
      over: await settle(fs.symlink(long + 'a', '/m/over')),
      again: await settle(fs.symlink('other', '/m/rel')),
      overFile: await settle(fs.symlink('other', '/m/a')),
      kept: await fs.readlink('/m/rel'),
      link: await settle(fs.link('/m/a', '/m/b')),
      linkMissing: await settle(fs.link('/m/none', '/m/b')),
      ops: ops().map((o) => o.symlink && { path: o.symlink.path, len: (o.symlink.target || '').length }),
    };`, { a: 'a' });
  assert.deepEqual(out.rel, ok);
  assert.equal(out.relStat.isSymbolicLink, true);
  assert.equal(out.relStat.size, 6);
  assert.equal(out.relStat.mode, 0o777);
  assert.deepEqual(out.max, ok);
  assert.equal(out.maxBack, 4096);
  assert.deepEqual(out.over, failure('bad-input', 'name too long: 4097 > 4096'));
  assert.deepEqual(out.again, failure('bad-input', 'posix errno 17'));
  assert.deepEqual(out.overFile, failure('bad-input', 'posix errno 17'));
  assert.equal(out.kept, '../x/y');
  assert.equal(out.link.message, "'hard links' is not supported");
  assert.deepEqual(out.linkMissing, failure('bad-input', 'path not found: "/m/none"'));
  assert.deepEqual(out.ops, [{ path: 'rel', len: 6 }, { path: 'max', len: 4096 }]);
});

test('chmod takes any mode Node.js takes, keeps its execute bit, and sends a change only when that bit changes', () => {
  const out = run(`
    const out = { modes: [] };
    for (const m of [0o600, 0o700, 0o100, 0o001, 0o666, 0, 0o100755, 0o100644, 0o10000, 2 ** 32 - 1, -0]) {
      await fs.chmod('/m/f', m);
      out.modes.push((await fs.stat('/m/f')).mode);
    }
    out.dir = await settle(fs.chmod('/m/d', 0o700));
    out.dirMode = (await fs.stat('/m/d')).mode;
    out.bad = [];
    for (const m of [-1, 1.5, NaN, Infinity, -Infinity, 2 ** 32]) out.bad.push(await settle(fs.chmod('/m/f', m)));
    out.ops = ops();
    return out;`, { f: 'x', d: { g: 'y' } });
  assert.deepEqual(out.modes, [0o644, 0o755, 0o755, 0o755, 0o644, 0o644, 0o755, 0o644, 0o644, 0o755, 0o644]);
  assert.deepEqual(out.dir, ok);
  assert.equal(out.dirMode, 0o755);
  assert.deepEqual(out.bad, ['-1', '1.5', 'NaN', 'inf', '-inf', '4294967296']
    .map((shown) => failure('bad-input', `mode must be an integer from 0 to 4294967295, got ${shown}`, 'InvalidArg')));
  const mode = (m) => ({ set_mode: { path: 'f', mode: m } });
  assert.deepEqual(out.ops, [mode(100755), mode(100644), mode(100755), mode(100644), mode(100755), mode(100644)]);
});

test('utimes, and a chmod that changes nothing, resolve on the root, layout directories and a read-only mount', () => {
  const out = run(`
    const ro = await OrvixFileSystem.createAsync({
      org: 'acme', accessToken: fake.token(), repos: [], apiBaseUrl: fake.base_url(),
      layout: JSON.stringify({ '/top/ro': { kind: 'repo', name: 'r', mode: 'ro' } }),
    });
    const calls = {
      root: () => ro.utimes('/', 0, 0),
      scaffold: () => ro.utimes('/top', 1, 2),
      mount: () => ro.utimes('/top/ro', 0, 0),
      file: () => ro.utimes('/top/ro/f', 0, 0),
      rwRoot: () => fs.utimes('/', 0, 0),
      chmodRoot: () => ro.chmod('/', 0o700),
      chmodScaffold: () => ro.chmod('/top', 0),
      chmodMount: () => ro.chmod('/top/ro', 0o777),
      chmodDir: () => ro.chmod('/top/ro/d', 0),
      chmodSame: () => ro.chmod('/top/ro/f', 0o600),
      chmodSameExec: () => ro.chmod('/top/ro/x', 0o100711),
      rwChmodRoot: () => fs.chmod('/', 0o755),
      chmodChange: () => ro.chmod('/top/ro/f', 0o755),
      chmodChangeExec: () => ro.chmod('/top/ro/x', 0o644),
      missing: () => ro.utimes('/top/ro/none', 0, 0),
    };
    const out = {};
    for (const [name, call] of Object.entries(calls)) out[name] = await settle(call());
    out.modes = [(await ro.stat('/top/ro/f')).mode, (await ro.stat('/top/ro/x')).mode];
    out.sent = ops().length;
    return out;`, { f: 'x', x: { content: '#!/bin/sh\n', executable: true }, d: { g: 'y' } });
  const { chmodChange, chmodChangeExec, missing, modes, sent, ...resolved } = out;
  for (const [name, settled] of Object.entries(resolved)) assert.deepEqual(settled, ok, name);
  for (const refusal of [chmodChange, chmodChangeExec]) {
    assert.equal(refusal.code, 'GenericFailure');
    assert.match(refusal.message, /repo is read-only/);
  }
  assert.deepEqual(missing, failure('bad-input', 'path not found: "/top/ro/none"'));
  assert.deepEqual(modes, [0o644, 0o755]);
  assert.equal(sent, 0);
});

test('utimes checks both times before the path and changes nothing', () => {
  const out = run(`
    const before = (await fs.stat('/m/f')).mtime;
    return {
      negative: await settle(fs.utimes('/m/missing', -1, 0)),
      nan: await settle(fs.utimes('/m/missing', 0, NaN)),
      inf: await settle(fs.utimes('/m/f', Infinity, 0)),
      ninf: await settle(fs.utimes('/m/f', -Infinity, 0)),
      huge: await settle(fs.utimes('/m/f', 2e22, 0)),
      unfit: await settle(fs.utimes('/m/f', 1e22, 0)),
      ok: await settle(fs.utimes('/m/f', 1.5, -0)),
      missing: await settle(fs.utimes('/m/missing', 0, 0)),
      same: (await fs.stat('/m/f')).mtime === before,
      sent: ops().length,
    };`, { f: 'x' });
  const bad = (message) => failure('bad-input', message, 'InvalidArg');
  assert.deepEqual(out.negative, bad('invalid epoch_millis -1: cannot convert float seconds to Duration: value is negative'));
  assert.deepEqual(out.nan, bad('invalid epoch_millis NaN: cannot convert float seconds to Duration: value is either too big or NaN'));
  assert.deepEqual(out.inf, bad('invalid epoch_millis inf: cannot convert float seconds to Duration: value is either too big or NaN'));
  assert.deepEqual(out.ninf, bad('invalid epoch_millis -inf: cannot convert float seconds to Duration: value is negative'));
  assert.deepEqual(out.huge, bad(`invalid epoch_millis 2${'0'.repeat(22)}: cannot convert float seconds to Duration: value is either too big or NaN`));
  assert.equal(out.unfit.code, 'InvalidArg');
  assert.deepEqual(out.ok, ok);
  assert.deepEqual(out.missing, failure('bad-input', 'path not found: "/m/missing"'));
  assert.equal(out.same, true);
  assert.equal(out.sent, 0);
});

test('metadata: reserved keys, null and empty values, clearing, keys such as __proto__, and paths outside repositories', () => {
  const out = run(`
    const out = {};
    out.fresh = await fs.getMetadata('/m/f');
    out.reserved = await settle(fs.setMetadata('/m/missing', { org: 'x' }));
    out.reservedRepo = await settle(fs.setMetadata('/m/f', { a: '1', repo: 'x' }));
    out.set = await settle(fs.setMetadata('/m/f', { Org: 'o', keep: 'v', empty: '', none: null, skip: undefined }));
    out.entries = fake.control('journal', { rpc: 'SetXattrs' }).entries.flatMap((e) => e.requests)
      .flatMap((q) => q.entries).map((e) => [e.key, e.value === undefined ? null : Buffer.from(e.value, 'hex').toString()]);
    out.read = await fs.getMetadata('/m/f');
    out.viaLink = await fs.getMetadata('/m/to-f');
    out.cleared = await settle(fs.clearMetadata('/m/f'));
    out.afterClear = await fs.getMetadata('/m/f');
    out.root = await fs.getMetadata('/');
    out.rootSet = await settle(fs.setMetadata('/', {}));
    out.rootClear = await settle(fs.clearMetadata('/'));
    out.emptySetMissing = await settle(fs.setMetadata('/m/missing', {}));
    out.dangling = await settle(fs.getMetadata('/m/dangling'));
    await fs.setMetadata('/m/g', JSON.parse('{"__proto__": "p", "constructor": "c", "toString": "t"}'));
    const special = await fs.getMetadata('/m/g');
    out.special = {
      own: Object.getOwnPropertyNames(special).sort(),
      values: Object.getOwnPropertyNames(special).map((k) => Object.getOwnPropertyDescriptor(special, k).value).sort(),
      plain: Object.getPrototypeOf(special) === Object.prototype,
    };
    return out;`, { f: 'x', g: 'y', 'to-f': { symlink: 'f' }, dangling: { symlink: 'nowhere' } });
  assert.deepEqual(out.fresh, { org: 'acme', repo: 'r' });
  assert.deepEqual(out.reserved, failure('bad-input', "invalid argument: 'org' is a reserved, read-only metadata key"));
  assert.deepEqual(out.reservedRepo, failure('bad-input', "invalid argument: 'repo' is a reserved, read-only metadata key"));
  assert.deepEqual(out.set, ok);
  assert.deepEqual(Object.fromEntries(out.entries), { Org: 'o', keep: 'v', empty: null, none: null });
  assert.deepEqual(out.read, { org: 'acme', repo: 'r', Org: 'o', keep: 'v' });
  assert.deepEqual(out.viaLink, out.read);
  assert.deepEqual(out.cleared, ok);
  assert.deepEqual(out.afterClear, { org: 'acme', repo: 'r' });
  assert.deepEqual(out.root, {});
  assert.deepEqual(out.rootSet, failure('bad-input', 'posix errno 95'));
  assert.deepEqual(out.rootClear, failure('bad-input', 'posix errno 95'));
  assert.deepEqual(out.emptySetMissing, failure('bad-input', 'path not found: "/m/missing"'));
  assert.deepEqual(out.dangling, failure('bad-input', 'path not found: "/m/nowhere"'));
  // Every stored key is an own property, also one that names a property of Object.prototype.
  assert.deepEqual(out.special, {
    own: ['__proto__', 'constructor', 'org', 'repo', 'toString'], values: ['acme', 'c', 'p', 'r', 't'], plain: true,
  });
});

test('a write the service finds stale is reported as stale for every publishing mutation', () => {
  // The watch streams hang from here on, so the watcher cannot bring the view up to date before
  // the write; each write first meets another writer's snapshot.
  const out = run(`
    for (const rpc of ['WatchEvoLog', 'WatchChangeOps']) fake.control('fault', { rpc, steps: [{ hang: true, times: 1000 }] });
    fake.control('end_streams', {});
    let n = 0;
    const stale = async (mutation) => {
      fake.control('writer_apply', { repo: 'acme/r', ops: [{ write_file: { path: 'other' + n++, content: 'o' } }], snapshot: true });
      return settle(mutation());
    };
    return [
      await stale(() => fs.symlink('t', '/m/l')),
      await stale(() => fs.rm('/m/f')),
      await stale(() => fs.rm('/m/d', true)),
      await stale(() => fs.mv('/m/g', '/m/h')),
      await stale(() => fs.chmod('/m/g', 0o755)),
    ];`, { f: 'x', g: 'y', d: { k: 'z' } });
  for (const refusal of out) {
    assert.deepEqual(refusal, failure('transient', 'write is stale because the change was updated by another writer'));
  }
});
