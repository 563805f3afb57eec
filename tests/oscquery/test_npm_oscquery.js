// npm's `oscquery` package (its discovery browses with bonjour-service)
// finds Tessarune's OSCQuery parts (the oscquery_peer program), again and
// again: bonjour-service asks once when it starts and builds a service only
// from one response that holds PTR, SRV and A together, so each round starts
// it at another moment after Tessarune's announcements, the second included.
//   node test_npm_oscquery.js PATH/TO/oscquery_peer [ROUNDS]
'use strict';

const assert = require('assert');
const readline = require('readline');
const { spawn } = require('child_process');
const { OSCQueryDiscovery } = require('oscquery');

const peerPath = process.argv[2];
const ROUNDS = Number(process.argv[3] || 12);
const TIMEOUT = 8000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function within(ms, what, promise) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms); }),
  ]);
}

function startPeer() {
  const proc = spawn(peerPath, ['url01', 'url02'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const announced = new Promise((resolve) => {
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      const m = line.match(/^announced (\S+) osc (\d+) http (\d+)$/);
      if (m) resolve({ label: m[1], osc: Number(m[2]), http: Number(m[3]) });
    });
  });
  return { proc, exited, announced };
}

async function round(i) {
  const peer = startPeer();
  const me = await within(TIMEOUT, 'the announcement', peer.announced);
  // From at once to well after the second announcement (1 s after the first).
  const delay = Math.round((i * 2600) / Math.max(1, ROUNDS - 1));
  await sleep(delay);
  const discovery = new OSCQueryDiscovery();
  discovery.on('error', () => {});
  const started = Date.now();
  try {
    const service = await within(TIMEOUT, `${me.label} to be discovered ${delay} ms after its announcement`, new Promise((resolve) => {
      discovery.on('up', (s) => { if (s.port === me.http) resolve(s); });
      discovery.start();
    }));
    assert.strictEqual(service.hostInfo.oscPort, me.osc);
    assert.strictEqual(service.hostInfo.name, me.label);
    assert.ok(service.resolvePath('/avatar/parameters/url02'), 'no /avatar/parameters/url02 in the tree');
    return { delay, took: Date.now() - started };
  } finally {
    discovery.stop();
    peer.proc.stdin.end('quit\n');
    await within(TIMEOUT, 'the peer to exit', peer.exited);
  }
}

(async () => {
  const results = [];
  for (let i = 0; i < ROUNDS; ++i) results.push(await round(i));
  console.log(`ok - npm oscquery found Tessarune in ${ROUNDS} of ${ROUNDS} rounds: ${results.map((r) => `${r.delay}+${r.took}ms`).join(' ')}`);
})().then(() => process.exit(0), (e) => { console.error(`not ok - ${e.stack}`); process.exit(1); });
