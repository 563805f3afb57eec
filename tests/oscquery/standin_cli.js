// The stand-in VR client as a process a shell test can drive: one line per
// event on stdout, one command per line read from COMMANDS (a FIFO).
//   out: "ready osc PORT", "service NAME osc IP:PORT params N",
//        "osc ADDRESS ARGS...", "goodbye INSTANCE", "sent PARAM VALUE to N"
//   COMMANDS: "send PARAM T|F", "quit"
'use strict';

const fs = require('fs');
const readline = require('readline');
const { StandIn } = require('./standin');

async function main() {
  const standin = new StandIn({ name: process.argv[2] || `StandIn-${process.pid}` });
  standin.on('service', (t) => console.log(`service ${t.name} osc ${t.oscIp}:${t.oscPort} params ${t.params.length}`));
  standin.on('osc', (m) => console.log(`osc ${m.address} ${m.args.map((a) => (a === true ? 'T' : a === false ? 'F' : String(a))).join(' ')}`));
  standin.on('goodbye', (instance) => console.log(`goodbye ${instance}`));
  await standin.start();
  console.log(`ready osc ${standin.oscPort}`);
  const quit = async () => { await standin.stop(); process.exit(0); };
  process.on('SIGTERM', quit);
  readline.createInterface({ input: fs.createReadStream(process.argv[3]) }).on('line', (line) => {
    const [cmd, param, value] = line.trim().split(/\s+/);
    if (cmd === 'send') {
      standin.sendParameter(param, value === 'T');
      console.log(`sent ${param} ${value} to ${standin.targets.size}`);
    }
    else if (cmd === 'quit') quit();
  });
}

main().catch((e) => { console.error(e); process.exit(1); });
