// The tests' control interface of the signaling side: plain HTTP under
// /control/ on the service's loopback port, JSON in and out. Endpoints are
// listed in README.md. A request with an Origin header comes from a browser
// page and is refused: no page may steer the service.

export const CONTROL_PREFIX = '/control/';

// An error a control request answers with its status; body adds keys to the answer.
export class ControlError extends Error {
  constructor(status, message, body = {}) {
    super(message);
    this.status = status;
    this.body = body;
  }
}
const MAX_BODY_BYTES = 1024 * 1024;

export function isControlPath(url) {
  return String(url || '').startsWith(CONTROL_PREFIX);
}

function reply(res, status, body) {
  const text = `${JSON.stringify(body)}\n`;
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
  });
  res.end(text);
}

function readJson(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(new ControlError(413, 'body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      if (text.trim() === '') return resolve({});
      let body;
      try {
        body = JSON.parse(text);
      } catch {
        return reject(new ControlError(400, 'body is not JSON'));
      }
      if (body === null || typeof body !== 'object' || Array.isArray(body)) {
        return reject(new ControlError(400, 'body must be a JSON object'));
      }
      return resolve(body);
    });
    req.on('error', reject);
  });
}

// Returns the request handler for /control/... of a signaling service.
export function controlHandler(signaling) {
  const routes = {
    'GET state': () => signaling.state(),
    'POST config': (body) => signaling.setConfig(body),
    'POST faults': (body) => signaling.setFaults(body),
    'POST send': (body) => signaling.send(body),
    'POST advance': (body) => signaling.advance(body),
    'POST wait': (body) => signaling.wait(body),
    'POST account': (body) => signaling.setAccount(body),
  };
  return async (req, res) => {
    if (req.headers.origin !== undefined) return reply(res, 403, { error: 'requests with an Origin are refused' });
    const name = String(req.url).split('?')[0].slice(CONTROL_PREFIX.length);
    const route = routes[`${req.method} ${name}`];
    if (!route) {
      const known = Object.keys(routes).some((k) => k.endsWith(` ${name}`));
      return reply(res, known ? 405 : 404, { error: known ? 'wrong method' : 'no such control endpoint' });
    }
    try {
      const body = req.method === 'POST' ? await readJson(req) : {};
      return reply(res, 200, await route(body));
    } catch (e) {
      if (e instanceof ControlError) return reply(res, e.status, { error: e.message, ...e.body });
      return reply(res, 500, { error: String(e && e.message) });
    }
  };
}
