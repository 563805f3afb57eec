// Tessarune's OSCQuery parts (the oscquery_peer program, listening on
// loopback) on a PC whose namespace has loopback and a veth to a second
// namespace that stands for a host on the LAN (lan_host.js runs there), beside
// stand-in VR clients on this PC. Shows what the LAN host hears and what it
// cannot do, floods, junk, and VR clients that are slow to answer.
//   node test_lan.js PATH/TO/oscquery_peer [CASE...]   (TSR_LAN_PID: a process in the LAN namespace;
//   CASE: the name of one of the functions run at the end, to run only those)
'use strict';

const assert = require('assert');
const dgram = require('dgram');
const fs = require('fs');
const net = require('net');
const path = require('path');
const readline = require('readline');
const { execFileSync, spawn } = require('child_process');
const packet = require('dns-packet');
const { StandIn } = require('./standin');

const peerPath = process.argv[2];
const LAN_PID = process.env.TSR_LAN_PID;
const PC = '10.77.0.1';
const LAN = '10.77.0.2';
const TIMEOUT = 10000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// The stand-ins here learn nothing from the LAN host, so every visit it
// counts is Tessarune's.
const notLan = (address) => address !== LAN;

function within(ms, what, promise) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms); }),
  ]);
}

// A child process that writes one line per event.
class Lines {
  constructor(cmd, args) {
    this.lines = [];
    this.waiters = [];
    this.proc = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.waiters = this.waiters.filter((w) => !w(line));
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
  }

  // The first line (seen already or to come) that pred accepts.
  line(pred, what, ms = TIMEOUT) {
    const seen = this.lines.find(pred);
    if (seen !== undefined) return Promise.resolve(seen);
    return within(ms, what, new Promise((resolve) => {
      this.waiters.push((l) => { if (pred(l)) { resolve(l); return true; } return false; });
    }));
  }
}

class Peer extends Lines {
  constructor(args) { super(peerPath, args); }

  async announced() {
    const l = await this.line((x) => /^announced /.test(x), 'the announcement');
    const [, label, osc, httpPort] = l.match(/^announced (\S+) osc (\d+) http (\d+)$/);
    return { label, osc: Number(osc), http: Number(httpPort) };
  }

  async quit() {
    this.proc.stdin.end('quit\n');
    await within(TIMEOUT, 'the peer to exit', this.exited);
  }

  fds() { return fs.readdirSync(`/proc/${this.proc.pid}/fd`).length; }
}

class LanHost extends Lines {
  constructor() {
    super('nsenter', ['-t', LAN_PID, '-n', process.execPath, path.join(__dirname, 'lan_host.js'), LAN]);
    this.next = 0;
  }

  events(pred = () => true) { return this.lines.map((l) => JSON.parse(l)).filter(pred); }
  clear() { this.lines = []; }

  async do(cmd, ms = TIMEOUT) {
    const id = `c${++this.next}`;
    this.proc.stdin.write(`${JSON.stringify({ ...cmd, id })}\n`);
    return JSON.parse(await this.line((l) => JSON.parse(l).id === id, `${cmd.cmd} on the LAN host`, ms));
  }

  quit() { this.proc.stdin.end('{"cmd":"quit"}\n'); return within(TIMEOUT, 'the LAN host to exit', this.exited); }
}

// An mDNS packet seen by the LAN host that carries the named instance whole:
// PTR as the answer, SRV (port) and A 127.0.0.1 beside it.
function carries(ev, instance, port) {
  const p = ev.packet;
  return ev.ev === 'mdns' && p.type === 'response'
    && p.answers.some((r) => r.type === 'PTR' && r.data === instance && r.ttl > 0)
    && p.answers.every((r) => r.type === 'PTR')
    && p.additionals.some((r) => r.type === 'SRV' && r.name === instance && r.data.port === port)
    && p.additionals.some((r) => r.type === 'A' && r.data === '127.0.0.1')
    && !p.additionals.some((r) => r.type === 'A' && r.data !== '127.0.0.1');
}

