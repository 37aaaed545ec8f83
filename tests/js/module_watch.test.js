'use strict';
// Watchers and log callbacks end to end against the stand-in service, each scenario in a child
// process (a crash shows as a signal there, a process kept alive as a timeout).
const test = require('node:test');
const assert = require('node:assert/strict');
const { runWithFileSystem } = require('./module_support');

function run(body, options = {}) {
  const r = runWithFileSystem(body, { files: { 'a.txt': 'alpha', dir: { 'b.txt': 'beta' } }, ...options });
  assert.equal(r.signal, null, `crashed: ${r.stderr}`);
  assert.equal(r.status, 0, r.stderr);
  return r.result;
}

test("another writer's commit updates reads and reaches watchers with the absolute path", () => {
  const out = run(`
    const before = await fs.readText('/m/a.txt');
    const first = fs.watch();
    const second = fs.watch();
    const op = fake.control('writer_apply', { repo: 'acme/r', ops: [{ write_file: { path: 'a.txt', content: 'changed' } }] });
    // The operation's hints are recorded before its commit arrives.
    while (testing.realtimeOpsSeen(fs, 'r') < op.last_op_id) await new Promise((r) => setTimeout(r, 5));
    fake.control('writer_snapshot', { repo: 'acme/r' });
    const events = [await first.next(), await second.next()];
    const after = await fs.readText('/m/a.txt');
    await first.close();
    await second.close();
    return { before, after, events };
  `, { testing: true });
  assert.equal(out.before, 'alpha');
  assert.equal(out.after, 'changed');
  assert.deepEqual(out.events, [{ path: '/m/a.txt', recursive: false }, { path: '/m/a.txt', recursive: false }]);
});

test('close resolves a waiting next with null; later calls resolve at once', () => {
  const out = run(`
    const w = fs.watch();
    const waiting = w.next();
    const closed = await w.close();
    const again = await w.close();
    fake.control('writer_describe', { repo: 'acme/r', message: 'after close' });
    return { waiting: await waiting, closed: closed === undefined, again: again === undefined, later: await w.next(),
             isWatcher: w.constructor.name };
  `);
  assert.deepEqual(out, { waiting: null, closed: true, again: true, later: null, isWatcher: 'OrvixFileSystemWatcher' });
});

test('a watcher that fell behind skips what it lost and goes on', () => {
  const out = run(`
    // Two repositories, so that a commit of the second marks the end of the first's flood.
    fake.control('seed', { org: 'acme', name: 'r2' });
    const both = await OrvixFileSystem.createAsync({
      org: 'acme', accessToken: fake.token(), repos: [], apiBaseUrl: fake.base_url(),
      layout: JSON.stringify({ '/m': { kind: 'repo', name: 'r', mode: 'rw' }, '/n': { kind: 'repo', name: 'r2', mode: 'rw' } }),
    });
    const w = both.watch();
    const since = Math.max(0, ...fake.control('journal', {}).entries.map((e) => e.seq));
    // Commits without operations each send the mount root; more than the channel holds.
    const flood = 1100;
    for (let i = 0; i < flood; i += 1) fake.control('writer_describe', { repo: 'acme/r', message: 'm' + i });
    // Each commit is followed by one GetChange before its event is sent: once the last one is
    // asked for, the events of all the others are in the channel, unread.
    while (fake.control('journal', { rpc: 'GetChange', kind: 'grpc', since }).entries.length < flood) {
      await new Promise((r) => setTimeout(r, 20));
    }
    fake.control('writer_describe', { repo: 'acme/r2', message: 'after' });
    let received = 0;
    for (;;) {
      const e = await w.next();
      if (e.path === '/n') break;
      if (e.path === '/m' && e.recursive) received += 1;
    }
    await w.close();
    return { received };
  `, { timeout: 90000 });
  // The channel holds 1024: the oldest events were lost, the held ones and the later one came.
  assert.ok(out.received >= 1 && out.received < 1100, `received ${out.received}`);
});

