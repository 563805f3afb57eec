// Looks one DNS-SD instance up on the multicast DNS group with npm's
// multicast-dns (not the program's own code): asks for the PTR records of
// TYPE and then for the SRV and A records of each instance it hears of, and
// prints "found LABEL at IP:PORT" for the first instance whose label is LABEL.
// Exit 0 when found, 1 when nothing answered within SECONDS.
// Usage: node mdns_lookup.js TYPE LABEL SECONDS   (TYPE e.g. _osc._udp.local)
'use strict';

const path = require('path');
const makeMdns = require(require.resolve('multicast-dns', { paths: [path.join(__dirname, '../../oscquery')] }));

const [type, label, seconds] = process.argv.slice(2);
if (!type || !label) {
  console.error('usage: node mdns_lookup.js TYPE LABEL SECONDS');
  process.exit(2);
}
const instance = `${label}.${type}`.toLowerCase();
const mdns = makeMdns({ interface: '127.0.0.1', bind: '0.0.0.0', loopback: true });
let srv = null;
const hosts = new Map();

function done(code, line) {
  if (line) console.log(line);
  clearInterval(asking);
  mdns.destroy();
  process.exit(code);
}

mdns.on('response', (r) => {
  const records = [...r.answers, ...(r.additionals || [])];
  for (const rec of records) {
    if (rec.ttl === 0) continue;
    if (rec.type === 'SRV' && rec.name.toLowerCase() === instance) srv = rec.data;
    if (rec.type === 'A') hosts.set(rec.name.toLowerCase(), rec.data);
  }
  const ip = srv && hosts.get(srv.target.toLowerCase());
  if (ip) done(0, `found ${label} at ${ip}:${srv.port}`);
});

function ask() {
  const questions = [{ name: type, type: 'PTR' }, { name: instance, type: 'SRV' }];
  if (srv) questions.push({ name: srv.target, type: 'A' });
  mdns.query({ questions });
}
const asking = setInterval(ask, 500);
ask();
setTimeout(() => done(1, `nothing found for ${instance} in ${seconds} s`), Number(seconds || 10) * 1000);
