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

// A message given as JSON with bytes fields as lower-case hex (the journal's form) -> encoded bytes.
// Throws on unknown fields or values of the wrong type.
function encodeJson(type, json) {
  const fromHex = (t, obj, where) => {
    if (!obj || typeof obj !== 'object' || Array.isArray(obj)) throw new Error(`${where}: expected an object`);
    const out = {};
    for (const [k, v] of Object.entries(obj)) {
      const field = t.fields[k];
      if (!field) throw new Error(`${where}: ${t.name} has no field '${k}'`);
      const one = (x, at) => {
        if (field.type === 'bytes') {
          if (typeof x !== 'string' || !/^([0-9a-f]{2})*$/.test(x)) throw new Error(`${at}: bytes are lower-case hex`);
          return Buffer.from(x, 'hex');
        }
        if (field.resolvedType && field.resolvedType.fields) return fromHex(field.resolvedType, x, at);
        return x;
      };
      if (field.map) {
        out[k] = Object.fromEntries(Object.entries(v).map(([mk, mv]) => [mk, one(mv, `${where}.${k}.${mk}`)]));
      } else if (field.repeated) {
        if (!Array.isArray(v)) throw new Error(`${where}.${k}: expected a list`);
        out[k] = v.map((x, i) => one(x, `${where}.${k}[${i}]`));
      } else {
        out[k] = one(v, `${where}.${k}`);
      }
    }
    return out;
  };
  const object = fromHex(type, json, type.name);
  const problem = type.verify(object);
  if (problem) throw new Error(`${type.name}: ${problem}`);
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

module.exports = { PROTO_PATH, SERVICE, root, methods, decode, encode, encodeJson, jsonable, type: (n) => root.lookupType(`orvix.vcs.${n}`) };
