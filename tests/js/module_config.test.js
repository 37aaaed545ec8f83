'use strict';
// createAsync's configuration: what the callback throws at once, and what the body refuses.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath, fakeServicePath } = require('./module_support');

const { OrvixFileSystem } = require(modulePath);

const base = () => ({ org: 'acme', accessToken: 'tok-SECRET-123', repos: [], layout: '{}' });
const with_ = (patch) => Object.assign(base(), patch);
const S = (type, key) => ` on ${type}.${key}`;
const TOP = 'JsOrvixFileSystemConfig';

function thrown(config) {
  let error;
  let returned;
  try {
    returned = OrvixFileSystem.createAsync(config);
  } catch (e) {
    error = e;
  }
  assert.equal(returned, undefined, 'no promise is returned when the configuration is refused');
  assert.ok(error, 'the call throws');
  return error;
}

test('configuration errors are thrown at once with their code and " on Type.key" suffixes', () => {
  const { org, ...noOrg } = base();
  void org;
  const cases = [
    ['missing org', noOrg, 'InvalidArg', 'Missing field `org`'],
    ['missing layout', (() => { const c = base(); delete c.layout; return c; })(), 'InvalidArg', 'Missing field `layout`'],
    ['undefined key is missing', with_({ repos: undefined }), 'InvalidArg', 'Missing field `repos`'],
    ['org a number', with_({ org: 7 }), 'StringExpected', `expected String, got Number 7${S(TOP, 'org')}`],
    ['org null', with_({ org: null }), 'StringExpected', `expected String, got Null${S(TOP, 'org')}`],
    ['repos an object', with_({ repos: { name: 'a' } }), 'ArrayExpected', `Failed to get Array length${S(TOP, 'repos')}`],
    ['repo without name', with_({ repos: [{ mode: 'rw' }] }), 'InvalidArg', `Missing field \`name\`${S(TOP, 'repos')}`],
    ['mode null', with_({ repos: [{ name: 'a', mode: null }] }), 'StringExpected',
      `expected String, got Null${S('JsRepoConfig', 'mode')}${S(TOP, 'repos')}`],
    ['bookmark of at a number', with_({ repos: [{ name: 'a', at: { bookmark: 3 } }] }), 'StringExpected',
      `expected String, got Number 3${S('JsRevisionIdentifier', 'bookmark')}${S('JsRepoConfig', 'at')}${S(TOP, 'repos')}`],
    ['describe of branchedFrom.as an object', with_({ repos: [{ name: 'a', branchedFrom: { as: { describe: { x: 1 } } } }] }),
      'StringExpected',
      `expected String, got Object {"x":1}${S('JsMountRevisionProperties', 'describe')}${S('JsBranchedRevision', 'as')}` +
        `${S('JsRepoConfig', 'branchedFrom')}${S(TOP, 'repos')}`],
    ['second repo wrong, index not named', with_({ repos: [{ name: 'a' }, { name: false }] }), 'StringExpected',
      `expected String, got Boolean false${S('JsRepoConfig', 'name')}${S(TOP, 'repos')}`],
    ['diskCache without path', with_({ cache: { diskCache: {} } }), 'InvalidArg',
      `Missing field \`path\`${S('JsCacheConfig', 'diskCache')}${S(TOP, 'cache')}`],
    ['maxSizeBytes a numeric string', with_({ cache: { diskCache: { path: '/c', maxSizeBytes: '10' } } }), 'NumberExpected',
      `expected Number (f64), got String${S('JsDiskCacheConfig', 'maxSizeBytes')}${S('JsCacheConfig', 'diskCache')}${S(TOP, 'cache')}`],
    ['apiBaseUrl a function', with_({ apiBaseUrl: function base() {} }), 'StringExpected',
      `expected String, got Function base${S(TOP, 'apiBaseUrl')}`],
    ['logLevel a number', with_({ telemetry: { logLevel: 1 } }), 'StringExpected',
      `expected String, got Number 1${S('JsTelemetryConfig', 'logLevel')}${S(TOP, 'telemetry')}`],
    ['cache null', with_({ cache: null }), 'ObjectExpected', null],
    // Read element by element, nothing reserved for the claimed length: the hole's conversion fails.
    ['sparse repos of length 2^32-1', with_({ repos: Object.assign([{ name: 'a' }], { length: 2 ** 32 - 1 }) }),
      'ObjectExpected', null],
  ];
  for (const [what, config, code, message] of cases) {
    const e = thrown(config);
    assert.equal(e.code, code, what);
    if (message !== null) assert.equal(e.message, message, what);
    assert.equal('errorClass' in e, false, what);
  }
});

test('a missing or null configuration throws the exception of reading its first key', () => {
  for (const config of [undefined, null]) {
    const e = thrown(config);
    assert.ok(e instanceof TypeError, String(config));
    assert.equal(e.code, 'ObjectExpected', String(config));
  }
});

