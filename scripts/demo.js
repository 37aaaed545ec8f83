#!/usr/bin/env node
'use strict';
// `npm start`: mounts a sample repository served by the local stand-in service and walks
// through it as a user of the module would: list, stat, read, write, watch another writer's
// change, move and remove, and save the work with a checkpoint.
//
// Each step is one async function of the context below, listed in `steps`; a step prints what
// it does and throws to stop the demo (exit status 1, with the error). To show more, add a
// function and append it to `steps`.
const { spawnSync } = require('node:child_process');
const nodeFs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const MOUNT = '/sample';
const ORG = 'acme';
const REPO = 'sample';

// The sample repository: a few directories, text files, a symbolic link and an ignore file.
const SAMPLE_FILES = {
  'README.md': '# Sample\n\nA small repository for the orvixfs demo.\n',
  '.orvixignore': '# local-only files, never sent to the service\n*.log\nbuild/\n',
  docs: {
    'guide.md': '# Guide\n\nRead files with readText, list them with readdir.\n',
    'notes.txt': 'caf\u00e9 na\u00efve r\u00e9sum\u00e9\n',
  },
  src: {
    'main.js': "console.log('hello from the sample repository');\n",
    lib: { 'util.js': 'module.exports = (a, b) => a + b;\n' },
    'run.sh': { content: '#!/bin/sh\nnode main.js\n', executable: true },
  },
  'guide-link': { symlink: 'docs/guide.md' },
};

// ---- Build what is missing ---------------------------------------------------------------

function ensureBuilt() {
  const modulePath = path.join(root, require(path.join(root, 'package.json')).main);
  const packages = path.join(root, 'node_modules', '@grpc', 'grpc-js');
  const cold = !nodeFs.existsSync(modulePath) || !nodeFs.existsSync(packages);
  // The module alone: the tests and benchmarks of the preset are left for `npm test`. An
  // up-to-date build is a no-op of about a second; after a pull or an edit it rebuilds what
  // changed, as `npm test` does.
  if (cold) console.log('The module is not built yet: running scripts/bootstrap.sh --target orvixfs_node dev (this takes a while).');
  const started = Date.now();
  const r = spawnSync('bash', [path.join(root, 'scripts', 'bootstrap.sh'), '--target', 'orvixfs_node', 'dev'],
    { cwd: root, stdio: 'inherit' });
  if (r.status !== 0) {
    console.error(`bootstrap failed (${r.error ? r.error.message : `exit status ${r.status}`})`);
    process.exit(r.status || 1);
  }
  const seconds = Math.round((Date.now() - started) / 1000);
  if (cold) console.log(`The build is done (${seconds} s); starting the demo.`);
  else if (seconds >= 3) console.log(`Rebuilt what changed (${seconds} s); starting the demo.`);
}

// ---- Printing ------------------------------------------------------------------------------

const say = (text = '') => console.log(text);
const indent = (text, by = '    ') => text.replace(/\n$/, '').split('\n').map((l) => by + l).join('\n');
const size = (n) => (n === 1 ? '1 byte' : `${n} bytes`);
const octal = (mode) => `0${mode.toString(8)}`;
const kind = (s) => (s.isDirectory ? 'directory' : s.isSymbolicLink ? 'symbolic link' : 'file');

// ---- Steps -----------------------------------------------------------------------------------

async function startService(ctx) {
  const service = require(path.join(root, 'tests', 'fake-service'));
  ctx.service = await service.start({});
  const seeded = ctx.service.control('seed', { org: ORG, name: REPO, description: 'demo', files: SAMPLE_FILES });
  say(`  listening on ${ctx.service.base_url()}`);
  say(`  seeded ${ORG}/${REPO}: bookmark "${seeded.default_bookmark}", commit ${seeded.commit_oid.slice(0, 12)}`);
}

async function mount(ctx) {
  const { OrvixFileSystem } = require(root);
  const started = Date.now();
  ctx.fs = await OrvixFileSystem.createAsync({
    org: ORG,
    accessToken: ctx.service.token(),
    repos: [],
    layout: JSON.stringify({ [MOUNT]: { kind: 'repo', name: REPO, mode: 'rw' } }),
    apiBaseUrl: ctx.service.base_url(),
  });
  say(`  ${ORG}/${REPO} mounted read-write at ${MOUNT} (${Date.now() - started} ms)`);
  say(`  top level: ${(await ctx.fs.readdir('/')).join(', ')}`);
}

