// Warm reads of the module against node:fs on a local copy of the same files.
//
//   node bench/read.mjs [--files 1000] [--dirs 50] [--size 4096] [--seconds 1] [--inflight 64]
//
// The stand-in service runs in a child process (its JavaScript thread is not ours) with one
// repository of `files` files of `size` bytes in `dirs` directories (and one symbolic link per
// directory), mounted at /bench. After a warm-up that stats, lists and reads everything twice,
// each operation is measured for about `seconds`, sequentially (p50 latency) and with 64 calls
// in flight (throughput), on the mount and with fs.promises on the local copy. Beside each
// figure: the CPU time and the context switches (voluntary + involuntary) of this process per
// operation, from process.resourceUsage() around the measurement; the service calls per
// operation come from the service's journal. A raw ResolvePath round trip (gRPC from this process) is the reference of
// readText's cost.
//
// Hostile names (`--names 4096`, 0 to leave out; rounded down to a power of two): one directory
// of alphanumeric names crafted to share one libstdc++ std::hash value, beside one of random
// names of the same length and count. For each, the first stat of every name (the directory's
// names enter the maps) and then the warm stat p50, so a map that hashes names with std::hash
// shows as a cost that grows with the square of the count.
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, symlinkSync } from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith('--')) acc.push([a.slice(2), Number(all[i + 1])]);
  return acc;
}, []));
const FILES = args.files ?? 1000;
const DIRS = args.dirs ?? 50;
const SIZE = args.size ?? 4096;
const SECONDS = args.seconds ?? 1;
const IN_FLIGHT = args.inflight ?? 64;
const NAMES = args.names ?? 4096;
const MOUNT = '/bench';

process.env.NO_PROXY = process.env.no_proxy = '127.0.0.1,localhost,::1';

// ---- The repository and its local copy -------------------------------------------------

function content(i) {
  const line = `file ${i} `.padEnd(64, '.') + '\n';
  return line.repeat(Math.ceil(SIZE / line.length)).slice(0, SIZE);
}
const files = [];
const dirs = [];
const tree = {};
for (let d = 0; d < DIRS; d++) {
  const dir = `d${String(d).padStart(2, '0')}`;
  dirs.push(dir);
  tree[dir] = {};
}
for (let i = 0; i < FILES; i++) {
  const dir = dirs[i % DIRS];
  const name = `f${String(i).padStart(4, '0')}.txt`;
  tree[dir][name] = content(i);
  files.push(`${dir}/${name}`);
}
const links = [];
for (const dir of dirs) {
  tree[dir]['link'] = { symlink: Object.keys(tree[dir])[0] };
  links.push(`${dir}/link`);
}
// Names of one std::hash<std::string> value (libstdc++: seed 0xc70f6907, 8-byte words w taken
// as h = (h ^ f(w)) * M, f(w) = mix(w * M) * M, mix(v) = v ^ (v >> 47)). Each 16-byte slot is one
// of two word pairs that leave the state alike, so `slots` slots give 2^slots names.
function collidingNames(slots) {
  const MASK = (1n << 64n) - 1n;
  const M = 0xc6a4a7935bd1e995n;
  let inv = M;
  for (let i = 0; i < 6; i++) inv = (inv * ((2n - M * inv) & MASK)) & MASK;
  const mix = (v) => v ^ (v >> 47n);
  const f = (w) => (mix((w * M) & MASK) * M) & MASK;
  const fInv = (y) => (mix((y * inv) & MASK) * inv) & MASK;
  const alnum = '0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ';
  const isAlnum = new Uint8Array(256);
  for (const c of alnum) isAlnum[c.charCodeAt(0)] = 1;
  const word = () => {
    let w = 0n;
    for (let i = 0; i < 8; i++) w |= BigInt(alnum.charCodeAt(Math.floor(Math.random() * 62))) << BigInt(8 * i);
    return w;
  };
  const wordIsAlnum = (w) => { for (let i = 0n; i < 64n; i += 8n) if (!isAlnum[Number((w >> i) & 0xffn)]) return false; return true; };
  const text = (w) => { let t = ''; for (let i = 0n; i < 64n; i += 8n) t += String.fromCharCode(Number((w >> i) & 0xffn)); return t; };
  let h = 0xc70f6907n ^ ((BigInt(16 * slots) * M) & MASK);
  const sides = [];
  for (let s = 0; s < slots; s++) {
    const a = word();
    let a2 = word();
    while (a2 === a) a2 = word();
    const x = (((h ^ f(a)) * M) & MASK) ^ (((h ^ f(a2)) * M) & MASK);
    let b;
    let b2;
    do { b = word(); b2 = fInv(f(b) ^ x); } while (!wordIsAlnum(b2));
    h = ((((h ^ f(a)) * M) & MASK ^ f(b)) * M) & MASK;
    sides.push([text(a) + text(b), text(a2) + text(b2)]);
  }
  const names = [];
  for (let pick = 0; pick < 2 ** slots; pick++) names.push(sides.map((pair, s) => pair[(pick >> s) & 1]).join(''));
  return names;
}
const SLOTS = NAMES > 0 ? Math.floor(Math.log2(NAMES)) : 0;
const hostileNames = SLOTS > 0 ? collidingNames(SLOTS) : [];
const randomNames = hostileNames.map(() => {
  const alnum = '0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ';
  return Array.from({ length: 16 * SLOTS }, () => alnum[Math.floor(Math.random() * 62)]).join('');
});
if (hostileNames.length) {
  tree.hostile = Object.fromEntries(hostileNames.map((n) => [n, 'x']));
  tree.random = Object.fromEntries(randomNames.map((n) => [n, 'x']));
}

