// The devservice on its own: the relay's pairing, queueing, refusals and
// limits, and the static file server's confinement. Runs the real program.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';
import { DEVSERVICE_MAIN, newRoomId, startDevService } from './lib/devservice.mjs';
import { withTimeout } from './lib/wait.mjs';

// A relay client that records what it receives and how it ends.
function client(url, headers = {}) {
  const ws = new WebSocket(url, { headers });
  const messages = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    messages.push(isBinary ? data : data.toString('utf8'));
    for (const w of waiters.splice(0)) w();
  });
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
  const opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (_req, res) => reject(Object.assign(new Error(`HTTP ${res.statusCode}`), { status: res.statusCode })));
    ws.once('error', reject);
  });
  opened.catch(() => {});
  return {
    ws,
    messages,
    closed,
    opened: withTimeout(opened, 5000, `open ${url}`),
    // Resolves when at least n messages have arrived.
    async received(n, ms = 5000) {
      await withTimeout(new Promise((resolve) => {
        const check = () => (messages.length >= n ? resolve() : waiters.push(check));
        check();
      }), ms, `${n} messages (have ${messages.length}: ${JSON.stringify(messages).slice(0, 300)})`);
      return messages;
    },
    send: (text) => ws.send(text),
    close: () => ws.close(),
  };
}

async function httpGet(port, rawPath, method = 'GET', extraHeaders = '') {
  // A raw request so the path goes out exactly as written (fetch would
  // normalise "..").
  return withTimeout(new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1', () => {
      const conn = extraHeaders ? '' : 'Connection: close\r\n';
      sock.write(`${method} ${rawPath} HTTP/1.1\r\nHost: 127.0.0.1\r\n${conn}${extraHeaders}\r\n`);
    });
    let data = '';
    sock.setEncoding('utf8');
    sock.on('data', (c) => { data += c; });
    sock.on('end', () => {
      const status = Number(/^HTTP\/1\.1 (\d+)/.exec(data)?.[1]);
      const headers = data.split('\r\n\r\n')[0].toLowerCase();
      resolve({ status, headers, body: data.split('\r\n\r\n').slice(1).join('\r\n\r\n') });
    });
    sock.on('error', reject);
  }), 5000, `GET ${rawPath}`);
}

