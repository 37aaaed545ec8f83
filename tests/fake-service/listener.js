'use strict';
// One listener on 127.0.0.1 for gRPC and REST. Plaintext: connections that open with the HTTP/2
// preface go to the gRPC server, others to the HTTP/1.1 REST handler. TLS (self-signed
// certificate made with the openssl command line): the ALPN choice decides, h2 for clients that
// offer only h2 or "grpc-exp", http/1.1 for clients that also offer it.

const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const tls = require('tls');
const { Duplex } = require('stream');
const { execFileSync } = require('child_process');

const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');

// The peeked bytes of a plaintext HTTP/2 connection cannot be put back under node's HTTP/2
// session (it reads the socket's handle directly); this stream replays them in front of the rest.
class ReplayStream extends Duplex {
  constructor(socket, head) {
    super();
    this.socket = socket;
    this.remoteAddress = socket.remoteAddress;
    this.remotePort = socket.remotePort;
    this.localAddress = socket.localAddress;
    this.localPort = socket.localPort;
    this.push(head);
    socket.on('data', (d) => { if (!this.push(d)) socket.pause(); });
    socket.on('end', () => this.push(null));
    socket.on('close', () => this.destroy());
    socket.on('error', (e) => this.destroy(e));
  }

  _read() { this.socket.resume(); }

  _write(chunk, encoding, callback) { this.socket.write(chunk, encoding, callback); }

  _final(callback) { this.socket.end(); callback(); }

  _destroy(error, callback) { this.socket.destroy(); callback(error); }

  setNoDelay(v) { this.socket.setNoDelay(v); return this; }

  setKeepAlive(...a) { this.socket.setKeepAlive(...a); return this; }

  setTimeout(ms, cb) { this.socket.setTimeout(ms, cb); return this; }
}

function makeCertificate() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-vcs-tls-'));
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '7',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
  ], { stdio: 'ignore' });
  return { dir, keyPath: key, certPath: cert, key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

function chooseAlpn({ protocols }) {
  if (protocols.includes('h2') && (protocols.includes('grpc-exp') || !protocols.includes('http/1.1'))) return 'h2';
  if (protocols.includes('http/1.1')) return 'http/1.1';
  return protocols.includes('h2') ? 'h2' : undefined;
}

class Listener {
  // grpcFront: {inject(socket)}; restFront: {handleHttp1(req, res)}
  constructor({ tls: useTls, grpcFront, restFront }) {
    this.grpcFront = grpcFront;
    this.http1 = http.createServer((req, res) => restFront.handleHttp1(req, res));
    this.sockets = new Set();
    this.certificate = useTls ? makeCertificate() : null;
    const onSocket = (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
      socket.on('error', () => {});
      this.route(socket);
    };
    this.server = useTls
      ? tls.createServer({ key: this.certificate.key, cert: this.certificate.cert, ALPNCallback: chooseAlpn }, onSocket)
      : net.createServer(onSocket);
    this.server.on('tlsClientError', () => {});
  }

  route(socket) {
    if (socket.alpnProtocol === 'h2') {
      this.grpcFront.inject(socket);
      return;
    }
    if (socket.alpnProtocol) {
      this.http1.emit('connection', socket);
      return;
    }
    let head = Buffer.alloc(0);
    const onData = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const n = Math.min(head.length, PREFACE.length);
      if (!head.subarray(0, n).equals(PREFACE.subarray(0, n))) finish(false);
      else if (head.length >= PREFACE.length) finish(true);
    };
    const finish = (isH2) => {
      socket.removeListener('data', onData);
      socket.pause();
      if (isH2) {
        this.grpcFront.inject(new ReplayStream(socket, head));
      } else {
        socket.unshift(head);
        this.http1.emit('connection', socket);
      }
      socket.resume();
    };
    socket.on('data', onData);
  }

  listen(port = 0) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => resolve(this.server.address().port));
    });
  }

  close() {
    for (const s of this.sockets) s.destroy();
    this.server.close();
    if (this.certificate) fs.rmSync(this.certificate.dir, { recursive: true, force: true });
  }
}

module.exports = { Listener, makeCertificate };
