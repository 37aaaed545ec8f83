'use strict';
// A plain @grpc/grpc-js client of the fake, for its own tests.

const fs = require('fs');
const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');
const { PROTO_PATH } = require('./codec');

const definition = loader.loadSync(PROTO_PATH, { keepCase: true, longs: Number, defaults: false, oneofs: true });
const { VCSService } = grpc.loadPackageDefinition(definition).orvix.vcs;

function connect(fake, { token = fake.token() } = {}) {
  const creds = fake.tls
    ? grpc.credentials.createSsl(fs.readFileSync(fake.cert_pem_path()))
    : grpc.credentials.createInsecure();
  const client = new VCSService(fake.base_url().replace(/^https?:\/\//, ''), creds, { 'grpc.enable_http_proxy': 0 });
  const metadata = () => {
    const md = new grpc.Metadata();
    if (token !== null) md.set('authorization', `Bearer ${token}`);
    return md;
  };
  return {
    client,
    metadata,
    call: (method, request) => new Promise((resolve, reject) => {
      client[method](request, metadata(), (err, reply) => (err ? reject(err) : resolve(reply)));
    }),
    // Client stream: sends every message, resolves with the reply.
    applyOps: (messages) => new Promise((resolve, reject) => {
      const stream = client.ApplyOps(metadata(), (err, reply) => (err ? reject(err) : resolve(reply)));
      for (const m of messages) stream.write(m);
      stream.end();
    }),
    // Server stream read to its end: {messages, error}.
    readAll: (method, request) => new Promise((resolve) => {
      const messages = [];
      const stream = client[method](request, metadata());
      stream.on('data', (m) => messages.push(m));
      stream.on('error', (error) => resolve({ messages, error }));
      stream.on('end', () => resolve({ messages, error: null }));
    }),
    // Open server stream: next() resolves with the next message (or rejects on error).
    open: (method, request) => {
      const stream = client[method](request, metadata());
      const queue = [];
      const waiters = [];
      let failure = null;
      stream.on('data', (m) => (waiters.length ? waiters.shift().resolve(m) : queue.push(m)));
      stream.on('error', (e) => {
        failure = e;
        while (waiters.length) waiters.shift().reject(e);
      });
      return {
        next: () => (queue.length ? Promise.resolve(queue.shift())
          : failure ? Promise.reject(failure) : new Promise((resolve, reject) => waiters.push({ resolve, reject }))),
        cancel: () => stream.cancel(),
      };
    },
    close: () => client.close(),
  };
}

const hex = (msg) => (msg && msg.value ? Buffer.from(msg.value).toString('hex') : null);
const oid = (text) => ({ value: Buffer.from(text, 'hex') });

module.exports = { connect, grpc, hex, oid };
