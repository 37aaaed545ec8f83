'use strict';
// The fake orvix.vcs.VCSService with its REST lookup, in-process:
//   const fake = await require('../fake-service').start({ tls: false, token: 'test-token' });
//   fake.base_url(); fake.token(); fake.control('seed', {...}); await fake.stop();

const http = require('http');
const { Model } = require('./model');
const { Faults, Journal } = require('./faults');
const { GrpcFront } = require('./grpc_server');
const { RestFront } = require('./rest');
const { Listener } = require('./listener');
const { controlMethods } = require('./control');
const codec = require('./codec');

const DEFAULT_OPTIONS = Object.freeze({
  default_page_size: 1000, max_page_size: 0, blob_chunk_size: 65536, max_bundle_trees: 1000, idle_timeout_ms: 0,
});
const DEFAULT_POLICY = Object.freeze({ inline_data_enabled: true });

class FakeService {
  constructor({ tls = false, token = 'test-token' } = {}) {
    this.tls = Boolean(tls);
    this.tokenText = String(token);
    this.model = new Model();
    this.journal = new Journal();
    this.faults = new Faults(new Set(codec.methods.keys()));
    this.options = { ...DEFAULT_OPTIONS };
    this.policy = { ...DEFAULT_POLICY };
    this.grpcFront = new GrpcFront(this);
    this.restFront = new RestFront(this);
    this.grpcFront.restOverH2 = (stream, headers) => this.restFront.handleHttp2(stream, headers);
    this.listener = new Listener({ tls: this.tls, grpcFront: this.grpcFront, restFront: this.restFront });
    this.methods = controlMethods(this);
    this.controlServer = http.createServer((req, res) => this.serveControl(req, res));
    this.port = 0;
    this.control_port = 0;
  }

  token() {
    return this.tokenText;
  }

  async listen() {
    this.port = await this.listener.listen(0);
    await new Promise((resolve, reject) => {
      this.controlServer.once('error', reject);
      this.controlServer.listen(0, '127.0.0.1', resolve);
    });
    this.control_port = this.controlServer.address().port;
    return this;
  }

  base_url() {
    return `${this.tls ? 'https' : 'http'}://127.0.0.1:${this.port}`;
  }

  cert_pem_path() {
    return this.listener.certificate ? this.listener.certificate.certPath : '';
  }

  info() {
    return {
      port: this.port,
      control_port: this.control_port,
      base_url: this.base_url(),
      tls: this.tls,
      cert_pem_path: this.cert_pem_path(),
    };
  }

  reset() {
    this.grpcFront.endOpenCalls(14, 'service reset');
    this.restFront.releaseHanging();
    this.model = new Model();
    this.journal.clear();
    this.grpcFront.forgetClosedConnections();
    this.faults.clear();
    this.options = { ...DEFAULT_OPTIONS };
    this.policy = { ...DEFAULT_POLICY };
  }

  // Runs one control method; throws an Error with the method's message on failure.
  control(method, body = {}) {
    const fn = Object.prototype.hasOwnProperty.call(this.methods, method) ? this.methods[method] : null;
    if (!fn) throw new Error(`unknown control method '${method}'`);
    return JSON.parse(JSON.stringify(fn(body === null || body === undefined ? {} : body)));
  }

  serveControl(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let status = 200;
      let doc;
      try {
        if (req.method !== 'POST') throw new Error('control methods are called with POST');
        const text = Buffer.concat(chunks).toString('utf8');
        const body = text.trim() === '' ? {} : JSON.parse(text);
        doc = { result: this.control(req.url.replace(/^\/+/, ''), body) };
      } catch (e) {
        status = 400;
        doc = { error: e.message };
      }
      const out = Buffer.from(JSON.stringify(doc));
      res.writeHead(status, { 'content-type': 'application/json', 'content-length': out.length });
      res.end(out);
    });
  }

  async stop() {
    this.grpcFront.close();
    this.restFront.releaseHanging();
    this.listener.close();
    await new Promise((resolve) => {
      this.controlServer.closeAllConnections();
      this.controlServer.close(() => resolve());
    });
  }
}

async function start(options = {}) {
  const service = new FakeService(options);
  return service.listen();
}

// The service in a child process (cli.js), for tests whose code under test may block the
// JavaScript thread. Same methods as start()'s object, but control() returns a promise.
async function spawn({ tls = false, token = 'test-token' } = {}) {
  const { spawn: spawnChild } = require('child_process');
  const args = [require('path').join(__dirname, 'cli.js'), '--token', String(token)];
  if (tls) args.push('--tls');
  const child = spawnChild(process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => { child.once('exit', resolve); });
  const info = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(JSON.parse(out.slice(0, out.indexOf('\n'))));
    });
    child.once('exit', (code) => reject(new Error(`fake service exited (${code}) before printing its ports`)));
  });
  return {
    ...info,
    base_url: () => info.base_url,
    cert_pem_path: () => info.cert_pem_path,
    token: () => String(token),
    control: async (method, body = {}) => {
      const r = await fetch(`http://127.0.0.1:${info.control_port}/${method}`, { method: 'POST', body: JSON.stringify(body) });
      const doc = await r.json();
      if (r.status !== 200 || doc.error !== undefined) throw new Error(doc.error || `HTTP ${r.status}`);
      return doc.result;
    },
    stop: async () => {
      child.stdin.end();
      await exited;
    },
  };
}

module.exports = { start, spawn, FakeService, codec, PROTO_PATH: codec.PROTO_PATH };
