'use strict';
// REST lookup: GET <origin>/v1/<org>/<repo> with percent-encoded segments and bearer
// authentication; 200 with the repository record, JSON error documents otherwise.

const { toReverseHex } = require('./model');

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

function errorDocument(status, code, message, traceId) {
  return {
    status,
    contentType: 'application/json',
    body: Buffer.from(JSON.stringify({ error: { code, message, details: {}, trace_id: traceId } })),
  };
}

function repoRecord(repo) {
  return {
    id: repo.id,
    org: repo.org,
    name: repo.name,
    default_bookmark: repo.defaultBookmark,
    head_change_id: toReverseHex(repo.currentHead().id),
    upstream: repo.upstream,
    created_at: repo.createdAt.toISOString(),
    tags: repo.tags,
  };
}

class RestFront {
  constructor(service) {
    this.service = service; // {model, journal, faults, token}
    this.hanging = new Set();
  }

  // request: {method, path, headers} -> {status, contentType, body} (or null while hanging).
  async answer(request) {
    const { journal, faults } = this.service;
    const entry = journal.add({
      kind: 'rest', method: request.method, path: request.path, headers: request.headers,
      user_agent: request.headers['user-agent'] || '', status: null,
    });
    const traceId = `fake-trace-${entry.seq}`;
    const step = faults.nextRest();
    if (step) entry.fault = { ...step, raw: undefined, left: undefined };
    if (step && step.delay_ms) await sleep(step.delay_ms);
    if (step && step.hang) return null;
    let reply;
    if (step && !step.pass && step.status !== undefined) {
      reply = { status: step.status, contentType: step.content_type || 'application/json', body: step.raw || Buffer.alloc(0) };
    } else {
      reply = this.lookup(request, traceId);
    }
    entry.status = reply.status;
    return reply;
  }

  lookup(request, traceId) {
    const m = /^\/v1\/([^/?#]*)\/([^/?#]*)(?:[?#].*)?$/.exec(request.path);
    if (!m) return errorDocument(404, 'not_found', `no route for ${request.path}`, traceId);
    if (request.headers.authorization !== `Bearer ${this.service.tokenText}`) {
      return errorDocument(401, 'unauthenticated', 'missing or invalid bearer token', traceId);
    }
    if (request.method !== 'GET') return errorDocument(405, 'method_not_allowed', `method ${request.method} is not supported`, traceId);
    let org;
    let name;
    try {
      org = decodeURIComponent(m[1]);
      name = decodeURIComponent(m[2]);
    } catch (e) {
      return errorDocument(400, 'invalid_argument', 'malformed percent-encoding in path', traceId);
    }
    const repo = this.service.model.repoByName(org, name);
    if (!repo) return errorDocument(404, 'not_found', `repository '${org}/${name}' not found`, traceId);
    return { status: 200, contentType: 'application/json', body: Buffer.from(JSON.stringify(repoRecord(repo))) };
  }

  // HTTP/1.1 (node's http server).
  handleHttp1(req, res) {
    this.answer({ method: req.method, path: req.url, headers: req.headers }).then((reply) => {
      if (!reply) {
        this.hang(() => res.destroy());
        return;
      }
      res.writeHead(reply.status, { 'content-type': reply.contentType, 'content-length': reply.body.length });
      res.end(reply.body);
    }, () => res.destroy());
  }

  // HTTP/2 streams that are not gRPC.
  handleHttp2(stream, headers) {
    const plain = {};
    for (const [k, v] of Object.entries(headers)) if (!k.startsWith(':')) plain[k] = String(v);
    stream.on('error', () => {});
    this.answer({ method: headers[':method'], path: headers[':path'], headers: plain }).then((reply) => {
      if (!reply) {
        this.hang(() => stream.close());
        return;
      }
      stream.respond({ ':status': reply.status, 'content-type': reply.contentType, 'content-length': reply.body.length });
      stream.end(reply.body);
    }, () => stream.close());
  }

  hang(abort) {
    this.hanging.add(abort);
  }

  // Drops the connections of hanging requests.
  releaseHanging() {
    for (const abort of this.hanging) abort();
    this.hanging.clear();
  }
}

module.exports = { RestFront, repoRecord };
