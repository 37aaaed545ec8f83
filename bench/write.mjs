// Warm writeText of 4 KiB files against the fake service, sequential and 64 in flight, beside
// fs.promises.writeFile on local disk; prints the ApplyOps calls per file, the failed writes, and
// the latency of stat, readText and readdir of other, cached entries while the service holds one
// call for 3 s: a file's upload, the ApplyOps of an rm, a setMetadata, the GetBlob of a first
// append to a committed file; the first three alone, with another writer committing every
// second (each commit a publication step of the evolution-log task) and with an own
// createBookmark (a snapshot step) started meanwhile.
//   node bench/write.mjs [files]
import { createRequire } from 'node:module';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const { modulePath } = require('../tests/js/module_support.js');
const fakeService = require('../tests/fake-service');
const { OrvixFileSystem } = require(modulePath);

const files = Number(process.argv[2] || 256);
const body = 'x'.repeat(4096);
const HOLD_MS = 3000;

async function timed(label, count, run) {
  const start = process.hrtime.bigint();
  await run();
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  console.log(`${label.padEnd(44)} ${(ms / count).toFixed(3).padStart(9)} ms/file ${(count / (ms / 1000)).toFixed(0).padStart(7)} files/s`);
}

let failures = 0;
async function inFlight(count, limit, one) {
  let next = 0;
  const workers = Array.from({ length: limit }, async () => {
    while (next < count) {
      try {
        await one(next++);
      } catch (e) {
        failures += 1;
        if (failures === 1) console.log(`first failure: ${e.message}`);
      }
    }
  });
  await Promise.all(workers);
}

