// The account side of the service, enough for a host to link itself through
// the browser and to remove the link again: the enrollment requests
// ("/api/host/enroll/start", "finish", "decline", "complete"), the sign-in
// page that sends the browser back to the host's loopback listener, and the
// signed removal ("/api/host/unenroll"). Served on the signaling origin
// (https://127.0.0.1:<wssPort>), as the host derives it from "wss".
//
// The sign-in is a stand-in: the page signs the browser in as the one
// account below at once. Statements are not verified (the host's own tests
// check the signatures); the PKCE verifier is, so a finish must come from the
// host that started the enrollment.

import crypto from 'node:crypto';

export const ACCOUNT_OWNER = Object.freeze({
  id: 'owner-1',
  label: 'owner@example.test',
  since: '2025-01-15T10:00:00Z',
});

const MAX_BODY = 16 * 1024;

function b64url(bytes) {
  return Buffer.from(bytes).toString('base64url');
}

function json(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(JSON.stringify(body));
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    let size = 0;
    const parts = [];
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      parts.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

// onLinked(link) and onRemoved(removal) tell the signaling side, which then
// reports the computer state to the host.
export function createAccount({ log = () => {}, changed = () => {}, onLinked = () => {}, onRemoved = () => {} } = {}) {
  const enrolls = new Map(); // enroll id -> { port, challenge, code, state, done }
  const links = []; // { computerId, ownerId, ownerLabel, at }
  const removals = []; // the removal bodies as received, with { delivered }
  const settings = { unenrollStatus: 200 };
  let seq = 0;

  function linkFor(computerId) {
    return links.find((l) => l.computerId === computerId && !l.removed);
  }

  async function post(path, req, res) {
    let body;
    try {
      body = JSON.parse(await readBody(req));
    } catch {
      return json(res, 400, { code: 'bad_json' });
    }
    if (!body || typeof body !== 'object') return json(res, 400, { code: 'bad_json' });
    const host = req.headers.host || '';
    if (path === '/api/host/enroll/start') {
      const port = body.loopback_port;
      if (!Number.isInteger(port) || port < 1 || port > 65535 || typeof body.pkce_challenge !== 'string') {
        return json(res, 400, { code: 'enroll.badStart' });
      }
      const id = `E${++seq}`;
      enrolls.set(id, { port, challenge: body.pkce_challenge, code: null, done: false });
      log(`[account] enrollment ${id} started (loopback port ${port})`);
      changed();
      return json(res, 200, { enroll_id: id, browser_url: `https://${host}/enroll/${id}`, expires_in: 600 });
    }
    const e = enrolls.get(body.enroll_id);
    if (path === '/api/host/enroll/finish') {
      if (!e || !e.code || body.code !== e.code) return json(res, 400, { code: 'enroll.badCode' });
      const challenge = b64url(crypto.createHash('sha256').update(String(body.verifier)).digest());
      if (challenge !== e.challenge) return json(res, 400, { code: 'enroll.pkce' });
      e.code = null; // once
      e.finished = true;
      return json(res, 200, {
        owner_id: ACCOUNT_OWNER.id, owner_label: ACCOUNT_OWNER.label, owner_since: ACCOUNT_OWNER.since,
        scam_warning: false,
      });
    }
    if (path === '/api/host/enroll/decline') {
      if (!e) return json(res, 404, { code: 'enroll.unknown' });
      e.done = true;
      e.declined = true;
      log(`[account] enrollment ${body.enroll_id} declined on the computer`);
      changed();
      return json(res, 200, {});
    }
    if (path === '/api/host/enroll/complete') {
      if (!e || !e.finished || e.done) return json(res, 400, { code: 'enroll.notFinished' });
      e.done = true;
      const link = {
        computerId: `cmp-${links.length + 1}`, ownerId: ACCOUNT_OWNER.id, ownerLabel: ACCOUNT_OWNER.label,
        at: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
      };
      links.push(link);
      log(`[account] computer ${link.computerId} linked to ${link.ownerLabel}`);
      changed();
      onLinked(link);
      return json(res, 200, {
        computer_id: link.computerId, owner_label: link.ownerLabel, owner_kind: 'user', owner_id: link.ownerId,
        link_issued_at: link.at, link_signature: b64url(crypto.randomBytes(32)),
      });
    }
    if (path === '/api/host/unenroll') {
      const delivered = settings.unenrollStatus >= 200 && settings.unenrollStatus < 300;
      removals.push({ ...body, delivered });
      changed();
      if (!delivered) return json(res, settings.unenrollStatus, { code: 'unenroll.unavailable' });
      const link = linkFor(body.computer_id);
      if (link) {
        link.removed = true;
        log(`[account] computer ${link.computerId} unlinked by its host`);
        onRemoved(link);
      }
      return json(res, 200, {});
    }
    return json(res, 404, { code: 'not_found' });
  }

  // The sign-in page: the browser is signed in at once and sent back to the
  // host's loopback listener with the state it brought and a one-time code.
  function signIn(id, url, res) {
    const e = enrolls.get(id);
    const state = url.searchParams.get('s');
    if (!e || e.done || !state) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store' });
      return res.end('no such sign-in\n');
    }
    e.code = b64url(crypto.randomBytes(32)); // 43 characters
    const back = `http://127.0.0.1:${e.port}/enrolled?s=${encodeURIComponent(state)}&code=${e.code}`;
    res.writeHead(302, { Location: back, 'Cache-Control': 'no-store', 'Referrer-Policy': 'no-referrer' });
    return res.end();
  }

  // True when the request was the account side's.
  function handle(req, res) {
    let url;
    try {
      url = new URL(req.url, 'https://127.0.0.1');
    } catch {
      return false;
    }
    const m = /^\/enroll\/(E\d+)$/.exec(url.pathname);
    if (req.method === 'GET' && m) {
      signIn(m[1], url, res);
      return true;
    }
    if (url.pathname.startsWith('/api/host/')) {
      if (req.method !== 'POST') {
        json(res, 405, { code: 'method' });
        return true;
      }
      post(url.pathname, req, res).catch(() => json(res, 500, { code: 'internal' }));
      return true;
    }
    return false;
  }

  function setSettings(body) {
    if ('unenrollStatus' in body) {
      const s = body.unenrollStatus;
      if (!Number.isInteger(s) || s < 200 || s > 599) throw new Error('unenrollStatus must be an HTTP status');
      settings.unenrollStatus = s;
    }
    return { ...settings };
  }

  function state() {
    return {
      enrollments: [...enrolls.entries()].map(([id, e]) => ({ id, done: e.done, declined: !!e.declined })),
      links: links.map((l) => ({ ...l, removed: !!l.removed })),
      removals,
      settings: { ...settings },
    };
  }

  return { handle, setSettings, state };
}