describe('devservice relay', { timeout: 60000 }, () => {
  let svc;
  before(async () => { svc = await startDevService(); });
  after(async () => { await svc.close(); });

  test('forwards text verbatim both ways, queueing until the other role joins', async () => {
    const room = newRoomId();
    const viewer = client(svc.signalUrl(room, 'viewer'));
    await viewer.opened;
    // Spacing and key order must survive: the relay forwards, it does not re-encode.
    const sent = ['{"type":"offer",  "sdp":"v=0\\r\\n"}', '{"type":"candidate","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0}}',
      '{"sdpMid":1,"type":"end-of-candidates"}'];
    for (const m of sent) viewer.send(m);
    const host = client(svc.signalUrl(room, 'host'));
    await host.opened;
    assert.deepEqual(await host.received(3), sent);
    host.send('{"type":"answer","sdp":"x"}');
    assert.deepEqual(await viewer.received(1), ['{"type":"answer","sdp":"x"}']);
    // Live traffic after the queue keeps order.
    for (let i = 0; i < 50; i++) viewer.send(JSON.stringify({ type: 'candidate', i }));
    const got = await host.received(53);
    assert.deepEqual(got.slice(3).map((m) => JSON.parse(m).i), [...Array(50).keys()]);
    viewer.close();
    host.close();
  });

  test('rooms do not leak into each other', async () => {
    const [a, b] = [newRoomId(), newRoomId()];
    const va = client(svc.signalUrl(a, 'viewer'));
    const ha = client(svc.signalUrl(a, 'host'));
    const hb = client(svc.signalUrl(b, 'host'));
    await Promise.all([va.opened, ha.opened, hb.opened]);
    va.send('{"type":"bye"}');
    await ha.received(1);
    // hb is in another room: it must have nothing, even after a round trip
    // through the relay that proves the message was processed.
    hb.send('{"type":"offer","sdp":"probe"}');
    const vb = client(svc.signalUrl(b, 'viewer'));
    await vb.opened;
    assert.deepEqual(await vb.received(1), ['{"type":"offer","sdp":"probe"}']);
    assert.deepEqual(hb.messages, []);
    for (const c of [va, ha, hb, vb]) c.close();
  });

  test('refuses a second client of the same role, then accepts once the first left', async () => {
    const room = newRoomId();
    const first = client(svc.signalUrl(room, 'host'));
    await first.opened;
    const second = client(svc.signalUrl(room, 'host'));
    await assert.rejects(second.opened, (e) => e.status === 409);
    first.close();
    await first.closed;
    // The slot frees when the first leaves; the close reaches the relay
    // shortly after the client sees it, so retry within a bound.
    const deadline = Date.now() + 3000;
    for (;;) {
      const third = client(svc.signalUrl(room, 'host'));
      try {
        await third.opened;
        third.close();
        break;
      } catch (e) {
        if (e.status !== 409 || Date.now() > deadline) throw e;
        await new Promise((r) => setTimeout(r, 20));
      }
    }
  });

  test('tells the remaining side when the other leaves, and drops what nobody heard', async () => {
    const room = newRoomId();
    const viewer = client(svc.signalUrl(room, 'viewer'));
    const host = client(svc.signalUrl(room, 'host'));
    await Promise.all([viewer.opened, host.opened]);
    host.close();
    assert.deepEqual(await viewer.received(1), ['{"type":"peer-left"}']);
    // Now alone: this is queued for the next host...
    viewer.send('{"type":"offer","sdp":"stale"}');
    // ...until the viewer leaves; a later host must not get the stale offer.
    // A message of the new viewer proves the relay processed the departure.
    viewer.close();
    await viewer.closed;
    const deadline = Date.now() + 3000;
    let viewer2;
    for (;;) {
      viewer2 = client(svc.signalUrl(room, 'viewer'));
      try {
        await viewer2.opened;
        break;
      } catch (e) {
        if (e.status !== 409 || Date.now() > deadline) throw e;
        await new Promise((r) => setTimeout(r, 20));
      }
    }
    viewer2.send('{"type":"offer","sdp":"fresh"}');
    const host2 = client(svc.signalUrl(room, 'host'));
    await host2.opened;
    assert.deepEqual(await host2.received(1), ['{"type":"offer","sdp":"fresh"}']);
    viewer2.close();
    host2.close();
  });

  test('answers bad messages with an error and forwards none of them', async () => {
    const room = newRoomId();
    const viewer = client(svc.signalUrl(room, 'viewer'));
    const host = client(svc.signalUrl(room, 'host'));
    await Promise.all([viewer.opened, host.opened]);
    const bad = ['not json', '', '[1,2]', '"offer"', 'null', '{"type":5}', '{"sdp":"x"}', '{"type":"offer"', '\u0000\u0001'];
    for (const m of bad) viewer.send(m);
    viewer.send('{"type":"bye"}');
    const replies = await viewer.received(bad.length);
    for (const r of replies) assert.equal(JSON.parse(r).type, 'error', r);
    // Only the valid message arrived, and nothing before it.
    assert.deepEqual(await host.received(1), ['{"type":"bye"}']);
    assert.equal(host.messages.length, 1);
    viewer.close();
    host.close();
  });

  test('closes a client that sends binary or an oversized frame, and keeps serving', async () => {
    const cases = [
      { name: 'binary frame', send: (c) => c.ws.send(Buffer.from('{"type":"bye"}')), code: 1003 },
      { name: 'frame over the cap', send: (c) => c.send(JSON.stringify({ type: 'offer', sdp: 'x'.repeat(200 * 1024) })), code: 1009 },
    ];
    for (const tc of cases) {
      const room = newRoomId();
      const viewer = client(svc.signalUrl(room, 'viewer'));
      const host = client(svc.signalUrl(room, 'host'));
      await Promise.all([viewer.opened, host.opened]);
      tc.send(viewer);
      const { code } = await withTimeout(viewer.closed, 5000, `close after ${tc.name}`);
      assert.equal(code, tc.code, tc.name);
      assert.deepEqual(await host.received(1), ['{"type":"peer-left"}'], tc.name);
      host.close();
    }
    // A fresh pair still works.
    const room = newRoomId();
    const v = client(svc.signalUrl(room, 'viewer'));
    const h = client(svc.signalUrl(room, 'host'));
    await Promise.all([v.opened, h.opened]);
    v.send('{"type":"offer"}');
    assert.deepEqual(await h.received(1), ['{"type":"offer"}']);
    v.close();
    h.close();
  });

  test('bounds what is queued for an absent peer', async () => {
    const viewer = client(svc.signalUrl(newRoomId(), 'viewer'));
    await viewer.opened;
    const big = JSON.stringify({ type: 'candidate', pad: 'x'.repeat(100 * 1024) });
    for (let i = 0; i < 40; i++) viewer.send(big); // 4 MiB > the 2 MiB queue cap
    const { code } = await withTimeout(viewer.closed, 5000, 'close on queue overflow');
    assert.equal(code, 1008);
  });

  test('refuses bad upgrade requests', async () => {
    const room = newRoomId();
    const base = `ws://127.0.0.1:${svc.port}`;
    const cases = [
      { url: `${base}/other?room=${room}&role=host`, status: 404 },
      { url: `${base}/signal?role=host`, status: 400 },
      { url: `${base}/signal?room=${room}`, status: 400 },
      { url: `${base}/signal?room=${room}&role=admin`, status: 400 },
      { url: `${base}/signal?room=a%20b&role=host`, status: 400 },
      { url: `${base}/signal?room=${'r'.repeat(65)}&role=host`, status: 400 },
      { url: `${base}/signal?room=${room}&role=host`, headers: { Origin: 'http://evil.example' }, status: 403 },
      { url: `${base}/signal?room=${room}&role=host`, headers: { Origin: `http://127.0.0.1:${svc.port + 1}` }, status: 403 },
    ];
    for (const tc of cases) {
      const c = client(tc.url, tc.headers);
      await assert.rejects(c.opened, (e) => e.status === tc.status, `${tc.url} ${JSON.stringify(tc.headers || {})}`);
    }
    // A page of the service itself may connect.
    const ok = client(`${base}/signal?room=${room}&role=host`, { Origin: `http://127.0.0.1:${svc.port}` });
    await ok.opened;
    ok.close();
  });

  test('frees a role whose upgrade handshake failed', async () => {
    // Passes the relay's own checks, so the slot is reserved, then fails the
    // WebSocket handshake proper (no key): the reservation must not stick.
    const room = newRoomId();
    const r = await httpGet(svc.port, `/signal?room=${room}&role=host`, 'GET',
      'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n');
    assert.equal(r.status, 400);
    const host = client(svc.signalUrl(room, 'host'));
    await host.opened;
    host.close();
  });

  test('takes deeply nested JSON without harm', async () => {
    const room = newRoomId();
    const viewer = client(svc.signalUrl(room, 'viewer'));
    const host = client(svc.signalUrl(room, 'host'));
    await Promise.all([viewer.opened, host.opened]);
    viewer.send('['.repeat(100000));
    viewer.send(`{"type":"x","a":${'['.repeat(50000)}${']'.repeat(50000)}}`);
    viewer.send('{"type":"bye"}');
    const replies = await viewer.received(1);
    assert.equal(JSON.parse(replies[0]).type, 'error');
    const got = await host.received(2);
    assert.equal(JSON.parse(got[0]).type, 'x');
    assert.equal(got[1], '{"type":"bye"}');
    viewer.close();
    host.close();
  });

  test('survives garbage on the socket', async () => {
    const junk = [Buffer.from('\x00\xff\x13GARBAGE\r\n\r\n'), Buffer.from('GET /signal HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n'),
      Buffer.alloc(70000, 0x41)];
    for (const j of junk) {
      await withTimeout(new Promise((resolve) => {
        const s = net.connect(svc.port, '127.0.0.1', () => s.end(j));
        s.on('error', resolve);
        s.on('close', resolve);
        s.resume();
      }), 5000, 'garbage connection to end');
    }
    const r = await httpGet(svc.port, '/viewer.html');
    assert.equal(r.status, 200);
    assert.equal(svc.child.exitCode, null, 'the service is still running');
  });
});

