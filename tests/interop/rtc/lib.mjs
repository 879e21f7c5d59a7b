// Shared pieces of the WebRTC interoperability tests: finding the tool, the independent peers,
// exchanging SDP blocks with kelo-rtc-raw, and bounding every run.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const interopDir = path.resolve(here, '..');
const require = createRequire(path.join(interopDir, 'package.json'));

// Runs the script at `self` again, with `args`, inside a private network namespace with loopback
// up, and exits with its status; returns at once inside it, or where unshare is missing (the
// script then runs in this namespace).
export function inPrivateNamespace(self, args) {
  if (process.env.KELO_LINK_NETNS) return;
  const r = spawnSync('unshare', ['-rn', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, self, ...args], {
    stdio: 'inherit',
    env: { ...process.env, KELO_LINK_NETNS: '1' },
    timeout: 80_000,
  });
  if (r.status !== null && !(r.error && r.error.code === 'ENOENT')) process.exit(r.status);
  if (r.status === null && !r.error) process.exit(1);
  process.env.KELO_LINK_NETNS = 'none';
}

// ctest treats exit code 77 as a skip.
export function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(77);
}

export function tool() {
  const bin = process.env.KELO_RTC_RAW || process.argv[2];
  if (!bin || !existsSync(bin)) skip('kelo-rtc-raw not built (pass its path or set KELO_RTC_RAW)');
  return bin;
}

export async function nodeDataChannel() {
  try {
    require.resolve('node-datachannel');
  } catch {
    skip('node_modules missing in tests/interop: run scripts/setup');
  }
  const m = await import(require.resolve('node-datachannel'));
  return m.default || m;
}

export async function chromium() {
  if (!existsSync('/usr/bin/chromium')) skip('chromium missing: run scripts/setup');
  try {
    require.resolve('playwright-core');
  } catch {
    skip('node_modules missing in tests/interop: run scripts/setup');
  }
  // The browser and the driver keep their profile and singleton folders under TMPDIR, and a
  // browser ended by SIGKILL removes none of them: give them a folder of this run's own, removed
  // at its exit.
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'kelo-chromium-'));
  process.env.TMPDIR = scratch;
  process.on('exit', () => {
    // The browser's helpers may still be writing there for a moment after it was killed.
    try {
      rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
    } catch (e) {
      console.error(`left ${scratch}: ${e.message}`);
    }
  });
  const m = await import(require.resolve('playwright-core'));
  return m.chromium || m.default.chromium;
}

// A wall-clock bound widened by KELO_TEST_TIME_SCALE (1 to 100, default 1), as the C++ tests'
// bounds are on a slowed run.
export function scaled(seconds) {
  const factor = Number(process.env.KELO_TEST_TIME_SCALE);
  return factor >= 1 && factor <= 100 ? seconds * factor : seconds;
}

// Ends the run with a failure after `seconds`, whatever is still pending.
export function deadline(seconds, cleanup) {
  const t = setTimeout(() => {
    console.error(`FAIL: no result within ${seconds} s`);
    cleanup?.();
    process.exit(1);
  }, seconds * 1000);
  t.unref();
}

export function fail(message, cleanup) {
  console.error(`FAIL: ${message}`);
  cleanup?.();
  process.exit(1);
}

// kelo-rtc-raw as a child: sdp() resolves with the next SDP block it prints; send() writes one.
export function startTool(mode, args = []) {
  const child = spawn(tool(), [mode, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  const waiting = [];
  const blocks = [];
  child.stdout.on('data', (d) => {
    out += d.toString();
    for (;;) {
      const end = out.indexOf('\r\n\r\n');
      if (end < 0) break;
      blocks.push(out.slice(0, end + 2));
      out = out.slice(end + 4);
    }
    while (blocks.length && waiting.length) waiting.shift()(blocks.shift());
  });
  const events = [];
  child.on('exit', (code, signal) => events.push(`kelo-rtc-raw ${mode} exited: ${signal ?? code}`));
  child.stderr.on('data', (d) => {
    for (const line of d.toString().split('\n')) if (line) events.push(line);
    if (process.env.KELO_RTC_VERBOSE) process.stderr.write(`tool: ${d}`);
  });
  return {
    child,
    events,
    sdp: () => new Promise((resolve) => (blocks.length ? resolve(blocks.shift()) : waiting.push(resolve))),
    send: (sdp) => child.stdin.write(sdp.replace(/\r?\n$/, '') + '\r\n\r\n'),
    stop: () => {
      if (child.exitCode === null) child.kill('SIGTERM');
    },
  };
}

// Deterministic message contents, so an echo can be checked byte for byte.
export function pattern(size, seed) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; ++i) b[i] = (seed * 31 + i * 7) & 0xff;
  return b;
}

// The sizes of the reliable-channel run: 1,000 messages from 1 to 65,536 bytes.
export function sizes(count = 1000) {
  const out = [1, 65536];
  let x = 12345;
  while (out.length < count) {
    x = (x * 1103515245 + 12345) % 2147483648;
    out.push(1 + (x % 65536));
  }
  return out;
}
