// A host on the LAN, for test_lan.js: runs inside the second network
// namespace (tests/oscquery/run), on its veth address only, and speaks
// multicast DNS with dns-packet (an independent implementation) on sockets
// of its own. One JSON object per line each way:
//   out: {"ev":"ready"}, {"ev":"mdns","group":bool,"from":IP,"port":N,"packet":{...}},
//        {"ev":"http","url":...}, {"ev":"osc","bytes":N}, {"ev":"done","id":...}
//   in:  {"cmd":"query","id":..,"name":..,"type":..,"qu":bool,"count":N,"ms":N}
//        {"cmd":"respond","id":..,"answers":[..],"additionals":[..],"count":N,"ms":N}
//        {"cmd":"vr_client","id":..,"name":..,"oscIp":..,"aRecord":..}   a VR client of its own on this host
//        {"cmd":"connect","id":..,"host":..,"port":N}   done with "ok" true when a TCP connection opens
//        {"cmd":"udp","id":..,"host":..,"port":N,"hex":..}   one datagram
//        {"cmd":"quit"}
//   node lan_host.js ADDRESS
'use strict';

const dgram = require('dgram');
const http = require('http');
const readline = require('readline');
const packet = require('dns-packet');

const address = process.argv[2];
const GROUP = '224.0.0.251';
const PORT = 5353;

function say(obj) { process.stdout.write(`${JSON.stringify(obj)}\n`); }

// Only datagrams to the group reach a socket bound to the group's address;
// only unicast ones reach the one bound to the host's own.
const group = dgram.createSocket({ type: 'udp4', reuseAddr: true });
const unicast = dgram.createSocket({ type: 'udp4', reuseAddr: true });

function report(isGroup) {
  return (msg, rinfo) => {
    let decoded;
    try { decoded = packet.decode(msg); } catch (e) { return; }
    say({ ev: 'mdns', group: isGroup, from: rinfo.address, port: rinfo.port, packet: {
      type: decoded.type,
      questions: decoded.questions,
      answers: decoded.answers.map(plain),
      additionals: decoded.additionals.map(plain),
    } });
  };
}
function plain(r) {
  return { name: r.name, type: r.type, ttl: r.ttl, data: Buffer.isBuffer(r.data) ? r.data.toString('hex') : r.data };
}

// Sends count copies spread over ms milliseconds; done when the last has gone.
function spread(id, count, ms, sendOne) {
  let sent = 0;
  const perTick = Math.max(1, Math.ceil(count / Math.max(1, ms / 10)));
  const tick = () => {
    for (let i = 0; i < perTick && sent < count; ++i) sendOne(sent++);
    if (sent < count) setTimeout(tick, 10);
    else say({ ev: 'done', id, sent });
  };
  tick();
}

function query(c) {
  const buf = packet.encode({ type: 'query', id: 0, flags: 0, questions: [{ name: c.name, type: c.type || 'ANY', class: 'IN' }] });
  if (c.qu) buf[buf.length - 2] |= 0x80; // the question's class: unicast response wanted
  spread(c.id, c.count || 1, c.ms || 0, () => unicast.send(buf, PORT, GROUP));
}

function respond(c) {
  spread(c.id, c.count || 1, c.ms || 0, (i) => {
    const fill = (r) => JSON.parse(JSON.stringify(r).replace(/%i/g, String(i)));
    const answers = (c.answers || []).map(fill);
    const additionals = (c.additionals || []).map(fill);
    for (const r of answers.concat(additionals)) if (r.type === 'SRV' && typeof r.data.port === 'string') r.data.port = Number(r.data.port);
    unicast.send(packet.encode({ type: 'response', id: 0, flags: packet.AUTHORITATIVE_ANSWER, answers, additionals }), PORT, GROUP);
  });
}

