'use strict';
// Content written under an ignore rule once the rule stops matching: by this file system's own
// write of .gitignore, or by another writer's commit. The file keeps its local content, the rule
// change alone publishes nothing, and the next write or append publishes the file as it then reads.
const test = require('node:test');
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const { fakeServicePath, mountRepo, mountSeeded } = require('./module_support');

let fake;
before(async () => { fake = await require(fakeServicePath).start({}); });
after(async () => { await fake.stop(); });

const ruleChanges = {
  local: (fs) => fs.writeText('/m/.gitignore', '*.tmp\n'),
  remote: async (fs, repo) => {
    const w = fs.watch();
    fake.control('writer_apply', { repo: `acme/${repo}`, snapshot: true, ops: [{ write_file: { path: '.gitignore', content: '*.tmp\n' } }] });
    await w.next();
    await w.close();
  },
};

let seeded = 0;
// app.log is committed, new.log created while *.log is ignored; both edited locally.
async function ignoredEdits(how) {
  const repo = `unignored_${how}_${++seeded}`;
  const { fs, state, since } = await mountSeeded(fake, repo, { '.gitignore': '*.log\n', 'app.log': 'committed' });
  await fs.writeText('/m/app.log', 'local edit');
  await fs.writeText('/m/new.log', 'new local');
  await ruleChanges[how](fs, repo);
  const files_of = (id) => {
    const change = state().changes.find((c) => c.change_id === id);
    return Object.fromEntries(['app.log', 'new.log', 'app.txt', 'new.txt'].map((p) => [p, change.files[p] ? change.files[p].text : null]));
  };
  const sent = () => JSON.stringify(fake.control('journal', { rpc: 'ApplyOps', since }).entries);
  return { fs, repo, files_of, sent };
}

const hex = (text) => Buffer.from(text).toString('hex');

const laterWrites = {
  append: { call: (fs, path) => fs.appendText(path, '+more'), want: { 'app.log': 'local edit+more', 'new.log': 'new local+more' } },
  write: { call: (fs, path) => fs.writeText(path, 'rewritten'), want: { 'app.log': 'rewritten', 'new.log': 'rewritten' } },
  // A rename carries the content the file reads.
  rename: {
    call: (fs, path) => fs.mv(path, path.replace('.log', '.txt')),
    want: { 'app.log': null, 'new.log': null, 'app.txt': 'local edit', 'new.txt': 'new local' },
  },
};

for (const how of Object.keys(ruleChanges)) for (const [what, later] of Object.entries(laterWrites)) {
  test(`${how} rule change: the file keeps its local content and its next ${what} publishes it`, async () => {
    const { fs, repo, files_of, sent } = await ignoredEdits(how);
    for (const [path, want] of [['app.log', 'local edit'], ['new.log', 'new local']]) {
      assert.equal(await fs.readText(`/m/${path}`), want, `${path} reads its local content`);
      assert.equal((await fs.stat(`/m/${path}`)).size, want.length, `${path} stats it`);
    }
    assert.ok(!sent().includes(hex('local edit')) && !sent().includes(hex('new local')), 'the rule change publishes nothing');
    await later.call(fs, '/m/app.log');
    await later.call(fs, '/m/new.log');
    const want = { 'app.txt': null, 'new.txt': null, ...later.want };
    assert.deepEqual(files_of((await fs.currentChange(repo)).changeId), want, 'published as the files read');
    const shown = async (f, p) => ((await f.exists(`/m/${p}`)) ? f.readText(`/m/${p}`) : null);
    for (const [path, text] of Object.entries(want)) assert.equal(await shown(fs, path), text);
    const saved = await fs.checkpoint(repo, 'saved');
    assert.deepEqual(files_of(saved.savedChangeOid), want, 'after a checkpoint');
    const fresh = await mountRepo(fake, repo);
    for (const [path, text] of Object.entries(want)) assert.equal(await shown(fresh, path), text, `fresh mount: ${path}`);
  });
}

for (const how of Object.keys(ruleChanges)) {

  test(`${how} rule change alone: the service never receives the local content; a checkout switch drops it`, async () => {
    const { fs, repo, files_of, sent } = await ignoredEdits(how);
    const saved = await fs.checkpoint(repo, 'saved');
    assert.deepEqual(files_of(saved.savedChangeOid), { 'app.log': 'committed', 'new.log': null, 'app.txt': null, 'new.txt': null });
    assert.ok(!sent().includes(hex('local edit')) && !sent().includes(hex('new local')));
    // The checkpoint moved the working copy: what was still local is gone.
    assert.equal(await fs.readText('/m/app.log'), 'committed');
    assert.equal(await fs.exists('/m/new.log'), false);
    const fresh = await mountRepo(fake, repo);
    assert.equal(await fresh.readText('/m/app.log'), 'committed');
    assert.equal(await fresh.exists('/m/new.log'), false);
  });
}
