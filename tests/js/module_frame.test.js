'use strict';
// The callback frame of the methods, driven on a file system mounted from the stand-in service
// (acme/r at /m).
const test = require('node:test');
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const { modulePath, runWithFileSystem, startMounted } = require('./module_support');

const { OrvixFileSystem } = require(modulePath);
let fs;
let fake;
before(async () => { ({ fs, fake } = await startMounted({ a: 'alpha' })); });
after(async () => { await fake.stop(); });

const settle = (p) => p.then((value) => ({ value }), (e) => ({ code: e.code, errorClass: e.errorClass, message: e.message }));

function throwsSync(fn, code, message, what) {
  let returned;
  assert.throws(() => { returned = fn(); }, (e) => {
    assert.equal(e.code, code, what);
    if (message instanceof RegExp) assert.match(e.message, message, what);
    else if (message !== undefined) assert.equal(e.message, message, what);
    assert.equal('errorClass' in e, false, `${what}: an argument error has no errorClass`);
    return true;
  }, what);
  assert.equal(returned, undefined);
}

async function rejectsWith(promise, code, errorClass, message, what) {
  assert.ok(promise instanceof Promise, what);
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof Error, what);
    assert.equal(e.code, code, what);
    assert.equal(e.errorClass, errorClass, what);
    if (message instanceof RegExp) assert.match(e.message, message, what);
    else assert.equal(e.message, message, what);
    return true;
  }, what);
}

test('the instance is an OrvixFileSystem', () => {
  assert.ok(fs instanceof OrvixFileSystem);
  assert.throws(() => new OrvixFileSystem(), /can not new it/);
});

test('argument kinds: no coercion, the first wrong argument named, nothing started', () => {
  const buf = Buffer.from('x');
  const cases = [
    ['readText()', () => fs.readText(), 'StringExpected', 'expected String, got Undefined'],
    ['readText(1)', () => fs.readText(1), 'StringExpected', 'expected String, got Number 1'],
    ['readText(path, 5)', () => fs.readText('/a', 5), 'StringExpected', 'expected String, got Number 5'],
    ['stat(Symbol)', () => fs.stat(Symbol('s')), 'StringExpected', 'expected String, got Symbol'],
    ['stat({a:1})', () => fs.stat({ a: 1 }), 'StringExpected', 'expected String, got Object {"a":1}'],
    ['mkdir(path, 1)', () => fs.mkdir('/a', 1), 'BooleanExpected', 'expected Boolean, got Number 1'],
    ['rm(path, true, "yes")', () => fs.rm('/a', true, 'yes'), 'BooleanExpected', 'expected Boolean, got String'],
    ['chmod(path, "644")', () => fs.chmod('/a', '644'), 'NumberExpected', 'expected Number (u32), got String'],
    ['utimes(path, "1", 2)', () => fs.utimes('/a', '1', 2), 'NumberExpected', 'expected Number (f64), got String'],
    ['utimes(path, 1)', () => fs.utimes('/a', 1), 'NumberExpected', 'expected Number (f64), got Undefined'],
    ['writeBytes(path, string)', () => fs.writeBytes('/a', 'text'), 'InvalidArg', 'Failed to get Buffer pointer and length'],
    ['appendBytes(path, Uint8Array)', () => fs.appendBytes('/a', [1, 2]), 'InvalidArg', 'Failed to get Buffer pointer and length'],
    ['mv(1, 2): first named', () => fs.mv(1, 2), 'StringExpected', 'expected String, got Number 1'],
    ['cp(path, null)', () => fs.cp('/a', null), 'StringExpected', 'expected String, got Null'],
    ['writeText(path, 1, "hex")', () => fs.writeText('/a', 1, 'hex'), 'StringExpected', 'expected String, got Number 1'],
    ['listChanges(path, "2")', () => fs.listChanges('/a', '2'), 'NumberExpected', 'expected Number (f64), got String'],
    ['moveBookmark(path, name)', () => fs.moveBookmark('/a', 'main'), 'StringExpected', 'expected String, got Undefined'],
    ['moveBookmark(..., 1)', () => fs.moveBookmark('/a', 'main', 'z'.repeat(32), 1), 'BooleanExpected', 'expected Boolean, got Number 1'],
    ['newChange(path, 1)', () => fs.newChange('/a', 1), 'StringExpected', 'expected String, got Number 1'],
    ['setMetadata(path)', () => fs.setMetadata('/a'), 'ObjectExpected', 'Failed to get property names of given object'],
    ['setMetadata(path, null)', () => fs.setMetadata('/a', null), 'ObjectExpected', 'Failed to get property names of given object'],
    ['setMetadata(path, {a: 1})', () => fs.setMetadata('/a', { a: 1 }), 'StringExpected', 'expected String, got Number 1'],
    ['resolvePath("/a")', () => fs.resolvePath('/a'), 'StringExpected', 'expected String, got Undefined'],
  ];
  for (const [what, fn, code, message] of cases) throwsSync(fn, code, message, what);
  void buf;
});