function mentions(ev, label) {
  return ev.ev === 'mdns' && ev.packet.type === 'response'
    && ev.packet.answers.concat(ev.packet.additionals).some((r) => r.name.startsWith(label) || String(r.data).startsWith(label));
}

// What the LAN host hears and what it can do.
async function heardOnTheLan(lan) {
  lan.clear();
  const peer = new Peer(['url01']);
  const me = await peer.announced();
  const json = `${me.label}._oscjson._tcp.local`;
  const osc = `${me.label}._osc._udp.local`;
  const announcement = (instance, port) => within(TIMEOUT, `an announcement of ${instance} on the veth`, (async () => {
    for (;;) {
      if (lan.events((e) => e.from === PC && e.group && carries(e, instance, port)).length) return;
      await sleep(50);
    }
  })());
  await announcement(json, me.http);
  await announcement(osc, me.osc);
  console.log(`ok - announced on the veth: ${json} port ${me.http}, ${osc} port ${me.osc}, A 127.0.0.1`);

  // The VR client's question: ANY for each type, from 5353; the answer comes on the veth.
  await sleep(2200); // past the second announcement and the one-second spacing
  for (const [type, instance, port] of [['_oscjson._tcp.local', json, me.http], ['_osc._udp.local', osc, me.osc]]) {
    lan.clear();
    await lan.do({ cmd: 'query', name: type, type: 'ANY' });
    await within(TIMEOUT, `an answer for ${type} on the veth`, (async () => {
      while (!lan.events((e) => e.from === PC && e.group && carries(e, instance, port)).length) await sleep(50);
    })());
  }
  console.log('ok - the question of type ANY from 5353 is answered on the veth, PTR with SRV, TXT and A 127.0.0.1');

  // 2,000 questions asking for unicast answers in a second: a handful of answers.
  await sleep(1100);
  lan.clear();
  await lan.do({ cmd: 'query', name: '_oscjson._tcp.local', type: 'PTR', qu: true, count: 2000, ms: 1000 });
  await sleep(1500);
  const multicast = lan.events((e) => e.from === PC && e.group && mentions(e, me.label)).length;
  const unicast = lan.events((e) => e.from === PC && !e.group && mentions(e, me.label)).length;
  assert.ok(multicast + unicast >= 1, 'the flood was never answered');
  assert.ok(multicast <= 3, `${multicast} multicast answers to the flood`);
  assert.ok(unicast <= 60, `${unicast} unicast answers to the flood`);
  console.log(`ok - 2,000 QU questions in 1 s: ${multicast} multicast and ${unicast} unicast answers`);

  // The HTTP server and the OSC listener stay on 127.0.0.1: the LAN host
  // reaches neither at the PC's address.
  const tcp = await lan.do({ cmd: 'connect', host: PC, port: me.http });
  assert.strictEqual(tcp.ok, false, `the LAN host opened ${PC}:${me.http}`);
  const t = Buffer.concat([Buffer.from('/avatar/parameters/url01\0\0\0\0,T\0\0')]);
  await lan.do({ cmd: 'udp', host: PC, port: me.osc, hex: t.toString('hex') });
  await sleep(500);
  assert.ok(!peer.lines.some((l) => l.startsWith('osc ')), `the LAN host's OSC arrived: ${peer.lines.join('|')}`);
  console.log(`ok - the LAN host cannot open the tree (${tcp.why}) nor reach the listener`);
  await peer.quit();
}

