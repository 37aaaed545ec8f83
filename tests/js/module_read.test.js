'use strict';
// createAsync and the reading methods end to end against the stand-in service, each scenario in
// a child process (a crash shows as a signal there).
const test = require('node:test');
const assert = require('node:assert/strict');
const { runWithFileSystem } = require('./module_support');

// The repository every scenario mounts at /m.
const FILES = {
  'a.txt': 'alpha',
  'empty.txt': '',
  'run.sh': { content: '#!/bin/sh\n', executable: true },
  'e-acute.txt': '\u00e9',
  'byte-e9.bin': { base64: Buffer.from([0xe9]).toString('base64') },
  'bad-utf8.bin': { base64: Buffer.from([0x61, 0xff]).toString('base64') },
  'cut-utf8.bin': { base64: Buffer.from([0x61, 0x62, 0xc3]).toString('base64') },
  'two.bin': { base64: Buffer.from([0xde, 0xad]).toString('base64') },
  dir: { 'b.txt': 'beta', up: { symlink: '../a.txt' }, sub: { 'c.txt': 'gamma' } },
  'to-a': { symlink: 'a.txt' },
  'to-dir': { symlink: '/m/dir' },
  dangling: { symlink: 'nowhere' },
  loop1: { symlink: 'loop2' },
  loop2: { symlink: 'loop1' },
};

function run(body, options = {}) {
  const r = runWithFileSystem(body, { files: FILES, ...options });
  assert.equal(r.signal, null, `crashed: ${r.stderr}`);
  assert.equal(r.status, 0, r.stderr);
  return r.result;
}

const failure = (errorClass, message, code = 'GenericFailure') => ({ code, errorClass, message });
const notFound = (p) => failure('bad-input', `path not found: "${p}"`);

test('createAsync mounts the layout; a repository the service does not know is refused', () => {
  const out = run(`
    const other = await settle(OrvixFileSystem.createAsync({
      org: 'acme', accessToken: fake.token(), repos: [], apiBaseUrl: fake.base_url(),
      layout: JSON.stringify({ '/x': { kind: 'repo', name: 'missing', mode: 'ro' } }) }));
    return { instance: fs instanceof OrvixFileSystem, top: await fs.readdir('/'), other };`);
  assert.equal(out.instance, true);
  assert.deepEqual(out.top, ['m']);
  assert.equal(out.other.code, 'GenericFailure');
  assert.equal(out.other.errorClass, 'bad-input');
  assert.match(out.other.message, /missing/);
});

test('readText decodes real content by encoding; readBytes gives the bytes', () => {
  const cases = [
    ['/m/a.txt', undefined], ['/m/a.txt', 'utf-8'], ['/m/a.txt', 'ascii'], ['/m/e-acute.txt', 'utf8'],
    ['/m/byte-e9.bin', 'latin1'], ['/m/byte-e9.bin', 'binary'], ['/m/two.bin', 'hex'], ['/m/two.bin', 'base64'],
    ['/m/a.txt', 'base64'], ['/m/to-a', undefined],
    ['/m/bad-utf8.bin', undefined], ['/m/cut-utf8.bin', 'utf8'], ['/m/e-acute.txt', 'ascii'], ['/m/bad-utf8.bin', 'ascii'],
    ['/m/missing', 'UTF8'], ['/m/a.txt', 'UTF-8'],
    ['/m/dir', undefined], ['/m/missing', 'hex'], ['m/a.txt', undefined],
    ...['utf8', 'ascii', 'latin1', 'hex', 'base64'].map((e) => ['/m/empty.txt', e]),
  ];
  const out = run(`
    const cases = ${JSON.stringify(cases)};
    const text = [];
    for (const [p, e] of cases) text.push(await settle(fs.readText(p, e)));
    const bytes = [];
    for (const p of ['/m/bad-utf8.bin', '/m/empty.txt', '/m/dir/up', '/m/dir']) bytes.push(await settle(fs.readBytes(p)));
    return { text, bytes, isBuffer: Buffer.isBuffer(await fs.readBytes('/m/a.txt')) };`);
  const bad = (message) => failure('bad-input', message, 'InvalidArg');
  const expected = [
    { value: 'alpha' }, { value: 'alpha' }, { value: 'alpha' }, { value: '\u00e9' },
    { value: '\u00e9' }, { value: '\u00e9' }, { value: 'dead' }, { value: '3q0=' },
    { value: 'YWxwaGE=' }, { value: 'alpha' },
    bad('invalid utf-8 sequence of 1 bytes from index 1'), bad('incomplete utf-8 byte sequence from index 2'),
    bad('invalid ascii: string contains non-ASCII characters'),
    bad('invalid ascii: invalid utf-8 sequence of 1 bytes from index 1'),
    bad("unsupported encoding: 'UTF8'"), bad("unsupported encoding: 'UTF-8'"),
    failure('bad-input', 'path is a directory: "/m/dir"'), notFound('/m/missing'),
    failure('bad-input', "invalid argument: path must be absolute, got 'm/a.txt'"),
    ...Array(5).fill({ value: '' }),
  ];
  assert.equal(out.text.length, expected.length);
  out.text.forEach((got, i) => assert.deepEqual(got, expected[i], `readText(${cases[i]})`));
  assert.deepEqual(out.bytes, [
    { value: { hex: '61ff' } }, { value: { hex: '' } }, { value: { hex: Buffer.from('alpha').toString('hex') } },
    failure('bad-input', 'path is a directory: "/m/dir"'),
  ]);
  assert.equal(out.isBuffer, true);
});

