// A full browser dial through the signalling server: headless Chromium runs the link client
// page, its offer travels through kelo-fake-signal to a real "kelo-desk --remote", the signed
// answer comes back the same way and is checked against the service's identity with Node
// crypto, and the page then pairs, calls and says bye over WebRTC. node plays the phone's half
// of the signalling server: it writes the "rtc" message to the fake server's input and reads
// the reply from its output. Everything runs in a private network namespace.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium, deadline, fail, inPrivateNamespace, skip } from '../rtc/lib.mjs';
import { page_source, verify } from '../link/page.mjs';

const [service, fakeSignal] = process.argv.slice(2);
if (!service || !fakeSignal) skip('pass the paths of kelo-desk and kelo-fake-signal');

// One private namespace for node, the service, the signalling server, the page server and
// Chromium, with loopback up.
inPrivateNamespace(fileURLToPath(import.meta.url), [service, fakeSignal]);

const browserType = await chromium();
const dir = mkdtempSync(path.join(os.tmpdir(), 'kelo-signal-rtc-'));
mkdirSync(path.join(dir, 'run'));
let signal, desk, browser, pageServer;
const cleanup = () => {
  if (desk && desk.exitCode === null) desk.kill('SIGTERM');
  if (signal && signal.exitCode === null) signal.kill('SIGTERM');
  if (browser?.process?.()) browser.process().kill('SIGKILL');
  pageServer?.close();
  rmSync(dir, { recursive: true, force: true });
};
deadline(60, cleanup);

// A child's output lines and a way to wait for one that passes a test.
function watch(child, name) {
  const lines = [];
  const watchers = [];
  const take = (d) => {
    for (const l of d.toString().split('\n')) if (l) lines.push(l);
    for (const w of [...watchers]) w();
    if (process.env.KELO_RTC_VERBOSE) process.stderr.write(`${name}: ${d}`);
  };
  child.stdout.on('data', take);
  child.stderr.on('data', take);
  const next = (test, what, seconds = 15) => new Promise((resolve, reject) => {
    let from = 0;
    const check = () => {
      for (; from < lines.length; ++from) {
        if (!test(lines[from])) continue;
        watchers.splice(watchers.indexOf(check), 1);
        resolve(lines[from++]);
        return true;
      }
      return false;
    };
    watchers.push(check);
    if (!check()) setTimeout(() => reject(new Error(`no ${what} from ${name}`)), seconds * 1000).unref();
  });
  return { lines, next };
}
const parsed = (l) => { try { return JSON.parse(l); } catch { return null; } };

signal = spawn(fakeSignal, ['--plain', '--listen', '127.0.0.1:0'], { stdio: ['pipe', 'pipe', 'pipe'] });
const signalOut = watch(signal, 'kelo-fake-signal');
const event = (name, extra = () => true) => signalOut.next((l) => parsed(l)?.event === name && extra(parsed(l)), `"${name}" event`).then(parsed);
const signalPort = (await event('listening')).port;

desk = spawn(service, ['--socket', path.join(dir, 'screen.sock'), '--remote'], {
  stdio: ['ignore', 'pipe', 'pipe'],
  env: {
    ...process.env, HOME: dir, KELO_HOME: dir, XDG_RUNTIME_DIR: path.join(dir, 'run'), KELO_AUDIO_BACKEND: 'virtual', KELO_PORTMAP: 'off',
    KELO_LINK_PORT: '0', KELO_LINK_RTC_PORT: '0', KELO_LINK_RELAYS: 'off', KELO_LINK_STUN: 'off', KELO_LINK_BIND: '127.0.0.1',
    KELO_SIGNAL_URL: `ws://127.0.0.1:${signalPort}`,
  },
});
const deskOut = watch(desk, 'kelo-desk');
const deskLine = (re, seconds) => deskOut.next((l) => re.test(l), `line ${re}`, seconds);

// The service's local HTTP on its Unix socket.
const local = (method, target) => new Promise((resolve, reject) => {
  const req = http.request({ socketPath: path.join(dir, 'screen.sock'), method, path: target }, (res) => {
    let body = '';
    res.on('data', (d) => body += d);
    res.on('end', () => resolve({ status: res.statusCode, json: parsed(body) }));
  });
  req.on('error', reject);
  req.end();
});

// The phone's half of the signalling server: one "rtc" message in, its reply out.
const relay = async (offer) => {
  const id = crypto.randomBytes(16).toString('hex');
  const reply = event('received', (e) => e.json?.id === id);
  signal.stdin.write(JSON.stringify({ type: 'rtc', id, offer, from: '127.0.0.1' }) + '\n');
  return (await reply).json;
};

const check = (ok, what) => { if (!ok) throw new Error(what); };

try {
  await deskLine(new RegExp(`listening on ${dir}/screen.sock`));
  // The listener, and with it the signalling client, runs while the pairing code lives.
  const pairing = await local('POST', '/remote/pairing');
  const code = pairing.json?.pairing?.code;
  check(typeof code === 'string', `pairing: ${JSON.stringify(pairing)}`);
  const pin = (await local('GET', '/remote')).json?.fingerprint;
  check(/^sha256:[0-9a-f]{64}$/.test(pin ?? ''), `no fingerprint in GET /remote`);
  const hello = await event('hello');
  check(hello.ok === true, `signalling hello: ${JSON.stringify(hello)}`);
  await deskLine(/remote: signal: registered \(127\.0\.0\.1\)/);
  await deskLine(/rtc on udp port \d+/);

  pageServer = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(page_source);
  });
  await new Promise((r) => pageServer.listen(0, '127.0.0.1', r));
  browser = await browserType.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  const page = await (await browser.newContext()).newPage();
  page.on('console', (m) => process.env.KELO_RTC_VERBOSE && console.log(`page: ${m.text()}`));
  await page.goto(`http://localhost:${pageServer.address().port}/`);
  const sdp = await page.evaluate(() => window.offer());
  const device = { id: 'chromium-1', name: 'Chromium' };

  // A refusal comes back through the server as an "rtc-error" with its status and text.
  const refused = await relay({ v: 2, offer: sdp, device });
  check(refused.type === 'rtc-error' && refused.status === 400 && refused.message.endsWith('offer version 2 (want 1)'),
    `refused offer: ${JSON.stringify(refused)}`);

  const reply = await relay({ v: 1, offer: sdp, device });
  check(reply.type === 'rtc-answer', `offer: ${JSON.stringify(reply)}`);
  verify(reply.answer, sdp, pin);
  await page.evaluate((a) => window.answer(a), reply.answer.answer);
  const welcome = await page.evaluate((c) => window.hello(c), `pair ${code}`);
  check(welcome.t === 'welcome' && welcome.features.includes('credit'), `welcome: ${JSON.stringify(welcome)}`);
  await deskLine(/link session opened Chromium .*\(rtc\)/);
  const status = await page.evaluate(() => window.call('GET', '/status', 0));
  check(status.s === 200 && JSON.parse(status.text).link !== undefined, `GET /status: ${JSON.stringify(status).slice(0, 400)}`);

  await page.evaluate(() => window.bye());
  await deskLine(/link session closed Chromium .*normal by peer/);
  console.log(`chromium through the signalling server: ok (netns ${process.env.KELO_LINK_NETNS})`);
  cleanup();
  process.exit(0);
} catch (e) {
  fail(`${e.stack}\nkelo-desk:\n${deskOut.lines.join('\n')}\nkelo-fake-signal:\n${signalOut.lines.join('\n')}`, cleanup);
}
