'use strict';
// The module in whole processes: crashes, WebAssembly traps, exits, worker threads.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath, testingModulePath, fakeServicePath, runScript, runWithFileSystem, crashLine } = require('./module_support');

const M = JSON.stringify(modulePath);
const T = JSON.stringify(testingModulePath);

// Under the sanitizers (the module suites' asan run preloads them) the sanitizer reports the
// fault itself.
const sanitized = /lib[at]san/.test(process.env.LD_PRELOAD || '');

test('a fatal signal prints the crash line once and ends the process with that signal', { skip: sanitized && 'sanitizer build' }, () => {
  // A stack overflow is reported only from a thread with a signal stack: the pool's, and the
  // JavaScript thread of every environment (the main one and a worker's).
  const inWorker = (kind) => `new (require('node:worker_threads').Worker)(${JSON.stringify(`require(${T}).crash('${kind}')`)}, { eval: true })`;
  const cases = [
    ['segv', 'SIGSEGV'],
    ['abort', 'SIGABRT'],
    ['worker-stack-overflow', 'SIGSEGV'],
    ['stack-overflow', 'SIGSEGV'],
    ['stack-overflow', 'SIGSEGV', inWorker('stack-overflow')],
    ['stack-overflow', 'SIGSEGV', `require(${T}); ${inWorker('stack-overflow')}`],
  ];
  for (const [kind, signal, source = `require(${T}).crash(${JSON.stringify(kind)})`] of cases) {
    const r = runScript(source);
    assert.equal(r.signal, signal, `${source}: ${r.stderr}`);
    assert.equal(r.stderr.split(crashLine).length - 1, 1, `${source}: ${JSON.stringify(r.stderr)}`);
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
  const after = runWithFileSystem(`
    const r = await Promise.allSettled(Array.from({ length: 200 }, (_, i) => fs.stat('/m/f' + i)));
    return r.length;`, { timeout: 10000 });
  assert.equal(after.status, 0, after.stderr);
  assert.equal(after.result, 200);
});

test('process.exit with calls in flight ends cleanly', () => {
  const r = runWithFileSystem(`
    for (let i = 0; i < 500; i++) fs.writeBytes('/f', Buffer.alloc(1024)).catch(() => {});
    for (let i = 0; i < 500; i++) fs.readdir('/m').catch(() => {});
    process.exit(3);`, { timeout: 10000 });
  assert.equal(r.status, 3, r.stderr);
  assert.equal(r.signal, null);
  assert.equal(r.stderr, '');
});

// Each worker mounts the stand-in service that the main thread runs.
const workerSource = (body) => `
  const { parentPort, workerData } = require('node:worker_threads');
  const m = require(${JSON.stringify(modulePath)});
  m.OrvixFileSystem.createAsync({ org: 'acme', accessToken: workerData.token, repos: [], apiBaseUrl: workerData.url,
    layout: JSON.stringify({ '/m': { kind: 'repo', name: 'r', mode: 'ro' } }) }).then((fs) => { ${body} });`;
const withService = (main) => `
  process.env.NO_PROXY = '127.0.0.1';
  const { Worker } = require('node:worker_threads');
  require(${JSON.stringify(fakeServicePath)}).start({}).then(async (fake) => {
    fake.control('seed', { org: 'acme', name: 'r', files: { a: 'x' } });
    const workerData = { url: fake.base_url(), token: fake.token() };
    ${main}
  });`;

test('worker threads load the module, call it, and terminate with calls in flight', () => {
  const source = workerSource(`
    fs.stat('/m/missing').catch((e) => {
      parentPort.postMessage([Object.keys(m).length, e.code, e.errorClass, fs.resolvePath('/a', '../b')]);
      for (let i = 0; i < 200; i++) fs.readText('/m/a').catch(() => {});
    });`);
  const r = runScript(withService(`
    const run = () => new Promise((resolve, reject) => {
      const w = new Worker(${JSON.stringify(source)}, { eval: true, workerData });
      w.once('message', async (msg) => { await w.terminate(); resolve(msg); });
      w.once('error', reject);
    });
    // After the workers are gone no thread of the binding's per-environment pools is left (the
    // process-wide background runtime stays by design).
    const ours = () => require('node:fs').readdirSync('/proc/self/task')
      .map((t) => require('node:fs').readFileSync('/proc/self/task/' + t + '/comm', 'utf8').trim())
      .filter((name) => name === 'orvix-napi');
    const all = await Promise.all([run(), run(), run()]);
    await new Promise((resolve) => setTimeout(resolve, 100));
    console.log(JSON.stringify([...all, ours()]));
    await fake.stop();`), { timeout: 20000 });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, '');
  const all = JSON.parse(r.stdout);
  assert.deepEqual(all.pop(), []);
  assert.equal(all.length, 3);
  for (const msg of all) assert.deepEqual(msg, [4, 'GenericFailure', 'bad-input', '/b']);
});

