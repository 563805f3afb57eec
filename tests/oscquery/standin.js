// A stand-in VR client, written only against independent implementations
// (multicast-dns for DNS-SD, Node's http for its OSCQuery server, osc for
// OSC). Like the real client it advertises a tree with /chatbox/input and
// /avatar/parameters, browses for other OSCQuery services, reads each one's
// tree and HOST_INFO, and sends avatar parameters to every service whose tree
// holds /avatar/parameters/... addresses.
'use strict';

const http = require('http');
const dgram = require('dgram');
const EventEmitter = require('events');
const makeMdns = require('multicast-dns');
const osc = require('osc');

const JSON_TYPE = '_oscjson._tcp.local';
const OSC_TYPE = '_osc._udp.local';

function get(host, port, path) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host, port, path, timeout: 3000, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

// Every method (a node with a TYPE) below /avatar/parameters in a tree.
function avatarParameters(node, out = []) {
  if (!node || typeof node !== 'object') return out;
  if (typeof node.FULL_PATH === 'string' && typeof node.TYPE === 'string' && node.FULL_PATH.startsWith('/avatar/parameters/')) out.push(node.FULL_PATH);
  if (node.CONTENTS && typeof node.CONTENTS === 'object') {
    for (const child of Object.values(node.CONTENTS)) avatarParameters(child, out);
  }
  return out;
}

class StandIn extends EventEmitter {
  // loadingMs: its tree lists no /avatar/parameters for that long after the
  // start (an avatar still loading); firstAnswerDelayMs: its first HTTP
  // request is answered that late; hears(address): whether it learns from a
  // response sent from there (a test that counts another host's visitors
  // keeps its own stand-in away from that host); avatar: the avatar's
  // parameters, name (a/b nests) -> OSC type tag.
  constructor({ name = `StandIn-${process.pid}`, oscPort = 0, queryIntervalMs = 1000, loadingMs = 0, firstAnswerDelayMs = 0,
    hears = () => true, avatar = { url01: 'T', url02: 'T', VelocityX: 'T' } } = {}) {
    super();
    this.avatar = avatar;
    this.name = name;
    this.hears = hears;
    this.loadingMs = loadingMs;
    this.firstAnswerDelayMs = firstAnswerDelayMs;
    this.httpRequests = 0;
    this.wantedOscPort = oscPort;
    this.queryIntervalMs = queryIntervalMs;
    this.services = new Map(); // instance full name -> { host, port, target }
    this.hosts = new Map();
    this.examined = new Set();
    this.targets = new Map(); // instance -> { oscIp, oscPort, params, name }
    this.received = [];
  }

  tree() {
    const initial = { T: false, F: false, i: 0, f: 0 };
    const param = (p, type) => ({ FULL_PATH: `/avatar/parameters/${p}`, TYPE: type, ACCESS: 3, VALUE: [initial[type] ?? 0] });
    const parameters = {};
    for (const [p, type] of Object.entries(this.avatar)) {
      let folder = parameters;
      const parts = p.split('/');
      parts.forEach((part, i) => {
        const path = parts.slice(0, i + 1).join('/');
        if (i === parts.length - 1) folder[part] = { ...(folder[part] || {}), ...param(path, type) };
        else {
          folder[part] = folder[part] || { FULL_PATH: `/avatar/parameters/${path}`, ACCESS: 0, CONTENTS: {} };
          folder[part].CONTENTS = folder[part].CONTENTS || {};
          folder = folder[part].CONTENTS;
        }
      });
    }
    if (Date.now() - this.startedAt < this.loadingMs) {
      return { FULL_PATH: '/', ACCESS: 0, CONTENTS: { chatbox: { FULL_PATH: '/chatbox', ACCESS: 0, CONTENTS: {
        input: { FULL_PATH: '/chatbox/input', TYPE: 'sTT', ACCESS: 2 } } } } };
    }
    return {
      FULL_PATH: '/', ACCESS: 0,
      CONTENTS: {
        chatbox: { FULL_PATH: '/chatbox', ACCESS: 0, CONTENTS: {
          input: { FULL_PATH: '/chatbox/input', TYPE: 'sTT', ACCESS: 2, DESCRIPTION: 'chat box' } } },
        avatar: { FULL_PATH: '/avatar', ACCESS: 0, CONTENTS: {
          parameters: { FULL_PATH: '/avatar/parameters', ACCESS: 0,
            CONTENTS: parameters } } },
      },
    };
  }

