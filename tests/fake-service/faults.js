'use strict';
// Scripted faults per RPC and for the REST lookup, and the journal of received requests.

const { Status } = require('./model');
const codec = require('./codec');

const GRPC_KEYS = new Set(['status', 'message', 'delay_ms', 'hang', 'no_message', 'raw_base64', 'reply', 'replies', 'cut_after', 'reset', 'oversize', 'oversize_bytes', 'pass', 'lose_reply', 'times']);
const REST_KEYS = new Set(['status', 'body', 'body_base64', 'content_type', 'delay_ms', 'hang', 'pass', 'times']);

function statusCode(value) {
  if (typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= 16) return value;
  if (typeof value === 'string' && Object.prototype.hasOwnProperty.call(Status, value.toUpperCase())) {
    return Status[value.toUpperCase()];
  }
  throw new Error(`unknown gRPC status ${JSON.stringify(value)}`);
}

function checkStep(step, keys, where) {
  if (!step || typeof step !== 'object' || Array.isArray(step)) throw new Error(`${where}: a step must be an object`);
  for (const k of Object.keys(step)) if (!keys.has(k)) throw new Error(`${where}: unknown step field '${k}'`);
  if (step.times !== undefined && !(Number.isInteger(step.times) && step.times > 0)) {
    throw new Error(`${where}: times must be a positive integer`);
  }
  if (step.delay_ms !== undefined && !(Number.isFinite(step.delay_ms) && step.delay_ms >= 0)) {
    throw new Error(`${where}: delay_ms must be a non-negative number`);
  }
}

function grpcStep(step, where, method) {
  checkStep(step, GRPC_KEYS, where);
  const out = { ...step };
  if (step.reply !== undefined) out.raws = [codec.encodeJson(method.responseType, step.reply)];
  if (step.replies !== undefined) {
    if (!Array.isArray(step.replies)) throw new Error(`${where}: replies must be a list`);
    out.raws = step.replies.map((r) => codec.encodeJson(method.responseType, r));
  }
  if (step.status !== undefined) out.status = statusCode(step.status);
  if (step.cut_after !== undefined && !(Number.isInteger(step.cut_after) && step.cut_after >= 0)) {
    throw new Error(`${where}: cut_after must be a non-negative integer`);
  }
  if (step.raw_base64 !== undefined) out.raw = Buffer.from(String(step.raw_base64), 'base64');
  if (step.oversize_bytes !== undefined && !(Number.isInteger(step.oversize_bytes) && step.oversize_bytes > 0)) {
    throw new Error(`${where}: oversize_bytes must be a positive integer`);
  }
  return out;
}

function restStep(step, where) {
  checkStep(step, REST_KEYS, where);
  const out = { ...step };
  if (step.status !== undefined && !(Number.isInteger(step.status) && step.status >= 100 && step.status <= 999)) {
    throw new Error(`${where}: status must be an HTTP status number`);
  }
  if (step.body_base64 !== undefined) out.raw = Buffer.from(String(step.body_base64), 'base64');
  else if (step.body !== undefined) out.raw = Buffer.from(typeof step.body === 'string' ? step.body : JSON.stringify(step.body));
  return out;
}

function take(queue) {
  const step = queue[0];
  if (!step) return null;
  step.left = (step.left === undefined ? step.times || 1 : step.left) - 1;
  if (step.left <= 0) queue.shift();
  return step;
}

class Faults {
  constructor(methodNames) {
    this.methodNames = methodNames;
    this.grpc = new Map();
    this.rest = [];
  }

  addGrpc(rpc, steps) {
    if (!this.methodNames.has(rpc)) throw new Error(`unknown RPC '${rpc}'`);
    if (!Array.isArray(steps)) throw new Error('steps must be a list');
    const parsed = steps.map((s, i) => grpcStep(s, `${rpc} step ${i + 1}`, codec.methods.get(rpc)));
    const queue = this.grpc.get(rpc) || [];
    queue.push(...parsed);
    this.grpc.set(rpc, queue);
    return { queued: queue.length };
  }

  addRest(steps) {
    if (!Array.isArray(steps)) throw new Error('steps must be a list');
    this.rest.push(...steps.map((s, i) => restStep(s, `REST step ${i + 1}`)));
    return { queued: this.rest.length };
  }

  nextGrpc(rpc) {
    return take(this.grpc.get(rpc) || []);
  }

  nextRest() {
    return take(this.rest);
  }

  clear() {
    this.grpc.clear();
    this.rest = [];
  }
}

// A gRPC entry with its messages as base64 and as decoded JSON (null for bytes that do not decode).
function render(entry) {
  if (!entry.raw) return entry;
  const { type, messages } = entry.raw;
  const requests = [];
  for (const bytes of messages) {
    try {
      requests.push(codec.jsonable(codec.decode(type, bytes)));
    } catch (e) {
      requests.push(null);
    }
  }
  const { seq, time, ...rest } = entry;
  return { seq, time, ...rest, messages: messages.map((b) => b.toString('base64')), requests };
}

class Journal {
  constructor() {
    this.entries = [];
    this.seq = 1;
  }

  add(entry) {
    const e = { seq: this.seq++, time: new Date().toISOString(), ...entry };
    this.entries.push(e);
    return e;
  }

  list(filter = {}) {
    return this.entries.filter((e) => (!filter.rpc || e.rpc === filter.rpc) && (!filter.kind || e.kind === filter.kind)
      && (filter.since === undefined || e.seq > filter.since)).map(render);
  }

  clear() {
    this.entries = [];
  }
}

module.exports = { Faults, Journal, statusCode };