describe('devservice static files', { timeout: 60000 }, () => {
  let svc;
  let root;
  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-devservice-root-'));
    fs.writeFileSync(path.join(root, 'page.html'), '<p>hi</p>');
    fs.mkdirSync(path.join(root, 'sub'));
    fs.writeFileSync(path.join(root, 'sub', 'x.js'), 'export {};');
    const outside = path.join(path.dirname(root), `${path.basename(root)}-secret.txt`);
    fs.writeFileSync(outside, 'secret');
    fs.symlinkSync(outside, path.join(root, 'link.txt'));
    svc = await startDevService({ root });
  });
  after(async () => {
    await svc.close();
    fs.rmSync(`${root}-secret.txt`, { force: true });
    fs.rmSync(root, { recursive: true, force: true });
  });

  test('serves files under the root and nothing else', async () => {
    const cases = [
      { path: '/page.html', status: 200, type: 'text/html', body: '<p>hi</p>' },
      { path: '/sub/x.js', status: 200, type: 'text/javascript' },
      { path: '/page.html?x=1', status: 200 },
      { path: '/missing.html', status: 404 },
      { path: '/sub', status: 404 },
      { path: '/sub/', status: 404 },
      { path: '/../package.json', status: 400 },
      { path: '/sub/../../x', status: 400 },
      { path: '/%2e%2e/%2e%2e/etc/passwd', status: 400 },
      { path: '/sub/..%2f..%2fetc%2fpasswd', status: 400 },
      { path: '/page.html%00.js', status: 400 },
      { path: '/%E0%A4%A', status: 400 },
      { path: '/link.txt', status: 404 },
    ];
    for (const tc of cases) {
      const r = await httpGet(svc.port, tc.path);
      assert.equal(r.status, tc.status, tc.path);
      if (tc.type) assert.match(r.headers, new RegExp(`content-type: ${tc.type}`), tc.path);
      if (tc.body) assert.equal(r.body, tc.body, tc.path);
      if (r.status === 404) assert.doesNotMatch(r.body, /secret/, tc.path);
    }
  });

  test('accepts only GET and HEAD', async () => {
    assert.equal((await httpGet(svc.port, '/page.html', 'POST')).status, 405);
    assert.equal((await httpGet(svc.port, '/page.html', 'DELETE')).status, 405);
    const head = await httpGet(svc.port, '/page.html', 'HEAD');
    assert.equal(head.status, 200);
    assert.equal(head.body, '');
  });
});