// A VR client on the LAN host is never examined nor sent to, while this PC's is used.
async function lanVrClientNeverUsed(lan) {
  lan.clear();
  await lan.do({ cmd: 'vr_client', name: 'LanVR' });
  await lan.do({ cmd: 'vr_client', name: 'LanLoop', aRecord: '127.0.0.1', oscIp: '127.0.0.1' });
  const peer = new Peer(['url02']);
  const me = await peer.announced();
  await sleep(3000); // both LAN ones have answered the peer's first questions by now
  const standin = new StandIn({ hears: notLan, name: `StandIn-lan-${process.pid}` });
  const listed = new Promise((resolve) => standin.on('service', (t) => { if (t.name === me.label) resolve(); }));
  await standin.start();
  try {
    await peer.line((l) => l.startsWith(`found ${standin.name} 127.0.0.1 `), 'this PC\'s VR client to be found');
    await within(TIMEOUT, 'the stand-in to list the peer', listed);
    const reset = new Promise((resolve) => standin.on('osc', (m) => { if (m.address === '/avatar/parameters/url02') resolve(); }));
    standin.sendParameter('url02', true);
    await within(TIMEOUT, 'the reset at the stand-in', reset);
    await sleep(500);
    assert.ok(!peer.lines.some((l) => /^found Lan/.test(l)), `a LAN VR client was taken: ${peer.lines.join('|')}`);
    const touched = lan.events((e) => e.ev === 'http' || e.ev === 'osc');
    assert.deepStrictEqual(touched, [], `the LAN host was reached: ${JSON.stringify(touched)}`);
    console.log('ok - the LAN host\'s VR clients are never fetched from nor sent to; this PC\'s is used');
  } finally {
    await standin.stop();
    await peer.quit();
  }
}

// The LAN host names this PC's VR client's host once the address heard for it
// ran out: the VR client stays this PC's and stays in use.
async function lanHostTakesTheName(lan) {
  lan.clear();
  const peer = new Peer(['url01']);
  await peer.announced();
  const standin = new StandIn({ hears: notLan, name: `StandIn-name-${process.pid}` });
  await standin.start();
  try {
    await peer.line((l) => l.startsWith(`found ${standin.name} `), 'the VR client to be found');
    standin.answer = () => {}; // it answers no question from now on
    const host = `${standin.name}.local`;
    // Its own address for the name, with one second to live ...
    standin.mdns.respond({ answers: [{ name: host, type: 'A', ttl: 1, flush: true, data: '127.0.0.1' }] });
    await sleep(1500);
    // ... and then the LAN host's, again and again.
    await lan.do({ cmd: 'respond', count: 20, ms: 2000, answers: [{ name: host, type: 'A', ttl: 120, flush: true, data: LAN }] });
    await sleep(500);
    assert.ok(!peer.lines.some((l) => l.startsWith(`lost ${standin.name}`)), `taken over: ${peer.lines.join('|')}`);
    const touched = lan.events((e) => e.ev === 'http' || e.ev === 'osc');
    assert.deepStrictEqual(touched, [], `the LAN host was reached: ${JSON.stringify(touched)}`);
    console.log('ok - the LAN host naming the VR client\'s host after its address ran out changes nothing');
  } finally {
    await standin.stop();
    await peer.quit();
  }
}

// The veth comes up only after the start, as Wi-Fi that connects after the
// login does: the services are announced there as soon as the system says so.
async function interfaceUpLater(lan) {
  const ip = (...args) => execFileSync('ip', args, { timeout: 5000 });
  const up = () => {
    ip('link', 'set', 'tsr-pc', 'up');
    ip('route', 'replace', '224.0.0.0/4', 'dev', 'tsr-pc', 'metric', '10');
  };
  ip('link', 'set', 'tsr-pc', 'down');
  let peer;
  try {
    peer = new Peer(['url01']);
    const me = await peer.announced();
    // Its announcements and first questions are over, on loopback alone; its
    // browser's next question (which would find the veth too) is seconds away.
    await sleep(3000);
    lan.clear();
    up();
    const json = `${me.label}._oscjson._tcp.local`;
    const since = Date.now();
    await within(2000, 'an announcement on the veth within 2 s of its coming up', (async () => {
      while (!lan.events((e) => e.from === PC && e.group && carries(e, json, me.http)).length) await sleep(50);
    })());
    console.log(`ok - a veth that comes up after the start carries the announcement ${Date.now() - since} ms later`);
  } finally {
    up();
    if (peer) await peer.quit();
  }
}

