// Tessarune's OSCQuery parts (the oscquery_peer program) against the stand-in
// VR client, on the loopback link of a private network namespace.
//   node test_peers.js PATH/TO/oscquery_peer
'use strict';

const assert = require('assert');
const { spawn } = require('child_process');
const readline = require('readline');
const { StandIn } = require('./standin');

const peerPath = process.argv[2];
const TIMEOUT = 8000;

function within(ms, what, promise) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms); }),
  ]);
}

class Peer {
  constructor(args) {
    this.lines = [];
    this.waiters = [];
    this.proc = spawn(peerPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.waiters = this.waiters.filter((w) => !w(line));
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
  }

  // The first line (already seen or to come) that matches re.
  line(re, what = String(re)) {
    const seen = this.lines.find((l) => re.test(l));
    if (seen) return Promise.resolve(seen.match(re));
    return within(TIMEOUT, what, new Promise((resolve) => {
      this.waiters.push((l) => { if (re.test(l)) { resolve(l.match(re)); return true; } return false; });
    }));
  }

  async quit() {
    this.proc.stdin.end('quit\n');
    await within(TIMEOUT, 'the peer to exit', this.exited);
  }
}

function event(emitter, name, pred = () => true) {
  return within(TIMEOUT, `stand-in event ${name}`, new Promise((resolve) => {
    const on = (...args) => { if (pred(...args)) { emitter.off(name, on); resolve(args); } };
    emitter.on(name, on);
  }));
}

async function foundAndServed(standin) {
  const peer = new Peer(['url01', 'url02', 'FT/v2/EyeLeftX']);
  const [, label, oscPort, httpPort] = await peer.line(/^announced (\S+) osc (\d+) http (\d+)$/, 'announcement');
  assert.match(label, /^Tessarune-[0-9a-f]{6}$/);

  // The stand-in finds us and reads our tree and HOST_INFO ...
  const service = standin.targets.get(`${label}._oscjson._tcp.local`)
    || (await event(standin, 'service', (t) => t.name === label))[0];
  assert.strictEqual(service.oscPort, Number(oscPort));
  assert.strictEqual(service.httpPort, Number(httpPort));
  assert.strictEqual(service.hostInfo.OSC_TRANSPORT, 'UDP');
  assert.deepStrictEqual(service.params.sort(),
    ['/avatar/parameters/FT/v2/EyeLeftX', '/avatar/parameters/url01', '/avatar/parameters/url02']);
  const url02 = service.tree.CONTENTS.avatar.CONTENTS.parameters.CONTENTS.url02;
  assert.strictEqual(url02.TYPE, 'T');
  assert.strictEqual(url02.ACCESS, 2);
  assert.strictEqual(url02.DESCRIPTION, 'text of url02');

  // ... and we find it, at the port of its HOST_INFO.
  const [, name, ip, port] = await peer.line(/^found (\S+) (\S+) (\d+)$/, 'the VR client to be found');
  assert.strictEqual(name, standin.name);
  assert.strictEqual(ip, '127.0.0.1');
  assert.strictEqual(Number(port), standin.oscPort);
  // The log lines, as the program writes them.
  await peer.line(new RegExp(`^log OSC listen 127\\.0\\.0\\.1:${oscPort} \\(port 9001 is taken; advertised through OSCQuery as Tessarune-[0-9a-f]{6}\\) / send 127\\.0\\.0\\.1:9000$`), 'the listen line');
  await peer.line(new RegExp(`^log VR client found: ${standin.name} at 127\\.0\\.0\\.1:${standin.oscPort}$`), 'the found line');

  // An avatar parameter sent to our advertised port comes back as a reset
  // on the stand-in's own discovered port.
  const reset = event(standin, 'osc', (m) => m.address === '/avatar/parameters/url02' && m.args[0] === false);
  standin.sendParameter('url02', true);
  await peer.line(/^osc "\/avatar\/parameters\/url02" (T|true)$/, 'url02 T at the peer');
  await reset;

  // Stopping withdraws the service: the stand-in sees the goodbye.
  const bye = event(standin, 'goodbye', (instance) => instance.toLowerCase() === `${label}._oscjson._tcp.local`.toLowerCase());
  await peer.quit();
  await bye;
  console.log(`ok - found ${label}, url02 T answered by a reset on ${standin.oscPort}, goodbye seen`);
}

async function twoInstances(standin) {
  const a = new Peer(['url01']);
  const b = new Peer(['url01']);
  const [, la] = await a.line(/^announced (\S+)/);
  const [, lb] = await b.line(/^announced (\S+)/);
  assert.notStrictEqual(la, lb);
  // A third that insists on the first one's name is renamed.
  const c = new Peer(['--label', la, 'url01']);
  const [, from, to] = await c.line(/^renamed (\S+) (\S+)$/, 'the rename');
  assert.strictEqual(from, la);
  const [, lc] = await c.line(/^announced (\S+)/);
  assert.strictEqual(lc, to);
  assert.ok(![la, lb].includes(lc));
  for (const l of [la, lb, lc]) {
    if (![...standin.targets.values()].some((t) => t.name === l)) await event(standin, 'service', (t) => t.name === l);
  }
  await Promise.all([a.quit(), b.quit(), c.quit()]);
  console.log(`ok - three instances under ${la}, ${lb}, ${lc}`);
}

(async () => {
  const standin = new StandIn({ name: `StandIn-${process.pid}` });
  await standin.start();
  try {
    await foundAndServed(standin);
    await twoInstances(standin);
  } finally {
    await standin.stop();
  }
})().then(() => process.exit(0), (e) => { console.error(`not ok - ${e.stack}`); process.exit(1); });
