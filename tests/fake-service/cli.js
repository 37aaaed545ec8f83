#!/usr/bin/env node
'use strict';
// Runs the fake service standalone: node tests/fake-service/cli.js [--tls] [--token T]
// Prints one JSON line with its ports on stdout, then runs until killed or stdin closes.

const { start } = require('./index');

function parseArgs(argv) {
  const options = { tls: false, token: 'test-token' };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--tls') {
      options.tls = true;
    } else if (argv[i] === '--token' && i + 1 < argv.length) {
      options.token = argv[++i];
    } else {
      process.stderr.write(`usage: cli.js [--tls] [--token T]\n`);
      process.exit(2);
    }
  }
  return options;
}

async function main() {
  const service = await start(parseArgs(process.argv.slice(2)));
  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    service.stop().finally(() => process.exit(0));
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdin.on('end', stop);
  process.stdin.on('close', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
  process.stdout.write(`${JSON.stringify(service.info())}\n`);
}

main().catch((e) => {
  process.stderr.write(`fake service: ${e.stack || e.message}\n`);
  process.exit(1);
});
