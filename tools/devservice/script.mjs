// The scripted happy path of the signaling service: sessions across
// connections, the service's answers to the host's messages (registration,
// host proof, approval or denial, resume) and the messages a test can have it
// send, built from a session's state. The connection side (signaling.mjs)
// hands it each valid envelope and sends what it answers.

import crypto from 'node:crypto';
import { ControlError } from './control.mjs';

const OPERATOR = Object.freeze({
  admin_id: 'op-1',
  admin_email: 'operator@example.test',
  operator_name: 'Test Operator',
  operator_verified: true,
  permissions: ['view', 'control', 'file_transfer', 'run_commands'],
});

function hex(bytes) {
  return crypto.randomBytes(bytes).toString('hex');
}

function randomCode() {
  return String(crypto.randomInt(0, 1e9)).padStart(9, '0');
}

function isBase64(s) {
  return typeof s === 'string' && s.length > 0 && Buffer.from(s, 'base64').toString('base64') === s;
}

// --- Host proof ----------------------------------------------------------------
// The host signs, with its Ed25519 host key, the proof statement: its prefix,
// then the origin it dialled, the session id, its instance id, the challenge
// and its key's fingerprint, one per line. The service rebuilds the statement
// from what it knows itself and verifies the signature under the key.

// DER SubjectPublicKeyInfo of an Ed25519 key, up to the 32 key bytes.
const ED25519_SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');
const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

