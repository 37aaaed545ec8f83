'use strict';
// The module in whole processes: crashes, WebAssembly traps, exits, worker threads.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath, testingModulePath, runScript, crashLine } = require('./module_support');

const M = JSON.stringify(modulePath);
const T = JSON.stringify(testingModulePath);

// Under the sanitizers (the module suites' asan run preloads them) the sanitizer reports the
// fault itself.
const sanitized = /lib[at]san/.test(process.env.LD_PRELOAD || '');

test('a fatal signal prints the crash line once and ends the process with that signal', { skip: sanitized && 'sanitizer build' }, () => {
  for (const [kind, signal] of [['segv', 'SIGSEGV'], ['abort', 'SIGABRT'], ['worker-stack-overflow', 'SIGSEGV']]) {
    const r = runScript(`require(${T}).crash(${JSON.stringify(kind)})`);
    assert.equal(r.signal, signal, `${kind}: ${r.stderr}`);
    assert.equal(r.stderr.split(crashLine).length - 1, 1, `${kind}: ${JSON.stringify(r.stderr)}`);
  }
});

test('a WebAssembly out-of-bounds trap caught by JavaScript goes on without a crash line', () => {
  // (module (memory 1) (func (export "load") (param i32) (result i32) local.get 0 i32.load))
  const r = runScript(`
    require(${M});
    const bytes = new Uint8Array([0,97,115,109,1,0,0,0,1,6,1,96,1,127,1,127,3,2,1,0,5,3,1,0,1,7,8,1,4,108,111,97,100,0,0,10,9,1,7,0,32,0,40,2,0,11]);
    const { exports } = new WebAssembly.Instance(new WebAssembly.Module(bytes));
    let caught = 0;
    for (let i = 0; i < 5; i++) {
      try { exports.load(0x7ffffff0); } catch (e) { if (e instanceof WebAssembly.RuntimeError) caught++; }
    }
    console.log(caught, exports.load(0));`);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), '5 0');
  assert.equal(r.stderr, '');
});

test('an idle module keeps no event loop alive: exit with no work, and after work settled', () => {
  const idle = runScript(`require(${M})`, { timeout: 10000 });
  assert.equal(idle.status, 0, idle.stderr);
  assert.equal(idle.stderr, '');
  // Calls settled: the process ends on its own (a kept reference would hang it to the timeout).
  const after = runScript(`
    const fs = require(${T}).makeCorelessFileSystem();
    Promise.allSettled(Array.from({ length: 200 }, (_, i) => fs.stat('/f' + i))).then((r) => console.log(r.length));`,
  { timeout: 10000 });
  assert.equal(after.status, 0, after.stderr);
  assert.equal(after.stdout.trim(), '200');
});

test('process.exit with calls in flight ends cleanly', () => {
  const r = runScript(`
    const fs = require(${T}).makeCorelessFileSystem();
    for (let i = 0; i < 500; i++) fs.writeBytes('/f', Buffer.alloc(1024)).catch(() => {});
    process.exit(3);`, { timeout: 10000 });
  assert.equal(r.status, 3, r.stderr);
  assert.equal(r.signal, null);
  assert.equal(r.stderr, '');
});

test('worker threads load the module, call it, and terminate with calls in flight', () => {
  const r = runScript(`
    const { Worker } = require('node:worker_threads');
    const source = \`
      const { parentPort } = require('node:worker_threads');
      const m = require(${T.replace(/\\/g, '\\\\')});
      const fs = m.makeCorelessFileSystem();
      fs.stat('/a').catch((e) => {
        parentPort.postMessage([Object.keys(m).length, e.code, e.errorClass, fs.resolvePath('/a', '../b')]);
        for (let i = 0; i < 200; i++) fs.readText('/x').catch(() => {});
      });\`;
    const run = () => new Promise((resolve, reject) => {
      const w = new Worker(source, { eval: true });
      w.once('message', async (msg) => { await w.terminate(); resolve(msg); });
      w.once('error', reject);
    });
    // After the workers are gone no thread of the binding's pools is left.
    const ours = () => require('node:fs').readdirSync('/proc/self/task')
      .map((t) => require('node:fs').readFileSync('/proc/self/task/' + t + '/comm', 'utf8').trim())
      .filter((name) => name.startsWith('orvix-napi'));
    Promise.all([run(), run(), run()]).then((all) => console.log(JSON.stringify([...all, ours()])));`, { timeout: 20000 });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, '');
  const all = JSON.parse(r.stdout);
  assert.deepEqual(all.pop(), []);
  assert.equal(all.length, 3);
  for (const msg of all) assert.deepEqual(msg, [6, 'GenericFailure', 'fatal', '/b']);
});

test('a worker that exits by itself with calls in flight ends cleanly too', () => {
  const r = runScript(`
    const { Worker } = require('node:worker_threads');
    const w = new Worker(\`
      const fs = require(${T.replace(/\\/g, '\\\\')}).makeCorelessFileSystem();
      for (let i = 0; i < 300; i++) fs.readBytes('/x').catch(() => {});
      process.exit(0);\`, { eval: true });
    w.on('exit', (code) => console.log('exit', code));`, { timeout: 20000 });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'exit 0');
  assert.equal(r.stderr, '');
});
