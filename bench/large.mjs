// A whole-file read of one large file, with and without local state in its repository, against
// streaming the same blob with a bare GetBlob call.
//
//   node bench/large.mjs [--mib 256] [--rounds 3]
//
// The stand-in service runs in a child process with one repository holding `big.bin` of `mib`
// MiB. "without local state" is the direct read of a committed file; "with local state" first
// writes an ignored file into the repository (it lives only in the local heap), so the read goes
// through an inode and its ranges. Each read is checked against the seeded content; the figures
// are the best time of `rounds`, the GetBlob calls per read (from the service's journal) and the
// peak resident memory the read adds, against the file's size: the kernel's high-water mark,
// reset before each read (Linux), else the resident set sampled every 2 ms, which misses short
// peaks. Memory the allocator kept from earlier rounds and reuses is not counted.
import { createRequire } from 'node:module';
import nodeFs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith('--')) acc.push([a.slice(2), Number(all[i + 1])]);
  return acc;
}, []));
const MIB = args.mib ?? 256;
const ROUNDS = args.rounds ?? 3;
const SIZE = MIB * 1024 * 1024;
const MOUNT = '/bench';

process.env.NO_PROXY = process.env.no_proxy = '127.0.0.1,localhost,::1';

// Printable content that differs along the file, so a misplaced range shows.
function content() {
  const line = (i) => `line ${i} `.padEnd(63, '.') + '\n';
  const block = Array.from({ length: 1024 }, (_, i) => line(i)).join('');
  const parts = [];
  for (let n = 0; n * block.length < SIZE; n++) parts.push(block.replace(/^line/, `b${n}`));
  return parts.join('').slice(0, SIZE);
}

const now = () => process.hrtime.bigint();

// The process's resident set and its high-water mark since the last reset, in bytes; the mark
// is reset by writing 5 to clear_refs. None where /proc does not give them.
const statusBytes = (key) => {
  try {
    const m = nodeFs.readFileSync('/proc/self/status', 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) * 1024 : null;
  } catch {
    return null;
  }
};
function resetPeak() {
  try {
    nodeFs.writeFileSync('/proc/self/clear_refs', '5');
    return statusBytes('VmHWM') !== null;
  } catch {
    return false;
  }
}

// Runs `op`: its time and the peak resident memory it added.
async function measured(op) {
  global.gc?.();
  const marked = resetPeak();
  const base = marked ? statusBytes('VmRSS') : process.memoryUsage().rss;
  let peak = base;
  const timer = marked ? null : setInterval(() => { peak = Math.max(peak, process.memoryUsage().rss); }, 2);
  const t = now();
  const out = await op();
  const ms = Number(now() - t) / 1e6;
  if (timer) clearInterval(timer);
  peak = Math.max(peak, marked ? statusBytes('VmHWM') : process.memoryUsage().rss);
  return { out, ms, added: peak - base };
}

const service = require(path.join(root, 'tests', 'fake-service'));
const { OrvixFileSystem } = require(root);
const fake = await service.spawn({});
try {
  const text = content();
  await fake.control('seed', { org: 'bench', name: 'repo', files: { 'big.bin': text } });
  const expected = Buffer.from(text);
  const fs = await OrvixFileSystem.createAsync({
    org: 'bench', accessToken: fake.token(), repos: [], apiBaseUrl: fake.base_url(),
    layout: JSON.stringify({ [MOUNT]: { kind: 'repo', name: 'repo', mode: 'rw' } }),
  });
  const file = `${MOUNT}/big.bin`;

  async function rounds(label) {
    const runs = [];
    for (let i = 0; i < ROUNDS; i++) {
      await fake.control('clear_journal');
      const r = await measured(() => fs.readBytes(file));
      if (!expected.equals(r.out)) throw new Error(`${label}: the read gave other bytes than were seeded`);
      r.getBlobs = (await fake.control('journal', { rpc: 'GetBlob' })).entries.length;
      r.out = null;
      runs.push(r);
    }
    return runs;
  }

  const without = await rounds('without local state');
  await fs.writeText(`${MOUNT}/.notes.swp`, 'local only');
  const withLocal = await rounds('with local state');

  // The reference: the same blob streamed with a bare GetBlob from this process.
  await fake.control('clear_journal');
  await fs.readBytes(file);
  const sent = (await fake.control('journal', { rpc: 'GetBlob' })).entries.at(-1);
  let bare = null;
  if (sent && sent.requests[0]) {
    const { connect } = require(path.join(root, 'tests', 'fake-service', 'test_client.js'));
    const client = connect(fake);
    const r = sent.requests[0];
    const request = { repo_id: r.repo_id, blob_oid: { value: Buffer.from(r.blob_oid.value, 'hex') } };
    const times = [];
    for (let i = 0; i < ROUNDS; i++) {
      const t = now();
      const { messages, error } = await client.readAll('GetBlob', request);
      if (error) throw error;
      const bytes = Buffer.concat(messages.map((m) => m.data ?? m.chunk ?? Buffer.alloc(0)));
      times.push(Number(now() - t) / 1e6);
      if (bytes.length !== SIZE) throw new Error(`bare GetBlob gave ${bytes.length} bytes`);
    }
    bare = Math.min(...times);
    client.client.close();
  }

  const best = (runs) => runs.reduce((a, b) => (a.ms <= b.ms ? a : b));
  const peak = (runs) => Math.max(...runs.map((r) => r.added));
  console.log(`readBytes of one ${MIB} MiB file; best of ${ROUNDS}; node ${process.version}, ${os.cpus().length} CPUs`);
  console.log();
  console.log('case                  time ms   vs bare GetBlob   GetBlob calls/read   peak added   x file');
  for (const [label, runs] of [['without local state', without], ['with local state', withLocal]]) {
    const b = best(runs);
    const calls = Math.max(...runs.map((r) => r.getBlobs));
    const ratio = bare === null ? '-' : (b.ms / bare).toFixed(2);
    console.log(`${label.padEnd(20)}  ${b.ms.toFixed(0).padStart(7)}   ${ratio.padStart(15)}   ${String(calls).padStart(18)}` +
      `   ${((peak(runs) / 1048576).toFixed(0) + ' MiB').padStart(10)}   ${(peak(runs) / SIZE).toFixed(2).padStart(6)}`);
  }
  if (bare !== null) console.log(`bare GetBlob stream from this process: ${bare.toFixed(0)} ms`);
} finally {
  await fake.stop();
}