test('exists, stat and lstat', () => {
  const out = run(`
    const exists = {};
    for (const p of ['/', '/m', '/m/dir/sub', '/m/a.txt', '/m/to-dir/b.txt', '/m/missing', '/m/a.txt/x', 'm/a.txt',
      '/m/dangling', '/m/loop1', '/..']) exists[p] = await settle(fs.exists(p));
    const stat = {};
    for (const [how, p] of [['stat', '/m/to-a'], ['lstat', '/m/to-a'], ['stat', '/m/dir'], ['lstat', '/m/to-dir'],
      ['stat', '/m/run.sh'], ['stat', '/m/empty.txt'], ['stat', '/m/missing'], ['lstat', '/m/dangling'],
      ['stat', '/m/dangling'], ['stat', '/m/loop1']]) stat[how + ' ' + p] = await settle(fs[how](p));
    return { exists, stat };`);
  assert.deepEqual(out.exists, {
    '/': { value: true }, '/m': { value: true }, '/m/dir/sub': { value: true }, '/m/a.txt': { value: true },
    '/m/to-dir/b.txt': { value: true }, '/m/missing': { value: false }, '/m/a.txt/x': { value: false },
    'm/a.txt': { value: false }, '/m/dangling': { value: false }, '/m/loop1': { value: false }, '/..': { value: false },
  });
  const s = out.stat;
  const shape = (r) => r.value && [r.value.isFile, r.value.isDirectory, r.value.isSymbolicLink, r.value.mode, r.value.size];
  assert.deepEqual(shape(s['stat /m/to-a']), [true, false, false, 0o644, 5]);
  assert.deepEqual(shape(s['lstat /m/to-a']), [false, false, true, 0o777, 5]);
  assert.deepEqual(shape(s['stat /m/dir']), [false, true, false, 0o755, 0]);
  assert.deepEqual(shape(s['lstat /m/to-dir']), [false, false, true, 0o777, '/m/dir'.length]);
  assert.deepEqual(shape(s['stat /m/run.sh']), [true, false, false, 0o755, 10]);
  assert.deepEqual(shape(s['stat /m/empty.txt']), [true, false, false, 0o644, 0]);
  assert.deepEqual(Object.keys(s['stat /m/dir'].value), ['isFile', 'isDirectory', 'isSymbolicLink', 'mode', 'size', 'mtime']);
  const now = Date.now();
  assert.ok(s['stat /m/dir'].value.mtime > now - 3600e3 && s['stat /m/dir'].value.mtime <= now, 'mtime in milliseconds');
  assert.deepEqual(s['stat /m/missing'], notFound('/m/missing'));
  assert.equal(s['lstat /m/dangling'].value.isSymbolicLink, true);
  assert.deepEqual(s['stat /m/dangling'], notFound('/m/nowhere'));
  assert.equal(s['stat /m/loop1'].errorClass, 'bad-input');
  assert.match(s['stat /m/loop1'].message, /^symlink loop resolving "\/m\/loop1"/);
});

