'use strict';
// The gRPC side: every method is registered as a bidirectional stream of raw bytes, so that a
// fault script can answer with anything the wire allows (no message, two messages, undecodable
// bytes, a cut stream); the requests are journaled before they are decoded.

const http2 = require('http2');
const grpc = require('@grpc/grpc-js');
const codec = require('./codec');
const { Rpc } = require('./rpc');
const { ServiceError, Status } = require('./model');

const DEFAULT_OVERSIZE = 4 * 1024 * 1024 + 64 * 1024;

function headerObject(metadata) {
  const out = {};
  for (const [k, v] of Object.entries(metadata.getMap())) out[k] = Buffer.isBuffer(v) ? v.toString('base64') : String(v);
  return out;
}

// A valid message of any type, n bytes long: one unknown length-delimited field (number 15).
function oversizeMessage(n) {
  const varintLength = (x) => (x < 128 ? 1 : 1 + varintLength(Math.floor(x / 128)));
  let body = Math.max(0, n - 2);
  while (body > 0 && 1 + varintLength(body) + body > n) body -= 1;
  const varint = [];
  let v = body;
  do {
    let b = v & 0x7f;
    v = Math.floor(v / 128);
    if (v) b |= 0x80;
    varint.push(b);
  } while (v);
  return Buffer.concat([Buffer.from([0x7a]), Buffer.from(varint), Buffer.alloc(body)]);
}