// SHA-256 of the raw key in unpadded base32, its first 26 characters.
export function keyFingerprint(publicKey) {
  const digest = crypto.createHash('sha256').update(publicKey).digest();
  let bits = 0;
  let value = 0;
  let out = '';
  for (const byte of digest) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += BASE32[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += BASE32[(value << (5 - bits)) & 31];
  return out.slice(0, 26);
}

export function proofStatement({ origin, sessionId, instanceId, challenge, kfp }) {
  return ['quorvane-host-proof-v1', origin, sessionId, instanceId, challenge, kfp].join('\n');
}

// The origin a host that dialled `hostHeader` binds its statements to: the
// host in lower case, without the default port of https.
export function originOf(hostHeader) {
  const h = String(hostHeader || '').toLowerCase();
  return h.replace(/:(443|80)$/, '');
}

// Why the proof does not verify, or null when it does.
function proofFault(p, { origin, sessionId, instanceId, challenge, pinnedKey }) {
  if (p.alg !== 'Ed25519') return `unknown algorithm ${JSON.stringify(p.alg)}`;
  const publicKey = Buffer.from(p.public_key, 'base64');
  const signature = Buffer.from(p.signature, 'base64');
  if (publicKey.length !== 32) return 'public key is not 32 bytes';
  if (signature.length !== 64) return 'signature is not 64 bytes';
  if (pinnedKey && !publicKey.equals(Buffer.from(pinnedKey, 'base64'))) return 'not the host key the service knows';
  const key = crypto.createPublicKey({ key: Buffer.concat([ED25519_SPKI_PREFIX, publicKey]), format: 'der', type: 'spki' });
  const statement = proofStatement({ origin, sessionId, instanceId, challenge, kfp: keyFingerprint(publicKey) });
  return crypto.verify(null, Buffer.from(statement, 'utf8'), key, signature) ? null : 'signature does not verify';
}

// config: the service's settings (read at each use); protocolError(conn, kind,
// error, extra) records a rule the host broke; reply(conn, type, payload)
// sends an answer of the happy path (held while config.hold is on);
// sendMessage(conn, type, payload) sends at once; changed() tells waiters.
// toOperator(session, type, payload) hands what the host said about a
// session to the operator side (operator.mjs).
export function createScript({ config, protocolError, reply, sendMessage, changed, toOperator = () => {} }) {
  const sessions = new Map(); // session id -> session, across connections
  let counter = 0;

  // Checks the keys a payload must have; records each one missing or of the
  // wrong kind. Kinds: 'string', 'number', 'boolean', 'list', 'list|null'.
  function requireFields(conn, type, payload, fields) {
    let ok = true;
    for (const [key, kind] of Object.entries(fields)) {
      const v = payload[key];
      const good = kind === 'list' ? Array.isArray(v)
        : kind === 'list|null' ? (v === null || Array.isArray(v))
          : typeof v === kind && (kind !== 'string' || v !== '');
      if (!good) {
        protocolError(conn, 'payload', `${type}: "${key}" must be ${kind === 'string' ? 'a non-empty string' : `a ${kind}`}`,
          { type });
        ok = false;
      }
    }
    return ok;
  }

  function sessionOf(conn) {
    return conn.sessionId ? sessions.get(conn.sessionId) : undefined;
  }

  function newSession(conn, register) {
    counter += 1;
    const session = {
      sessionId: config.uuidSessionIds ? crypto.randomUUID() : `s${counter}-${hex(6)}`,
      code: config.code ?? randomCode(),
      conn: conn.id,
      machineId: register.machine_id,
      hostInstanceId: register.instance_id,
      instanceId: config.instanceId,
      challenge: config.hostChallenge === true ? hex(16) : config.hostChallenge,
      proof: null,
      request: null,
      approved: null,
      resumes: 0,
      ended: null,
      reports: [],
    };
    sessions.set(session.sessionId, session);
    conn.sessionId = session.sessionId;
    return session;
  }

  function sessionCreatedPayload(session) {
    const p = { session_id: session.sessionId, code: session.code };
    if (session.instanceId) p.instance_id = session.instanceId;
    if (session.challenge) p.host_challenge = session.challenge;
    if (config.enrollModes) p.enroll_modes = config.enrollModes;
    return p;
  }

  // The instance id the host now goes by: the service's when it gave one.
  const instanceOf = (session) => session.instanceId || session.hostInstanceId;

  // What the service does with each message of the host; types not here are
  // only recorded.
  const HANDLERS = {
    agent_register(conn, p) {
      const ok = requireFields(conn, 'agent_register', p, {
        machine_id: 'string', hostname: 'string', os: 'string', os_version: 'string', instance_id: 'string',
        pq_sessions: 'number',
      });
      if (!ok) {
        sendMessage(conn, 'error', { code: 'bad_request', message: 'agent_register is incomplete' });
        return;
      }
      reply(conn, 'session_created', sessionCreatedPayload(newSession(conn, p)));
    },

    host_proof(conn, p) {
      const session = sessionOf(conn);
      if (!session) return protocolError(conn, 'payload', 'host_proof: no session on this connection', { type: 'host_proof' });
      if (!session.challenge) protocolError(conn, 'payload', 'host_proof: no challenge was sent', { type: 'host_proof' });
      if (!requireFields(conn, 'host_proof', p, { alg: 'string', public_key: 'string', signature: 'string' })) return undefined;
      for (const key of ['public_key', 'signature']) {
        if (!isBase64(p[key])) protocolError(conn, 'payload', `host_proof: "${key}" is not padded standard base64`, { type: 'host_proof' });
      }
      const publicKey = Buffer.from(p.public_key, 'base64');
      const fault = !session.challenge ? 'no challenge to answer' : proofFault(p, {
        origin: config.proofOrigin ?? conn.origin,
        sessionId: session.sessionId,
        instanceId: instanceOf(session),
        challenge: session.challenge,
        pinnedKey: config.hostPublicKey,
      });
      session.proof = { alg: p.alg, public_key: p.public_key, kfp: keyFingerprint(publicKey), verified: !fault };
      if (fault) {
        session.proof.fault = fault;
        return protocolError(conn, 'proof', `host_proof: ${fault}`, { type: 'host_proof' });
      }
      return reply(conn, 'computer_state', config.computerState);
    },

    connection_approve(conn, p) {
      const session = decidedSession(conn, 'connection_approve', p);
      if (!session) return;
      if (!('permissions' in p) || !(p.permissions === null || Array.isArray(p.permissions))) {
        protocolError(conn, 'payload', 'connection_approve: "permissions" must be a list or null', { type: 'connection_approve' });
      }
      const request = session.request;
      session.request = null;
      counter += 1;
      session.approved = {
        requestId: request.request_id,
        adminId: request.admin_id,
        permissions: Array.isArray(p.permissions) ? p.permissions : request.permissions,
        source: p.source || '',
        generation: 1,
        resumeProof: hex(16),
        agentId: `agent-${counter}`,
        adminInstance: `viewer-${counter}`,
      };
      const a = session.approved;
      const payload = {
        session_id: session.sessionId,
        request_id: a.requestId,
        admin_id: a.adminId,
        agent_id: a.agentId,
        admin_instance: a.adminInstance,
        admin_email: request.admin_email,
        permissions: a.permissions,
      };
      if (config.turn) payload.turn_credentials = config.turn;
      if (session.instanceId) payload.instance_id = session.instanceId;
      payload.generation = a.generation;
      payload.resume_proof = a.resumeProof;
      reply(conn, 'session_connected', payload);
    },

    connection_deny(conn, p) {
      const session = decidedSession(conn, 'connection_deny', p);
      if (!session) return;
      session.denied = { requestId: session.request.request_id, reason: p.reason || '', detail: p.detail || '' };
      session.request = null;
      toOperator(session, 'connection_deny', p);
      changed();
    },

    agent_resume(conn, p) {
      // An incomplete resume is recorded and still answered (rejected), so a
      // host under test never waits for an answer that cannot come.
      requireFields(conn, 'agent_resume', p, {
        session_id: 'string', attempt_id: 'string', instance_id: 'string', generation: 'number', proof: 'string',
      });
      const session = sessions.get(p.session_id);
      let reason = '';
      if (!session) reason = 'unknown_session';
      else if (!session.approved) reason = 'not_approved';
      else if (p.proof !== session.approved.resumeProof) reason = 'bad_proof';
      else if (p.generation !== session.approved.generation) reason = 'stale_generation';
      if (reason) {
        const payload = { session_id: String(p.session_id ?? '') };
        if (p.attempt_id) payload.attempt_id = String(p.attempt_id);
        payload.generation = Number.isInteger(p.generation) ? p.generation : 0;
        payload.reason = reason;
        reply(conn, 'resume_rejected', payload);
        return;
      }
      session.conn = conn.id;
      session.resumes += 1;
      conn.sessionId = session.sessionId;
      reply(conn, 'session_resumed', {
        session_id: session.sessionId,
        generation: session.approved.generation,
        admin_instance: session.approved.adminInstance,
      });
    },

    session_revoke(conn, p) {
      const session = sessions.get(p.session_id);
      if (!session) return protocolError(conn, 'payload', 'session_revoke: unknown session', { type: 'session_revoke' });
      session.approved = null;
      session.ended = p.reason || 'revoked';
      toOperator(session, 'session_revoke', p);
      return changed();
    },

    // The user reported the operator of a session or request. The report is
    // kept on the session it concerns (the host may send it over a later
    // connection) and acknowledged: "filed", or "duplicate" for a request
    // already reported, as a host that resends after a reconnect will see.
    abuse_report(conn, p) {
      if (!requireFields(conn, 'abuse_report', p, {
        session_id: 'string', request_id: 'string', category: 'string', stage: 'string',
      })) return;
      const session = sessions.get(p.session_id);
      if (!session) {
        protocolError(conn, 'payload', 'abuse_report: unknown session', { type: 'abuse_report' });
        return;
      }
      const duplicate = session.reports.some((r) => r.request_id === p.request_id);
      const status = duplicate ? 'duplicate' : 'filed';
      session.reports.push({ request_id: p.request_id, category: p.category, stage: p.stage, conn: conn.id, status });
      reply(conn, 'abuse_report_ack', { session_id: p.session_id, request_id: p.request_id, status });
      changed();
    },

    // A new media generation the host took up: the session goes on at it.
    media_generation_ack(conn, p) {
      if (!requireFields(conn, 'media_generation_ack', p, {
        session_id: 'string', attempt_id: 'string', instance_id: 'string', generation: 'number',
      })) return;
      const session = sessions.get(p.session_id);
      const a = session?.approved;
      if (!a || p.generation !== a.generation || p.attempt_id !== a.generationAttempt) {
        protocolError(conn, 'payload', 'media_generation_ack: not the generation the service started', { type: 'media_generation_ack' });
        return;
      }
      reply(conn, 'session_resumed', {
        session_id: session.sessionId, generation: a.generation, admin_instance: a.adminInstance,
      });
    },

    // The host's side of the media negotiation, for the operator's viewer.
    offer: (conn, p) => mediaFromHost(conn, 'offer', p, { sdp: 'string' }),
    answer: (conn, p) => mediaFromHost(conn, 'answer', p, { sdp: 'string' }),
    ice_candidate: (conn, p) => mediaFromHost(conn, 'ice_candidate', p, { candidate: 'string' }),
  };

  function mediaFromHost(conn, type, p, fields) {
    if (!requireFields(conn, type, p, { session_id: 'string', generation: 'number', ...fields })) return;
    const session = sessions.get(p.session_id);
    if (!session || session.conn !== conn.id) {
      protocolError(conn, 'payload', `${type}: not the session of this connection`, { type });
      return;
    }
    if ('key_sig' in p) protocolError(conn, 'payload', `${type}: the host sent key_sig`, { type });
    toOperator(session, type, p);
  }

  // The session of an approve or deny, when it names the request pending on it.
  function decidedSession(conn, type, p) {
    if (!requireFields(conn, type, p, { request_id: 'string', session_id: 'string' })) return null;
    const session = sessions.get(p.session_id);
    if (!session || !session.request || session.request.request_id !== p.request_id) {
      protocolError(conn, 'payload', `${type}: no such pending request`, { type });
      return null;
    }
    return session;
  }

  function requireSession(conn) {
    const session = conn && sessionOf(conn);
    if (!session) throw new ControlError(409, 'the connection has no session (no agent_register yet)');
    return session;
  }

  // Messages a test can have the service send, built from the session's state;
  // the test's `payload` keys replace the built ones.
  const SCRIPTED = {
    session_created(conn) {
      const register = sessionOf(conn) || { machine_id: '', instance_id: '' };
      return sessionCreatedPayload(newSession(conn, { machine_id: register.machineId, instance_id: register.hostInstanceId }));
    },
    session_code(conn) {
      const session = requireSession(conn);
      session.code = randomCode();
      return { session_id: session.sessionId, code: session.code };
    },
    computer_state: () => config.computerState,
    connection_request(conn) {
      const session = requireSession(conn);
      counter += 1;
      const request = {
        request_id: `r${counter}-${hex(4)}`,
        session_id: session.sessionId,
        admin_id: OPERATOR.admin_id,
        admin_email: OPERATOR.admin_email,
        permissions: OPERATOR.permissions,
        expires_at: new Date(Date.now() + 60000).toISOString(),
        operator_verified: OPERATOR.operator_verified,
        operator_name: OPERATOR.operator_name,
      };
      session.request = request;
      return request;
    },
    connection_request_cancelled(conn) {
      const session = requireSession(conn);
      const requestId = session.request ? session.request.request_id : session.approved?.requestId || '';
      session.request = null;
      return { request_id: requestId, session_id: session.sessionId, reason: 'operator_cancelled' };
    },
    session_ended(conn) {
      const session = requireSession(conn);
      session.approved = null;
      session.ended = 'operator_ended';
      return { session_id: session.sessionId, reason: 'operator_ended' };
    },
    media_generation(conn) {
      const session = requireSession(conn);
      if (!session.approved) throw new ControlError(409, 'the session is not approved');
      session.approved.generation += 1;
      session.approved.resumeProof = hex(16);
      session.approved.generationAttempt = `g${session.approved.generation}-${hex(4)}`;
      const payload = {
        session_id: session.sessionId,
        attempt_id: session.approved.generationAttempt,
        generation: session.approved.generation,
        instance_id: instanceOf(session),
        resume_proof: session.approved.resumeProof,
      };
      if (config.turn) payload.turn_credentials = config.turn;
      return payload;
    },
    session_suspended(conn) {
      const session = requireSession(conn);
      return {
        session_id: session.sessionId,
        reason: 'peer_lost',
        expires_at: new Date(Date.now() + 60000).toISOString(),
        generation: session.approved?.generation ?? 0,
      };
    },
    resume_required(conn) {
      const session = requireSession(conn);
      return { session_id: session.sessionId, reason: 'service_restart', generation: session.approved?.generation ?? 0 };
    },
    error: () => ({ code: 'test_error', message: 'an error sent by the test' }),
  };


  return {
    sessions,
    // Answers one valid envelope of the host.
    onMessage(conn, type, payload) {
      const handler = HANDLERS[type];
      if (handler) handler(conn, payload || {});
    },
    scriptedTypes: () => Object.keys(SCRIPTED),
    // The payload of a scripted message for conn, the test's keys over the built ones.
    scripted(name, conn, overrides = {}) {
      const payload = { ...SCRIPTED[name](conn), ...overrides };
      // A request the test reshaped is the one an approval must name.
      if (name === 'connection_request') sessionOf(conn).request = payload;
      return payload;
    },
  };
}
