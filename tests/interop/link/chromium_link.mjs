// Headless Chromium as a phone's link client over WebRTC against "kelo-link-client serve": the
// page offers, node carries the signed offer to POST /rtc/offer and checks the answer's binding
// (against the pin kelo-linktool idkey printed) and signature with Node crypto; the page then
// says hello on "control", calls on "rpc" channels under credit, sends datagrams and restarts
// ICE (its offers posted at once, 0.5 s and 2 s after the page restarted). Also: a swapped DTLS fingerprint, another pinned identity, a channel labelled "RPC" and
// the offers the server refuses. Everything runs in a private network namespace.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium, deadline, fail, inPrivateNamespace, scaled, skip } from '../rtc/lib.mjs';
import { page_source, verify } from './page.mjs';

const [linktool, linkClient] = process.argv.slice(2);
if (!linktool || !linkClient) skip('pass the paths of kelo-linktool and kelo-link-client');

// One private namespace for node, serve, the page server and Chromium, with loopback up.
inPrivateNamespace(fileURLToPath(import.meta.url), [linktool, linkClient]);

const browserType = await chromium();
const dir = mkdtempSync(path.join(os.tmpdir(), 'kelo-link-rtc-'));
let serve, browser, pageServer;
const cleanup = () => {
  if (serve && serve.exitCode === null) serve.kill('SIGTERM');
  if (browser?.process?.()) browser.process().kill('SIGKILL');
  pageServer?.close();
  rmSync(dir, { recursive: true, force: true });
};
// Where the run is, for the message of a run that never ends, with serve's last lines.
let stage = 'starting';
const lines = [];
deadline(60, () => {
  console.error(`stuck at: ${stage}\n${lines.slice(-40).join('\n')}`);
  cleanup();
});

const idkey = spawnSync(linktool, ['idkey', path.join(dir, 'id')], { encoding: 'utf8' });
if (idkey.status !== 0) fail(`idkey: ${idkey.stderr}`, cleanup);
const pin = idkey.stdout.trim();

// serve, its output lines and a way to wait for one.
serve = spawn(linkClient, ['serve', '--key', path.join(dir, 'key'), '--identity', path.join(dir, 'id'), '--credential', 'pair 123456',
  '--route', '/status={"ok":true}', '--rtc-port', '0', '--signal', '127.0.0.1:0', '--log', 'debug'], { stdio: ['ignore', 'pipe', 'pipe'] });
const watchers = [];
const take = (d) => {
  for (const l of d.toString().split('\n')) if (l) lines.push(l);
  for (const w of [...watchers]) w();
  if (process.env.KELO_RTC_VERBOSE) process.stderr.write(`serve: ${d}`);
};
serve.stdout.on('data', take);
serve.stderr.on('data', take);
const line = (re, seconds = 15) => new Promise((resolve, reject) => {
  const check = () => {
    const found = lines.find((l) => re.test(l));
    if (!found) return false;
    watchers.splice(watchers.indexOf(check), 1);
    resolve(found);
    return true;
  };
  watchers.push(check);
  if (!check()) setTimeout(() => reject(new Error(`no line ${re} from serve`)), seconds * 1000).unref();
});
const signalPort = Number((await line(/^rtc \d+ signal \d+$/)).split(' ')[3]);

async function post(body) {
  const res = await fetch(`http://127.0.0.1:${signalPort}/rtc/offer`, { method: 'POST', body, headers: { 'content-type': 'application/json' } });
  return { status: res.status, json: await res.json() };
}

pageServer = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end(page_source);
});
await new Promise((r) => pageServer.listen(0, '127.0.0.1', r));

const check = (ok, what) => { if (!ok) throw new Error(what); };

// Every wait on a page has its own bound, well inside the run's 60 s: one that does not end
// names what it waited for and where the page's connection stood.
async function ask(page, what, fn, arg, seconds = 15) {
  const bound = scaled(seconds);
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, bound * 1000); });
  try {
    const done = page.evaluate(fn, arg).then((value) => ({ value }));
    const r = await Promise.race([done, late]);
    if (r) return r.value;
    let state;
    try {
      state = await Promise.race([page.evaluate(() => window.state()), new Promise((resolve) => setTimeout(() => resolve('no answer'), 2000))]);
    } catch (e) {
      state = e.message;
    }
    throw new Error(`no ${what} within ${bound} s (page: ${state})`);
  } finally {
    clearTimeout(timer);
  }
}