test('terminating a worker whose createAsync waits on the service ends within a second', () => {
  // The mounted repository's opening is answered with failures that are retried, or not at all.
  const source = workerSource(`parentPort.postMessage('created');`);
  for (const step of [{ status: 'UNAVAILABLE', times: 1000 }, { hang: true, times: 1000 }]) {
    const r = runScript(withService(`
      fake.control('fault', { rpc: 'OpenRepo', steps: [${JSON.stringify(step)}] });
      const w = new Worker(${JSON.stringify(source)}, { eval: true, workerData });
      w.once('message', (msg) => console.log(msg));
      while (fake.control('journal', { rpc: 'OpenRepo' }).entries.length < ${step.hang ? 1 : 2}) {
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      const started = Date.now();
      await w.terminate();
      console.log(Date.now() - started < 1000 ? 'prompt' : 'slow ' + (Date.now() - started));
      await fake.stop();`), { timeout: 30000 });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), 'prompt', JSON.stringify(step));
  }
});

test('a worker that exits by itself with calls in flight ends cleanly too', () => {
  const source = workerSource(`
    for (let i = 0; i < 300; i++) fs.readBytes('/m/a').catch(() => {});
    process.exit(0);`);
  const r = runScript(withService(`
    const w = new Worker(${JSON.stringify(source)}, { eval: true, workerData });
    w.on('exit', async (code) => { console.log('exit', code); await fake.stop(); });`), { timeout: 20000 });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'exit 0');
  assert.equal(r.stderr, '');
});

// A hang fails these by the child's timeout.
test('terminating a worker never waits for an event: a pending next, then process.exit', () => {
  const source = workerSource(`
    const w = fs.watch();
    w.next().then(() => parentPort.postMessage('event'));
    fs.stat('/m/a').then(() => parentPort.postMessage('waiting'));`);
  const r = runScript(withService(`
    const w = new Worker(${JSON.stringify(source)}, { eval: true, workerData });
    w.once('message', async (msg) => {
      await w.terminate();
      console.log(msg, 'terminated');
      process.exit(0);
    });`), { timeout: 20000 });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'waiting terminated');
});

test('a worker terminated with log records queued for its debug callback ends cleanly', () => {
  // The worker's thread never returns to its event loop, so every record stays queued.
  const source = workerSource(`
    fs.setLogCallback(() => {}, 'debug');
    const calls = [];
    for (let i = 0; i < 300; i++) calls.push(fs.stat('/m/a').catch(() => {}), fs.readText('/m/missing').catch(() => {}));
    Promise.all(calls).then(() => {
      for (let i = 0; i < 300; i++) fs.readText('/m/a').catch(() => {});
      parentPort.postMessage('busy');
      for (;;);
    });`);
  const r = runScript(withService(`
    const w = new Worker(${JSON.stringify(source)}, { eval: true, workerData });
    w.once('message', async (msg) => {
      await new Promise((resolve) => setTimeout(resolve, 200));
      await w.terminate();
      console.log(msg, 'terminated');
      await fake.stop();
    });`), { timeout: 30000 });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'busy terminated');
});
