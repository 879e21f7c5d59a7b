// node-datachannel, an independent WebRTC library, runs the same link client page through its
// W3C polyfill against "kelo-link-client serve": signed answer checked with Node crypto, hello,
// GET /status and a 1 MB POST /echo under credit, datagrams. In a private network namespace.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { deadline, fail, inPrivateNamespace, interopDir, nodeDataChannel, skip } from '../rtc/lib.mjs';
import { page_source, verify } from './page.mjs';

const [linktool, linkClient] = process.argv.slice(2);
if (!linktool || !linkClient) skip('pass the paths of kelo-linktool and kelo-link-client');
inPrivateNamespace(fileURLToPath(import.meta.url), [linktool, linkClient]);

await nodeDataChannel();
const require = createRequire(path.join(interopDir, 'package.json'));
const polyfill = await import(require.resolve('node-datachannel/polyfill'));
const dir = mkdtempSync(path.join(os.tmpdir(), 'kelo-link-ndc-'));
let serve;
const cleanup = () => {
  if (serve && serve.exitCode === null) serve.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
};
deadline(60, cleanup);

const pin = spawnSync(linktool, ['idkey', path.join(dir, 'id')], { encoding: 'utf8' }).stdout.trim();
serve = spawn(linkClient, ['serve', '--key', path.join(dir, 'key'), '--identity', path.join(dir, 'id'), '--credential', 'pair 123456',
  '--route', '/status={"ok":true}', '--rtc-port', '0', '--signal', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'pipe'] });
const lines = [];
const seen = [];
const take = (d) => { lines.push(...d.toString().split('\n')); seen.forEach((w) => w()); };
serve.stdout.on('data', take);
serve.stderr.on('data', take);
const line = (re) => new Promise((resolve, reject) => {
  const check = () => { const l = lines.find((x) => re.test(x)); if (l) resolve(l); };
  seen.push(check);
  check();
  setTimeout(() => reject(new Error(`no line ${re} from serve`)), 15_000).unref();
});
const signalPort = Number((await line(/^rtc \d+ signal \d+$/)).split(' ')[3]);

// The page's script with the polyfill standing in for the browser.
globalThis.window = globalThis;
globalThis.RTCPeerConnection = polyfill.RTCPeerConnection;
Object.defineProperty(globalThis, 'navigator', { value: { mediaDevices: { getUserMedia: async () => null } }, configurable: true });
const script = page_source.slice(page_source.indexOf('<script>') + 8, page_source.lastIndexOf('</script>'));
new Function(script)();

const check = (ok, what) => { if (!ok) throw new Error(what); };
try {
  const sdp = await window.offer();
  const res = await fetch(`http://127.0.0.1:${signalPort}/rtc/offer`, { method: 'POST', body: JSON.stringify({ v: 1, offer: sdp, device: { id: 'ndc-1', name: 'NodeDataChannel' } }) });
  const answer = await res.json();
  check(res.status === 200, `offer: ${JSON.stringify(answer)}`);
  verify(answer, sdp, pin);
  await window.answer(answer.answer);
  const welcome = await window.hello();
  check(welcome.t === 'welcome' && welcome.features.includes('credit'), `welcome: ${JSON.stringify(welcome)}`);
  await line(/link session opened .*\(rtc\)/);
  const status = await window.call('GET', '/status', 0);
  check(status.s === 200 && status.text === '{"ok":true}', `GET /status: ${JSON.stringify(status)}`);
  const big = await window.call('POST', '/echo', 1_000_000);
  check(big.s === 200 && big.same, `POST /echo: ${JSON.stringify(big)}`);
  const echoed = await window.datagrams();
  check(echoed >= 5, `datagrams echoed: ${echoed}`);
  await window.bye();
  await line(/normal by peer/);
  console.log(`node-datachannel link: ok (netns ${process.env.KELO_LINK_NETNS})`);
  cleanup();
  process.exit(0);
} catch (e) {
  fail(`${e.stack}\n${lines.join('\n')}`, cleanup);
}
