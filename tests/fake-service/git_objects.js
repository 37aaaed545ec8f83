'use strict';
// Git object IDs (SHA-1) of blobs, trees and commits, computed exactly as Git computes them, so
// that IDs the client computes locally agree with the fake's.

const crypto = require('crypto');

const MODE = Object.freeze({
  TREE: 0o040000,
  REGULAR: 0o100644,
  EXECUTABLE: 0o100755,
  SYMLINK: 0o120000,
  GITLINK: 0o160000,
});

const ZERO_OID = Buffer.alloc(20);
const EMPTY_TREE_HEX = '4b825dc642cb6eb9a060e54bf8d69288fbee4904';

function hashObject(type, content) {
  const header = Buffer.from(`${type} ${content.length}\0`);
  return crypto.createHash('sha1').update(header).update(content).digest();
}

function blobOid(data) {
  return hashObject('blob', data);
}

// Git sorts tree entries by name bytes, a tree's name compared as if it ended in "/".
function compareEntries(a, b) {
  const ka = a.mode === MODE.TREE ? Buffer.from(`${a.name}/`) : Buffer.from(a.name);
  const kb = b.mode === MODE.TREE ? Buffer.from(`${b.name}/`) : Buffer.from(b.name);
  return Buffer.compare(ka, kb);
}

// entries: [{name, mode, oid (20-byte Buffer)}]; returns {oid, content, entries (sorted)}.
function treeObject(entries) {
  const sorted = [...entries].sort(compareEntries);
  const parts = [];
  for (const e of sorted) {
    parts.push(Buffer.from(`${e.mode.toString(8)} ${e.name}\0`), e.oid);
  }
  const content = Buffer.concat(parts);
  return { oid: hashObject('tree', content), content, entries: sorted };
}

function signature(person, when) {
  const seconds = Math.floor(when.getTime() / 1000);
  return `${person.name} <${person.email}> ${seconds} +0000`;
}

// commit: {tree (Buffer), parents ([Buffer]), author {name, email}, committer, authorTime (Date),
// committerTime (Date), message}
function commitObject(commit) {
  let text = `tree ${commit.tree.toString('hex')}\n`;
  for (const p of commit.parents) text += `parent ${p.toString('hex')}\n`;
  text += `author ${signature(commit.author, commit.authorTime)}\n`;
  text += `committer ${signature(commit.committer, commit.committerTime)}\n`;
  text += `\n${commit.message}`;
  const content = Buffer.from(text);
  return { oid: hashObject('commit', content), content };
}

module.exports = { MODE, ZERO_OID, EMPTY_TREE_HEX, hashObject, blobOid, treeObject, commitObject };
