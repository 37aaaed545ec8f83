'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { root, modulePath, runScript, runWithFileSystem } = require('./module_support');

const mod = require(modulePath);
const { OrvixFileSystem, OrvixFileSystemWatcher } = mod;

const instanceMethods = [
  'appendBytes', 'appendText', 'checkpoint', 'chmod', 'clearMetadata', 'cp', 'createBookmark',
  'currentChange', 'editChange', 'exists', 'getAllPaths', 'getMetadata', 'link', 'listBookmarks',
  'listChanges', 'lstat', 'mkdir', 'moveBookmark', 'mv', 'newChange', 'readBytes', 'readText',
  'readdir', 'readdirWithFileTypes', 'readlink', 'realpath', 'resolvePath', 'rm', 'setLogCallback',
  'setMetadata', 'stat', 'symlink', 'utimes', 'watch', 'writeBytes', 'writeText',
];

test('the exports are exactly the two classes and the two functions', () => {
  assert.deepEqual(Object.getOwnPropertyNames(mod).sort(),
    ['OrvixFileSystem', 'OrvixFileSystemWatcher', 'setBenchmarkTraceparentOverride', 'validateLayout']);
  assert.equal(typeof mod.validateLayout, 'function');
  assert.equal(mod.validateLayout.name, 'validateLayout');
  assert.equal(mod.setBenchmarkTraceparentOverride.name, 'setBenchmarkTraceparentOverride');
});

test('require of the project root loads the dev build of the module', () => {
  const devModule = path.join(root, 'build', 'dev', 'orvixfs.node');
  assert.equal(require.resolve(root), devModule);
  if (modulePath === devModule) assert.equal(require(root), mod);
});

test('OrvixFileSystem: 36 instance methods, writable, enumerable, configurable; static createAsync', () => {
  const names = Object.getOwnPropertyNames(OrvixFileSystem.prototype).filter((n) => n !== 'constructor');
  assert.equal(names.length, 36);
  assert.deepEqual([...names].sort(), [...instanceMethods].sort());
  for (const name of names) {
    const d = Object.getOwnPropertyDescriptor(OrvixFileSystem.prototype, name);
    assert.equal(typeof d.value, 'function', name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
  }
  const create = Object.getOwnPropertyDescriptor(OrvixFileSystem, 'createAsync');
  assert.equal(typeof create.value, 'function');
  assert.deepEqual([create.writable, create.enumerable, create.configurable], [false, false, false]);
  assert.equal(OrvixFileSystem.prototype.createAsync, undefined);
});

test('OrvixFileSystemWatcher: exactly close and next', () => {
  const names = Object.getOwnPropertyNames(OrvixFileSystemWatcher.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(names.sort(), ['close', 'next']);
});

test('neither class can be constructed from JavaScript', () => {
  for (const C of [OrvixFileSystem, OrvixFileSystemWatcher]) {
    assert.throws(() => new C(), (e) => {
      assert.equal(e.message, 'Class contains no `constructor`, can not new it!');
      assert.equal(e.code, 'GenericFailure');
      return true;
    });
  }
});

test('a method called on a foreign receiver throws the unwrap error, before reading arguments', () => {
  const cases = [
    [OrvixFileSystem, 'stat', ['/x'], 'OrvixFileSystem'],
    [OrvixFileSystem, 'readText', [42], 'OrvixFileSystem'],
    [OrvixFileSystem, 'resolvePath', ['/a', 'b'], 'OrvixFileSystem'],
    [OrvixFileSystem, 'getAllPaths', [], 'OrvixFileSystem'],
    [OrvixFileSystemWatcher, 'next', [], 'OrvixFileSystemWatcher'],
  ];
  for (const [C, method, args, className] of cases) {
    assert.throws(() => C.prototype[method].call({}, ...args), (e) => {
      assert.equal(e.message, `Failed to unwrap exclusive reference of \`${className}\` type from napi value`);
      assert.equal(e.code, 'InvalidArg');
      assert.equal('errorClass' in e, false);
      return true;
    }, method);
  }
});

test('every method refuses the other class\'s instance, a plain object and a primitive as this, and the process goes on', () => {
  const r = runWithFileSystem(`
    const watcher = fs.watch();
    const classes = [[OrvixFileSystem, [watcher]], [watcher.constructor, [fs]]];
    const out = [];
    for (const [C, others] of classes) {
      for (const name of Object.getOwnPropertyNames(C.prototype).filter((n) => n !== 'constructor')) {
        for (const receiver of [...others, {}, Object.create(C.prototype), 42, 'text', undefined]) {
          try {
            const value = C.prototype[name].call(receiver);
            out.push({ name, receiver: typeof receiver, returned: String(value) });
          } catch (e) {
            out.push({ name, receiver: typeof receiver, code: e.code, message: e.message, classed: 'errorClass' in e });
          }
        }
      }
    }
    const still = await fs.stat('/m/a');
    await watcher.close();
    return { out, isFile: still.isFile };`, { files: { a: 'alpha' } });
  assert.equal(r.signal, null, `crashed: ${r.stderr}`);
  assert.equal(r.status, 0, r.stderr);
  const { out, isFile } = r.result;
  assert.equal(out.length, (36 + 2) * 6);
  for (const call of out) {
    const className = instanceMethods.includes(call.name) ? 'OrvixFileSystem' : 'OrvixFileSystemWatcher';
    assert.deepEqual(call, {
      name: call.name, receiver: call.receiver, code: 'InvalidArg', classed: false,
      message: `Failed to unwrap exclusive reference of \`${className}\` type from napi value`,
    }, `${call.name} on ${call.receiver}`);
  }
  assert.equal(isFile, true);
});

test('loading the module in a fresh process sets nothing up that keeps it alive', () => {
  const r = runScript(`require(${JSON.stringify(modulePath)}); console.log(process.env.GRPC_DNS_RESOLVER)`, { timeout: 10000 });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'native');
  assert.equal(r.stderr, '');
});