const fake = await fakeService.spawn();
try {
  await fake.control('seed', {
    org: 'acme',
    name: 'bench',
    files: {
      'seed.txt': 'x',
      // In a directory nothing lists before the append, so that no prefetch reads its blob.
      cold: { 'appended.txt': body },
      d: Object.fromEntries(Array.from({ length: 8 }, (_, i) => [`c${i}.txt`, 'c'])),
    },
  });
  const fs = await OrvixFileSystem.createAsync({
    org: 'acme',
    accessToken: fake.token(),
    repos: [{ name: 'bench', mode: 'rw' }],
    layout: JSON.stringify({ '/b': { kind: 'repo', name: 'bench', mode: 'rw' } }),
    apiBaseUrl: fake.base_url(),
  });
  // Warm: the files exist, so every write replaces content.
  for (let i = 0; i < files; i++) await fs.writeText(`/b/f${i}.txt`, body);
  for (let i = 0; i < 64; i++) await fs.writeText(`/b/p${i}.txt`, body);

  // Cached: the warm files' content and the listing of d.
  for (let i = 0; i < files; i++) await fs.readText(`/b/f${i}.txt`);
  await fs.readdir('/b/d');

  let bookmarks = 0;
  let commits = 0;
  // Steps beside a held call: none, another writer's commit every second, an own createBookmark
  // (with something published to snapshot).
  const steps = {
    alone: async () => () => {},
    'a commit/s': async () => {
      const commit = () => fake.control('writer_apply', {
        repo: 'acme/bench',
        ops: [{ write_file: { path: `w${commits++}.txt`, content: 'theirs' } }],
        snapshot: true,
      }).catch((e) => console.log(`other writer failed: ${e.message}`));
      await commit();
      const timer = setInterval(commit, 1000);
      return () => clearInterval(timer);
    },
    createBookmark: async () => {
      const made = fs.createBookmark('bench', `snap${bookmarks++}`)
        .catch((e) => console.log(`createBookmark failed: ${e.message}`));
      return () => made;
    },
  };

  // stat, readText and readdir of other, cached entries while `start`'s call of `rpc` is held,
  // beside `step`; prints the percentiles of each.
  async function readsDuring(what, rpc, start, step = 'alone') {
    if (step === 'createBookmark') {
      await fs.writeText('/b/published.txt', `p${bookmarks}`);  // for the snapshot to record
    }
    await fake.control('clear_journal');
    await fake.control('fault', { rpc, steps: [{ delay_ms: HOLD_MS }] });
    let settled = false;
    const held = start()
      .catch((e) => console.log(`held ${what} failed: ${e.message}`))
      .finally(() => { settled = true; });
    for (;;) {
      const { entries } = await fake.control('journal', { rpc });
      if (entries.some((e) => e.fault)) break;
      if (settled) {
        console.log(`held ${what} ${step}: the call ended without calling ${rpc}`);
        await fake.control('clear_faults');
        return;
      }
      await new Promise((r) => setTimeout(r, 2));
    }
    const stop = await steps[step]();
    const kinds = {
      stat: (i) => fs.stat(`/b/f${i % files}.txt`),
      readText: (i) => fs.readText(`/b/f${i % files}.txt`),
      readdir: () => fs.readdir('/b/d'),
    };
    const latencies = { stat: [], readText: [], readdir: [] };
    for (let i = 0; !settled; i++) {
      for (const [kind, one] of Object.entries(kinds)) {
        const begun = process.hrtime.bigint();
        await one(i);
        latencies[kind].push(Number(process.hrtime.bigint() - begun) / 1e6);
      }
    }
    await held;
    await stop();
    const line = Object.entries(latencies).map(([kind, all]) => {
      all.sort((a, b) => a - b);
      const at = (q) => all[Math.min(all.length - 1, Math.floor(q * all.length))].toFixed(3);
      return `${kind} p50 ${at(0.5)} p99 ${at(0.99)} max ${all.at(-1).toFixed(3)}`;
    });
    console.log(`held ${what.padEnd(12)} ${step.padEnd(14)} ${line.join(' | ')} ms (${latencies.stat.length} each)`);
  }

  const dir = await mkdtemp(join(tmpdir(), 'orvixfs-bench-write-'));
  try {
    await fake.control('clear_journal');
    await timed('orvixfs writeText 4 KiB, sequential', files, async () => {
      for (let i = 0; i < files; i++) await fs.writeText(`/b/f${i}.txt`, body);
    });
    const sequentialApplies = (await fake.control('journal', { rpc: 'ApplyOps' })).entries.length;
    await timed('fs.promises.writeFile 4 KiB, sequential', files, async () => {
      for (let i = 0; i < files; i++) await writeFile(join(dir, `f${i}.txt`), body);
    });
    await fake.control('clear_journal');
    await timed('orvixfs writeText 4 KiB, 64 in flight', files, () =>
      inFlight(files, 64, (i) => fs.writeText(`/b/f${i}.txt`, body)));
    const parallelApplies = (await fake.control('journal', { rpc: 'ApplyOps' })).entries.length;
    await timed('fs.promises.writeFile 4 KiB, 64 in flight', files, () =>
      inFlight(files, 64, (i) => writeFile(join(dir, `f${i}.txt`), body)));
    console.log(`ApplyOps calls per file: sequential ${(sequentialApplies / files).toFixed(2)}, 64 in flight ${(parallelApplies / files).toFixed(2)}`);
    console.log(`failed writes, 64 in flight: ${failures}`);

    // One call held by the service for HOLD_MS; reads of other, cached entries meanwhile.
    for (const [n, step] of Object.keys(steps).entries()) {
      await fs.writeText(`/b/removed${n}.txt`, body);
      await readsDuring('upload', 'ApplyOps', () => fs.writeText('/b/p0.txt', body), step);
      await readsDuring('rm', 'ApplyOps', () => fs.rm(`/b/removed${n}.txt`), step);
      await readsDuring('setMetadata', 'SetXattrs', () => fs.setMetadata('/b/seed.txt', { k: step }), step);
    }
    await readsDuring('first append', 'GetBlob', () => fs.appendText('/b/cold/appended.txt', 'more'));
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
} finally {
  await fake.stop();
}