test('setLogCallback routes the records of one file system to its callback, at its level', () => {
  const out = run(`
    const other = await mount();
    const mine = [];
    const theirs = [];
    fs.setLogCallback((r) => mine.push(r), 'debug');
    other.setLogCallback((r) => theirs.push(r), 'DEBUG');  // not a level name: WARN
    let duplicate;
    try { fs.setLogCallback(() => {}); } catch (e) { duplicate = { message: e.message, errorClass: e.errorClass }; }
    await fs.readText('/m/missing.txt').catch(() => {});
    await other.readText('/m/missing.txt').catch(() => {});
    // A later record of each, which comes after whatever the failed reads sent: fs's failed read
    // of a second name, and a WARN of other's (a blob whose bytes do not match its ID).
    await fs.readText('/m/later.txt').catch(() => {});
    fake.control('fault', { rpc: 'GetBlob', steps: [{ replies: [{ data: '78', eof: true }] }] });
    await other.readText('/m/a.txt').catch(() => {});
    const until = async (what, done) => {
      const deadline = Date.now() + 30000;
      while (!done()) {
        if (Date.now() > deadline) throw new Error('never came: ' + what);
        await new Promise((r) => setTimeout(r, 5));
      }
    };
    await until('the record of the later read', () => mine.some((x) => JSON.stringify(x.fields).includes('later.txt')));
    await until("other's WARN", () => theirs.length > 0);
    const r = mine[0] || {};
    return {
      duplicate,
      mine: mine.length,
      theirs: theirs.map((x) => [x.level, x.message]),
      levels: [...new Set(mine.map((x) => x.level))].sort(),
      keys: Object.keys(r),
      types: [typeof r.level, typeof r.target, typeof r.message, typeof r.timestamp, typeof r.fields],
      recent: Math.abs(Date.now() - r.timestamp) < 60000,
      withError: mine.some((x) => typeof x.fields.error === 'string'),
    };
  `);
  assert.deepEqual(out.duplicate, { message: 'log callback already registered', errorClass: 'fatal' });
  assert.ok(out.mine > 0);
  assert.deepEqual(out.theirs, [['WARN', 'fetched blob is incomplete — not cached']],
    'the other file system logs at WARN and its failed read logs at DEBUG');
  assert.deepEqual(out.levels, ['DEBUG']);
  assert.deepEqual(out.keys, ['level', 'target', 'message', 'timestamp', 'fields']);
  assert.deepEqual(out.types, ['string', 'string', 'string', 'number', 'object']);
  assert.ok(out.recent);
  assert.ok(out.withError);
});

test('a process with a log callback exits by itself, also when the callback throws', () => {
  const out = run(`
    let calls = 0;
    process.on('uncaughtException', () => {});  // what the callback throws is raised here
    fs.setLogCallback(() => { calls += 1; throw new Error('callback failed'); }, 'debug');
    await fs.readText('/m/missing.txt').catch(() => {});
    await new Promise((r) => setTimeout(r, 100));
    await fs.readText('/m/missing.txt').catch(() => {});
    await new Promise((r) => setTimeout(r, 100));
    return { calls, text: await fs.readText('/m/a.txt') };
  `, { timeout: 30000 });
  assert.ok(out.calls >= 2, 'later records are still delivered');
  assert.equal(out.text, 'alpha');
});

test('10,000 waiting next calls hold no thread: a read beside them resolves while they wait', () => {
  const out = run(`
    const watchers = Array.from({ length: 100 }, () => fs.watch());
    let settledEarly = 0;
    const waiting = [];
    for (const w of watchers) for (let i = 0; i < 100; i += 1) waiting.push(w.next().then((e) => { settledEarly += 1; return e; }));
    const text = await fs.readText('/m/dir/b.txt');
    const early = settledEarly;
    // An invalidation serves the first waiting next of every watcher, in arrival order.
    fake.control('writer_describe', { repo: 'acme/r', message: 'one' });
    const firsts = await Promise.all(watchers.map((_, i) => waiting[i * 100]));
    await Promise.all(watchers.map((w) => w.close()));
    const rest = (await Promise.all(waiting)).filter((e, i) => i % 100 !== 0);
    return { text, early, firsts: new Set(firsts.map((e) => JSON.stringify(e))).size, first: firsts[0],
             restNull: rest.every((e) => e === null), restCount: rest.length };
  `);
  assert.deepEqual(out, { text: 'beta', early: 0, firsts: 1, first: { path: '/m', recursive: true }, restNull: true, restCount: 9900 });
});

