// The stand-in VR client as a process a shell test can drive: one line per
// event on stdout, one command per line read from COMMANDS (a FIFO).
//   out: "ready osc PORT", "service NAME osc IP:PORT params N",
//        "osc ADDRESS ARGS...", "goodbye INSTANCE", "sent PARAM VALUE to N"
//   COMMANDS: "send PARAM T|F", "sendto PORT ADDRESS TYPE [VALUE]" (one message to
//             127.0.0.1:PORT), "avatar NAME:TYPE,..." (the avatar's parameters
//             from now on), "quit"
// AVATAR (the third argument, optional): the first avatar's parameters, as for "avatar".
'use strict';

const fs = require('fs');
const readline = require('readline');
const { StandIn } = require('./standin');

async function main() {
  const avatar = (list) => Object.fromEntries(list.split(',').filter(Boolean).map((p) => {
    const at = p.lastIndexOf(':');
    return [p.slice(0, at), p.slice(at + 1)];
  }));
  const standin = new StandIn({ name: process.argv[2] || `StandIn-${process.pid}`,
    ...(process.argv[4] ? { avatar: avatar(process.argv[4]) } : {}) });
  standin.on('service', (t) => console.log(`service ${t.name} osc ${t.oscIp}:${t.oscPort} params ${t.params.length}`));
  standin.on('osc', (m) => console.log(`osc ${m.address} ${m.args.map((a) => (a === true ? 'T' : a === false ? 'F' : String(a))).join(' ')}`));
  standin.on('goodbye', (instance) => console.log(`goodbye ${instance}`));
  await standin.start();
  console.log(`ready osc ${standin.oscPort}`);
  const quit = async () => { await standin.stop(); process.exit(0); };
  process.on('SIGTERM', quit);
  readline.createInterface({ input: fs.createReadStream(process.argv[3]) }).on('line', (line) => {
    const [cmd, param, value, ...rest] = line.trim().split(/\s+/);
    if (cmd === 'sendto') {
      standin.sendTo(Number(param), value, rest[0], rest[1]);
      console.log(`sent ${value} ${rest.join(' ')} to ${param}`);
    } else if (cmd === 'avatar') {
      standin.avatar = avatar(param || '');
      console.log(`avatar ${Object.keys(standin.avatar).length}`);
    } else if (cmd === 'send') {
      standin.sendParameter(param, value === 'T');
      console.log(`sent ${param} ${value} to ${standin.targets.size}`);
    }
    else if (cmd === 'quit') quit();
  });
}

main().catch((e) => { console.error(e); process.exit(1); });
