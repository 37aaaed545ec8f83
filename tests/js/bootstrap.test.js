'use strict';
// scripts/bootstrap.sh's apt_update against a stand-in apt-get that fails, as apt-get does, while
// another process holds the lists lock (here a file held with flock).
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const nodeFs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const bootstrap = path.resolve(__dirname, '..', '..', 'scripts', 'bootstrap.sh');

const FAKE_APT = `#!/usr/bin/env bash
printf '%s\\n' "$*" >>"$APT_CALLS"
if [[ -n $APT_ERROR ]]; then echo "$APT_ERROR" >&2; exit 100; fi
if ! flock -n "$APT_LISTS_LOCK" true; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
`;

// Holds `file` with flock until the returned process ends (after `seconds`, or when killed).
async function holdLock(file, seconds) {
  // One process that holds the lock and sleeps: killing it releases the lock.
  const holder = spawn('bash', ['-c', `exec 9>"$1" && flock 9 && echo held && exec sleep ${seconds}`, 'hold', file], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    holder.once('error', reject);
    holder.stdout.once('data', resolve);
  });
  return holder;
}

test('apt_update waits for the apt lists lock another apt-get holds, and only for that lock', async () => {
  const dir = nodeFs.mkdtempSync(path.join(os.tmpdir(), 'orvix-bootstrap-'));
  try {
    nodeFs.writeFileSync(path.join(dir, 'apt-get'), FAKE_APT, { mode: 0o755 });
    const lock = path.join(dir, 'lists.lock');
    nodeFs.writeFileSync(lock, '');
    const cases = [
      // Released after 3 s: the update runs once the lock is free.
      { name: 'held for a while', hold: 3, wait: 60, status: 0, retried: true, stderr: /^$/ },
      { name: 'held past the wait', hold: 60, wait: 1, status: 1, retried: false, stderr: /Could not get lock \/var\/lib\/apt\/lists\/lock/ },
      { name: 'another failure', hold: 0, wait: 60, status: 1, retried: false, error: 'E: Release file not found', stderr: /^E: Release file not found\n$/ },
    ];
    for (const c of cases) {
      const calls = path.join(dir, `${c.hold}-${c.wait}.calls`);
      const holder = c.hold ? await holdLock(lock, c.hold) : null;
      try {
        const r = spawnSync('bash', ['-c', `source "$1" && apt_wait=(-o DPkg::Lock::Timeout=900) && apt_update ${c.wait}`, 'test', bootstrap], {
          encoding: 'utf8',
          timeout: 120000,
          env: { ...process.env, PATH: `${dir}:${process.env.PATH}`, APT_CALLS: calls, APT_LISTS_LOCK: lock, APT_ERROR: c.error ?? '' },
        });
        assert.equal(r.status, c.status, `${c.name}: ${r.stderr}`);
        assert.match(r.stderr, c.stderr, c.name);
        const made = nodeFs.readFileSync(calls, 'utf8').trim().split('\n');
        assert.ok(made.every((args) => args === '-o DPkg::Lock::Timeout=900 update -qq'), `${c.name}: ${made}`);
        if (c.retried) assert.ok(made.length > 1, `${c.name}: ${made.length} calls`);
        if (c.error) assert.equal(made.length, 1, c.name);
      } finally {
        holder?.kill();
      }
    }
  } finally {
    nodeFs.rmSync(dir, { recursive: true, force: true });
  }
});
