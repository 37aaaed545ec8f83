'use strict';
// Helpers of the module suites: where the built modules are, and running a script in a child
// process (where a crash shows as a signal instead of taking the suite down).
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const buildDir = process.env.ORVIX_BUILD_DIR || path.join(root, 'build', 'dev');
// The shipped module, and the suites' build of it with test hooks.
const modulePath = path.join(buildDir, 'orvixfs.node');
const testingModulePath = path.join(buildDir, 'orvixfs_testing.node');

function runScript(source, { args = [], nodeArgs = [], timeout = 30000, env = {} } = {}) {
  const result = spawnSync(process.execPath, [...nodeArgs, '-e', source, '--', ...args], {
    encoding: 'utf8',
    timeout,
    env: { ...process.env, ...env },
  });
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr, error: result.error };
}

const crashLine = '\nFatal native crash. The process will terminate with its original signal.\n';

const fakeServicePath = path.join(root, 'tests', 'fake-service');

// Runs `body` (the source of an async function body over `fs`, `fake` and `settle`) in a child
// process: the stand-in service in-process there, seeded with `files` as acme/r, mounted
// read-write at /m with createAsync. Prints what `body` returns as JSON; a crash shows as a
// signal. `settle(promise)` gives {value} or {code, errorClass, message}; Buffers as {hex};
// `mount()` makes another file system of the same configuration. With `testing`, the file
// systems come from the suites' build, whose exports (with its hooks) are `testing`.
function runWithFileSystem(body, {
  files = {}, serviceOptions = null, env = {}, timeout = 60000, nodeArgs = [], testing = false,
} = {}) {
  const source = `
    const service = require(${JSON.stringify(fakeServicePath)});
    const testing = require(${JSON.stringify(testing ? testingModulePath : modulePath)});
    const { OrvixFileSystem } = testing;
    const settle = (p) => p.then(
      (value) => ({ value: Buffer.isBuffer(value) ? { hex: value.toString('hex') } : value }),
      (e) => ({ code: e.code, errorClass: e.errorClass, message: e.message }));
    (async () => {
      const fake = await service.start({});
      const options = ${JSON.stringify(serviceOptions)};
      if (options) fake.control('set_options', options);
      fake.control('seed', { org: 'acme', name: 'r', files: ${JSON.stringify(files)} });
      const mount = () => OrvixFileSystem.createAsync({
        org: 'acme', accessToken: fake.token(), repos: [], apiBaseUrl: fake.base_url(),
        layout: JSON.stringify({ '/m': { kind: 'repo', name: 'r', mode: 'rw' } }),
      });
      const fs = await mount();
      const out = await (async () => { ${body} })();
      process.stdout.write(JSON.stringify(out === undefined ? null : out));
      await fake.stop();
    })().catch((e) => { console.error(e && e.stack ? e.stack : e); process.exit(2); });`;
  const r = runScript(source, { timeout, nodeArgs, env: { NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost', ...env } });
  let result;
  try { result = JSON.parse(r.stdout); } catch { result = undefined; }
  return { ...r, result };
}

// A file system of acme over `fake` that mounts repository `repo` at `at`.
function mountRepo(fake, repo, { at = '/m', mode = 'rw', repos = [] } = {}) {
  const { OrvixFileSystem } = require(modulePath);
  return OrvixFileSystem.createAsync({
    org: 'acme', accessToken: fake.token(), repos, apiBaseUrl: fake.base_url(),
    layout: JSON.stringify({ [at]: { kind: 'repo', name: repo, mode } }),
  });
}

// The journal's last position on `fake` (0 when empty): later calls are those `since` it.
function journalEnd(fake) {
  const { entries } = fake.control('journal', {});
  return entries.length ? entries[entries.length - 1].seq : 0;
}

// acme/<repo> seeded on `fake` with `files` and mounted at /m (`mode`): the file system, the
// seed's answer, the repository's state on the service, the files of one of its changes by ID,
// and the journal's position once mounted.
async function mountSeeded(fake, repo, files, { mode = 'rw' } = {}) {
  const seed = fake.control('seed', { org: 'acme', name: repo, files });
  const fs = await mountRepo(fake, repo, { mode });
  const state = () => fake.control('repo_state', { repo: `acme/${repo}` });
  const filesOf = (id) => state().changes.find((c) => c.change_id === id).files;
  return { fs, repo, seed, state, filesOf, since: journalEnd(fake) };
}

// The stand-in service in this process with acme/r seeded, and a file system mounting it at /m.
async function startMounted(files = {}) {
  const service = require(fakeServicePath);
  const fake = await service.start({});
  fake.control('seed', { org: 'acme', name: 'r', files });
  const fs = await mountRepo(fake, 'r');
  return { fake, fs };
}

module.exports = { journalEnd, mountRepo, mountSeeded, startMounted, root, buildDir, modulePath, testingModulePath, fakeServicePath, runScript, runWithFileSystem, crashLine };