try {
  browser = await browserType.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  const context = await browser.newContext();
  const open = async () => {
    const page = await context.newPage();
    page.on('console', (m) => process.env.KELO_RTC_VERBOSE && console.log(`page: ${m.text()}`));
    await page.goto(`http://localhost:${pageServer.address().port}/`);
    return page;
  };

  // Refused offers: their texts come back with 400, and nothing stays behind.
  stage = 'refused offers';
  const page = await open();
  const sdp = await ask(page, 'offer', () => window.offer());
  const record = (extra = {}) => JSON.stringify({ v: 1, offer: sdp, device: { id: 'chromium-1', name: 'Chromium' }, ...extra });
  const refusals = [
    [JSON.stringify({ v: 1, offer: sdp + 'x'.repeat(65537), device: { id: 'd', name: 'n' } }), 'offer over 65536 bytes'],
    [record({ v: 2 }), 'offer version 2 (want 1)'],
    [record({ offer: sdp.replace(/a=fingerprint:sha-256 [^\r\n]*\r\n/g, '') }), 'offer without a sha-256 DTLS fingerprint'],
  ];
  for (const [body, text] of refusals) {
    const r = await post(body);
    check(r.status === 400 && r.json.error.endsWith(text), `refusal ${text}: ${JSON.stringify(r)}`);
  }

  // A swapped DTLS fingerprint: the answer comes, the handshake does not.
  stage = 'a swapped fingerprint';
  const fake = crypto.randomBytes(32).toString('hex').toUpperCase().match(/../g).join(':');
  const swapped = await open();
  const swappedSdp = (await ask(swapped, 'offer of the swapped page', () => window.offer())).replace(/(a=fingerprint:sha-256 )[^\r\n]*/, `$1${fake}`);
  const sr = await post(JSON.stringify({ v: 1, offer: swappedSdp, device: { id: 'x', name: 'Swapped' } }));
  check(sr.status === 200, `swapped offer: ${JSON.stringify(sr)}`);
  await ask(swapped, 'answer taken by the swapped page', (a) => window.answer(a), sr.json.answer);
  await line(/link: rtc: DTLS: the peer's certificate does not match its fingerprint/);
  await swapped.close();

  // The good offer, with a restart key.
  stage = 'the good offer';
  const token = crypto.randomBytes(16).toString('hex');
  const rk = crypto.createHash('sha256').update(token).digest('hex');
  const good = await post(record({ rk }));
  check(good.status === 200 && good.json.restarts === true, `good offer: ${JSON.stringify(good)}`);
  verify(good.json, sdp, pin);
  let other = '';
  try { verify(good.json, sdp, 'sha256:' + '0'.repeat(64)); } catch (e) { other = e.message; }
  check(other === 'binding: key does not match the pinned fingerprint', `another pin: ${other}`);
  await ask(page, 'answer taken', (a) => window.answer(a), good.json.answer);
  stage = 'hello';
  const welcome = await ask(page, 'welcome', () => window.hello());
  check(welcome.t === 'welcome' && welcome.features.includes('credit'), `welcome: ${JSON.stringify(welcome)}`);
  await line(/link session opened Chromium .*\(rtc\)/);
  stage = 'GET /status';
  const status = await ask(page, 'answer to GET /status', () => window.call('GET', '/status', 0));
  check(status.s === 200 && status.text === '{"ok":true}', `GET /status: ${JSON.stringify(status)}`);
  stage = 'datagrams';
  const echoed = await ask(page, 'datagram echoes', () => window.datagrams());
  check(echoed >= 5, `datagrams echoed: ${echoed}`);
  stage = 'POST /echo';
  const big = await ask(page, 'echo of 5 MB', () => window.call('POST', '/echo', 5_000_000), undefined, 30);
  check(big.s === 200 && big.same, `POST /echo: ${JSON.stringify(big)}`);
  stage = 'the channel "RPC"';
  check((await ask(page, 'end of the channel "RPC"', () => window.badChannel())) === 'closed', 'channel "RPC" stayed open');
  await line(/link: rtc channel "RPC" refused/);

  // ICE restarts, each offer posted a while after the page restarted (its new ports check
  // with the old answer's credentials meanwhile): same fingerprint, calls answered before,
  // while the offer is held and after; each restart's offer names the next one's key, and
  // a token works once.
  const status200 = async (what) => {
    const r = await ask(page, `answer to GET /status ${what}`, () => window.call('GET', '/status', 0));
    check(r.s === 200, `GET /status ${what}: ${JSON.stringify(r)}`);
  };
  let restartToken = token;
  for (const heldMs of [0, 500, 2000]) {
    stage = `ICE restart, offer ${heldMs} ms later`;
    await status200(`before the restart (offer ${heldMs} ms later)`);
    const restarted = Date.now();
    const restartSdp = await ask(page, `restart offer (offer ${heldMs} ms later)`, () => window.restart());
    let during = 0;
    for (let left = heldMs - (Date.now() - restarted); left > 0; left = heldMs - (Date.now() - restarted)) {
      await status200(`while the offer is held (${heldMs} ms)`);
      ++during;
      await new Promise((r) => setTimeout(r, Math.min(100, Math.max(0, heldMs - (Date.now() - restarted)))));
    }
    check(heldMs === 0 || during > 0, `no call while the offer was held ${heldMs} ms`);
    const nextToken = crypto.randomBytes(16).toString('hex');
    const nextRk = crypto.createHash('sha256').update(nextToken).digest('hex');
    const restart = JSON.stringify({ v: 1, offer: restartSdp, device: { id: 'chromium-1', name: 'Chromium' }, restart: restartToken, rk: nextRk });
    const rr = await post(restart);
    check(rr.status === 200 && rr.json.fingerprint === good.json.fingerprint && rr.json.restarts === true, `restart: ${JSON.stringify(rr)}`);
    verify(rr.json, restartSdp, pin);
    await ask(page, `restart answer taken (offer ${heldMs} ms later)`, (a) => window.answer(a), rr.json.answer);
    check(['connected', 'completed'].includes(await ask(page, `ICE state after the restart (offer ${heldMs} ms later)`, () => window.connectedAgain())), `not connected after the restart (offer ${heldMs} ms later)`);
    await status200(`after the restart (offer ${heldMs} ms later)`);
    const reused = await post(restart);
    check(reused.status === 400 && reused.json.error === 'invalid argument: no connection to restart', `token reused: ${JSON.stringify(reused)}`);
    restartToken = nextToken;
  }
  await line(/link: rtc restart of dtls-sha256:[0-9a-f]{64} \(\d+ candidates\)/);

  stage = 'bye';
  await ask(page, 'bye sent', () => window.bye());
  await line(/normal by peer/);
  console.log(`chromium link: ok (netns ${process.env.KELO_LINK_NETNS})`);
  cleanup();
  process.exit(0);
} catch (e) {
  fail(`${e.stack}\n${lines.join('\n')}`, cleanup);
}
