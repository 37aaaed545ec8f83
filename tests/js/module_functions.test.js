'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath, testingModulePath } = require('./module_support');

const { validateLayout, setBenchmarkTraceparentOverride } = require(modulePath);

test('setBenchmarkTraceparentOverride takes a string, or clears with nothing, null or ""', () => {
  // The test build (its own copy of the library, so its own slot) reads the slot back.
  const testing = require(testingModulePath);
  const first = '00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01';
  const second = '00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00';
  for (const clear of [[], [undefined], [null], ['']]) {
    assert.equal(testing.setBenchmarkTraceparentOverride(first), undefined);
    assert.equal(testing.benchmarkTraceparentOverride(), first);
    testing.setBenchmarkTraceparentOverride(second);
    assert.equal(testing.benchmarkTraceparentOverride(), second, 'a new value replaces the old');
    assert.equal(testing.setBenchmarkTraceparentOverride(...clear), undefined);
    assert.equal(testing.benchmarkTraceparentOverride(), null, JSON.stringify(clear));
  }
});

test('setBenchmarkTraceparentOverride refuses non-strings and control characters', () => {
  for (const value of [1, {}, true]) {
    assert.throws(() => setBenchmarkTraceparentOverride(value), (e) => e.code === 'StringExpected' && !('errorClass' in e));
  }
  for (const value of ['a\r\nx-injected: 1', 'a\nb', 'a\rb', 'tab\there', 'nul\0', 'del\x7f']) {
    assert.throws(() => setBenchmarkTraceparentOverride(value), (e) => {
      assert.equal(e.code, 'InvalidArg');
      assert.equal(e.errorClass, 'bad-input');
      assert.equal(e.message, 'traceparent override must not contain control characters');
      return true;
    }, JSON.stringify(value));
  }
});

const mount = (name, mode = 'ro') => ({ kind: 'repo', name, mode });

test('validateLayout accepts a valid document and keeps nothing', () => {
  for (const doc of [{}, { '/a': mount('r') }, { '/a': mount('r', 'rw'), '/b': mount('s') }]) {
    assert.equal(validateLayout(JSON.stringify(doc)), undefined);
  }
});

test('validateLayout refuses text that is no layout document, and documents that do not compile', () => {
  const cases = [
    ['', /^layout must be a valid Layout JSON document: .* at line 1 column 1$/],
    ['[]', /^layout must be a valid Layout JSON document: invalid type: sequence, expected a map/],
    ['{} x', /^layout must be a valid Layout JSON document: /],
    [JSON.stringify({ 'a/b': mount('r') }), /^top-level path 'a\/b' must be absolute$/],
  ];
  for (const [text, message] of cases) {
    assert.throws(() => validateLayout(text), (e) => {
      assert.match(e.message, message, text);
      assert.equal(e.code, 'InvalidArg');
      assert.equal(e.errorClass, 'bad-input');
      return true;
    }, text);
  }
});

test('validateLayout converts its argument as a string', () => {
  for (const value of [undefined, 5, null]) {
    assert.throws(() => validateLayout(value), (e) => e.code === 'StringExpected' && !('errorClass' in e));
  }
});