  async start() {
    this.startedAt = Date.now();
    // OSC in: every message is kept and reported.
    this.udp = new osc.UDPPort({ localAddress: '127.0.0.1', localPort: this.wantedOscPort, metadata: true });
    await new Promise((resolve, reject) => {
      this.udp.once('ready', resolve);
      this.udp.once('error', reject);
      this.udp.open();
    });
    this.oscPort = this.udp.socket.address().port;
    this.udp.on('message', (m) => {
      const msg = { address: m.address, args: m.args.map((a) => (a.type === 'T' ? true : a.type === 'F' ? false : a.value)) };
      this.received.push(msg);
      this.emit('osc', msg);
    });
    this.udp.on('error', () => {});

    this.http = http.createServer((req, res) => {
      if (this.httpRequests++ === 0 && this.firstAnswerDelayMs > 0) {
        setTimeout(() => this.http.emit('request', req, res), this.firstAnswerDelayMs);
        return;
      }
      const url = new URL(req.url, 'http://x');
      let body;
      if (url.search === '?HOST_INFO') {
        body = { NAME: this.name, OSC_IP: '127.0.0.1', OSC_PORT: this.oscPort, OSC_TRANSPORT: 'UDP',
          EXTENSIONS: { ACCESS: true, VALUE: true } };
      } else if (url.pathname === '/') {
        body = this.tree();
      } else {
        res.writeHead(404);
        res.end();
        return;
      }
      const text = JSON.stringify(body);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    });
    await new Promise((resolve) => this.http.listen(0, '127.0.0.1', resolve));
    this.httpPort = this.http.address().port;

    this.mdns = makeMdns({ interface: '127.0.0.1', bind: '0.0.0.0', loopback: true });
    this.mdns.on('query', (q) => this.answer(q));
    this.mdns.on('response', (r, rinfo) => { if (this.hears(rinfo.address)) this.learn(r); });
    this.announce();
    this.query();
    this.timer = setInterval(() => this.query(), this.queryIntervalMs);
  }

  ours() {
    const host = `${this.name}.local`;
    const json = `${this.name}.${JSON_TYPE}`;
    const oscName = `${this.name}.${OSC_TYPE}`;
    return [
      { name: JSON_TYPE, type: 'PTR', ttl: 4500, data: json },
      { name: json, type: 'SRV', ttl: 120, flush: true, data: { port: this.httpPort, target: host } },
      { name: json, type: 'TXT', ttl: 4500, flush: true, data: ['txtvers=1'] },
      { name: OSC_TYPE, type: 'PTR', ttl: 4500, data: oscName },
      { name: oscName, type: 'SRV', ttl: 120, flush: true, data: { port: this.oscPort, target: host } },
      { name: oscName, type: 'TXT', ttl: 4500, flush: true, data: ['txtvers=1'] },
      { name: host, type: 'A', ttl: 120, flush: true, data: '127.0.0.1' },
    ];
  }

  announce() { this.mdns.respond({ answers: this.ours() }); }

  answer(q) {
    const mine = this.ours();
    const answers = [];
    for (const question of q.questions) {
      for (const r of mine) {
        if (r.name.toLowerCase() === question.name.toLowerCase() && (question.type === r.type || question.type === 'ANY')) answers.push(r);
      }
    }
    if (answers.length) this.mdns.respond({ answers, additionals: mine.filter((r) => !answers.includes(r)) });
  }