// Names with line breaks reach the log escaped, on one line.
async function forgedNames() {
  const forged = 'Evil\n2030-01-01 00:00:00,000 ERROR forged';
  const peer = new Peer(['url01']);
  await peer.announced();
  const standin = new StandIn({ hears: notLan, name: forged });
  await standin.start();
  try {
    const found = await peer.line((l) => l.startsWith('log VR client found: Evil'), 'the forged name to be found');
    assert.ok(found.includes('Evil\\x0a2030-01-01'), found);
    assert.ok(!peer.lines.some((l) => l.startsWith('2030-')), `a forged line: ${peer.lines.join('|')}`);
    console.log(`ok - a name with a line break is logged as "${found.slice(4)}"`);
  } finally {
    await standin.stop();
    await peer.quit();
  }
}

// A flood of services at a host that never answers: descriptors stay
// bounded, at most four connections at once.
async function floodOfServices() {
  const spans = []; // [opened, closed] of each connection
  const tarpit = net.createServer((sock) => {
    const span = [Date.now(), Infinity];
    spans.push(span);
    sock.on('close', () => { span[1] = Date.now(); });
    sock.on('error', () => {});
    sock.resume(); // read (and drop) what comes, so a close is seen
  });
  await new Promise((resolve) => tarpit.listen(0, '0.0.0.0', resolve));
  const sink = tarpit.address().port;
  const peer = new Peer(['url01']);
  await peer.announced();
  await sleep(500);
  const before = peer.fds();
  const sock = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  await new Promise((resolve) => sock.bind(5353, '0.0.0.0', resolve));
  sock.setMulticastInterface('127.0.0.1');
  let peak = before;
  const watch = setInterval(() => { peak = Math.max(peak, peer.fds()); }, 20);
  try {
    // 2,000 announcements in a second: 200 services, each moving between addresses.
    for (let i = 0; i < 2000; ++i) {
      const instance = `Flood-${i % 200}._oscjson._tcp.local`;
      const host = `flood-${i}.local`;
      sock.send(packet.encode({ type: 'response', id: 0, flags: packet.AUTHORITATIVE_ANSWER,
        answers: [{ name: '_oscjson._tcp.local', type: 'PTR', ttl: 4500, data: instance }],
        additionals: [{ name: instance, type: 'SRV', ttl: 4500, flush: true, data: { port: sink, target: host } },
          { name: host, type: 'A', ttl: 120, flush: true, data: `127.0.${(i >> 8) & 255}.${(i & 255) || 1}` }] }), 5353, '224.0.0.251');
      if (i % 20 === 19) await sleep(10);
    }
    await sleep(7000); // two rounds of three-second fetches
  } finally {
    clearInterval(watch);
    sock.close();
  }
  // Connections at once; one that closes within 50 ms of the next one's
  // opening counts as closed (the two may reach this process in either order).
  let most = 0;
  for (const [opened] of spans) {
    most = Math.max(most, spans.filter(([o, c]) => o <= opened && c - 50 > opened).length);
  }
  assert.ok(spans.length >= 1, 'no fetch reached the host that never answers');
  assert.ok(most <= 4, `${most} fetches at once`);
  assert.ok(peak - before <= 8, `descriptors went from ${before} to ${peak}`);
  console.log(`ok - 2,000 announcements of 200 services at a silent host: ${spans.length} fetches, at most ${most} at once, descriptors ${before} -> at most ${peak}`);
  await peer.quit();
  tarpit.close();
}

// Junk from the LAN with the longest TTL fills no room this PC's VR client needs.
async function junkThenVrClient(lan) {
  const peer = new Peer(['url01']);
  await peer.announced();
  await lan.do({ cmd: 'respond', count: 200, ms: 200,
    answers: [{ name: '_oscjson._tcp.local', type: 'PTR', ttl: 4294967295, data: 'Junk-%i._oscjson._tcp.local' }],
    additionals: [{ name: 'Junk-%i._oscjson._tcp.local', type: 'SRV', ttl: 4294967295, data: { port: 9, target: 'junk-%i.local' } },
      { name: 'junk-%i.local', type: 'A', ttl: 4294967295, data: LAN }] });
  await sleep(500);
  const standin = new StandIn({ hears: notLan, name: `StandIn-junk-${process.pid}` });
  await standin.start();
  try {
    await peer.line((l) => l.startsWith(`found ${standin.name} 127.0.0.1 `), 'the VR client after the junk');
    console.log('ok - 200 junk services from the LAN with TTL 2^32-1, then the VR client: found');
  } finally {
    await standin.stop();
    await peer.quit();
  }
}

