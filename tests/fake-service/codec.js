'use strict';
// Messages of orvix.vcs through protobufjs, over vcs.proto: an independent protobuf stack beside
// the project's hand-written codec.

const path = require('path');
const protobuf = require('protobufjs');

const PROTO_PATH = path.join(__dirname, 'vcs.proto');
const SERVICE = 'orvix.vcs.VCSService';

const root = new protobuf.Root();
root.loadSync(PROTO_PATH, { keepCase: true });
root.resolveAll();

const service = root.lookupService(SERVICE);

// name -> {name, path, requestType, responseType, clientStream, serverStream}
const methods = new Map();
for (const m of Object.values(service.methods)) {
  methods.set(m.name, {
    name: m.name,
    path: `/${SERVICE}/${m.name}`,
    requestType: m.resolvedRequestType,
    responseType: m.resolvedResponseType,
    clientStream: Boolean(m.requestStream),
    serverStream: Boolean(m.responseStream),
  });
}

// Decoded message as a plain object: fields present on the wire are own properties (also when
// they hold a default value), absent ones are missing; 64-bit numbers are Numbers; bytes Buffers.
function decode(type, bytes) {
  return type.toObject(type.decode(bytes), { longs: Number, bytes: Buffer, defaults: false, oneofs: true });
}

function encode(type, object) {
  return Buffer.from(type.encode(type.fromObject(object)).finish());
}

// JSON form for the journal: bytes as lower-case hex.
function jsonable(value) {
  if (Buffer.isBuffer(value)) return value.toString('hex');
  if (Array.isArray(value)) return value.map(jsonable);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = jsonable(v);
    return out;
  }
  return value;
}

module.exports = { PROTO_PATH, SERVICE, root, methods, decode, encode, jsonable, type: (n) => root.lookupType(`orvix.vcs.${n}`) };