// A VR client on this host: its tree and HOST_INFO on the host's own
// address, OSC in on a port of its own; reports whatever reaches either.
function vrClient(c) {
  const osc = dgram.createSocket('udp4');
  osc.on('message', (m) => say({ ev: 'osc', bytes: m.length }));
  osc.bind(0, address, () => {
    const oscPort = osc.address().port;
    const server = http.createServer((req, res) => {
      say({ ev: 'http', url: req.url });
      const tree = { FULL_PATH: '/', ACCESS: 0, CONTENTS: {
        chatbox: { FULL_PATH: '/chatbox', ACCESS: 0, CONTENTS: { input: { FULL_PATH: '/chatbox/input', TYPE: 'sTT', ACCESS: 2 } } },
        avatar: { FULL_PATH: '/avatar', ACCESS: 0, CONTENTS: { parameters: { FULL_PATH: '/avatar/parameters', ACCESS: 0, CONTENTS: {
          url02: { FULL_PATH: '/avatar/parameters/url02', TYPE: 'T', ACCESS: 3 } } } } } } };
      const info = { NAME: c.name, OSC_IP: c.oscIp || address, OSC_PORT: oscPort, OSC_TRANSPORT: 'UDP' };
      const body = JSON.stringify(req.url.includes('HOST_INFO') ? info : tree);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
    });
    server.listen(0, address, () => {
      const httpPort = server.address().port;
      const instance = `${c.name}._oscjson._tcp.local`;
      const host = `${c.name}.local`;
      const records = {
        answers: [{ name: '_oscjson._tcp.local', type: 'PTR', ttl: 4500, data: instance }],
        additionals: [
          { name: instance, type: 'SRV', ttl: 4500, flush: true, data: { port: httpPort, target: host } },
          { name: instance, type: 'TXT', ttl: 4500, flush: true, data: ['txtvers=1'] },
          { name: host, type: 'A', ttl: 120, flush: true, data: c.aRecord || address },
        ],
      };
      // Announced, and again whenever someone asks for the type.
      const announce = () => unicast.send(packet.encode({ type: 'response', id: 0, flags: packet.AUTHORITATIVE_ANSWER, ...records }), PORT, GROUP);
      group.on('message', (msg) => {
        let q;
        try { q = packet.decode(msg); } catch (e) { return; }
        if (q.type === 'query' && q.questions.some((x) => x.name.toLowerCase() === '_oscjson._tcp.local')) announce();
      });
      announce();
      setTimeout(announce, 1000);
      say({ ev: 'done', id: c.id, httpPort, oscPort });
    });
  });
}

let bound = 0;
const ready = () => { if (++bound === 2) say({ ev: 'ready' }); };
group.on('message', report(true));
unicast.on('message', report(false));
group.bind(PORT, GROUP, () => {
  group.addMembership(GROUP, address);
  ready();
});
unicast.bind(PORT, address, () => {
  unicast.setMulticastInterface(address);
  unicast.setMulticastTTL(255);
  unicast.setMulticastLoopback(false);
  ready();
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let c;
  try { c = JSON.parse(line); } catch (e) { return; }
  if (c.cmd === 'query') query(c);
  else if (c.cmd === 'respond') respond(c);
  else if (c.cmd === 'vr_client') vrClient(c);
  else if (c.cmd === 'connect') {
    const sock = require('net').connect({ host: c.host, port: c.port, timeout: 2000 });
    let ended = false;
    const end = (ok, why) => { if (ended) return; ended = true; sock.destroy(); say({ ev: 'done', id: c.id, ok, why }); };
    sock.once('connect', () => end(true));
    sock.once('timeout', () => end(false, 'timeout'));
    sock.once('error', (e) => end(false, e.code));
  } else if (c.cmd === 'udp') {
    const s = dgram.createSocket('udp4');
    s.send(Buffer.from(c.hex, 'hex'), c.port, c.host, () => { s.close(); say({ ev: 'done', id: c.id }); });
  }
  else if (c.cmd === 'quit') process.exit(0);
});
process.stdin.on('end', () => process.exit(0));