const local = mkdtempSync(path.join(os.tmpdir(), 'orvix-read-bench-'));
for (const dir of dirs) mkdirSync(path.join(local, dir));
for (const f of files) writeFileSync(path.join(local, f), tree[path.dirname(f)][path.basename(f)]);
for (const l of links) symlinkSync(tree[path.dirname(l)]['link'].symlink, path.join(local, l));

// ---- Measurement --------------------------------------------------------------------------

const now = () => process.hrtime.bigint();

// Runs `measure`, adding this process's CPU microseconds and context switches per operation.
async function withUsage(measure) {
  const before = process.resourceUsage();
  const result = await measure();
  const after = process.resourceUsage();
  const cpu = after.userCPUTime + after.systemCPUTime - before.userCPUTime - before.systemCPUTime;
  const switches = after.voluntaryContextSwitches + after.involuntaryContextSwitches -
    before.voluntaryContextSwitches - before.involuntaryContextSwitches;
  return { ...result, cpu: cpu / result.count, switches: switches / result.count };
}

// Sequential calls for about SECONDS: p50 in microseconds.
async function sequential(op, keys) {
  const samples = [];
  const end = now() + BigInt(Math.round(SECONDS * 1e9));
  for (let i = 0; now() < end || samples.length < 100; i++) {
    const t = now();
    await op(keys[i % keys.length]);
    samples.push(Number(now() - t) / 1e3);
  }
  samples.sort((a, b) => a - b);
  return { p50: samples[Math.floor(samples.length / 2)], count: samples.length };
}

// IN_FLIGHT callers for about SECONDS: operations per second.
async function throughput(op, keys) {
  let done = 0;
  let next = 0;
  const start = now();
  const end = start + BigInt(Math.round(SECONDS * 1e9));
  const worker = async () => {
    while (now() < end) {
      await op(keys[next++ % keys.length]);
      done++;
    }
  };
  await Promise.all(Array.from({ length: IN_FLIGHT }, worker));
  return { rate: done / (Number(now() - start) / 1e9), count: done };
}

// ---- Run ----------------------------------------------------------------------------------------