test('readdir, readdirWithFileTypes, readlink and realpath', () => {
  const out = run(`
    const r = {};
    for (const [how, p] of [['readdir', '/'], ['readdir', '/m/dir'], ['readdir', '/m/to-dir'], ['readdir', '/m/a.txt'],
      ['readdir', '/m/./dir/../a.txt'], ['readdir', '/m/missing'], ['readdirWithFileTypes', '/m/dir'],
      ['readdirWithFileTypes', '/m/dir/sub'],
      ['readlink', '/m/dir/up'], ['readlink', '/m/to-dir/up'], ['readlink', '/m/to-dir'], ['readlink', '/m/a.txt'],
      ['readlink', '/m/missing'], ['readlink', '/m/dangling'],
      ['realpath', '/'], ['realpath', '/m/dir/./sub/../b.txt'], ['realpath', '/m/to-dir/sub'], ['realpath', '/m/dir/up'],
      ['realpath', '/m/to-a/..'], ['realpath', '/m/to-dir/sub/..'], ['realpath', '/m/dangling'], ['realpath', '/m/loop1']])
      r[how + ' ' + p] = await settle(fs[how](p));
    const listing = await fs.readdirWithFileTypes('/m');
    return { r, listing };`);
  const r = out.r;
  const v = (value) => ({ value });
  assert.deepEqual(r['readdir /'], v(['m']));
  assert.deepEqual(r['readdir /m/dir'], v(['b.txt', 'sub', 'up']));
  assert.deepEqual(r['readdir /m/to-dir'], v(['b.txt', 'sub', 'up']));
  assert.deepEqual(r['readdir /m/a.txt'], failure('bad-input', 'path is not a directory: "/m/a.txt"'));
  assert.deepEqual(r['readdir /m/./dir/../a.txt'], failure('bad-input', 'path is not a directory: "/m/./dir/../a.txt"'));
  assert.deepEqual(r['readdir /m/missing'], notFound('/m/missing'));
  assert.deepEqual(r['readdirWithFileTypes /m/dir/sub'], v([{ name: 'c.txt', isFile: true, isDirectory: false, isSymbolicLink: false }]));
  assert.deepEqual(r['readdirWithFileTypes /m/dir'].value.map((d) => Object.keys(d)), Array(3).fill(['name', 'isFile', 'isDirectory', 'isSymbolicLink']));
  const kinds = Object.fromEntries(out.listing.map((d) => [d.name, [d.isFile, d.isDirectory, d.isSymbolicLink]]));
  assert.deepEqual(kinds['to-dir'], [false, false, true], 'a link to a directory is a link');
  assert.deepEqual(kinds.dir, [false, true, false]);
  assert.deepEqual(kinds['a.txt'], [true, false, false]);
  assert.ok(!out.listing.some((d) => d.name === '.' || d.name === '..'));
  assert.deepEqual(r['readlink /m/dir/up'], v('../a.txt'));
  assert.deepEqual(r['readlink /m/to-dir/up'], v('../a.txt'), 'links before the last component are followed');
  assert.deepEqual(r['readlink /m/to-dir'], v('/m/dir'));
  assert.deepEqual(r['readlink /m/dangling'], v('nowhere'));
  assert.deepEqual(r['readlink /m/a.txt'], failure('bad-input', 'invalid argument: not a symlink'));
  assert.deepEqual(r['readlink /m/missing'], notFound('/m/missing'));
  assert.deepEqual(r['realpath /'], v('/'));
  assert.deepEqual(r['realpath /m/dir/./sub/../b.txt'], v('/m/dir/b.txt'));
  assert.deepEqual(r['realpath /m/to-dir/sub'], v('/m/dir/sub'));
  assert.deepEqual(r['realpath /m/dir/up'], v('/m/a.txt'));
  assert.deepEqual(r['realpath /m/to-a/..'], v('/m'), '".." applies to the text before links are followed');
  assert.deepEqual(r['realpath /m/to-dir/sub/..'], v('/m/dir'));
  assert.deepEqual(r['realpath /m/dangling'], notFound('/m/nowhere'));
  assert.match(r['realpath /m/loop1'].message, /^symlink loop resolving/);
});

test('listings keep names that are not ASCII, local ones merged in byte order', () => {
  const files = { 'caf\u00e9.txt': 'a', '\u65e5\u672c': { x: 'b' }, 'smile-\u{1F642}': 'c', z: 'e' };
  const r = runWithFileSystem(`
    await fs.writeText('/m/new\u00e9', 'x');
    await fs.mkdir('/m/a-dir');
    return [await fs.readdir('/m'), (await fs.readdirWithFileTypes('/m')).map((d) => [d.name, d.isFile, d.isDirectory])];`,
  { files });
  assert.equal(r.status, 0, r.stderr);
  const names = ['a-dir', 'caf\u00e9.txt', 'new\u00e9', 'smile-\u{1F642}', 'z', '\u65e5\u672c'];
  assert.deepEqual(r.result[0], names);
  assert.deepEqual(r.result[1], names.map((n) => [n, n !== 'a-dir' && n !== '\u65e5\u672c', n === 'a-dir' || n === '\u65e5\u672c']));
});

