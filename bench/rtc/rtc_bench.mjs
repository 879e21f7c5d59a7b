// Chromium offering to "kelo-rtc-raw answer" beside Chromium offering to a node-datachannel
// answerer, in one run: offer-to-open time, echo throughput on the reliable channel, 1,200-byte
// echo round trip, and the answerer's CPU time per MB moved.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium, startTool } from '../../tests/interop/rtc/lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const tool = process.argv[2];
const browserType = await chromium();
const hz = 100;  // USER_HZ of /proc/<pid>/stat

function cpuSeconds(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / hz;
}

const page = `<!doctype html><script>
const gathered = (pc) => new Promise((r) => pc.iceGatheringState === 'complete' ? r() : pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r()));
window.offer = async () => {
  await navigator.mediaDevices.getUserMedia({ audio: true });
  window.t0 = performance.now();
  window.pc = new RTCPeerConnection();
  window.control = pc.createDataChannel('control', { negotiated: true, id: 0 });
  control.binaryType = 'arraybuffer';
  window.opened = new Promise((r) => control.onopen = () => r(performance.now()));
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc);
  return pc.localDescription.sdp;
};
window.answer = async (sdp) => { await pc.setRemoteDescription({ type: 'answer', sdp }); return (await opened) - t0; };
window.throughput = (total, size) => new Promise((resolve) => {
  const chunk = new Uint8Array(size);
  let sent = 0, got = 0;
  const start = performance.now();
  control.bufferedAmountLowThreshold = 1 << 20;
  const pump = () => { while (sent < total && control.bufferedAmount < 4 << 20 && sent - got < 8 << 20) { control.send(chunk); sent += size; } };
  control.onbufferedamountlow = pump;
  control.onmessage = (e) => { got += e.data.byteLength; if (got >= total) resolve((performance.now() - start) / 1000); else pump(); };
  pump();
});
window.rtt = (count) => new Promise((resolve) => {
  const times = [];
  const msg = new Uint8Array(1200);
  let t;
  control.onmessage = () => { times.push(performance.now() - t); if (times.length === count) resolve(times); else { t = performance.now(); control.send(msg); } };
  t = performance.now();
  control.send(msg);
});
</script>`;

const server = http.createServer((q, s) => { s.writeHead(200, { 'content-type': 'text/html' }); s.end(page); });
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const browser = await browserType.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream', '--disable-features=WebRtcHideLocalIpsWithMdns'],
});

const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };

async function run(name, peer) {
  const tab = await browser.newPage();
  await tab.goto(`http://localhost:${server.address().port}/`);
  const offer = await tab.evaluate(() => window.offer());
  peer.send(offer);
  const openMs = await tab.evaluate((sdp) => window.answer(sdp), await peer.sdp());
  const total = 64 << 20;
  const cpu0 = cpuSeconds(peer.child.pid);
  const seconds = await tab.evaluate(([t, s]) => window.throughput(t, s), [total, 65536]);
  const cpu = cpuSeconds(peer.child.pid) - cpu0;
  const times = await tab.evaluate((n) => window.rtt(n), 1000);
  await tab.close();
  peer.stop();
  const mbit = (total * 8) / seconds / 1e6;
  const moved = (2 * total) / (1 << 20);
  return { name, openMs, mbit, p50: pct(times, 0.5), p99: pct(times, 0.99), cpuMsPerMB: (cpu * 1000) / moved };
}

const ours = await run('kelo-rtc-raw', startTool('answer'));
// node-datachannel behind kelo-rtc-raw's stdin/stdout protocol.
function startNd() {
  const child = spawn(process.execPath, [path.join(here, 'nd_answer.mjs')], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  const answer = new Promise((resolve) => {
    child.stdout.on('data', (d) => {
      out += d.toString();
      const end = out.indexOf('\r\n\r\n');
      if (end >= 0) resolve(out.slice(0, end + 2));
    });
  });
  return {
    child,
    sdp: () => answer,
    send: (sdp) => child.stdin.write(sdp.replace(/\r?\n$/, '') + '\r\n\r\n'),
    stop: () => child.kill('SIGTERM'),
  };
}
const theirs = await run('node-datachannel', startNd());
await browser.close();
server.close();

const f = (x, d = 2) => x.toFixed(d);
for (const r of [ours, theirs])
  console.log(`${r.name.padEnd(17)} open ${f(r.openMs, 1)} ms  echo ${f(r.mbit, 0)} Mbit/s each way  ` +
    `rtt p50 ${f(r.p50)} ms p99 ${f(r.p99)} ms  cpu ${f(r.cpuMsPerMB)} ms/MB`);
console.log(`ratio (ours / node-datachannel): throughput ${f(ours.mbit / theirs.mbit)}x, ` +
  `rtt p50 ${f(ours.p50 / theirs.p50)}x, cpu per MB ${f(ours.cpuMsPerMB / theirs.cpuMsPerMB)}x`);
process.exit(0);
