// Warm writeText of 4 KiB files against the fake service, sequential and 64 in flight, beside
// fs.promises.writeFile on local disk; prints the ApplyOps calls per file, the failed writes, and
// the latency of stat on other files while the service holds one call for 3 s: a file's upload,
// the ApplyOps of an rm, the GetBlob of a first append to a committed file.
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
    files: { 'seed.txt': 'x', 'removed.txt': body, 'appended.txt': body },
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

  // Stats of the warm files while `start`'s call of `rpc` is held; prints their percentiles.
  async function statDuring(what, rpc, start) {
    await fake.control('clear_journal');
    await fake.control('fault', { rpc, steps: [{ delay_ms: HOLD_MS }] });
    let settled = false;
    const held = start()
      .catch((e) => console.log(`held ${what} failed: ${e.message}`))
      .finally(() => { settled = true; });
    for (;;) {
      const { entries } = await fake.control('journal', { rpc });
      if (entries.some((e) => e.fault)) break;
      await new Promise((r) => setTimeout(r, 2));
    }
    const latencies = [];
    const statsStart = process.hrtime.bigint();
    for (let i = 0; !settled; i++) {
      const begun = process.hrtime.bigint();
      await fs.stat(`/b/f${i % files}.txt`);
      latencies.push(Number(process.hrtime.bigint() - begun) / 1e6);
    }
    const statsMs = Number(process.hrtime.bigint() - statsStart) / 1e6;
    await held;
    latencies.sort((a, b) => a - b);
    const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))].toFixed(3);
    console.log(`stat during a held ${what.padEnd(12)} p50 ${at(0.5)} ms, p99 ${at(0.99)} ms, ` +
      `max ${latencies.at(-1).toFixed(3)} ms (${latencies.length} in ${statsMs.toFixed(0)} ms)`);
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

    // One call held by the service for HOLD_MS: an upload, the ApplyOps of an rm, the GetBlob
    // of a first append to a committed file; stat of other, cached files meanwhile.
    await statDuring('upload', 'ApplyOps', () => fs.writeText('/b/p0.txt', body));
    await statDuring('rm', 'ApplyOps', () => fs.rm('/b/removed.txt'));
    await statDuring('first append', 'GetBlob', () => fs.appendText('/b/appended.txt', 'more'));
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
} finally {
  await fake.stop();
}
