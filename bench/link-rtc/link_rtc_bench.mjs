// The link over WebRTC against the same over QUIC, in one run against one "kelo-link-client
// serve": headless Chromium runs the link client page (signed offer, hello, calls under credit,
// datagrams) while our QUIC client times the same; kelo-rtc-raw's bare channel is the anchor of
// the credit stream, both run as the same pipelined echo of 16 KiB messages (the credit stream
// as a duplex echo on serve). Then four pages share the hub's one port.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { chromium, startTool } from '../../tests/interop/rtc/lib.mjs';
import { page_source, verify } from '../../tests/interop/link/page.mjs';

const [linktool, linkClient, quicClient] = process.argv.slice(2);
const rawTool = process.argv[5];
process.env.KELO_RTC_RAW = rawTool;
// Request bodies are held to 8 MiB by the server.
const CALLS = 200, STREAM = 8_000_000;
const browserType = await chromium();
const dir = mkdtempSync(path.join(os.tmpdir(), 'kelo-link-bench-'));
let serve, browser, raw;
const cleanup = () => {
  if (serve && serve.exitCode === null) serve.kill('SIGTERM');
  raw?.stop();
  if (browser?.process?.()) browser.process().kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
};
setTimeout(() => { console.error('bench: no result within 120 s'); cleanup(); process.exit(1); }, 120_000).unref();

const pin = spawnSync(linktool, ['idkey', path.join(dir, 'id')], { encoding: 'utf8' }).stdout.trim();
serve = spawn(linkClient, ['serve', '--key', path.join(dir, 'key'), '--identity', path.join(dir, 'id'), '--credential', 'pair 123456',
  '--route', '/status={"ok":true}', '--duplex-echo', '/pipe', '--rtc-port', '0', '--signal', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'ignore'] });
const lines = [];
await new Promise((resolve) => serve.stdout.on('data', (d) => {
  lines.push(...d.toString().split('\n'));
  if (lines.some((l) => l.startsWith('listening '))) resolve();
}));
const signalPort = Number(lines.find((l) => l.startsWith('rtc ')).split(' ')[3]);
const [, serverId, quicPort] = lines.find((l) => l.startsWith('listening ')).split(' ');

const pageServer = http.createServer((q, s) => { s.writeHead(200, { 'content-type': 'text/html' }); s.end(q.url === '/raw' ? rawPage : page_source); });
const rawPage = `<!doctype html><script>
const gathered = (pc) => new Promise((r) => pc.iceGatheringState === 'complete' ? r() : pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r()));
window.offer = async () => { await navigator.mediaDevices.getUserMedia({ audio: true }); window.pc = new RTCPeerConnection();
  window.control = pc.createDataChannel('control', { negotiated: true, id: 0 }); control.binaryType = 'arraybuffer';
  window.opened = new Promise((r) => control.onopen = r); await pc.setLocalDescription(await pc.createOffer()); await gathered(pc); return pc.localDescription.sdp; };
window.answer = async (sdp) => { await pc.setRemoteDescription({ type: 'answer', sdp }); await opened; };
window.echo = (total) => new Promise((resolve) => { const m = new Uint8Array(16384); let sent = 0, got = 0; const a = performance.now();
  control.bufferedAmountLowThreshold = 65536; const pump = () => { while (sent < total && control.bufferedAmount < 196608 && sent - got < 1 << 20) { control.send(m); sent += m.length; } };
  control.onbufferedamountlow = pump; control.onmessage = (e) => { got += e.data.byteLength; if (got >= total) resolve((performance.now() - a) / 1000); else pump(); }; pump(); });
</script>`;
await new Promise((r) => pageServer.listen(0, '127.0.0.1', r));
const url = `http://localhost:${pageServer.address().port}`;

const post = async (body) => (await fetch(`http://127.0.0.1:${signalPort}/rtc/offer`, { method: 'POST', body })).json();
const pct = (v, q) => { const s = [...v].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };
const f = (x, d = 2) => Number(x).toFixed(d);