async function listTree(ctx) {
  const walk = async (dir, depth) => {
    for (const entry of await ctx.fs.readdirWithFileTypes(dir)) {
      const full = `${dir}/${entry.name}`;
      const pad = '  '.repeat(depth + 1);
      if (entry.isDirectory) {
        say(`${pad}${entry.name}/`);
        await walk(full, depth + 1);
      } else if (entry.isSymbolicLink) {
        say(`${pad}${entry.name} -> ${await ctx.fs.readlink(full)}`);
      } else {
        say(`${pad}${entry.name}`);
      }
    }
  };
  say(`  ${MOUNT}/`);
  await walk(MOUNT, 1);
}

async function statFiles(ctx) {
  for (const [p, how] of [[`${MOUNT}/src`, 'stat'], [`${MOUNT}/src/run.sh`, 'stat'], [`${MOUNT}/guide-link`, 'lstat'],
    [`${MOUNT}/guide-link`, 'stat']]) {
    const s = await ctx.fs[how](p);
    const when = new Date(s.mtime).toISOString();
    say(`  ${how.padEnd(5)} ${p.padEnd(22)} ${kind(s).padEnd(13)} mode ${octal(s.mode)}  ${size(s.size).padEnd(9)} modified ${when}`);
  }
  say(`  realpath ${MOUNT}/guide-link = ${await ctx.fs.realpath(`${MOUNT}/guide-link`)}`);
  for (const p of [`${MOUNT}/docs/guide.md`, `${MOUNT}/docs/missing.md`]) {
    say(`  exists ${p}: ${await ctx.fs.exists(p)}`);
  }
}

async function readFiles(ctx) {
  say(`  ${MOUNT}/README.md:`);
  say(indent(await ctx.fs.readText(`${MOUNT}/README.md`)));
  say(`  ${MOUNT}/guide-link (through the link):`);
  say(indent(await ctx.fs.readText(`${MOUNT}/guide-link`)));
  say(`  ${MOUNT}/.orvixignore:`);
  say(indent(await ctx.fs.readText(`${MOUNT}/.orvixignore`)));
  const notes = `${MOUNT}/docs/notes.txt`;
  say(`  ${notes} as UTF-8: ${JSON.stringify(await ctx.fs.readText(notes))}`);
  say(`  ${notes} as hex:   ${await ctx.fs.readText(notes, 'hex')}`);
  const bytes = await ctx.fs.readBytes(`${MOUNT}/src/main.js`);
  say(`  ${MOUNT}/src/main.js as bytes: a Buffer of ${size(bytes.length)}, base64 ${bytes.toString('base64').slice(0, 24)}...`);
  try {
    await ctx.fs.readText(`${MOUNT}/docs/missing.md`);
  } catch (e) {
    say(`  reading a missing file fails as expected: ${e.message} (code ${e.code}, errorClass ${e.errorClass})`);
  }
}

async function writeFiles(ctx) {
  const file = `${MOUNT}/docs/written.txt`;
  await ctx.fs.writeText(file, 'written from JavaScript\n');
  await ctx.fs.appendText(file, 'and appended to\n');
  say(`  wrote and appended ${file}; read back:`);
  say(indent(await ctx.fs.readText(file)));
  const state = ctx.service.control('repo_state', { repo: `${ORG}/${REPO}` });
  const published = state.changes.map((c) => c.files['docs/written.txt']).filter(Boolean).pop();
  say(`  the service holds it too: ${JSON.stringify(published && published.text)}`);
  await ctx.fs.mkdir(`${MOUNT}/build/out`, true);
  await ctx.fs.writeText(`${MOUNT}/build/out/debug.log`, 'local only\n');
  say(`  ${MOUNT}/build/out/debug.log matches an ignore rule: readable here (${JSON.stringify(await ctx.fs.readText(`${MOUNT}/build/out/debug.log`))}), never published`);
}

// Another writer changes a file through the service; the watcher names it and reads follow.
async function watchAnotherWriter(ctx) {
  const watcher = ctx.fs.watch();
  const file = 'docs/guide.md';
  ctx.service.control('writer_apply', {
    repo: `${ORG}/${REPO}`,
    ops: [{ write_file: { path: file, content: '# Guide\n\nEdited by another writer.\n' } }],
  });
  say(`  another writer changed ${file} on the service`);
  // Its commit follows once the operation has been seen.
  await new Promise((resolve) => setTimeout(resolve, 300));
  ctx.service.control('writer_snapshot', { repo: `${ORG}/${REPO}` });
  let timer;
  const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve('timeout'), 10000); });
  const event = await Promise.race([watcher.next(), timeout]);
  clearTimeout(timer);
  await watcher.close();
  if (event === 'timeout' || event === null) throw new Error('no watch event arrived');
  say(`  watch event: ${JSON.stringify(event)}`);
  say(`  ${MOUNT}/${file} now reads: ${JSON.stringify(await ctx.fs.readText(`${MOUNT}/${file}`))}`);
}