test('an exception JavaScript raises while an argument is read reaches the caller as that exception', () => {
  const boom = (text) => () => { throw new RangeError(text); };
  const revoked = () => {
    const { proxy, revoke } = Proxy.revocable({}, {});
    revoke();
    return proxy;
  };
  const cases = [
    ['toJSON of a refused path', () => fs.stat({ toJSON: boom('toJSON') }), 'toJSON'],
    ['name of a refused function', () => fs.stat(Object.defineProperty(() => {}, 'name', { get: boom('name') })), 'name'],
    ['metadata getter', () => fs.setMetadata('/a', Object.defineProperty({}, 'a', { enumerable: true, get: boom('getter') })), 'getter'],
    ['metadata ownKeys trap', () => fs.setMetadata('/a', new Proxy({}, { ownKeys: boom('ownKeys') })), 'ownKeys'],
    ['metadata descriptor trap', () => fs.setMetadata('/a', new Proxy({ a: 'x' }, { getOwnPropertyDescriptor: boom('descriptor') })), 'descriptor'],
    ['metadata get trap', () => fs.setMetadata('/a', new Proxy({ a: 'x' }, { get: boom('get') })), 'get'],
    ['metadata value toJSON', () => fs.setMetadata('/a', { a: { toJSON: boom('value') } }), 'value'],
    ['revoked metadata', () => fs.setMetadata('/a', revoked()), TypeError],
    ['config get trap', () => OrvixFileSystem.createAsync(new Proxy({}, { get: boom('config') })), 'config'],
    ['revoked config', () => OrvixFileSystem.createAsync(revoked()), TypeError],
    ['revoked repo', () => OrvixFileSystem.createAsync({ org: 'o', accessToken: 't', repos: [revoked()], layout: '{}' }), TypeError],
  ];
  for (const [what, fn, expected] of cases) {
    let returned;
    assert.throws(() => { returned = fn(); }, (e) => {
      if (typeof expected === 'string') assert.ok(e instanceof RangeError && e.message === expected, `${what}: ${e}`);
      else assert.ok(e instanceof expected && /revoked/.test(e.message), `${what}: ${e}`);
      return true;
    }, what);
    assert.equal(returned, undefined, what);
  }
});

test('optional arguments: undefined and null are absent, extra arguments ignored', async () => {
  // Built bodies: each call settles as the call without the optional or extra arguments.
  const same = [
    [['readText', ['/m/a', undefined]], ['readText', ['/m/a']]], [['readText', ['/m/a', null]], ['readText', ['/m/a']]],
    [['readText', ['/nope', null]], ['readText', ['/nope']]], [['stat', ['/m/a', 1, 2]], ['stat', ['/m/a']]],
    [['exists', ['/m/a', 'x']], ['exists', ['/m/a']]], [['readdir', ['/m', {}]], ['readdir', ['/m']]],
    [['mkdir', ['/m/nope/x', null]], ['mkdir', ['/m/nope/x']]],
    [['writeBytes', ['/a', Buffer.alloc(0), 'extra']], ['writeBytes', ['/a', Buffer.alloc(0)]]],
    [['rm', ['/a', undefined, null]], ['rm', ['/a']]], [['clearMetadata', ['/a', {}]], ['clearMetadata', ['/a']]],
    [['setMetadata', ['/a', { a: 'x', b: undefined, c: null }]], ['setMetadata', ['/a', { a: 'x', c: null }]]],
    [['setMetadata', ['/a', Object.create({ inherited: 'x' })]], ['setMetadata', ['/a', { inherited: 'x' }]]],
    [['listChanges', ['r', null]], ['listChanges', ['r']]], [['listChanges', ['r', 2.9]], ['listChanges', ['r', 2]]],
    [['listChanges', ['r', -0]], ['listChanges', ['r', 0]]], [['currentChange', ['r', 'x']], ['currentChange', ['r']]],
    [['listBookmarks', ['r', 1]], ['listBookmarks', ['r']]],
    [['editChange', ['r', null, 'k'.repeat(32)]], ['editChange', ['r', undefined, 'k'.repeat(32)]]],
  ];
  for (const [[m1, a1], [m2, a2]] of same) {
    assert.deepEqual(await settle(fs[m1](...a1)), await settle(fs[m2](...a2)), `${m1}(${a1.map(String)})`);
  }
});

