// coturn as an independent STUN server: "kelo-rtc-raw offer --stun" learns its mapped address
// from it, and node-datachannel still connects to the offer that carries it.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import dgram from 'node:dgram';
import os from 'node:os';
import path from 'node:path';

import { deadline, fail, nodeDataChannel, skip, startTool } from './lib.mjs';

if (!existsSync('/usr/bin/turnserver')) skip('coturn missing: run scripts/setup');
const ndc = await nodeDataChannel();

// A free UDP port for the server.
const port = await new Promise((resolve) => {
  const s = dgram.createSocket('udp4');
  s.bind(0, '127.0.0.1', () => {
    const p = s.address().port;
    s.close(() => resolve(p));
  });
});
const dir = mkdtempSync(path.join(os.tmpdir(), 'kelo-stun-'));
const turn = spawn('/usr/bin/turnserver', [
  '--stun-only', '--no-cli', '--no-tls', '--no-dtls', '-z', '--simple-log',
  '--listening-ip=127.0.0.1', `--listening-port=${port}`, `--log-file=${path.join(dir, 'turn.log')}`,
  `--pidfile=${path.join(dir, 'turn.pid')}`,
], { stdio: 'ignore' });
let tool;
const cleanup = () => {
  tool?.stop();
  if (turn.exitCode === null) turn.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
};
deadline(30, cleanup);

// Waits until the server answers a binding request: it takes a while to bind on a busy machine.
async function stunAnswers(serverPort) {
  const probe = dgram.createSocket('udp4');
  const request = Buffer.alloc(20);
  request.writeUInt16BE(0x0001, 0);
  request.writeUInt32BE(0x2112a442, 4);
  for (let i = 8; i < 20; i++) request[i] = Math.floor(Math.random() * 256);
  const answered = new Promise((resolve) => probe.on('message', resolve));
  await new Promise((r) => probe.bind(0, '127.0.0.1', r));
  let timer;
  const send = () => {
    probe.send(request, serverPort, '127.0.0.1');
    timer = setTimeout(send, 100);
  };
  send();
  await answered;
  clearTimeout(timer);
  probe.close();
}

try {
  await stunAnswers(port);
  tool = startTool('offer', ['--stun', `127.0.0.1:${port}`]);
  const offer = await tool.sdp();
  // The tool says the mapped address on standard error before it prints the offer on standard
  // output, but either pipe may be read first.
  let srflx;
  for (let i = 0; i < 1000 && !(srflx = tool.events.find((l) => l.startsWith('srflx '))); ++i)
    await new Promise((r) => setTimeout(r, 10));
  const host = /a=candidate:\S+ 1 udp \d+ 127\.0\.0\.1 (\d+) typ host/.exec(offer);
  if (!srflx || !host) throw new Error(`no mapped address learned: ${tool.events.join('; ')}`);
  // On loopback the mapped address is the socket's own.
  if (srflx !== `srflx 127.0.0.1:${host[1]}`) throw new Error(`mapped ${srflx}, socket port ${host[1]}`);
  const pc = new ndc.PeerConnection('stun', { iceServers: [], enableIceUdpMux: false });
  const control = pc.createDataChannel('control', { negotiated: true, id: 0 });
  pc.setRemoteDescription(offer, 'offer');
  // The gathering callback is not always delivered; its state can be read.
  while (pc.gatheringState() !== 'complete') await new Promise((r) => setTimeout(r, 10));
  tool.send(pc.localDescription().sdp);
  await new Promise((r) => (control.isOpen() ? r() : control.onOpen(r)));
  console.log(`stun: ok (${srflx})`);
  pc.close();
  cleanup();
  process.exit(0);
} catch (e) {
  fail(e.message, cleanup);
}
