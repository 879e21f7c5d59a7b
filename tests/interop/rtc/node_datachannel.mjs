// node-datachannel against kelo-rtc-raw, in both roles: node-datachannel offering to
// "kelo-rtc-raw answer", then "kelo-rtc-raw offer" answered by node-datachannel. In each,
// the pre-negotiated "control" and "dgram" channels and one in-band channel open, 1,000
// messages of 1 to 65,536 bytes echo byte-exact on "control", and datagrams flow on "dgram".
import { deadline, fail, nodeDataChannel, pattern, sizes, startTool } from './lib.mjs';

const ndc = await nodeDataChannel();
let current;
deadline(60, () => current?.stop());

function peer() {
  const pc = new ndc.PeerConnection('interop', { iceServers: [] });
  // The gathering callback is not always delivered; its state can be read.
  const gathered = (async () => {
    while (pc.gatheringState() !== 'complete') await new Promise((r) => setTimeout(r, 10));
  })();
  return { pc, gathered };
}

function channels(pc) {
  const control = pc.createDataChannel('control', { negotiated: true, id: 0 });
  const dgram = pc.createDataChannel('dgram', { negotiated: true, id: 1, unordered: true, maxRetransmits: 0 });
  return { control, dgram };
}

const opened = (dc) => new Promise((resolve) => (dc.isOpen() ? resolve() : dc.onOpen(resolve)));

async function exercise(pc, control, dgram, label) {
  await Promise.all([opened(control), opened(dgram)]);
  // Reliable, ordered echo of 1,000 messages, at most 32 in flight.
  const all = sizes(1000);
  let next = 0;
  let got = 0;
  const done = new Promise((resolve, reject) => {
    control.onMessage((m) => {
      const want = pattern(all[got], got);
      if (!Buffer.isBuffer(m) || !m.equals(want)) reject(new Error(`${label}: echo ${got} differs`));
      ++got;
      if (got === all.length) resolve();
      else pump();
    });
  });
  const pump = () => {
    while (next < all.length && next - got < 32) {
      control.sendMessageBinary(pattern(all[next], next));
      ++next;
    }
  };
  pump();
  await done;
  // Datagrams: most of 200 come back on a loopback path.
  let echoed = 0;
  dgram.onMessage(() => ++echoed);
  for (let i = 0; i < 200; ++i) dgram.sendMessageBinary(pattern(1200, i));
  const until = Date.now() + 3000;
  while (echoed < 100 && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
  if (echoed < 100) throw new Error(`${label}: only ${echoed} of 200 datagrams came back`);
  // An in-band channel.
  const rpc = pc.createDataChannel('rpc');
  await opened(rpc);
  const back = new Promise((resolve) => rpc.onMessage((m) => resolve(m)));
  rpc.sendMessageBinary(pattern(777, 5));
  const m = await back;
  if (!pattern(777, 5).equals(m)) throw new Error(`${label}: in-band echo differs`);
  console.log(`${label}: ok (${all.length} messages, ${echoed} datagrams)`);
}

async function ndOffers() {
  const tool = (current = startTool('answer', ['--bind', '0.0.0.0']));
  const { pc, gathered } = peer();
  const { control, dgram } = channels(pc);
  pc.setLocalDescription();
  await gathered;
  tool.send(pc.localDescription().sdp);
  pc.setRemoteDescription(await tool.sdp(), 'answer');
  await exercise(pc, control, dgram, 'node-datachannel offers');
  pc.close();
  tool.stop();
}

async function toolOffers() {
  const tool = (current = startTool('offer', ['--bind', '0.0.0.0']));
  const { pc, gathered } = peer();
  const { control, dgram } = channels(pc);
  pc.setRemoteDescription(await tool.sdp(), 'offer');
  await gathered;
  tool.send(pc.localDescription().sdp);
  await exercise(pc, control, dgram, 'kelo-rtc-raw offers');
  pc.close();
  tool.stop();
}

try {
  await ndOffers();
  await toolOffers();
  // No ndc.cleanup(): tearing the library down while its threads finish can crash node at
  // exit; the process ends anyway.
  process.exit(0);
} catch (e) {
  fail(`${e.message}\n${current?.events.join('\n')}`, () => current?.stop());
}