test('checks the bodies make themselves reject with InvalidArg and bad-input', async () => {
  const cases = [
    ['readText upper-case name', () => fs.readText('/a', 'UTF-8'), "unsupported encoding: 'UTF-8'"],
    ['readText empty name', () => fs.readText('/a', ''), "unsupported encoding: ''"],
    ['writeText latin1 U+20AC', () => fs.writeText('/a', '\u20ac', 'latin1'), 'invalid latin1: string contains characters outside Latin-1 range'],
    ['writeText ascii', () => fs.writeText('/a', 'h\u00e9', 'ascii'), 'invalid ascii: string contains non-ASCII characters'],
    ['appendText odd hex', () => fs.appendText('/a', 'a', 'hex'), 'invalid hex: invalid hex string'],
    ['writeText base64 without "="', () => fs.writeText('/a', 'aGVsbG8', 'base64'), 'invalid base64: invalid base64 string'],
    ['writeText base64 unused bits', () => fs.writeText('/a', 'aGVsbG9=', 'base64'), 'invalid base64: invalid base64 string'],
    ['newChange neither', () => fs.newChange('/a'), 'specify either bookmark or changeId'],
    ['newChange both', () => fs.newChange('/a', 'main', 'k'.repeat(32)), 'bookmark and change_id are mutually exclusive'],
    ['editChange short id', () => fs.editChange('/a', undefined, 'kkk'), "invalid reverse-hex change ID 'kkk': expected 16 bytes, got 1"],
    ['newChange bad character', () => fs.newChange('/a', null, 'a'.repeat(32)), `invalid reverse-hex change ID '${'a'.repeat(32)}': invalid character: a`],
    ['moveBookmark bad id', () => fs.moveBookmark('/a', 'main', 'nope'), "invalid reverse-hex change ID 'nope': expected 16 bytes, got 2"],
    ['listChanges -1', () => fs.listChanges('/a', -1), 'limit must be a non-negative finite number, got -1'],
    ['listChanges NaN', () => fs.listChanges('/a', NaN), 'limit must be a non-negative finite number, got NaN'],
    ['listChanges Infinity', () => fs.listChanges('/a', Infinity), 'limit must be a non-negative finite number, got inf'],
  ];
  for (const [what, call, message] of cases) await rejectsWith(call(), 'InvalidArg', 'bad-input', message, what);
  // Accepted encodings write their bytes.
  for (const [text, encoding, bytes] of [['aGVsbG8=', 'base64', 'hello'], ['0aFF', 'hex', '\n\u00ff'],
    ['h\u00e9llo', 'latin1', 'h\u00e9llo'], ['x', 'binary', 'x'], ['x', undefined, 'x']]) {
    await fs.writeText('/m/encoded', text, encoding);
    assert.deepEqual(await fs.readBytes('/m/encoded'), Buffer.from(bytes, 'latin1'), `${encoding}`);
  }
});

test('reserved metadata keys are refused as path-level invalid arguments', async () => {
  for (const key of ['org', 'repo']) {
    await rejectsWith(fs.setMetadata('/a', { [key]: 'x' }), 'GenericFailure', 'bad-input',
      `invalid argument: '${key}' is a reserved, read-only metadata key`, key);
  }
});

test('resolvePath joins and normalises by text', () => {
  const cases = [
    ['/a/b', 'c', '/a/b/c'], ['/a/b/', 'c', '/a/b/c'], ['/a/b', '/x/y', '/x/y'], ['rel', '/x/y', '/x/y'],
    ['/a/b', '../../..', '/'], ['/a/b', '../c', '/a/c'], ['/a//b/./c/', '', '/a/b/c'], ['/', '.', '/'],
  ];
  for (const [baseDir, p, expected] of cases) assert.equal(fs.resolvePath(baseDir, p, 'extra'), expected, `${baseDir} + ${p}`);
  for (const [baseDir, p, shown] of [['', 'x', 'x'], ['rel', 'x', 'rel/x']]) {
    assert.throws(() => fs.resolvePath(baseDir, p), (e) => {
      assert.equal(e.message, `invalid argument: path must be absolute, got '${shown}'`);
      assert.equal(e.code, 'GenericFailure');
      assert.equal(e.errorClass, 'bad-input');
      return true;
    });
  }
});

test('getAllPaths returns a new empty array each time', () => {
  const a = fs.getAllPaths();
  const b = fs.getAllPaths();
  assert.deepEqual(a, []);
  assert.notEqual(a, b);
});

test('Buffer and string arguments are copied before the body runs', async () => {
  // The bytes are taken on the JavaScript thread: detaching the Buffer's memory right after the
  // call cannot reach the body (under the address sanitizer a late read would be reported).
  const promises = [];
  for (let i = 0; i < 64; i++) {
    const ab = new ArrayBuffer(1 << 16);
    const buf = Buffer.from(ab);
    buf.fill(i + 1);
    promises.push(fs.writeBytes('/m/copied', buf));
    structuredClone(ab, { transfer: [ab] });
    assert.equal(buf.length, 0);
  }
  await Promise.all(promises);
  const written = await fs.readBytes('/m/copied');
  assert.equal(written.length, 1 << 16);
  assert.ok(written[0] >= 1 && written[0] <= 64, `the bytes of one of the Buffers, not ${written[0]}`);
  assert.ok(written.every((b) => b === written[0]), 'one whole write of one Buffer');
});

test('a call that throws, or one that settles, leaves no reference on this', () => {
  const r = runWithFileSystem(`
    let collected = 0;
    const registry = new FinalizationRegistry(() => { collected++; });
    async function use(i) {
      const other = await mount();
      registry.register(other, i);
      if (i === 0) { try { other.stat(1); } catch {} }
      else { await other.stat('/m/a').catch(() => {}); }
    }
    await use(0);
    await use(1);
    for (let k = 0; k < 50 && collected < 2; k++) { await new Promise((r) => setTimeout(r, 10)); gc(); }
    return collected;`, { files: { a: 'x' }, nodeArgs: ['--expose-gc'] });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.result, 2);
});