const service = require(path.join(root, 'tests', 'fake-service'));
const { OrvixFileSystem } = require(root);
const fake = await service.spawn({});
try {
  await fake.control('seed', { org: 'bench', name: 'repo', files: tree });
  const fs = await OrvixFileSystem.createAsync({
    org: 'bench', accessToken: fake.token(), repos: [], apiBaseUrl: fake.base_url(),
    layout: JSON.stringify({ [MOUNT]: { kind: 'repo', name: 'repo', mode: 'ro' } }),
  });
  const onMount = (f) => `${MOUNT}/${f}`;
  const onDisk = (f) => path.join(local, f);

  // Warm-up: everything stat'ed, listed and read, twice.
  for (let round = 0; round < 2; round++) {
    await Promise.all(dirs.map((d) => fs.readdir(onMount(d))));
    await Promise.all(files.map((f) => fs.stat(onMount(f))));
    await Promise.all(files.map((f) => fs.readText(onMount(f))));
    await Promise.all(files.map((f) => fsp.readFile(onDisk(f), 'utf8')));
  }
  const check = await fs.readText(onMount(files[7]));
  if (check !== content(7)) throw new Error('the mount read other content than was seeded');

  // The reference: one ResolvePath round trip, as the module's direct read sends it.
  await fake.control('clear_journal');
  await fs.readText(onMount(files[0]));
  const sent = (await fake.control('journal', { rpc: 'ResolvePath' })).entries.at(-1);
  let resolveRoundTrip = null;
  if (sent && sent.requests[0]) {
    const { connect } = require(path.join(root, 'tests', 'fake-service', 'test_client.js'));
    const client = connect(fake);
    const r = sent.requests[0];
    const request = { repo_id: r.repo_id, path: r.path };
    if (r.view && r.view.change) request.view = { change: { change_id: { value: Buffer.from(r.view.change.change_id.value, 'hex') } } };
    else if (r.view && r.view.commit) request.view = { commit: { commit_oid: { value: Buffer.from(r.view.commit.commit_oid.value, 'hex') } } };
    for (let i = 0; i < 200; i++) await client.call('ResolvePath', request);
    resolveRoundTrip = (await sequential(() => client.call('ResolvePath', request), [0])).p50;
    client.client.close();
  }

  const exists = (p) => fsp.access(p).then(() => true, () => false);
  const ops = [
    ['stat', files, (f) => fs.stat(onMount(f)), (f) => fsp.stat(onDisk(f))],
    ['lstat', links, (f) => fs.lstat(onMount(f)), (f) => fsp.lstat(onDisk(f))],
    ['exists', files, (f) => fs.exists(onMount(f)), (f) => exists(onDisk(f))],
    ['readdir', dirs, (d) => fs.readdir(onMount(d)), (d) => fsp.readdir(onDisk(d))],
    ['readdirWithFileTypes', dirs, (d) => fs.readdirWithFileTypes(onMount(d)), (d) => fsp.readdir(onDisk(d), { withFileTypes: true })],
    ['readlink', links, (f) => fs.readlink(onMount(f)), (f) => fsp.readlink(onDisk(f))],
    ['realpath', links, (f) => fs.realpath(onMount(f)), (f) => fsp.realpath(onDisk(f))],
    ['readText', files, (f) => fs.readText(onMount(f)), (f) => fsp.readFile(onDisk(f), 'utf8')],
  ];
  const only = process.env.BENCH_OPS ? process.env.BENCH_OPS.split(',') : null;
  const rows = [];
  for (const [name, keys, mine, theirs] of ops) {
    if (only && !only.includes(name)) continue;
    await fake.control('clear_journal');
    const seq = await withUsage(() => sequential(mine, keys));
    const thr = await withUsage(() => throughput(mine, keys));
    const calls = (await fake.control('journal', {})).entries.length;
    const base = { seq: await withUsage(() => sequential(theirs, keys)), thr: await withUsage(() => throughput(theirs, keys)) };
    rows.push({ name, seq, thr, base, callsPerOp: calls / (seq.count + thr.count) });
  }

  // Hostile names beside random ones: the first stat of each name, then the warm stat.
  const nameRows = [];
  if (hostileNames.length && !(only && !only.includes('names'))) {
    for (const [dir, names] of [['random', randomNames], ['hostile', hostileNames]]) {
      const t = now();
      for (const n of names) await fs.stat(`${MOUNT}/${dir}/${n}`);
      const first = Number(now() - t) / 1e6;
      const warm = await sequential((n) => fs.stat(`${MOUNT}/${dir}/${n}`), names);
      nameRows.push({ dir, first, warm: warm.p50 });
    }
  }

  const f1 = (n) => n.toFixed(1);
  const f2 = (n) => n.toFixed(2);
  const us = (n) => f1(n).padStart(6);
  console.log(`warm reads: ${FILES} files of ${SIZE} bytes in ${DIRS} directories; ${SECONDS} s per measurement, ` +
    `${IN_FLIGHT} in flight for throughput; node ${process.version}, ${os.cpus().length} CPUs, load ${os.loadavg()[0].toFixed(1)}`);
  console.log('us/op: wall time per operation (sequential: p50; in flight: 1 / throughput); cpu: CPU us per operation; cs: context switches per operation');
  console.log();
  console.log('                      |            sequential: module / fs.promises           |            ' +
    `${IN_FLIGHT} in flight: module / fs.promises           |`);
  console.log('operation             | us/op mine  theirs  ratio |  cpu mine theirs | cs mine theirs | ' +
    'us/op mine  theirs  ratio |  cpu mine theirs | cs mine theirs | service calls/op');
  for (const r of rows) {
    const cols = (m, t, p50) => {
      const a = p50 ? m.p50 : 1e6 / m.rate;
      const b = p50 ? t.p50 : 1e6 / t.rate;
      return `${us(a)}  ${us(b)}  ${f2(a / b).padStart(5)}x | ${us(m.cpu)} ${us(t.cpu)} | ${f2(m.switches).padStart(5)} ${f2(t.switches).padStart(5)}`;
    };
    console.log(`${r.name.padEnd(21)} |  ${cols(r.seq, r.base.seq, true)} |  ${cols(r.thr, r.base.thr, false)} | ${r.callsPerOp.toFixed(3).padStart(8)}`);
  }
  console.log();
  if (nameRows.length) {
    console.log(`${hostileNames.length} names of ${16 * SLOTS} alphanumeric bytes in one directory: ` +
      'crafted to share one std::hash value, or random');
    for (const r of nameRows) {
      console.log(`  ${r.dir.padEnd(8)} first stat of every name ${f1(r.first).padStart(8)} ms; warm stat p50 ${f1(r.warm).padStart(6)} us`);
    }
    console.log();
  }
  const stat = rows.find((r) => r.name === 'stat');
  const read = rows.find((r) => r.name === 'readText');
  if (resolveRoundTrip !== null && stat && read) {
    console.log(`ResolvePath round trip (gRPC from this process, p50): ${f1(resolveRoundTrip)} us; ` +
      `readText p50 ${f1(read.seq.p50)} us against round trip + warm stat ${f1(resolveRoundTrip + stat.seq.p50)} us`);
  }
} finally {
  await fake.stop();
  rmSync(local, { recursive: true, force: true });
}
