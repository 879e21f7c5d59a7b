// The page that is a phone's link client over WebRTC (hello on "control", calls on "rpc"
// channels under credit, datagrams, ICE restart), and the answer checks a client makes.
import crypto from 'node:crypto';

// The answer's checks as a client makes them: the binding's key matches the pin and signs the
// endpoint id; the answer's signature covers the offer SDP and the DTLS fingerprint.
export function verify(answer, offerSdp, pinned) {
  const key = Buffer.from(answer.binding.key, 'base64');
  if (key.length !== 65 || key[0] !== 4) throw new Error('binding: key is not a 65-byte X9.63 P-256 key');
  if ('sha256:' + crypto.createHash('sha256').update(key).digest('hex') !== pinned) throw new Error('binding: key does not match the pinned fingerprint');
  const publicKey = crypto.createPublicKey({ key: { kty: 'EC', crv: 'P-256', x: key.subarray(1, 33).toString('base64url'), y: key.subarray(33).toString('base64url') }, format: 'jwk' });
  const ok = (message, sig) => crypto.verify('sha256', message, { key: publicKey, dsaEncoding: 'ieee-p1363' }, Buffer.from(sig, 'base64'));
  const id = Buffer.from(answer.binding.id, 'hex');
  if (!ok(Buffer.concat([Buffer.from('kelodesk-link-v1:'), id]), answer.binding.sig)) throw new Error('binding: signature does not verify');
  const message = `kelodesk-rtc-v1:${crypto.createHash('sha256').update(offerSdp).digest('hex')}:${answer.fingerprint}`;
  if (!ok(Buffer.from(message), answer.sig)) throw new Error('answer signature does not verify');
}

