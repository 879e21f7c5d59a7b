// Chromium offering to "kelo-rtc-raw answer" beside Chromium offering to a node-datachannel
// answerer, in one run: offer-to-open time, echo throughput on the reliable channel, 1,200-byte
// echo round trip, and the answerer's CPU time per MB moved. The two sides take turns (three
// rounds, the order swapped each round; medians); `--load` repeats the rounds beside CPU hogs
// on every core (stress-ng) and prints both.
import { spawn } from 'node:child_process';
import os from 'node:os';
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
  const done = () => resolve({ seconds: (performance.now() - start) / 1000, bytes: got });
  control.onmessage = (e) => { got += e.data.byteLength; if (got >= total) done(); else pump(); };
  // A peer that drops echoes under pressure would stall the run: it ends after 30 s with what came back.
  setTimeout(done, 30000);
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

const progress = (text) => process.stderr.write(`${text}\n`);
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };

// One peer's phases in order; a phase that fails leaves the figures of those before it.
async function run(name, peer) {
  const r = { name };
  const tab = await browser.newPage();
  try {
    await tab.goto(`http://localhost:${server.address().port}/`);
    const offer = await tab.evaluate(() => window.offer());
    peer.send(offer);
    r.openMs = await tab.evaluate((sdp) => window.answer(sdp), await peer.sdp());
    const total = 64 << 20;
    const cpu0 = cpuSeconds(peer.child.pid);
    const { seconds, bytes } = await tab.evaluate(([t, s]) => window.throughput(t, s), [total, 65536]);
    const cpu = cpuSeconds(peer.child.pid) - cpu0;
    r.mbit = (bytes * 8) / seconds / 1e6;
    r.cpuMsPerMB = (cpu * 1000) / ((2 * bytes) / (1 << 20));
    const times = await tab.evaluate((n) => window.rtt(n), 1000);
    r.p50 = pct(times, 0.5);
    r.p99 = pct(times, 0.99);
  } catch (e) {
    r.failed = e.message.split('\n')[0];
    progress(`${name}: ${r.failed}`);
  } finally {
    await tab.close().catch(() => {});
    peer.stop();
  }
  return r;
}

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

// Four peers at once: kelo-rtc-raw answers all four on one socket; the anchor is four
// node-datachannel answerers, one socket each.
async function four(name, peerFor) {
  const r = { name };
  const tabs = [];
  try {
    for (let i = 0; i < 4; ++i) {
      const tab = await browser.newPage();
      tabs.push(tab);
      await tab.goto(`http://localhost:${server.address().port}/`);
      const peer = peerFor(i);
      peer.send(await tab.evaluate(() => window.offer()));
      await tab.evaluate((sdp) => window.answer(sdp), await peer.sdp());
    }
    const each = 16 << 20;
    const start = Date.now();
    const runs = await Promise.all(tabs.map((tab) => tab.evaluate(([t, sz]) => window.throughput(t, sz), [each, 65536])));
    const seconds = (Date.now() - start) / 1000;
    r.mbit = (runs.reduce((sum, x) => sum + x.bytes, 0) * 8) / seconds / 1e6;
    const times = (await Promise.all(tabs.map((tab) => tab.evaluate((n) => window.rtt(n), 250)))).flat();
    r.p50 = pct(times, 0.5);
    r.p99 = pct(times, 0.99);
  } catch (e) {
    r.failed = e.message.split('\n')[0];
    progress(`${name} four peers: ${r.failed}`);
  } finally {
    for (const tab of tabs) await tab.close().catch(() => {});
  }
  return r;
}

const median = (xs) => (xs.length ? pct(xs, 0.5) : undefined);
// The median of each figure over the rounds that reached it, and how many rounds did.
function merge(name, rounds) {
  const m = { name, rounds: rounds.length, failed: rounds.filter((r) => r.failed).map((r) => r.failed) };
  for (const k of ['openMs', 'mbit', 'p50', 'p99', 'cpuMsPerMB'])
    m[k] = median(rounds.map((r) => r[k]).filter((x) => x !== undefined));
  return m;
}

async function measure(rounds) {
  const ours = [], theirs = [];
  for (let i = 0; i < rounds; ++i) {
    const order = i % 2 ? ['nd', 'ours'] : ['ours', 'nd'];
    for (const side of order) {
      if (side === 'ours') ours.push(await run('kelo-rtc-raw', startTool('answer')));
      else theirs.push(await run('node-datachannel', startNd()));
      progress(`round ${i + 1} of ${rounds}: ${side === 'ours' ? 'kelo-rtc-raw' : 'node-datachannel'} done`);
    }
  }
  const shared = startTool('answer', ['--peers', '4']);
  const oursFour = await four('kelo-rtc-raw', () => shared);
  shared.stop();
  const nds = [];
  const theirsFour = await four('node-datachannel', (i) => (nds[i] = startNd()));
  for (const nd of nds) nd?.stop();
  return { ours: merge('kelo-rtc-raw', ours), theirs: merge('node-datachannel', theirs), oursFour, theirsFour };
}

const f = (x, d = 2) => (x === undefined ? '-' : x.toFixed(d));
const ratio = (a, b) => (a === undefined || !b ? '-' : (a / b).toFixed(2));
function report(title, m) {
  console.log(title);
  for (const r of [m.ours, m.theirs]) {
    console.log(`  ${r.name.padEnd(17)} open ${f(r.openMs, 1)} ms  echo ${f(r.mbit, 0)} Mbit/s each way  ` +
      `rtt p50 ${f(r.p50)} ms p99 ${f(r.p99)} ms  cpu ${f(r.cpuMsPerMB)} ms/MB  (medians of ${r.rounds})`);
    for (const why of r.failed) console.log(`    a round stopped: ${why}`);
  }
  console.log(`  ratio (ours / node-datachannel): throughput ${ratio(m.ours.mbit, m.theirs.mbit)}x, ` +
    `rtt p50 ${ratio(m.ours.p50, m.theirs.p50)}x, cpu per MB ${ratio(m.ours.cpuMsPerMB, m.theirs.cpuMsPerMB)}x`);
  for (const r of [m.oursFour, m.theirsFour])
    console.log(`  ${r.name.padEnd(17)} four peers: echo ${f(r.mbit, 0)} Mbit/s each way in all, ` +
      `rtt p50 ${f(r.p50)} ms p99 ${f(r.p99)} ms${r.failed ? `  (stopped: ${r.failed})` : ''}`);
  console.log(`  ratio four peers (ours on one socket / node-datachannel on four): ` +
    `throughput ${ratio(m.oursFour.mbit, m.theirsFour.mbit)}x`);
}

// CPU hogs on every core in a process group of their own, ended with it.
function hogs() {
  const child = spawn('stress-ng', ['--cpu', String(os.cpus().length), '--quiet'], { stdio: 'ignore', detached: true });
  child.on('error', () => progress('stress-ng is not installed: no load beside this run'));
  return { stop: () => { try { process.kill(-child.pid, 'SIGTERM'); } catch {} } };
}

const rounds = 3;
report('without added load', await measure(rounds));
if (process.argv.includes('--load')) {
  const load = hogs();
  await new Promise((r) => setTimeout(r, 500));
  try {
    report(`beside ${os.cpus().length} CPU hogs`, await measure(rounds));
  } finally {
    load.stop();
  }
}
await browser.close();
server.close();
process.exit(0);