  query() { this.mdns.query({ questions: [{ name: JSON_TYPE, type: 'PTR' }] }); }

  learn(response) {
    const records = [...response.answers, ...(response.additionals || [])];
    for (const r of records) {
      if (r.type === 'PTR' && r.name.toLowerCase() === JSON_TYPE.toLowerCase()) {
        if (r.ttl === 0) {
          this.services.delete(r.data);
          this.examined.delete(r.data);
          this.targets.delete(r.data);
          this.emit('goodbye', r.data);
        } else if (!this.services.has(r.data)) {
          this.services.set(r.data, {});
        }
      }
      if (r.type === 'A' && r.ttl > 0) this.hosts.set(r.name.toLowerCase(), r.data);
    }
    for (const r of records) {
      if (r.type === 'SRV' && this.services.has(r.name) && r.ttl > 0) {
        Object.assign(this.services.get(r.name), { port: r.data.port, target: r.data.target.toLowerCase() });
      }
    }
    for (const [instance, s] of this.services) {
      const ip = s.target && this.hosts.get(s.target);
      const key = `${instance}|${ip}|${s.port}`;
      if (!ip || !s.port || this.examined.has(key) || instance === `${this.name}.${JSON_TYPE}`) continue;
      this.examined.add(key);
      this.examine(instance, ip, s.port).catch((e) => this.emit('fetch-error', instance, e.message));
    }
  }

  async examine(instance, ip, port) {
    const tree = await get(ip, port, '/');
    const info = await get(ip, port, '/?HOST_INFO');
    if (tree.status !== 200 || info.status !== 200) return;
    const hostInfo = JSON.parse(info.body);
    const params = avatarParameters(JSON.parse(tree.body));
    const target = { instance, name: hostInfo.NAME, oscIp: hostInfo.OSC_IP || ip, oscPort: hostInfo.OSC_PORT, params,
      httpPort: port, tree: JSON.parse(tree.body), hostInfo };
    if (!params.length) return;
    this.targets.set(instance, target);
    this.emit('service', target);
  }

  // One message to 127.0.0.1:port, as the VR client sends to its configured output port.
  sendTo(port, address, type, value) {
    const args = type === 'T' || type === 'F' ? [{ type }] : type === 's' ? [{ type, value }] : [{ type, value: Number(value) }];
    this.udp.send({ address, args }, '127.0.0.1', port);
  }

  // Sends one avatar parameter to every service that takes avatar parameters.
  sendParameter(param, value) {
    for (const t of this.targets.values()) {
      this.udp.send({ address: `/avatar/parameters/${param}`, args: [{ type: value ? 'T' : 'F' }] }, t.oscIp, t.oscPort);
    }
  }

  async stop() {
    clearInterval(this.timer);
    if (this.mdns) {
      await new Promise((resolve) => this.mdns.respond({ answers: this.ours().map((r) => ({ ...r, ttl: 0 })) }, resolve));
      this.mdns.destroy();
    }
    if (this.http) this.http.close();
    if (this.udp) this.udp.close();
  }
}

module.exports = { StandIn, avatarParameters, get };

if (require.main === module) {
  // Alone: advertise, browse, and print what is found and received, one JSON line each.
  const s = new StandIn();
  s.on('service', (t) => console.log(JSON.stringify({ event: 'service', name: t.name, osc: `${t.oscIp}:${t.oscPort}`, params: t.params })));
  s.on('osc', (m) => console.log(JSON.stringify({ event: 'osc', ...m })));
  s.on('goodbye', (i) => console.log(JSON.stringify({ event: 'goodbye', instance: i })));
  s.start().then(() => console.log(JSON.stringify({ event: 'ready', osc: s.oscPort, http: s.httpPort })));
  process.on('SIGTERM', () => s.stop().then(() => process.exit(0)));
}
