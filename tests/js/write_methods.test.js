'use strict';
// writeText, writeBytes, appendText, appendBytes and mkdir end to end against the fake service.
const test = require('node:test');
const assert = require('node:assert/strict');
const { mountRepo } = require('./module_support');
const fakeService = require('../fake-service');

let fake;
test.before(async () => {
  fake = await fakeService.spawn();
});
test.after(async () => {
  await fake.stop();
});

async function mount(files, mode = 'rw') {
  await fake.control('reset');
  await fake.control('seed', { org: 'acme', name: 'widgets', files });
  return mountRepo(fake, 'widgets', { at: '/w', mode, repos: [{ name: 'widgets', mode }] });
}

async function serviceFile(path) {
  const state = await fake.control('repo_state', { repo: 'acme/widgets' });
  let found;
  for (const change of state.changes) if (change.files[path]) found = change.files[path];
  return found;
}

async function applyCalls() {
  return (await fake.control('journal', { rpc: 'ApplyOps' })).entries.length;
}

test('writeText of a new and of an existing file publishes one apply each and reads back', async () => {
  const fs = await mount({ 'a.txt': 'alpha', '.gitignore': '*.tmp\n' });
  await fake.control('clear_journal');
  await fs.writeText('/w/new.txt', 'héllo');
  assert.equal(await applyCalls(), 1);
  await fs.writeText('/w/a.txt', 'replaced');
  assert.equal(await applyCalls(), 2);
  assert.equal((await serviceFile('new.txt')).text, 'héllo');
  assert.equal((await serviceFile('a.txt')).text, 'replaced');
  assert.equal(await fs.readText('/w/a.txt'), 'replaced');

  await fs.writeBytes('/w/bin', Buffer.from([0, 1, 255]));
  assert.deepEqual([...(await fs.readBytes('/w/bin'))], [0, 1, 255]);
  await fs.writeText('/w/hex', 'DEADbeef', 'hex');
  assert.deepEqual([...(await fs.readBytes('/w/hex'))], [0xde, 0xad, 0xbe, 0xef]);

  // Ignored files stay local.
  const before = await applyCalls();
  await fs.writeText('/w/x.tmp', 'local');
  await fs.appendText('/w/x.tmp', ' only');
  assert.equal(await fs.readText('/w/x.tmp'), 'local only');
  assert.equal(await applyCalls(), before);
  assert.equal(await serviceFile('x.tmp'), undefined);
});

test('appends create, extend and keep every byte under concurrency', async () => {
  const fs = await mount({ 'a.txt': 'alpha' });
  await fs.appendText('/w/log.txt', 'first\n');
  await fs.appendBytes('/w/log.txt', Buffer.from('second\n'));
  assert.equal(await fs.readText('/w/log.txt'), 'first\nsecond\n');
  const lines = Array.from({ length: 16 }, (_, i) => `line ${i}\n`);
  await Promise.all(lines.map((line) => fs.appendText('/w/many.txt', line)));
  const content = await fs.readText('/w/many.txt');
  assert.equal(content.length, lines.join('').length);
  for (const line of lines) assert.ok(content.includes(line), line);
  assert.equal((await serviceFile('many.txt')).text, content);
});

test('failures: bad encodings write nothing, directories refuse, read-only repositories refuse', async () => {
  const fs = await mount({ d: { f: 'x' } });
  await assert.rejects(fs.writeText('/w/e.txt', 'é', 'ascii'), (e) => e.code === 'InvalidArg' && e.errorClass === 'bad-input');
  await assert.rejects(fs.readText('/w/e.txt'), /path not found/);
  await assert.rejects(fs.writeText('/w/d', 'x'), /path is a directory/);
  await assert.rejects(fs.appendText('/w/d', 'x'), /path is a directory/);
  const ro = await mount({ 'a.txt': 'alpha' }, 'ro');
  await assert.rejects(ro.writeText('/w/a.txt', 'no'), /repo is read-only/);
  assert.equal(await ro.readText('/w/a.txt'), 'alpha');
});

test('mkdir one and recursive', async () => {
  const fs = await mount({ d: { f: 'x' }, file: 'x', link: { symlink: 'd' } });
  await fs.mkdir('/w/n');
  assert.equal((await fs.stat('/w/n')).isDirectory, true);
  await assert.rejects(fs.mkdir('/w/d'), /path already exists/);
  await fs.mkdir('/w/d', true);
  await fs.mkdir('/w/p/q/r', true);
  await fs.mkdir('/w/link/z', true);
  assert.equal((await fs.stat('/w/d/z')).isDirectory, true);
  await assert.rejects(fs.mkdir('/w/file/x', true), /path already exists/);
  await fs.writeText('/w/p/q/r/f.txt', 'deep');
  assert.equal((await serviceFile('p/q/r/f.txt')).text, 'deep');
});