test('the access token never appears in a conversion error', () => {
  for (const token of [12345678, { token: 'tok-SECRET-123' }, ['tok-SECRET-123'], true]) {
    const e = thrown(with_({ accessToken: token }));
    assert.equal(e.code, 'StringExpected');
    assert.doesNotMatch(e.message, /SECRET|12345678|true/);
    assert.match(e.message, new RegExp(`${S(TOP, 'accessToken').replace('.', '\\.')}$`));
  }
});

// Accepted configurations mount the stand-in service (the token is the service's).
async function mounts(patch, what) {
  const service = require(fakeServicePath);
  const fake = await service.start({});
  try {
    fake.control('seed', { org: 'acme', name: 'a', files: { f: 'x' } });
    const config = with_({ accessToken: fake.token(), apiBaseUrl: fake.base_url(), ...patch });
    const fs = await OrvixFileSystem.createAsync(config);
    assert.ok(fs instanceof OrvixFileSystem, what);
    return fs;
  } finally {
    await fake.stop();
  }
}

test('accepted shapes: unknown keys ignored, empty cache, primitive as nested object, mode left out', async () => {
  const patches = [
    { extra: 1, repos: [{ name: 'a', other: true }] },
    { cache: {} },
    { cache: 'text' },
    { repos: [{ name: 'a' }], telemetry: { logLevel: 'anything' } },
  ];
  for (const patch of patches) await mounts(patch, JSON.stringify(patch));
});

test('the body refuses modes, revisions, disk-cache sizes and layouts, in that order', async () => {
  const cases = [
    [with_({ repos: [{ name: 'a', mode: 'RW' }] }), 'mode must be "rw" or "ro", got "RW"'],
    [with_({ repos: [{ name: 'a', mode: 'read-only' }] }), 'mode must be "rw" or "ro", got "read-only"'],
    [with_({ repos: [{ name: 'a', mode: 'ro' }, { name: 'b', mode: 'x"y' }] }), 'mode must be "rw" or "ro", got "x\\"y"'],
    [with_({ repos: [{ name: 'a', mode: 'bad' }], cache: { diskCache: { path: '/c', maxSizeBytes: -1 } } }),
      'mode must be "rw" or "ro", got "bad"'],
    [with_({ repos: [{ name: 'a', at: { changeId: 'k' } }, { name: 'b', mode: 'bad' }] }),
      "invalid reverse-hex change ID 'k': expected 16 bytes, got 0"],
    [with_({ repos: [{ name: 'a', at: { bookmark: 'main', changeId: 'k'.repeat(32) } }] }),
      'bookmark and change_id are mutually exclusive'],
    [with_({ repos: [{ name: 'a', branchedFrom: { changeId: 'A'.repeat(32) } }] }),
      `invalid reverse-hex change ID '${'A'.repeat(32)}': invalid character: A`],
    [with_({ repos: [{ name: 'a', mode: 'ro', branchedFrom: { bookmark: 'main' } }] }),
      'branched_from requires mode="rw" (cannot create a revision when mounting read-only)'],
    [with_({ repos: [{ name: 'a', mode: 'bad' }], layout: 'not json' }), 'mode must be "rw" or "ro", got "bad"'],
    [with_({ cache: { diskCache: { path: '/c', maxSizeBytes: -1 } }, layout: 'not json' }),
      'disk_cache.max_size_bytes must be a non-negative finite number, got -1'],
    [with_({ layout: '' }), /^layout must be a valid Layout JSON document: /],
    [with_({ layout: JSON.stringify({ rel: { kind: 'repo', name: 'r', mode: 'ro' } }) }), "layout must be a valid Layout JSON document: top-level path 'rel' must be absolute"],
    [with_({ cache: { diskCache: { path: '/c', maxSizeBytes: NaN } } }), 'disk_cache.max_size_bytes must be a non-negative finite number, got NaN'],
    [with_({ cache: { diskCache: { path: '/c', maxSizeBytes: Infinity } } }), 'disk_cache.max_size_bytes must be a non-negative finite number, got inf'],
  ];
  for (const [config, message] of cases) {
    await assert.rejects(OrvixFileSystem.createAsync(config), (e) => {
      if (message instanceof RegExp) assert.match(e.message, message);
      else assert.equal(e.message, message);
      assert.equal(e.code, 'InvalidArg');
      assert.equal(e.errorClass, 'bad-input');
      assert.ok(Object.getOwnPropertyDescriptor(e, 'errorClass').enumerable);
      return true;
    });
  }
});

test('accepted disk-cache sizes pass the check', async () => {
  const dir = require('node:fs').mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'orvix-disk-cache-'));
  try {
    for (const maxSizeBytes of [0, -0, 1.9, 1e30]) {
      await mounts({ cache: { diskCache: { path: require('node:path').join(dir, String(maxSizeBytes)), maxSizeBytes } } },
        String(maxSizeBytes));
    }
  } finally {
    require('node:fs').rmSync(dir, { recursive: true, force: true });
  }
});
