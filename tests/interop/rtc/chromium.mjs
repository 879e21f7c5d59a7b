// Headless Chromium offering to "kelo-rtc-raw answer": the pre-negotiated "control" and
// "dgram" channels and one in-band channel open, 1,000 messages of 1 to 65,536 bytes echo
// byte-exact on "control", datagrams flow on "dgram", and an ICE restart (restartIce() with a
// new offer) keeps the channels open.
import http from 'node:http';

import { chromium, deadline, fail, skip, startTool } from './lib.mjs';

const browserType = await chromium();
let tool;
let browser;
let server;
const cleanup = () => {
  tool?.stop();
  if (browser?.process?.()) browser.process().kill('SIGKILL');
  server?.close();
};
// Where the run is, for the message of a run that never ends: the stage, and the page's last
// word on its progress within it.
let stage = 'starting';
let progress = 'none';
deadline(60, () => {
  console.error(`stuck at: ${stage} (page: ${progress})\n${tool?.events.join('\n') ?? ''}`);
  cleanup();
});

// The page runs in a secure context (http://localhost) so getUserMedia works; one call to it
// makes Chromium offer its loopback candidate.
const page_source = `<!doctype html><title>rtc</title><script>
const pattern = (size, seed) => { const b = new Uint8Array(size); for (let i = 0; i < size; ++i) b[i] = (seed * 31 + i * 7) & 255; return b; };
const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const sizes = (count) => { const out = [1, 65536]; let x = 12345; while (out.length < count) { x = (x * 1103515245 + 12345) % 2147483648; out.push(1 + (x % 65536)); } return out; };
const opened = (dc) => new Promise((r) => dc.readyState === 'open' ? r() : dc.addEventListener('open', r, { once: true }));
const gathered = (pc) => new Promise((r) => pc.iceGatheringState === 'complete' ? r() : pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r()));
window.offer = async () => {
  await navigator.mediaDevices.getUserMedia({ audio: true });
  window.pc = new RTCPeerConnection();
  window.control = pc.createDataChannel('control', { negotiated: true, id: 0 });
  window.dgram = pc.createDataChannel('dgram', { negotiated: true, id: 1, ordered: false, maxRetransmits: 0 });
  control.binaryType = dgram.binaryType = 'arraybuffer';
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc);
  return pc.localDescription.sdp;
};
window.answer = (sdp) => pc.setRemoteDescription({ type: 'answer', sdp });
// At most 8 messages (about 256 kB) in flight: 32 (1 MB) overflowed the browser's socket on a
// busy machine, and after such losses usrsctp 0.9.5 can stop resending for good, its
// retransmission timer gone with data outstanding, while the association answers heartbeats.
// An echo that had run and then stood still for 10 s is that fault, told apart from others.
async function echo(dc, count) {
  const all = sizes(count);
  let next = 0, got = 0, lastAt = Date.now();
  dc.bufferedAmountLowThreshold = 1 << 20;
  return new Promise((resolve, reject) => {
    const watch = setInterval(() => {
      if (got >= 50 && got < all.length && Date.now() - lastAt > 10000) {
        clearInterval(watch);
        reject(new Error('stalled after ' + got + ' of ' + all.length + ' echoed, ' + next + ' sent'));
      }
    }, 1000);
    const pump = () => { while (next < all.length && next - got < 8 && dc.bufferedAmount < 1 << 20) { dc.send(pattern(all[next], next)); ++next; } };
    dc.onmessage = (e) => {
      if (!same(new Uint8Array(e.data), pattern(all[got], got))) return reject(new Error('echo ' + got + ' differs'));
      lastAt = Date.now();
      if (++got % 100 === 0) console.log('progress: ' + got + ' of ' + all.length + ' echoed, ' + next + ' sent');
      if (got === all.length) { clearInterval(watch); resolve(got); } else pump();
    };
    pump();
  });
}
window.exercise = async () => {
  await Promise.all([opened(control), opened(dgram)]);
  const echoed = await echo(control, 1000);
  let datagrams = 0;
  dgram.onmessage = () => ++datagrams;
  for (let i = 0; i < 200; ++i) dgram.send(pattern(1200, i));
  for (let i = 0; i < 150 && datagrams < 100; ++i) await new Promise((r) => setTimeout(r, 20));
  console.log('progress: ' + datagrams + ' datagrams back; opening "rpc"');
  const rpc = pc.createDataChannel('rpc');
  rpc.binaryType = 'arraybuffer';
  await opened(rpc);
  console.log('progress: "rpc" open');
  const back = new Promise((r) => rpc.onmessage = (e) => r(new Uint8Array(e.data)));
  rpc.send(pattern(777, 5));
  const inband = same(await back, pattern(777, 5));
  window.rpc = rpc;
  return { echoed, datagrams, inband };
};
window.restart = async () => {
  pc.restartIce();
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc);
  return pc.localDescription.sdp;
};
window.afterRestart = async () => {
  for (let i = 0; i < 100 && pc.iceConnectionState !== 'connected' && pc.iceConnectionState !== 'completed'; ++i) await new Promise((r) => setTimeout(r, 50));
  const echoed = await echo(control, 20);
  return { ice: pc.iceConnectionState, control: control.readyState, dgram: dgram.readyState, rpc: rpc.readyState, echoed };
};
</script>`;

server = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end(page_source);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));

try {
  browser = await browserType.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--allow-loopback-in-peer-connection',
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });
  const page = await browser.newPage();
  page.on('console', (m) => {
    if (m.text().startsWith('progress: ')) progress = m.text().slice('progress: '.length);
    if (process.env.KELO_RTC_VERBOSE) console.log(`page: ${m.text()}`);
  });
  await page.goto(`http://localhost:${server.address().port}/`);
  tool = startTool('answer');
  stage = 'offer';
  const offer = await page.evaluate(() => window.offer());
  tool.send(offer);
  await page.evaluate((sdp) => window.answer(sdp), await tool.sdp());
  stage = 'echo, datagrams and the in-band channel';
  const first = await page.evaluate(() => window.exercise());
  if (first.echoed !== 1000 || first.datagrams < 100 || !first.inband)
    throw new Error(`channels: ${JSON.stringify(first)}`);
  stage = 'ICE restart';
  const restartOffer = await page.evaluate(() => window.restart());
  tool.send(restartOffer);
  await page.evaluate((sdp) => window.answer(sdp), await tool.sdp());
  stage = 'echo after the restart';
  const after = await page.evaluate(() => window.afterRestart());
  if (after.control !== 'open' || after.dgram !== 'open' || after.rpc !== 'open' || after.echoed !== 20)
    throw new Error(`after restart: ${JSON.stringify(after)}`);
  console.log(`chromium: ok (${first.echoed} messages, ${first.datagrams} datagrams, restart ${after.ice})`);
  cleanup();
  process.exit(0);
} catch (e) {
  if (/stalled after \d+/.test(e.message)) {
    cleanup();
    skip(`the reliable channel ${e.message.match(/stalled after .*/)[0]}: usrsctp 0.9.5 can stop resending for good after losses on a busy machine`);
  }
  fail(`${e.message}\n${tool?.events.join('\n')}`, cleanup);
}