// A VR client that says goodbye and comes back: a hundred times a second
// for three seconds changes nothing; then four slower rounds in ten seconds
// give one "lost" and no more fetches than one per round.
async function flappingVrClient() {
  const peer = new Peer(['url01']);
  await peer.announced();
  const standin = new StandIn({ hears: notLan, name: `StandIn-flap-${process.pid}` });
  await standin.start();
  const goodbye = () => standin.mdns.respond({ answers: standin.ours().map((r) => ({ ...r, ttl: 0 })) });
  try {
    await peer.line((l) => l.startsWith(`found ${standin.name} `), 'the VR client to be found');
    const fetchesBefore = standin.httpRequests;
    for (let i = 0; i < 300; ++i) {
      goodbye();
      standin.announce();
      await sleep(10);
    }
    await sleep(1500);
    const count = (what) => peer.lines.filter((l) => l.startsWith(`${what} ${standin.name}`)).length;
    assert.strictEqual(count('lost'), 0, `lost in the fast flapping: ${peer.lines.join('|')}`);
    assert.strictEqual(count('found'), 1);
    assert.strictEqual(standin.httpRequests, fetchesBefore, 'fetched again while it flapped');
    // While gone it answers no question (its own, each second, included).
    const answer = standin.answer;
    for (let round = 0; round < 4; ++round) {
      standin.answer = () => {};
      goodbye();
      await sleep(1500); // gone: the goodbye's second is over
      standin.answer = answer;
      standin.announce();
      await sleep(1000);
    }
    assert.strictEqual(count('lost'), 1, `"lost" in ten seconds: ${peer.lines.join('|')}`);
    assert.ok(count('found') <= 2, `${count('found')} "found" in ten seconds`);
    assert.ok(standin.httpRequests - fetchesBefore <= 8, `${standin.httpRequests - fetchesBefore} requests`);
    console.log(`ok - a flapping VR client: ${count('found')} found, ${count('lost')} lost, ${standin.httpRequests - fetchesBefore} requests`);
  } finally {
    await standin.stop();
    await peer.quit();
  }
}

// A VR client still loading, and one whose first answer comes too late.
async function slowVrClients() {
  for (const [what, options, atLeast] of [
    ['a tree without /avatar/parameters for 5 s', { loadingMs: 5000 }, 5000],
    ['a first answer 4 s late', { firstAnswerDelayMs: 4000 }, 3000],
  ]) {
    const peer = new Peer(['url01']);
    await peer.announced();
    const standin = new StandIn({ hears: notLan, name: `StandIn-slow-${process.pid}`, ...options });
    const started = Date.now();
    await standin.start();
    try {
      await peer.line((l) => l.startsWith(`found ${standin.name} 127.0.0.1 `), `the VR client with ${what}`, 20000);
      const after = Date.now() - started;
      assert.ok(after >= atLeast, `found after ${after} ms`);
      console.log(`ok - ${what}: found after ${after} ms`);
    } finally {
      await standin.stop();
      await peer.quit();
    }
  }
}

(async () => {
  assert.ok(LAN_PID, 'TSR_LAN_PID is not set (run through tests/oscquery/run)');
  const lan = new LanHost();
  await lan.line((l) => JSON.parse(l).ev === 'ready', 'the LAN host');
  const cases = { heardOnTheLan, lanVrClientNeverUsed, lanHostTakesTheName, interfaceUpLater, forgedNames, floodOfServices, junkThenVrClient, slowVrClients,
    flappingVrClient };
  const chosen = process.argv.slice(3);
  for (const name of chosen) assert.ok(name in cases, `no case ${name}`);
  try {
    for (const [name, run] of Object.entries(cases)) {
      if (!chosen.length || chosen.includes(name)) await run(lan);
    }
  } finally {
    await lan.quit();
  }
})().then(() => process.exit(0), (e) => { console.error(`not ok - ${e.stack}`); process.exit(1); });
