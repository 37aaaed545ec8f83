'use strict';
// The binding against user code: results that keep their shape when globals are replaced, log
// callbacks that throw, and the panic reporter.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath, testingModulePath, fakeServicePath, runScript } = require('./module_support');

const M = JSON.stringify(modulePath);
const T = JSON.stringify(testingModulePath);
const sanitized = /lib[at]san/.test(process.env.LD_PRELOAD || '');

// Runs `body` (an async function body over `fs` and `fake`) in a child process, against the
// stand-in service in a process of its own (so that what `body` does to this process's globals
// leaves the service alone), with acme/r seeded from `files` and mounted at /m.
function withSpawnedService(body, { files = {}, env = {} } = {}) {
  return runScript(`
    const service = require(${JSON.stringify(fakeServicePath)});
    const { OrvixFileSystem } = require(${M});
    (async () => {
      const fake = await service.spawn({});
      try {
        await fake.control('seed', { org: 'acme', name: 'r', files: ${JSON.stringify(files)} });
        const fs = await OrvixFileSystem.createAsync({
          org: 'acme', accessToken: fake.token(), repos: [], apiBaseUrl: fake.base_url(),
          layout: JSON.stringify({ '/m': { kind: 'repo', name: 'r', mode: 'rw' } }),
        });
        const out = await (async () => { ${body} })();
        process.stdout.write(JSON.stringify(out === undefined ? null : out));
      } finally {
        await fake.stop();
      }
    })().catch((e) => { console.error(e && e.stack ? e.stack : e); process.exit(2); });`,
  { timeout: 60000, env: { NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost', ...env } });
}

test('listings, bookmarks and stat results keep their shape after user code replaces the globals they could use', () => {
  const files = { 'a.txt': 'alpha', 'b.txt': 'beta', dir: { 'c.txt': 'gamma' }, link: { symlink: 'a.txt' } };
  const r = withSpawnedService(`
    const calls = {
      readdir: () => fs.readdir('/m'),
      readdirWithFileTypes: () => fs.readdirWithFileTypes('/m'),
      listBookmarks: () => fs.listBookmarks('r'),
      stat: () => fs.stat('/m/a.txt'),
    };
    const before = {};
    for (const [name, call] of Object.entries(calls)) before[name] = await call();
    const { isArray } = Array;
    const { getPrototypeOf } = Object;
    const stringify = JSON.stringify;
    const RealArray = Array;
    const saved = {};
    const replace = (holder, key, value) => { saved[key] = [holder, holder[key]]; holder[key] = value; };
    const after = {};
    replace(globalThis, 'Array', function Array() { return { replaced: true }; });
    replace(String.prototype, 'indexOf', () => -1);
    replace(String.prototype, 'substring', () => 'replaced');
    replace(String.prototype, 'charCodeAt', () => 0);
    replace(String.prototype, 'split', () => ['replaced']);
    replace(Function.prototype, 'call', () => 'replaced');
    replace(Function.prototype, 'apply', () => 'replaced');
    replace(Function.prototype, 'bind', () => () => 'replaced');
    try {
      for (const [name, call] of Object.entries(calls)) after[name] = await call();
    } finally {
      for (const [key, [holder, value]] of Object.entries(saved)) holder[key] = value;
    }
    const shape = (v) => (isArray(v) ? (getPrototypeOf(v) === RealArray.prototype ? 'array' : 'foreign array') : typeof v);
    const out = {};
    for (const name of Object.keys(calls)) {
      out[name] = { shape: shape(after[name]), same: stringify(after[name]) === stringify(before[name]), before: before[name] };
    }
    return out;`, { files });
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.deepEqual(out.readdir.before, ['a.txt', 'b.txt', 'dir', 'link']);
  assert.equal(out.readdirWithFileTypes.before.length, 4);
  assert.ok(out.listBookmarks.before.length >= 1, 'the seeded repository has a bookmark');
  for (const [name, shape] of [['readdir', 'array'], ['readdirWithFileTypes', 'array'], ['listBookmarks', 'array'], ['stat', 'object']]) {
    assert.equal(out[name].shape, shape, name);
    assert.ok(out[name].same, `${name} gave another result with the globals replaced`);
  }
});

test('a log callback that throws raises an uncaught exception: the process ends unless it handles them', () => {
  const cases = [
    // [what, handler source, expect the process to go on]
    ['without a handler', '', false],
    ['with a handler', "process.on('uncaughtException', (e) => { caught.push(e.message); if (caught.length === 2) enough(); });", true],
  ];
  for (const [what, handler, goesOn] of cases) {
    const r = withSpawnedService(`
      const caught = [];
      let enough;
      const twice = new Promise((resolve) => { enough = resolve; });
      ${handler}
      fs.setLogCallback(() => { throw new Error('the callback failed'); }, 'debug');
      await fs.readText('/m/missing.txt').catch(() => {});
      await twice;
      await fs.readText('/m/missing.txt').catch(() => {});
      return { caught: [...new Set(caught)], text: await fs.readText('/m/a.txt') };`, { files: { 'a.txt': 'alpha' } });
    assert.equal(r.signal, null, `${what}: ${r.stderr}`);
    if (goesOn) {
      assert.equal(r.status, 0, `${what}: ${r.stderr}`);
      assert.deepEqual(JSON.parse(r.stdout), { caught: ['the callback failed'], text: 'alpha' }, what);
    } else {
      assert.notEqual(r.status, 0, what);
      assert.equal(r.stdout, '', what);
      assert.match(r.stderr, /Error: the callback failed/, what);
    }
  }
});

test('the panic reporter prints the fault, where it happened and a backtrace, then aborts', () => {
  const cases = [
    // [crash kind, message, location (file:line of the testing module's entry), env, coloured]
    ['panic', 'the testing panic', /entry\.cpp:\d+/, { NO_COLOR: '1', FORCE_COLOR: '' }, false],
    ['uncaught', 'uncaught exception: the testing exception', /entry\.cpp:\d+/, { NO_COLOR: '1', FORCE_COLOR: '' }, false],
    ['panic', 'the testing panic', /entry\.cpp:\d+/, { NO_COLOR: '1', FORCE_COLOR: '1' }, true],
  ];
  for (const [kind, message, location, env, coloured] of cases) {
    const r = runScript(`require(${T}).crash(${JSON.stringify(kind)})`, { env });
    const what = `${kind} ${JSON.stringify(env)}`;
    if (!sanitized) assert.equal(r.signal, 'SIGABRT', `${what}: ${r.stderr}`);
    const heading = coloured ? '\x1b[1;31minternal fault\x1b[0m: ' : 'internal fault: ';
    const lines = r.stderr.split('\n');
    const at = lines.indexOf(heading + message);
    assert.ok(at >= 0, `${what}: ${JSON.stringify(r.stderr)}`);
    assert.match(lines[at + 1], /^ {2}at \S+/, what);
    assert.match(lines[at + 1], location, what);
    assert.equal(lines[at + 2], 'backtrace:', what);
    // The frames name the testing module's function that faulted.
    const frames = lines.slice(at + 3).filter((l) => /^ +\d+: /.test(l));
    assert.ok(frames.length > 0, what);
    assert.ok(frames.some((l) => /crash/.test(l)), `${what}: ${JSON.stringify(frames)}`);
  }
});
