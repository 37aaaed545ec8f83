'use strict';
// The README's usage example runs as written against the fake service, and the ignore file it
// gives keeps tracked a path that a built-in rule matches.
const test = require('node:test');
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const nodeFs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { fakeServicePath, modulePath, mountSeeded, root } = require('./module_support');

const readme = nodeFs.readFileSync(path.join(root, 'README.md'), 'utf8');

// The fenced block after the README's marker comment `<!-- name: ... -->`.
function block(name) {
  const at = readme.indexOf(`<!-- ${name}:`);
  assert.notEqual(at, -1, `the README has no block marked ${name}`);
  const fenced = /```[\w-]*\n([^]*?)```/.exec(readme.slice(at));
  assert.ok(fenced, `no fenced block follows the marker ${name}`);
  return fenced[1];
}

let fake;
before(async () => { fake = await require(fakeServicePath).start({}); });
after(async () => { await fake.stop(); });

const filesOf = (repo, changeId) =>
  fake.control('repo_state', { repo: `acme/${repo}` }).changes.find((c) => c.change_id === changeId).files;

test('the README example runs against the service as written', async () => {
  fake.control('seed', { org: 'acme', name: 'widgets', files: { 'README.md': '# Widgets\n' } });
  fake.control('seed', { org: 'acme', name: 'libs', files: { 'lib.txt': 'lib\n' } });
  fake.control('seed', { org: 'acme', name: 'extras', files: { 'tool.sh': { content: '#!/bin/sh\n', executable: true } } });
  const example = block('readme-example');
  const code = example.replace("require('orvixfs')", `require(${JSON.stringify(modulePath)})`);
  assert.notEqual(code, example, "the example requires 'orvixfs'");
  const dir = nodeFs.mkdtempSync(path.join(os.tmpdir(), 'orvix-readme-'));
  try {
    const file = path.join(dir, 'example.js');
    nodeFs.writeFileSync(file, code);
    // Asynchronously: the service answers from this process while the example runs.
    const { stdout, stderr } = await new Promise((resolve, reject) => {
      execFile(process.execPath, [file], {
        timeout: 60000,
        env: {
          ...process.env, ORVIX_TOKEN: fake.token(), ORVIX_API_BASE_URL: fake.base_url(),
          NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost',
        },
      }, (error, out, err) => (error ? reject(new Error(`${error.message}\n${out}\n${err}`)) : resolve({ stdout: out, stderr: err })));
    });
    assert.equal(stderr, '');
    const lines = stdout.split('\n');
    assert.equal(lines[0], "[ 'vendor', 'work' ]");
    assert.equal(lines[1], '# Widgets');
    assert.ok(lines.includes('755'), stdout);
    const saved = /^saved (\S+)$/m.exec(stdout);
    assert.ok(saved, stdout);
    assert.match(stdout, /^GenericFailure bad-input .*read-only/m);
    // The note is in the change the checkpoint saved.
    assert.equal(filesOf('widgets', saved[1])['notes.txt'].text, 'first note\n');
  } finally {
    nodeFs.rmSync(dir, { recursive: true, force: true });
  }
});

test("the README's ignore file keeps a directory named core tracked; without it writes there stay local", async () => {
  const rules = block('readme-ignore');
  for (const [name, ignoreFile, published] of [['core-default', null, false], ['core-kept', rules, true]]) {
    const files = { src: { core: { 'main.c': 'int a;\n' } } };
    if (ignoreFile !== null) files['.orvixignore'] = ignoreFile;
    const { fs } = await mountSeeded(fake, name, files);
    await fs.writeText('/m/src/core/main.c', 'int b;\n');
    await fs.writeText('/m/src/core/new.c', 'int c;\n');
    assert.equal(await fs.readText('/m/src/core/main.c'), 'int b;\n', name);
    const held = filesOf(name, (await fs.currentChange(name)).changeId);
    assert.equal(held['src/core/main.c'].text, published ? 'int b;\n' : 'int a;\n', name);
    assert.equal(held['src/core/new.c']?.text, published ? 'int c;\n' : undefined, name);
  }
});
