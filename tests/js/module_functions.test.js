'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath } = require('./module_support');

const { validateLayout, setBenchmarkTraceparentOverride } = require(modulePath);

test('setBenchmarkTraceparentOverride takes a string, or clears with nothing, null or ""', () => {
  for (const args of [['00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01'], [], [undefined], [null], ['']]) {
    assert.equal(setBenchmarkTraceparentOverride(...args), undefined);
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

test('validateLayout converts its argument as a string', () => {
  for (const value of [undefined, 5, null]) {
    assert.throws(() => validateLayout(value), (e) => e.code === 'StringExpected' && !('errorClass' in e));
  }
  // The layout compiler joins the module with the file-system core; until then the call says so.
  assert.throws(() => validateLayout('{}'), (e) => e.code === 'GenericFailure' && /^validateLayout is not available/.test(e.message));
});
