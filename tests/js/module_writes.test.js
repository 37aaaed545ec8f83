'use strict';
// Writes mean what they say: renames across ignore rules, removals of committed entries that a
// rule matches. After each call a checkpoint, a switch of the working change and a fresh mount
// show what the call reported. Each case seeds its own repository of acme, mounted at /m.
const test = require('node:test');
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const { fakeServicePath, mountRepo, mountSeeded } = require('./module_support');

let fake;
before(async () => { fake = await require(fakeServicePath).start({}); });
after(async () => { await fake.stop(); });

let seeded = 0;
async function mounted(files) {
  const repo = `writes${++seeded}`;
  const { fs, filesOf: files_of, since } = await mountSeeded(fake, repo, { '.gitignore': '*.tmp\n*.log\n', ...files });
  const ops = () => fake.control('journal', { rpc: 'ApplyOps', kind: 'grpc', since }).entries
    .flatMap((e) => e.requests).flatMap((q) => q.ops).map((o) => o.kind);
  return { fs, repo, files_of, ops };
}

// What a file system shows for each path of `want`: its text, or null when it does not exist.
async function shown(fs, want) {
  const out = {};
  for (const path of Object.keys(want)) {
    out[path] = (await fs.exists(`/m/${path}`)) ? await fs.readText(`/m/${path}`) : null;
  }
  return out;
}
// What the service's change holds for each path of `want`.
function held(files, want) {
  return Object.fromEntries(Object.keys(want).map((path) => [path, files[path] ? files[path].text : null]));
}

const cases = [
  {
    name: 'an ignored draft renamed to a tracked name, then appended to',
    files: {},
    act: async (fs) => {
      await fs.writeText('/m/draft.tmp', 'draft\n');
      await fs.mv('/m/draft.tmp', '/m/final.txt');
      await fs.appendText('/m/final.txt', 'more\n');
    },
    want: { 'final.txt': 'draft\nmore\n', 'draft.tmp': null },
  },
  {
    name: 'an ignored directory with content renamed to a tracked name',
    files: {},
    act: async (fs) => {
      await fs.mkdir('/m/work.tmp/sub', true);
      await fs.writeText('/m/work.tmp/a.txt', 'A');
      await fs.writeText('/m/work.tmp/sub/b.txt', 'B');
      await fs.writeText('/m/work.tmp/sub/c.log', 'local');
      await fs.mv('/m/work.tmp', '/m/work');
    },
    want: { 'work/a.txt': 'A', 'work/sub/b.txt': 'B', 'work.tmp/a.txt': null },
    // Still ignored below the new name: it stays local.
    local: { 'work/sub/c.log': 'local' },
  },
  {
    name: 'a tracked file renamed to an ignored name stays tracked',
    files: { 'notes.txt': 'N' },
    act: (fs) => fs.mv('/m/notes.txt', '/m/notes.tmp'),
    want: { 'notes.tmp': 'N', 'notes.txt': null },
    sent: ['rename'],
  },
  {
    name: 'a tracked directory renamed to an ignored name stays tracked',
    files: { docs: { 'x.txt': 'X' } },
    act: (fs) => fs.mv('/m/docs', '/m/docs.tmp'),
    want: { 'docs.tmp/x.txt': 'X', 'docs/x.txt': null },
    sent: ['rename'],
  },
  {
    name: 'a committed file a rule ignores is removed',
    files: { 'old.log': 'old' },
    act: (fs) => fs.rm('/m/old.log'),
    want: { 'old.log': null },
    sent: ['remove'],
  },
  {
    name: 'a committed file a rule ignores is renamed, under a name still ignored',
    files: { 'keep.log': 'k' },
    act: (fs) => fs.mv('/m/keep.log', '/m/kept.log'),
    want: { 'keep.log': null, 'kept.log': 'k' },
    sent: ['rename'],
  },
  {
    name: 'a committed file a rule ignores is renamed to a tracked name with its local content',
    files: { 'keep.log': 'k' },
    act: async (fs) => {
      await fs.writeText('/m/keep.log', 'local');
      await fs.mv('/m/keep.log', '/m/keep.txt');
    },
    want: { 'keep.log': null, 'keep.txt': 'local' },
  },
  {
    name: 'a directory of committed ignored files is removed recursively',
    files: { logs: { 'a.log': 'a', 'b.log': 'b' } },
    act: (fs) => fs.rm('/m/logs', true),
    want: { 'logs/a.log': null, 'logs/b.log': null, logs: null },
  },
  {
    name: 'a committed ignored file written locally, then removed',
    files: { 'w.log': 'old' },
    act: async (fs) => {
      await fs.writeText('/m/w.log', 'new');
      await fs.rm('/m/w.log');
    },
    want: { 'w.log': null },
    sent: ['remove'],
  },
  {
    name: 'a local ignored file renamed under an ignored name stays local',
    files: {},
    act: async (fs) => {
      await fs.writeText('/m/scratch.tmp', 'S');
      await fs.mv('/m/scratch.tmp', '/m/other.tmp');
    },
    want: { 'other.tmp': null, 'scratch.tmp': null },
    local: { 'other.tmp': 'S', 'scratch.tmp': null },
    sent: [],
  },
];

for (const c of cases) {
  test(`after the call, a checkpoint, a change switch and a fresh mount agree: ${c.name}`, async () => {
    const { fs, repo, files_of, ops } = await mounted(c.files);
    await c.act(fs);
    if (c.sent) assert.deepEqual(ops(), c.sent, 'operations sent');
    const active = (await fs.currentChange(repo)).changeId;
    const local = { ...c.want, ...c.local };
    assert.deepEqual(await shown(fs, local), local, 'shown after the call');
    assert.deepEqual(held(files_of(active), c.want), c.want, 'held after the call');

    // Local-only entries are the call's alone: the checkpoint's switch to the new change drops them.
    const saved = await fs.checkpoint(repo, 'saved');
    assert.deepEqual(held(files_of(saved.savedChangeOid), c.want), c.want, 'saved by the checkpoint');
    assert.deepEqual(await shown(fs, c.want), c.want, 'shown after the checkpoint');

    await fs.editChange(repo, undefined, saved.savedChangeOid);
    assert.deepEqual(await shown(fs, c.want), c.want, 'shown after a change switch');

    const fresh = await mountRepo(fake, repo);
    assert.deepEqual(await shown(fresh, c.want), c.want, 'shown by a fresh mount');
  });
}