test('an empty repository is an empty directory', () => {
  const r = runWithFileSystem('return [await fs.readdir("/m"), await fs.readdirWithFileTypes("/m"), await fs.exists("/m")];');
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(r.result, [[], [], true]);
});

// exists answers false only for paths that do not or cannot exist; a failing or unreachable
// service rejects, so that code that creates what "does not exist" cannot overwrite it. Trees
// arrive one per listing here (no bundles, no prefetch), so /m/y is listed on demand.
const coldTree = { files: { 'a.txt': 'alpha', x: { f: '1' }, y: { f: '2' } }, serviceOptions: { max_bundle_trees: 1 },
  env: { ORVIX_PREFETCH_ENABLED: '0' } };

test('exists rejects when the service fails the lookup', () => {
  const r = runWithFileSystem(`
    await fs.readdir('/m');
    fake.control('fault', { rpc: 'ListTree', steps: [{ status: 'DATA_LOSS' }] });
    const failed = await settle(fs.exists('/m/y/f'));
    const after = await settle(fs.exists('/m/y/f'));
    return { failed, after, missing: await settle(fs.exists('/m/y/g')) };`, coldTree);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.result.failed.code, 'GenericFailure');
  assert.equal(r.result.failed.errorClass, 'fatal');
  assert.match(r.result.failed.message, /scripted ListTree failure/);
  assert.deepEqual(r.result.after, { value: true });
  assert.deepEqual(r.result.missing, { value: false });
});

test('exists rejects as transient when the service is unreachable', () => {
  const r = runWithFileSystem(`
    await fs.readdir('/m');
    await fake.stop();
    return { gone: await settle(fs.exists('/m/y/f')), cached: await settle(fs.exists('/m/a.txt')) };`,
  { ...coldTree, timeout: 90000 });
  assert.equal(r.status, 0, `${r.error || ''} ${r.stderr}`);
  assert.equal(r.result.gone.errorClass, 'transient', JSON.stringify(r.result.gone));
  assert.deepEqual(r.result.cached, { value: true });
});

test('a process with reads in flight ends cleanly: process.exit, a hung service, a natural end', () => {
  for (const [what, body] of [
    ['exit with reads queued', `
      for (let i = 0; i < 300; i++) fs.readText('/m/a.txt').catch(() => {});
      process.exit(0);`],
    ['exit while reads hang in the service', `
      fake.control('fault', { rpc: 'ListTree', steps: [{ hang: true, times: 100 }] });
      fake.control('fault', { rpc: 'ResolvePath', steps: [{ hang: true, times: 100 }] });
      for (let i = 0; i < 20; i++) fs.readText('/m/x/f').catch(() => {});
      fs.readdir('/m/y').catch(() => {});
      // Until the service holds a call of each: the reads of x and the listing of y.
      const held = () => ['ListTree', 'ResolvePath'].flatMap((rpc) => fake.control('journal', { rpc, kind: 'grpc' }).entries)
        .filter((e) => e.fault && e.fault.hang && e.status === null).length;
      while (held() < 2) await new Promise((resolve) => setTimeout(resolve, 5));
      process.exit(0);`],
    ['ends by itself once its reads settled', `
      await Promise.all(Array.from({ length: 100 }, () => fs.stat('/m/a.txt')));
      return 'settled';`],
  ]) {
    const r = runWithFileSystem(body, { ...coldTree, timeout: 20000 });
    assert.equal(r.signal, null, `${what}: ${r.stderr}`);
    assert.equal(r.status, 0, `${what}: ${r.error || r.stderr}`);
    assert.equal(r.stderr, '', what);
  }
});

test('concurrent resolutions of one warm path never fail', () => {
  const out = run(`
    const errors = {};
    await Promise.all(Array.from({ length: 4 }, async () => {
      for (let i = 0; i < 5000; i++) {
        try { await fs.lstat('/m/a.txt'); } catch (e) { errors[e.message] = (errors[e.message] || 0) + 1; }
      }
    }));
    return errors;`);
  assert.deepEqual(out, {});
});
