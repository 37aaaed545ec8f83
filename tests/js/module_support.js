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

module.exports = { root, buildDir, modulePath, testingModulePath, runScript, crashLine };