// A connection that stops carrying bytes without closing (a NAT or firewall dropping it): the
// keep-alive ping finds it dead, both watch streams reconnect over a new connection, and a later
// remote change reaches the view and the watcher.
test('watch streams notice a silently dropped connection, reconnect and catch up', () => {
  const out = run(`
    const net = require('node:net');
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const target = new URL(fake.base_url());
    const links = [];
    const relay = net.createServer((client) => {
      const link = { frozen: false };
      const upstream = net.connect(Number(target.port), target.hostname);
      client.on('data', (d) => { if (!link.frozen) upstream.write(d); });
      upstream.on('data', (d) => { if (!link.frozen) client.write(d); });
      for (const [a, b] of [[client, upstream], [upstream, client]]) {
        a.on('error', () => {});
        a.on('close', () => b.destroy());
      }
      links.push(link);
    });
    await new Promise((r) => relay.listen(0, '127.0.0.1', r));
    const relayed = await OrvixFileSystem.createAsync({
      org: 'acme', accessToken: fake.token(), repos: [], apiBaseUrl: 'http://127.0.0.1:' + relay.address().port,
      layout: JSON.stringify({ '/m': { kind: 'repo', name: 'r', mode: 'rw' } }),
    });
    const w = relayed.watch();
    const before = await relayed.readText('/m/a.txt');
    // The watch loops run since the creation, outside any call's span, so their records reach
    // no log callback: the service's journal shows the streams opened again. Both file systems
    // (fs directly, relayed through the relay) open one stream of each kind first.
    const opened = (rpc, since = 0) => fake.control('journal', { rpc, kind: 'grpc', since }).entries;
    while (opened('WatchEvoLog').length < 2 || opened('WatchChangeOps').length < 2) await sleep(100);
    const since = Math.max(...[...opened('WatchEvoLog'), ...opened('WatchChangeOps')].map((e) => e.seq));
    for (const link of links) link.frozen = true;
    while (!opened('WatchEvoLog', since).length || !opened('WatchChangeOps', since).length) await sleep(200);
    const op = fake.control('writer_apply', { repo: 'acme/r', ops: [{ write_file: { path: 'a.txt', content: 'changed' } }] });
    // Over the new connection: the operation's hints are recorded before its commit arrives.
    while (testing.realtimeOpsSeen(relayed, 'r') < op.last_op_id) await sleep(5);
    fake.control('writer_snapshot', { repo: 'acme/r' });
    const event = await w.next();
    const after = await relayed.readText('/m/a.txt');
    await w.close();
    relay.close();
    return { before, after, event, connections: links.length };
  `, { timeout: 120000, testing: true });
  assert.equal(out.before, 'alpha');
  assert.deepEqual(out.event, { path: '/m/a.txt', recursive: false });
  assert.equal(out.after, 'changed');
  assert.ok(out.connections >= 2, `a new connection after the dropped one (${out.connections})`);
});

test("another writer's commits never fail reads of the entries they leave alone", () => {
  // The other writer commits every 20-40 ms: a description alone, a new file, a rename and a
  // removal of other entries of the listed directory. Meanwhile 32 reads at a time run over
  // files it never touches.
  const files = { dir: {} };
  for (let i = 0; i < 8; i++) {
    files['f' + i] = 'top ' + i;
    files.dir['k' + i] = 'kept ' + i;
  }
  for (let round = 0; round < 3; round++) {
    const out = run(`
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      let writing = true;
      let commits = 0;
      const commit = (i) => {
        const moving = 'dir/moving' + (i - i % 4);
        const moved = 'dir/moved' + (i - i % 4);
        switch (i % 4) {
          case 0: return fake.control('writer_describe', { repo: 'acme/r', message: 'm' + i });
          case 1: return fake.control('writer_apply', { repo: 'acme/r', ops: [{ write_file: { path: moving, content: 'n' } }], snapshot: true });
          case 2: return fake.control('writer_apply', { repo: 'acme/r', ops: [{ rename: { old_path: moving, new_path: moved } }], snapshot: true });
          default: return fake.control('writer_apply', { repo: 'acme/r', ops: [{ remove: { path: moved } }], snapshot: true });
        }
      };
      const writer = (async () => {
        for (let i = 0; writing; i++) {
          commit(i);
          commits++;
          await sleep(20 + (i % 3) * 10);
        }
      })();
      const kept = Array.from({ length: 8 }, (_, i) => 'k' + i);
      const reads = [
        async (i) => { const s = await fs.stat('/m/f' + i); return s.size === ('top ' + i).length; },
        async (i) => (await fs.readText('/m/dir/k' + i)) === 'kept ' + i,
        async () => { const names = await fs.readdir('/m/dir'); return kept.every((k) => names.includes(k)); },
        async (i) => (await fs.exists('/m/f' + i)) === true,
      ];
      const failures = [];
      let done = 0;
      const deadline = Date.now() + 2000;
      await Promise.all(Array.from({ length: 32 }, async (_, w) => {
        for (let n = w; Date.now() < deadline; n++) {
          try {
            if (!(await reads[n % reads.length](n % 8))) failures.push('wrong answer of read ' + (n % reads.length));
          } catch (e) {
            failures.push(e.message);
          }
          done++;
        }
      }));
      writing = false;
      await writer;
      return { failures: failures.slice(0, 5), failed: failures.length, done, commits };
    `, { files });
    assert.equal(out.failed, 0, `round ${round}: ${JSON.stringify(out)}`);
    assert.ok(out.commits >= 20 && out.done >= 100, JSON.stringify(out));
  }
});
