// The anchor of the WebRTC benchmark: node-datachannel behind the same stdin/stdout protocol as
// "kelo-rtc-raw answer" (an offer in, the answer out, every channel message echoed).
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.resolve(here, '../../tests/interop/package.json'));
const ndc = (await import(require.resolve('node-datachannel'))).default;

const lines = [];
const rl = readline.createInterface({ input: process.stdin });
const offer = await new Promise((resolve) => {
  rl.on('line', (line) => {
    if (line.trim() === '' && lines.length) resolve(lines.join('\r\n') + '\r\n');
    else if (line.trim() !== '') lines.push(line.replace(/\r$/, ''));
  });
});
const pc = new ndc.PeerConnection('bench', { iceServers: [] });
// node-datachannel closes a peer connection or channel whose JavaScript object is collected: held
// only by this module's top-level bindings (which no function refers to), the peer connection
// was collected during the bulk run and closed its channels. They stay referenced until the end.
const channels = [];
const echo = (dc) => {
  channels.push(dc);
  dc.onMessage((m) => (typeof m === 'string' ? dc.sendMessage(m) : dc.sendMessageBinary(m)));
};
pc.onDataChannel(echo);
pc.setRemoteDescription(offer, 'offer');
// Made after the offer is in: a channel made before would have the peer connection make an
// offer of its own, and both sides then start as the ICE controller.
echo(pc.createDataChannel('control', { negotiated: true, id: 0 }));
echo(pc.createDataChannel('dgram', { negotiated: true, id: 1, unordered: true, maxRetransmits: 0 }));
// The gathering callback is not always delivered; its state can be read.
while (pc.gatheringState() !== 'complete') await new Promise((r) => setTimeout(r, 10));
process.stdout.write(pc.localDescription().sdp.replace(/\r?\n$/, '') + '\r\n\r\n');
// The driver holds standard input open while it needs the answerer; a driver that is gone
// leaves no echo server behind.
rl.on('close', () => {
  for (const dc of channels) dc.close();
  pc.close();
  process.exit(0);
});
