'use strict';
// `npm start`: the demo runs every step and ends its process by itself.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const nodeFs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

// Preloaded into the demo: when it prints "Done.", writes to DEMO_TIMERS_OUT the delays of the
// timers the demo set that have neither run nor been cleared (each would keep the process alive).
const TIMER_PROBE = `
const pending = new Map();
const set = global.setTimeout;
const clear = global.clearTimeout;
global.setTimeout = function (fn, ms, ...args) {
  const timer = set(function (...a) { pending.delete(timer); return fn.apply(this, a); }, ms, ...args);
  if (/scripts[\\\\/]demo\\.js/.test(new Error().stack)) pending.set(timer, ms);
  return timer;
};
global.clearTimeout = function (timer) { pending.delete(timer); return clear(timer); };
const log = console.log;
console.log = function (...a) {
  if (a[0] === 'Done.') require('node:fs').writeFileSync(process.env.DEMO_TIMERS_OUT, JSON.stringify([...pending.values()]));
  return log.apply(this, a);
};
`;

test('the demo runs to its end and exits by itself with status 0, no timer of its own left', () => {
  const dir = nodeFs.mkdtempSync(path.join(os.tmpdir(), 'orvix-demo-'));
  try {
    const probe = path.join(dir, 'probe.js');
    const timers = path.join(dir, 'timers.json');
    nodeFs.writeFileSync(probe, TIMER_PROBE);
    // A hang check: the demo takes seconds; a handle left behind keeps the process alive.
    const limit = 120000;
    const r = spawnSync(process.execPath, ['--require', probe, path.join(root, 'scripts', 'demo.js')], {
      cwd: root,
      encoding: 'utf8',
      timeout: limit,
      killSignal: 'SIGKILL',
      env: { ...process.env, DEMO_TIMERS_OUT: timers },
    });
    assert.equal(r.error?.code, undefined, `the demo did not exit within ${limit / 1000} s:\n${r.stdout}\n${r.stderr}`);
    assert.equal(r.status, 0, `${r.stdout}\n${r.stderr}`);
    assert.equal(r.stderr, '');
    // The last step ran (its number is the count of steps), and nothing follows "Done.".
    assert.match(r.stdout, /\n\[(\d+)\/\1\] [^\n]+\n[^]*\n\nDone\.\n$/);
    assert.deepEqual(JSON.parse(nodeFs.readFileSync(timers, 'utf8')), [], 'timers of the demo still pending at "Done."');
  } finally {
    nodeFs.rmSync(dir, { recursive: true, force: true });
  }
});