async function moveAndRemove(ctx) {
  const opsSent = () => ctx.service.control('journal', { rpc: 'ApplyOps' }).entries
    .flatMap((e) => e.requests).flatMap((q) => q.ops).map((o) => `${o.kind} ${JSON.stringify(o[o.kind])}`);
  const before = opsSent().length;
  await ctx.fs.mv(`${MOUNT}/docs/guide.md`, `${MOUNT}/docs/handbook.md`);
  say(`  moved docs/guide.md to docs/handbook.md: docs holds ${(await ctx.fs.readdir(`${MOUNT}/docs`)).join(', ')}`);
  await ctx.fs.symlink('docs/handbook.md', `${MOUNT}/handbook-link`);
  say(`  new link handbook-link -> ${await ctx.fs.readlink(`${MOUNT}/handbook-link`)}`);
  await ctx.fs.chmod(`${MOUNT}/src/main.js`, 0o755);
  say(`  chmod 755 src/main.js: mode now ${octal((await ctx.fs.stat(`${MOUNT}/src/main.js`)).mode)}`);
  await ctx.fs.rm(`${MOUNT}/src/lib`, true);
  say(`  removed src/lib recursively: src holds ${(await ctx.fs.readdir(`${MOUNT}/src`)).join(', ')}`);
  try {
    await ctx.fs.rm(MOUNT, true);
  } catch (e) {
    say(`  removing the mount itself is refused: ${e.message} (errorClass ${e.errorClass})`);
  }
  say('  operations sent to the service:');
  for (const op of opsSent().slice(before)) say(`    ${op}`);
}

// Saves the work with a checkpoint: the bookmark moves onto a fresh change on top of it.
async function checkpoint(ctx) {
  const short = (id) => id.slice(0, 12);
  const before = await ctx.fs.currentChange(REPO);
  say(`  working change ${short(before.changeId)} (commit ${short(before.commitOid)}), bookmarks: ${(await ctx.fs.listBookmarks(REPO)).join(', ')}`);
  await ctx.fs.writeText(`${MOUNT}/CHANGELOG.md`, '- tried the orvixfs demo\n');
  say(`  wrote ${MOUNT}/CHANGELOG.md`);
  const { savedChangeOid, activeChangeOid } = await ctx.fs.checkpoint(REPO, 'Demo: edits from JavaScript');
  const saved = ctx.service.control('repo_state', { repo: `${ORG}/${REPO}` }).changes.find((c) => c.change_id === savedChangeOid);
  say(`  checkpoint saved change ${short(savedChangeOid)} "${saved.description}" with ${Object.keys(saved.files).length} files`);
  const now = await ctx.fs.currentChange(REPO);
  say(`  current change is now ${short(now.changeId)} (commit ${short(now.commitOid)})${now.changeId === activeChangeOid ? ', the new one' : ''}`);
  say(`  recent changes: ${(await ctx.fs.listChanges(REPO, 5)).map((c) => short(c.changeId)).join(', ')}`);
  await ctx.fs.createBookmark(REPO, 'demo');
  say(`  bookmarks: ${(await ctx.fs.listBookmarks(REPO)).join(', ')}; CHANGELOG.md still reads ${JSON.stringify(await ctx.fs.readText(`${MOUNT}/CHANGELOG.md`))}`);
}

const steps = [
  ['Start the sample service on 127.0.0.1', startService],
  ['Mount the repository with createAsync', mount],
  ['List the tree', listTree],
  ['Stat files and links', statFiles],
  ['Read files', readFiles],
  ['Write a file and read it back', writeFiles],
  ["Watch another writer's change", watchAnotherWriter],
  ['Move, link, change a mode and remove', moveAndRemove],
  ['Checkpoint, current change and bookmarks', checkpoint],
];

// ---- Run -------------------------------------------------------------------------------------

async function main() {
  ensureBuilt();
  // The stand-in service listens on loopback; no proxy of the environment may sit in between.
  process.env.NO_PROXY = process.env.no_proxy = '127.0.0.1,localhost,::1';
  say('orvixfs demo: a repository of a version-control service presented as a file system');
  const ctx = {};
  try {
    for (const [i, [title, step]] of steps.entries()) {
      say();
      say(`[${i + 1}/${steps.length}] ${title}`);
      await step(ctx);
    }
    say();
    say('Done.');
  } catch (e) {
    const detail = [e.code && `code ${e.code}`, e.errorClass && `errorClass ${e.errorClass}`].filter(Boolean).join(', ');
    console.error(`\nThe demo failed: ${e.message}${detail ? ` (${detail})` : ''}`);
    process.exitCode = 1;
  } finally {
    if (ctx.service) await ctx.service.stop();
  }
}

main();