try {
  browser = await browserType.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      '--disable-features=WebRtcHideLocalIpsWithMdns'] });
  const context = await browser.newContext();
  async function linkPage() {
    const page = await context.newPage();
    await page.goto(url + '/');
    const sdp = await page.evaluate(() => window.offer());
    const answer = await post(JSON.stringify({ v: 1, offer: sdp, device: { id: 'bench', name: 'Bench' } }));
    verify(answer, sdp, pin);
    await page.evaluate((a) => window.answer(a), answer.answer);
    await page.evaluate(() => window.hello());
    return page;
  }
  const page = await linkPage();
  const welcomeMs = await page.evaluate(() => window.welcomeAt - window.t0);
  const calls = await page.evaluate((n) => window.calls(n), CALLS);
  const dgram = await page.evaluate((n) => window.dgramRtt(n), CALLS);
  const stream = await page.evaluate((n) => window.streamEcho(n), STREAM);
  if (!stream.same) throw new Error('POST /echo came back different');

  // Not spawnSync: serve's output must keep draining meanwhile.
  const q = await new Promise((resolve, reject) => {
    const c = spawn(quicClient, [serverId, `127.0.0.1:${quicPort}`, String(CALLS), String(STREAM)], { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    c.stdout.on('data', (d) => (out += d));
    c.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`quic client exited ${code}`))));
  });

  raw = startTool('answer');
  const rawPage_ = await context.newPage();
  await rawPage_.goto(url + '/raw');
  raw.send(await rawPage_.evaluate(() => window.offer()));
  await rawPage_.evaluate((s) => window.answer(s), await raw.sdp());
  // The two echoes take turns, three times each, so that both meet the same load; the medians count.
  const pipeRuns = [], rawRuns = [];
  for (let i = 0; i < 3; ++i) {
    pipeRuns.push((await page.evaluate((n) => window.pipeEcho('/pipe', n), STREAM)).seconds);
    rawRuns.push(await rawPage_.evaluate((n) => window.echo(n), STREAM));
  }
  const pipe = { seconds: pct(pipeRuns, 0.5) }, rawSeconds = pct(rawRuns, 0.5);
  // Each echo moves STREAM bytes each way; POST /echo sends its body first and then gets it back.
  const rawMbps = 8 * STREAM / rawSeconds / 1e6, creditMbps = 8 * STREAM / pipe.seconds / 1e6;
  const postMbps = 2 * 8 * STREAM / stream.seconds / 1e6;

  const four = await Promise.all([0, 1, 2, 3].map(() => linkPage()));
  const t = Date.now();
  const runs = await Promise.all(four.map((p) => p.evaluate((n) => window.calls(n), 50)));
  const fourSeconds = (Date.now() - t) / 1000;
  const fourP50 = pct(runs.flatMap((r) => r.t), 0.5);

  console.log(`webrtc (Chromium page): offer to welcome ${f(welcomeMs, 0)} ms, call p50 ${f(pct(calls.t, 0.5))} ms p99 ${f(pct(calls.t, 0.99))} ms, ` +
    `${f(CALLS / calls.seconds, 0)} calls/s, datagram p50 ${f(pct(dgram, 0.5))} ms p99 ${f(pct(dgram, 0.99))} ms, ` +
    `credit stream echo ${f(creditMbps, 0)} Mbit/s each way, POST /echo ${f(postMbps, 0)} Mbit/s (there, then back)`);
  console.log(`quic (our client):      dial to welcome ${f(q.welcomeMs, 0)} ms, call p50 ${f(q.call.p50)} ms p99 ${f(q.call.p99)} ms, ` +
    `${f(q.callsPerSecond, 0)} calls/s, datagram p50 ${f(q.datagram.p50)} ms p99 ${f(q.datagram.p99)} ms, POST /echo ${f(2 * q.streamMbps, 0)} Mbit/s (there, then back)`);
  console.log(`raw channel (kelo-rtc-raw) echo: ${f(rawMbps, 0)} Mbit/s each way; credit stream ÷ raw channel ${f(creditMbps / rawMbps)}×; ` +
    `webrtc ÷ quic: call p50 ${f(pct(calls.t, 0.5) / q.call.p50)}×, calls/s ${f(CALLS / calls.seconds / q.callsPerSecond)}×`);
  console.log(`four pages on one hub port: ${f(200 / fourSeconds, 0)} calls/s in all, call p50 ${f(fourP50)} ms`);
  cleanup();
  process.exit(0);
} catch (e) {
  console.error(`bench: ${e.stack}`);
  cleanup();
  process.exit(1);
}
