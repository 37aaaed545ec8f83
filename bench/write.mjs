// Warm writeText of 4 KiB files against the fake service, sequential and 64 in flight, beside
// fs.promises.writeFile on local disk; prints the ApplyOps calls per file, the failed writes, and
// the latency of stat on other files while the service holds one file's upload.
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
  await fake.control('seed', { org: 'acme', name: 'bench', files: { 'seed.txt': 'x' } });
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

    // One upload held by the service; stat of the other files meanwhile.
    await fake.control('clear_journal');
    await fake.control('fault', { rpc: 'ApplyOps', steps: [{ hang: true }] });
    const held = fs.writeText('/b/p0.txt', body).catch((e) => console.log(`held upload failed: ${e.message}`));
    for (;;) {
      const { entries } = await fake.control('journal', { rpc: 'ApplyOps' });
      if (entries.some((e) => e.fault)) break;
      await new Promise((r) => setTimeout(r, 2));
    }
    const latencies = [];
    const statsStart = process.hrtime.bigint();
    for (let i = 0; i < 400; i++) {
      const start = process.hrtime.bigint();
      await fs.stat(`/b/f${i % files}.txt`);
      latencies.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    const statsMs = Number(process.hrtime.bigint() - statsStart) / 1e6;
    await fake.control('end_streams');
    await held;
    latencies.sort((a, b) => a - b);
    console.log(`stat during a held upload: p50 ${latencies[200].toFixed(3)} ms, p99 ${latencies[395].toFixed(3)} ms, max ${latencies[399].toFixed(3)} ms (400 in ${statsMs.toFixed(0)} ms)`);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
} finally {
  await fake.stop();
}
