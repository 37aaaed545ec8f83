'use strict';
// A conflicted file reads its conflict text, at the size stat gives, by every read by path:
// with and without local state in its repository, after a remote commit rebuilt its record, and
// from a fresh mount.
const test = require('node:test');
const assert = require('node:assert/strict');
const { fakeServicePath, mountRepo } = require('./module_support');

test('readText, readBytes and cp of a conflicted file give its whole conflict text', async () => {
  const fake = await require(fakeServicePath).start({});
  try {
    fake.control('seed', {
      org: 'acme', name: 'r', files: { 'c.txt': 'base\n', 'other.txt': 'o' },
      conflicts: [{ path: 'c.txt', adds: ['ours\n', 'theirs\n'], removes: ['base\n'] }],
    });
    // The reads, then the copy (whose write makes local state), then its result.
    const reads = async (fs, copy) => {
      const out = {
        text: await fs.readText('/m/c.txt'),
        bytes: (await fs.readBytes('/m/c.txt')).toString(),
        size: (await fs.stat('/m/c.txt')).size,
      };
      await fs.cp('/m/c.txt', `/m/${copy}`);
      return { ...out, copy: await fs.readText(`/m/${copy}`) };
    };
    const fs = await mountRepo(fake, 'r');
    // Without local state the reads go by path.
    const before = await reads(fs, 'copy1.txt');
    assert.match(before.text, /^<{7} conflict 1 of 1\n[^]*ours\n[^]*base\n[^]*theirs\n>{7} conflict 1 of 1 ends\n$/);
    const want = { text: before.text, bytes: before.text, size: Buffer.byteLength(before.text), copy: before.text };
    assert.deepEqual(before, want, 'without local state');
    await fs.writeText('/m/other.txt', 'changed');
    assert.deepEqual(await reads(fs, 'copy2.txt'), want, 'with local state');
    // A commit that changes only the description resets the view: the record is made anew.
    const watcher = fs.watch();
    fake.control('writer_describe', { repo: 'acme/r', message: 'described' });
    await watcher.next();
    await watcher.close();
    assert.deepEqual(await reads(fs, 'copy3.txt'), want, 'after a remote commit');
    assert.deepEqual(await reads(await mountRepo(fake, 'r'), 'copy4.txt'), want, 'from a fresh mount');
  } finally {
    await fake.stop();
  }
});