describe('devservice command line', { timeout: 30000 }, () => {
  test('refuses bad arguments and an unusable root', () => {
    const cases = [
      { args: ['--port', 'abc'], status: 2, err: /bad --port/ },
      { args: ['--port', '70000'], status: 2, err: /bad --port/ },
      { args: ['--port'], status: 2, err: /bad --port/ },
      { args: ['--bogus'], status: 2, err: /unknown argument/ },
      { args: ['--root', '/nonexistent/qv-devservice'], status: 1, err: /cannot start/ },
    ];
    for (const tc of cases) {
      const r = spawnSync(process.execPath, [DEVSERVICE_MAIN, ...tc.args], { encoding: 'utf8', timeout: 10000 });
      assert.equal(r.status, tc.status, `${tc.args.join(' ')}: ${r.stderr}`);
      assert.match(r.stderr, tc.err, tc.args.join(' '));
      assert.equal(r.stdout, '', 'nothing on stdout unless listening');
    }
  });

  test('listens on the port it is given and only on 127.0.0.1', async () => {
    // Find a free port, then ask for it explicitly.
    const probe = net.createServer();
    await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
    const { port } = probe.address();
    await new Promise((resolve) => probe.close(resolve));
    const svc = await startDevService({ port });
    try {
      assert.equal(svc.port, port);
      assert.equal((await httpGet(port, '/viewer.html')).status, 200);
      const conns = fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
        .map((l) => l.trim().split(/\s+/)).filter((f) => f.length > 3 && f[3] === '0A'); // LISTEN
      const ours = conns.filter((f) => parseInt(f[1].split(':')[1], 16) === port);
      assert.deepEqual(ours.map((f) => f[1].split(':')[0]), ['0100007F'], 'bound to 127.0.0.1 only');
      assert.equal(fs.readFileSync('/proc/net/tcp6', 'utf8').split('\n').slice(1)
        .filter((l) => l.trim() && parseInt(l.trim().split(/\s+/)[1].split(':')[1], 16) === port).length, 0, 'not on IPv6');
    } finally {
      await svc.close();
    }
  });
});
