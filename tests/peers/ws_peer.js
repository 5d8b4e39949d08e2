#!/usr/bin/env node
// A WebSocket peer built on the npm package 'ws', for interoperability tests.
// Same modes, steps and event lines as ws_peer.py:
//   node ws_peer.js server [--deflate] [--subprotocol NAME]
//   node ws_peer.js client URL STEPS [--deflate] [--header "Name: value"] [--cafile PEM] ...
// (wss:// URLs trust the certificates in PEM)
'use strict';
const path = require('path');
const WebSocket = require(path.join(__dirname, 'node_modules', 'ws'));

// The bound of the whole run; it only matters when a run fails, so it is generous.
const EVENT_BOUND_MS = 60000;
const emit = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const args = process.argv.slice(2);
const deflate = args.includes('--deflate');

function server() {
  const at = args.indexOf('--subprotocol');
  const subprotocol = at >= 0 ? args[at + 1] : null;
  const wss = new WebSocket.WebSocketServer({
    host: '127.0.0.1', port: 0, perMessageDeflate: deflate, maxPayload: 1 << 26,
    handleProtocols: (protocols) => (subprotocol && protocols.has(subprotocol) ? subprotocol : false),
  });
  wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => ws.send(data, {binary: isBinary}));
  });
  wss.on('listening', () => {
    const port = wss.address().port;
    emit({event: 'listening', port});
    process.stdout.write(`PORT ${port}\n`);
  });
  process.stdin.resume();
  process.stdin.on('end', () => wss.close(() => process.exit(0)));
}

function client(url, steps) {
  const headers = {};
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--header' && i + 1 < args.length) {
      const at = args[i + 1].indexOf(':');
      headers[args[i + 1].slice(0, at).trim()] = args[i + 1].slice(at + 1).trim();
    }
  }
  const caAt = args.indexOf('--cafile');
  const tls = caAt >= 0 ? {ca: require('fs').readFileSync(args[caAt + 1])} : {};
  const ws = new WebSocket(url, {perMessageDeflate: deflate, headers, maxPayload: 1 << 26, ...tls});
  const inbox = [];
  let wake = null;
  const timer = setTimeout(() => { emit({event: 'error', text: 'timeout'}); process.exit(1); }, EVENT_BOUND_MS);
  ws.on('message', (data, isBinary) => {
    inbox.push(isBinary ? {event: 'message', type: 'binary', data: Buffer.from(data).toString('hex')}
                        : {event: 'message', type: 'text', data: data.toString('utf8')});
    if (wake) wake();
  });
  ws.on('error', (e) => emit({event: 'error', text: String(e.message || e)}));
  ws.on('close', (code, reason) => {
    emit({event: 'closed', code, reason: reason.toString()});
    clearTimeout(timer);
    // No process.exit here: it would drop output still queued for a pipe.
    process.exitCode = 0;
  });
  ws.on('open', async () => {
    emit({event: 'open', extensions: ws.extensions, protocol: ws.protocol});
    for (const step of steps) {
      if ('send' in step) ws.send(step.send);
      else if ('send_hex' in step) ws.send(Buffer.from(step.send_hex, 'hex'), {binary: true});
      else if ('send_fragments' in step) {
        const parts = step.send_fragments;
        parts.forEach((p, i) => ws.send(p, {fin: i === parts.length - 1}));
      } else if ('ping' in step) {
        await new Promise((resolve) => { ws.once('pong', resolve); ws.ping(step.ping); });
        emit({event: 'pong'});
      } else if ('recv' in step) {
        for (let n = 0; n < step.recv; n++) {
          while (inbox.length === 0) await new Promise((resolve) => { wake = resolve; });
          emit(inbox.shift());
        }
      } else if ('close' in step) ws.close(step.close, step.reason || '');
    }
    if (!steps.some((s) => 'close' in s)) ws.close(1000);
  });
}

if (args[0] === 'server') server();
else if (args[0] === 'client' && args.length >= 3) client(args[1], JSON.parse(args[2]));
else { process.stderr.write('usage: ws_peer.js server|client URL STEPS\n'); process.exit(2); }
