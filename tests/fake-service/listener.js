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
const { execFileSync } = require('child_process');

const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');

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
      socket.unshift(head);
      if (isH2) {
        // Node's HTTP/2 session takes the bytes already buffered on the socket first, then reads
        // its handle directly; the socket must stay paused so that no 'data' event drops them.
        this.grpcFront.inject(socket);
      } else {
        this.http1.emit('connection', socket);
        socket.resume();
      }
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