// Ends a call with RST_STREAM (INTERNAL_ERROR) instead of a status. grpc-js has no public way to
// do this; the HTTP/2 stream sits on the call's base intercepting call.
function resetStream(call) {
  const stream = call.call && call.call.stream;
  if (stream && typeof stream.close === 'function') stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
  else call.emit('error', { code: Status.INTERNAL, details: 'stream reset' });
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

class GrpcFront {
  constructor(service) {
    this.service = service; // {model, journal, faults, token, options, policy}
    this.rpc = new Rpc(service);
    this.active = new Set(); // open calls: {finish(code, message)}
    this.server = new grpc.Server({
      'grpc.max_receive_message_length': -1,
      'grpc.max_send_message_length': -1,
    });
    for (const method of codec.methods.values()) {
      this.server.register(method.path, (call) => this.handle(method, call), (b) => b, (b) => b, 'bidi');
    }
    this.restOverH2 = null; // (stream, headers) for non-gRPC streams of an HTTP/2 connection
    this.connections = []; // {id, pings, streams, open, dropped_idle}, in arrival order
    this.nextConnectionId = 1;
    const create = this.server.createHttp2Server.bind(this.server);
    this.server.createHttp2Server = (credentials) => {
      const h2 = create(credentials);
      h2.on('session', (session) => this.track(session));
      const emit = h2.emit;
      const front = this;
      h2.emit = function route(event, ...args) {
        if (event === 'stream' && !String(args[1]['content-type'] || '').startsWith('application/grpc') && front.restOverH2) {
          front.restOverH2(args[0], args[1]);
          return true;
        }
        return emit.call(this, event, ...args);
      };
      return h2;
    };
    this.injector = this.server.createConnectionInjector(grpc.ServerCredentials.createInsecure());
  }

  inject(socket) {
    this.injector.injectConnection(socket);
  }

  // Counts the PING frames and streams of an HTTP/2 connection. With `idle_timeout_ms`, a
  // connection without an open stream on which neither a stream nor a PING arrived for that long
  // is dropped, as a network path drops a connection that carries nothing.
  track(session) {
    const record = { id: this.nextConnectionId++, pings: 0, streams: 0, open: true, dropped_idle: false };
    this.connections.push(record);
    let open = 0;
    let timer = null;
    const arm = () => {
      clearTimeout(timer);
      timer = null;
      const ms = this.service.options.idle_timeout_ms;
      if (ms > 0 && open === 0 && record.open) {
        timer = setTimeout(() => {
          record.dropped_idle = true;
          session.destroy();
        }, ms);
      }
    };
    session.on('ping', () => {
      record.pings += 1;
      arm();
    });
    session.on('stream', (stream) => {
      record.streams += 1;
      open += 1;
      arm();
      stream.once('close', () => {
        open -= 1;
        arm();
      });
    });
    session.once('close', () => {
      record.open = false;
      clearTimeout(timer);
    });
    arm();
  }

  connectionList() {
    return this.connections.map((c) => ({ ...c }));
  }

  forgetClosedConnections() {
    this.connections = this.connections.filter((c) => c.open);
  }

  // Ends every open call (watch streams, hangs), or those of `rpc`, with the given status;
  // returns how many.
  endOpenCalls(code, message, rpc) {
    const ending = [...this.active].filter((c) => rpc === undefined || c.rpc === rpc);
    for (const c of ending) c.finish(code, message);
    return ending.length;
  }

  close() {
    this.endOpenCalls(Status.UNAVAILABLE, 'service stopping');
    this.injector.destroy();
    this.server.forceShutdown();
  }

  handle(method, call) {
    const { journal } = this.service;
    const headers = headerObject(call.metadata);
    const entry = journal.add({
      kind: 'grpc', rpc: method.name, path: method.path, headers, user_agent: headers['user-agent'] || '',
      has_deadline: Number.isFinite(Number(call.getDeadline())), status: null,
    });
    // The request bytes; the journal renders them (base64, decoded) only when it is read.
    const raw = [];
    Object.defineProperty(entry, 'raw', { value: { type: method.requestType, messages: raw }, enumerable: false });
    const requests = [];
    let decodeError = null;
    let finished = false;
    const cleanups = [];
    const open = {
      rpc: method.name,
      get done() { return finished; },
      finish: (code, message) => {
        if (finished) return;
        finished = true;
        this.active.delete(open);
        for (const c of cleanups) c();
        entry.status = code;
        entry.status_message = message;
        if (code === 'reset') resetStream(call);
        else if (code === Status.OK) call.end();
        else call.emit('error', { code, details: message });
      },
    };
    this.active.add(open);
    call.on('error', () => {});
    call.on('cancelled', () => {
      entry.cancelled = true;
      finished = true;
      this.active.delete(open);
      for (const c of cleanups) c();
    });
    call.on('data', (bytes) => {
      raw.push(bytes);
      try {
        const msg = codec.decode(method.requestType, bytes);
        Object.defineProperty(msg, '__size', { value: bytes.length, enumerable: false });
        requests.push(msg);
      } catch (e) {
        decodeError = decodeError || e;
      }
    });
    call.on('end', () => {
      this.respond(method, call, entry, requests, decodeError, open, cleanups).catch((e) => {
        open.finish(Status.INTERNAL, `fake service fault: ${e.message}`);
      });
    });
  }

  async respond(method, call, entry, requests, decodeError, open, cleanups) {
    const write = (obj) => {
      if (!open.done) call.write(Buffer.isBuffer(obj) ? obj : codec.encode(method.responseType, obj));
    };
    const auth = entry.headers.authorization;
    if (auth !== `Bearer ${this.service.tokenText}`) {
      open.finish(Status.UNAUTHENTICATED, 'missing or invalid authorization');
      return;
    }
    const step = this.service.faults.nextGrpc(method.name);
    if (step) entry.fault = { ...step, raw: undefined, raws: undefined, left: undefined };
    if (step && step.delay_ms) await sleep(step.delay_ms);
    if (entry.cancelled) return;
    if (step && step.hang) return; // left open until the client cancels or the service resets
    if (step && step.reset && step.cut_after === undefined) {
      open.finish('reset', 'stream reset');
      return;
    }
    if (step && step.cut_after === undefined && step.status !== undefined && !step.raws && !step.raw && !step.lose_reply) {
      open.finish(step.status, step.message !== undefined ? String(step.message) : `scripted ${method.name} failure`);
      return;
    }
    if (step && step.no_message) {
      open.finish(Status.OK, 'OK');
      return;
    }
    if (step && (step.raw || step.raws)) {
      for (const bytes of step.raws || [step.raw]) write(bytes);
      if (step.status !== undefined) open.finish(step.status, step.message !== undefined ? String(step.message) : `scripted ${method.name} failure`);
      else open.finish(Status.OK, 'OK');
      return;
    }
    if (step && (step.oversize || step.oversize_bytes)) {
      write(oversizeMessage(step.oversize_bytes || DEFAULT_OVERSIZE));
      open.finish(Status.OK, 'OK');
      return;
    }
    if (decodeError) {
      open.finish(Status.INVALID_ARGUMENT, `cannot decode request: ${decodeError.message}`);
      return;
    }
    if (!method.clientStream && requests.length !== 1) {
      open.finish(Status.INVALID_ARGUMENT, `expected one request message, got ${requests.length}`);
      return;
    }
    const cut = step && step.cut_after !== undefined ? step.cut_after : Infinity;
    const cutStatus = step && step.reset ? 'reset' : step && step.status !== undefined ? step.status : Status.UNAVAILABLE;
    const cutMessage = step && step.message !== undefined ? String(step.message) : `stream cut after ${cut} messages`;
    try {
      if (method.name === 'WatchEvoLog' || method.name === 'WatchChangeOps') {
        let sent = 0;
        const push = (msg) => {
          if (open.done) return;
          if (sent >= cut) return;
          write(msg);
          sent += 1;
          if (sent >= cut) open.finish(cutStatus, cutMessage);
        };
        if (cut === 0) {
          open.finish(cutStatus, cutMessage);
          return;
        }
        const stop = this.rpc.watch(method.name === 'WatchEvoLog' ? 'evolog' : 'ops', requests[0], push);
        cleanups.push(stop);
        if (open.done) stop();
        return;
      }
      if (method.serverStream) {
        const items = this.rpc[method.name](requests[0]);
        for (const item of items.slice(0, cut)) write(item);
        if (cut !== Infinity) open.finish(cutStatus, cutMessage);
        else open.finish(Status.OK, 'OK');
        return;
      }
      if (cut !== Infinity) {
        open.finish(cutStatus, cutMessage);
        return;
      }
      const reply = method.clientStream ? this.rpc[method.name](requests) : this.rpc[method.name](requests[0]);
      if (step && step.lose_reply) {
        open.finish(step.status !== undefined ? step.status : Status.UNAVAILABLE, step.message !== undefined ? String(step.message) : 'reply lost');
        return;
      }
      write(reply);
      open.finish(Status.OK, 'OK');
    } catch (e) {
      if (e instanceof ServiceError) open.finish(e.code, e.message);
      else throw e;
    }
  }
}

module.exports = { GrpcFront, oversizeMessage };