export const page_source = `<!doctype html><title>link</title><script>
const enc = new TextEncoder(), dec = new TextDecoder();
const opened = (dc) => new Promise((r, j) => { if (dc.readyState === 'open') return r(); dc.addEventListener('open', r, { once: true }); dc.addEventListener('close', () => j(new Error('closed: ' + dc.label)), { once: true }); });
const gathered = (pc) => new Promise((r) => pc.iceGatheringState === 'complete' ? r() : pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r()));
const frame = (obj) => { const j = enc.encode(JSON.stringify(obj)); const b = new Uint8Array(4 + j.length); new DataView(b.buffer).setUint32(0, j.length); b.set(j, 4); return b; };
// A byte stream over one channel's messages: frames and bodies are read from it.
class Reader {
  constructor(dc, credit) { this.chunks = []; this.ended = false; this.wake = null; this.consumed = 0; this.granted = 65536; this.dc = dc; this.credit = credit;
    dc.addEventListener('message', (e) => {
      if (typeof e.data === 'string') { if (this.onGrant) this.onGrant(JSON.parse(e.data).credit); return; }
      const b = new Uint8Array(e.data);
      if (b.length === 0) this.ended = true; else this.chunks.push(b);
      if (this.credit && b.length) { this.consumed += b.length + 64; if (this.granted - this.consumed < 524288) { this.granted = this.consumed + 1048576; dc.send(JSON.stringify({ credit: this.granted })); } }
      if (this.wake) { const w = this.wake; this.wake = null; w(); }
    });
    // A channel closed under a read ends that read with the channel named, not a wait forever.
    dc.addEventListener('close', () => { this.closed = true; if (this.wake) { const w = this.wake; this.wake = null; w(); } }); }
  lost() { return new Error('channel ' + this.dc.label + ' ' + this.dc.id + ' closed before the stream ended'); }
  async bytes(n) { const out = new Uint8Array(n); let at = 0; while (at < n) { if (!this.chunks.length) { if (this.ended) throw new Error('stream ended'); if (this.closed) throw this.lost(); await new Promise((r) => this.wake = r); continue; }
      const c = this.chunks[0]; const k = Math.min(c.length, n - at); out.set(c.subarray(0, k), at); at += k; if (k === c.length) this.chunks.shift(); else this.chunks[0] = c.subarray(k); } return out; }
  async frame() { const h = await this.bytes(4); return JSON.parse(dec.decode(await this.bytes(new DataView(h.buffer).getUint32(0)))); }
  async rest() { const parts = []; let n = 0; for (;;) { while (this.chunks.length) { const c = this.chunks.shift(); parts.push(c); n += c.length; } if (this.ended) break; if (this.closed) throw this.lost(); await new Promise((r) => this.wake = r); }
    const out = new Uint8Array(n); let at = 0; for (const p of parts) { out.set(p, at); at += p.length; } return out; }
}
// Writes under the reader's grants: 64 KiB of cost at first, 16 KiB messages.
async function writeCredit(dc, reader, bytes) {
  let sent = 0, credit = 65536; const waiters = [];
  reader.onGrant = (n) => { credit = Math.max(credit, n); while (waiters.length) waiters.shift()(); };
  dc.bufferedAmountLowThreshold = 65536;
  for (let at = 0; at < bytes.length; at += 16384) {
    const m = bytes.subarray(at, Math.min(bytes.length, at + 16384));
    while (sent + m.length + 64 > credit) await new Promise((r) => waiters.push(r));
    while (dc.bufferedAmount > 196608) await new Promise((r) => dc.addEventListener('bufferedamountlow', r, { once: true }));
    dc.send(m); sent += m.length + 64;
  }
  dc.send(new Uint8Array(0));
}
window.offer = async () => {
  await navigator.mediaDevices.getUserMedia({ audio: true });
  window.t0 = performance.now();
  window.pc = new RTCPeerConnection();
  window.control = pc.createDataChannel('control', { negotiated: true, id: 0 });
  window.dgram = pc.createDataChannel('dgram', { negotiated: true, id: 1, ordered: false, maxRetransmits: 0 });
  control.binaryType = dgram.binaryType = 'arraybuffer';
  window.controlReader = new Reader(control, false);
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc);
  return pc.localDescription.sdp;
};
window.answer = (sdp) => pc.setRemoteDescription({ type: 'answer', sdp });
window.hello = async (credential = 'pair 123456') => {
  await opened(control);
  control.send(frame({ t: 'hello', v: 1, credential, device: { id: 'chromium-1', name: 'Chromium' }, app: { name: 'page', version: '1' }, features: ['credit'] }));
  const welcome = await controlReader.frame();
  window.welcomeAt = performance.now();
  return welcome;
};
window.call = async (method, path, size) => {
  const dc = pc.createDataChannel('rpc'); dc.binaryType = 'arraybuffer';
  const reader = new Reader(dc, true);
  await opened(dc);
  dc.send(frame({ m: method, p: path, h: {} }));
  const body = new Uint8Array(size); for (let i = 0; i < size; ++i) body[i] = (i * 7 + (i >> 11)) & 255;
  await writeCredit(dc, reader, body);
  const head = await reader.frame();
  const got = await reader.rest();
  let same = got.length === body.length; for (let i = 0; same && i < got.length; ++i) same = got[i] === body[i];
  dc.close();
  return { s: head.s, text: size ? '' : dec.decode(got), same };
};
window.datagrams = async () => {
  let back = 0; dgram.onmessage = (e) => { const b = new Uint8Array(e.data); if (b[0] === 0x61 && dec.decode(b.subarray(1)) === 'ping') ++back; };
  for (let i = 0; i < 20 && back < 5; ++i) { dgram.send(new Uint8Array([0x61, ...enc.encode('ping')])); await new Promise((r) => setTimeout(r, 50)); }
  return back;
};
window.badChannel = async () => { const dc = pc.createDataChannel('RPC'); await new Promise((r) => { dc.onclose = r; setTimeout(r, 3000); }); return dc.readyState; };
// The restart's offer goes without candidates (gathering state is still "complete" from the
// first offer when it is made, so waiting on it would wait for nothing), as a trickling
// client's does: the service learns the new ports from their checks, and its answer carries
// no candidates either, so the browser keeps the connections its new ports made toward our old
// credentials.
window.restart = async () => { pc.restartIce(); await pc.setLocalDescription(await pc.createOffer()); return pc.localDescription.sdp.replace(/a=candidate:[^\\r\\n]*\\r\\n/g, '').replace(/a=end-of-candidates\\r\\n/g, ''); };
window.connectedAgain = async () => { for (let i = 0; i < 100 && pc.iceConnectionState !== 'connected' && pc.iceConnectionState !== 'completed'; ++i) await new Promise((r) => setTimeout(r, 50)); return pc.iceConnectionState; };
// The benchmark's timings: sequential calls, datagram echoes, one credit stream each way.
window.calls = async (n) => { const t = []; const s = performance.now(); for (let i = 0; i < n; ++i) { const a = performance.now(); await call('GET', '/status', 0); t.push(performance.now() - a); } return { t, seconds: (performance.now() - s) / 1000 }; };
window.dgramRtt = async (n) => { const t = []; let wake = null; dgram.onmessage = () => wake && wake();
  for (let i = 0; i < n; ++i) { const a = performance.now(); const got = new Promise((r) => { wake = r; setTimeout(r, 1000); }); dgram.send(new Uint8Array([0x61, 1, 2, 3])); await got; t.push(performance.now() - a); } return t; };
window.streamEcho = async (bytes) => { const a = performance.now(); const r = await call('POST', '/echo', bytes); return { seconds: (performance.now() - a) / 1000, same: r.same }; };
// A duplex echo on one credit stream, pipelined as the bare channel's echo is: 16 KiB binary
// messages, at most 1 MiB of them out and not yet back.
window.pipeEcho = async (path, total) => {
  const dc = pc.createDataChannel('rpc'); dc.binaryType = 'arraybuffer';
  const reader = new Reader(dc, true);
  // Grants may come before the response head.
  let credit = 65536, cost = 0, sent = 0, got = 0; const waiters = [];
  const wake = () => { while (waiters.length) waiters.shift()(); };
  reader.onGrant = (n) => { credit = Math.max(credit, n); wake(); };
  await opened(dc);
  dc.send(frame({ m: 'GET', p: path, h: {}, duplex: true }));
  const head = await reader.frame();
  if (head.s !== 101) throw new Error('duplex ' + path + ': status ' + head.s);
  const m = new Uint8Array(5 + 16384); m[0] = 2; new DataView(m.buffer).setUint32(1, 16384);
  dc.bufferedAmountLowThreshold = 65536;
  const a = performance.now();
  const writer = (async () => { while (sent < total) {
    while (sent - got >= 1 << 20 || cost + m.length + 64 > credit) await new Promise((r) => waiters.push(r));
    while (dc.bufferedAmount > 196608) await new Promise((r) => dc.addEventListener('bufferedamountlow', r, { once: true }));
    dc.send(m); sent += 16384; cost += m.length + 64; } })();
  while (got < total) { const h = await reader.bytes(5); const n = new DataView(h.buffer).getUint32(1); await reader.bytes(n); got += n; wake(); }
  await writer;
  const seconds = (performance.now() - a) / 1000;
  dc.close();
  return { seconds };
};
// Where the connection stands, for the message of a wait that did not end: the ICE, DTLS and
// SCTP states, the selected pair's ports and the channels.
window.state = async () => {
  const out = ['ice ' + pc.iceConnectionState, 'connection ' + pc.connectionState, 'sctp ' + (pc.sctp ? pc.sctp.state : 'none')];
  const stats = await pc.getStats(); const by = new Map(); stats.forEach((r) => by.set(r.id, r));
  stats.forEach((r) => {
    if (r.type === 'transport') { const p = by.get(r.selectedCandidatePairId); const l = p && by.get(p.localCandidateId), m = p && by.get(p.remoteCandidateId);
      out.push('dtls ' + r.dtlsState, 'selected pair ' + (p ? l.port + ' -> ' + m.port + ' (' + p.state + ', ' + p.bytesSent + ' bytes out, ' + p.bytesReceived + ' in)' : 'none'), r.selectedCandidatePairChanges + ' pair changes'); }
    if (r.type === 'data-channel') out.push('channel ' + r.label + ' ' + r.dataChannelIdentifier + ' ' + r.state + ' (' + r.messagesSent + ' out, ' + r.messagesReceived + ' in)');
  });
  return out.join(', ');
};
window.bye = () => { control.send(frame({ code: 0, reason: 'page done', t: 'bye' })); return new Promise((r) => setTimeout(() => { pc.close(); r(); }, 300)); };
</script>`;

