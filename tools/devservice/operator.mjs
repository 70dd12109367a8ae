// The operator's side of the signaling service: a browser viewer joins a
// host's session by its code over a WebSocket on the plain HTTP port
// (/operator) and speaks the relay's vocabulary (offer, answer, candidate,
// end-of-candidates, restart-ice, bye). The service turns that into the
// host's protocol: a "connection_request" carrying the operator's key, the
// viewer's offers and candidates wrapped for the current session and media
// generation, and "session_ended" at the viewer's bye; it tells the viewer
// when the host approved, denied or revoked, unwraps what the host sends
// back, and says so whenever the session moves to a new media attempt (a
// resume or a new generation), so that the viewer offers again.

import { WebSocketServer } from 'ws';

export const OPERATOR_PATH = '/operator';

// Larger than any SDP a browser writes, far below what a viewer could use to
// make the service hold much.
const MAX_OPERATOR_FRAME = 128 * 1024;
// The operator key is the base64url of a P-256 SubjectPublicKeyInfo (91
// bytes, 122 characters); the host refuses anything above 160.
const CLIENT_KEY_RE = /^[A-Za-z0-9_-]{1,160}$/;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// hooks: sessions (id -> session of script.mjs), hostConnection(session) ->
//   the open host connection of a session or null, sendToHost(conn, type,
//   payload), connectionRequest(conn, overrides) -> the request payload made
//   pending on the session, cancelRequest(conn) and endSession(conn) -> the
//   "connection_request_cancelled" and "session_ended" payloads made for it
//   (the session's state updated), config (turn), changed(), log.
export function createOperators(hooks) {
  const {
    sessions, hostConnection, sendToHost, connectionRequest, cancelRequest, endSession, config, changed, log,
  } = hooks;
  const links = []; // every operator connection, id n is links[n - 1]
  const bySession = new Map(); // session id -> the link that holds it
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_OPERATOR_FRAME, perMessageDeflate: false });

  function toViewer(link, msg) {
    link.sent.push(msg.type);
    if (link.ws.readyState === link.ws.OPEN) link.ws.send(JSON.stringify(msg));
    changed();
  }

  function refuse(link, error) {
    link.errors.push(error);
    toViewer(link, { type: 'error', error });
  }

  // The ICE servers the viewer should use: those the host is given.
  function iceServers() {
    const t = config.turn;
    return t ? [{ urls: t.urls, username: t.username, credential: t.credential }] : [];
  }

  function finish(link, state, msg) {
    if (link.state === 'ended' || link.state === 'denied' || link.state === 'revoked') return;
    link.state = state;
    if (bySession.get(link.sessionId) === link) bySession.delete(link.sessionId);
    toViewer(link, msg);
    link.ws.close(1000, state);
  }

  function onUpgrade(req, socket, head) {
    wss.handleUpgrade(req, socket, head, (ws) => attach(ws));
  }

  function attach(ws) {
    const link = {
      id: links.length + 1, ws, state: 'open', sessionId: null, requestId: null, generation: null,
      received: [], sent: [], errors: [], closed: null,
    };
    links.push(link);
    log(`[operator] ${link.id} open`);
    ws.on('error', () => {});
    ws.on('message', (data, isBinary) => {
      if (isBinary) return refuse(link, 'text frames only');
      let msg;
      try {
        msg = JSON.parse(data.toString('utf8'));
      } catch {
        return refuse(link, 'message is not JSON');
      }
      if (!isObject(msg) || typeof msg.type !== 'string') return refuse(link, 'message must be an object with a string "type"');
      link.received.push(msg.type);
      changed();
      const handler = FROM_VIEWER[msg.type];
      if (!handler) return refuse(link, `unknown message type ${msg.type}`);
      return handler(link, msg);
    });
    ws.on('close', () => {
      link.closed = Math.round(performance.now());
      log(`[operator] ${link.id} closed`);
      // An operator who leaves without a word ends what they had: the host
      // must not keep an approval nobody uses.
      if (link.state === 'approved' || link.state === 'requested') endAtHost(link, 'gone');
      changed();
    });
    changed();
  }

  // The session and its host connection, while this viewer holds an approval.
  function approvedSession(link, type) {
    const session = sessions.get(link.sessionId);
    if (link.state !== 'approved' || !session?.approved || session.approved.requestId !== link.requestId) {
      refuse(link, `${type} before the host approved`);
      return null;
    }
    const conn = hostConnection(session);
    if (!conn) {
      refuse(link, `${type}: the host is not connected`);
      return null;
    }
    return { session, conn };
  }

  // The generation a viewer's message is for: the one it names must be the
  // current one, or the message belongs to an attempt that is gone.
  function currentGeneration(link, session, msg) {
    const g = session.approved.generation;
    if (msg.generation !== undefined && msg.generation !== g) {
      refuse(link, `${msg.type} for generation ${msg.generation}, the session is at ${g}`);
      return null;
    }
    return g;
  }

  function endAtHost(link, state) {
    const session = sessions.get(link.sessionId);
    const conn = session && hostConnection(session);
    if (bySession.get(link.sessionId) === link) bySession.delete(link.sessionId);
    link.state = state;
    if (!conn) return;
    if (session.approved && session.approved.requestId === link.requestId) {
      sendToHost(conn, 'session_ended', endSession(conn));
    } else if (session.request && session.request.request_id === link.requestId) {
      sendToHost(conn, 'connection_request_cancelled', cancelRequest(conn));
    }
  }

  const FROM_VIEWER = {
    join(link, msg) {
      if (link.state !== 'open') return refuse(link, 'already joined');
      if (typeof msg.code !== 'string' || msg.code === '') return refuse(link, 'join needs the session code');
      if (typeof msg.client_key !== 'string' || !CLIENT_KEY_RE.test(msg.client_key)) {
        return refuse(link, 'join needs client_key: the unpadded base64url of the operator key');
      }
      const session = [...sessions.values()].find((s) => s.code === msg.code && !s.ended && hostConnection(s));
      if (!session) return refuse(link, 'no host with that code');
      if (bySession.has(session.sessionId) || session.approved || session.request) {
        return refuse(link, 'the host is busy with another operator');
      }
      const overrides = { client_key: msg.client_key };
      if (Array.isArray(msg.permissions)) overrides.permissions = msg.permissions;
      const conn = hostConnection(session);
      const request = connectionRequest(conn, overrides);
      link.state = 'requested';
      link.sessionId = session.sessionId;
      link.requestId = request.request_id;
      bySession.set(session.sessionId, link);
      sendToHost(conn, 'connection_request', request);
      return toViewer(link, { type: 'requested', session_id: session.sessionId, request_id: request.request_id });
    },

    offer(link, msg) {
      const at = approvedSession(link, 'offer');
      if (!at) return;
      if (typeof msg.sdp !== 'string' || msg.sdp === '') return refuse(link, 'offer needs sdp');
      const generation = currentGeneration(link, at.session, msg);
      if (generation === null) return;
      const payload = {
        session_id: at.session.sessionId,
        sdp: JSON.stringify({ type: 'offer', sdp: msg.sdp }),
        generation,
      };
      if (typeof msg.key_sig === 'string' && msg.key_sig !== '') payload.key_sig = msg.key_sig;
      if (typeof msg.start_capture_source === 'string' && msg.start_capture_source !== '') {
        payload.start_capture_source = msg.start_capture_source;
      }
      sendToHost(at.conn, 'offer', payload);
    },

    answer(link, msg) {
      const at = approvedSession(link, 'answer');
      if (!at) return;
      if (typeof msg.sdp !== 'string' || msg.sdp === '') return refuse(link, 'answer needs sdp');
      const generation = currentGeneration(link, at.session, msg);
      if (generation === null) return;
      sendToHost(at.conn, 'answer', {
        session_id: at.session.sessionId, sdp: JSON.stringify({ type: 'answer', sdp: msg.sdp }), generation,
      });
    },

    candidate(link, msg) {
      const at = approvedSession(link, 'candidate');
      if (!at) return;
      const c = msg.candidate;
      if (!isObject(c) || typeof c.candidate !== 'string' || c.candidate === '') {
        return refuse(link, 'candidate needs candidate.candidate');
      }
      const generation = currentGeneration(link, at.session, msg);
      if (generation === null) return;
      const text = JSON.stringify({
        candidate: c.candidate,
        sdpMid: c.sdpMid ?? null,
        sdpMLineIndex: c.sdpMLineIndex ?? null,
        usernameFragment: c.usernameFragment ?? null,
      });
      sendToHost(at.conn, 'ice_candidate', { session_id: at.session.sessionId, candidate: text, generation });
    },

    // The host's protocol has no end of candidates: trickle simply stops.
    'end-of-candidates'() {},

    'restart-ice'(link, msg) {
      const at = approvedSession(link, 'restart-ice');
      if (!at) return;
      const generation = currentGeneration(link, at.session, msg);
      if (generation === null) return;
      sendToHost(at.conn, 'ice_restart_request', { session_id: at.session.sessionId, reason: 'viewer', generation });
    },

    bye(link) {
      if (link.state !== 'approved' && link.state !== 'requested') return refuse(link, 'bye without a session');
      endAtHost(link, 'ended');
      link.ws.close(1000, 'bye');
      return changed();
    },
  };

  // What the service sent the host, for the viewer whose session it is.
  function sentToHost(conn, type, payload) {
    const link = payload && bySession.get(payload.session_id);
    if (!link) return;
    const session = sessions.get(link.sessionId);
    switch (type) {
      case 'session_connected':
        if (payload.request_id !== link.requestId || link.state !== 'requested') return;
        link.state = 'approved';
        link.generation = payload.generation;
        toViewer(link, {
          type: 'approved', session_id: payload.session_id, request_id: payload.request_id,
          generation: payload.generation, ice_servers: iceServers(),
        });
        return;
      case 'session_resumed':
        // The host rebuilds its peer after every resume (a transport loss, its
        // own media recovery, a new generation): the viewer offers again.
        if (link.state !== 'approved' || !session?.approved) return;
        link.generation = payload.generation;
        toViewer(link, { type: 'generation', session_id: payload.session_id, generation: payload.generation });
        return;
      case 'session_ended':
        finish(link, 'ended', { type: 'ended', reason: payload.reason || 'session_ended' });
        return;
      case 'connection_request_cancelled':
        if (payload.request_id === link.requestId) finish(link, 'ended', { type: 'ended', reason: payload.reason || 'cancelled' });
        return;
      default:
    }
  }

  // What the host sent about the session of one of our viewers.
  function fromHost(session, type, payload) {
    const link = bySession.get(session.sessionId);
    if (!link) return;
    switch (type) {
      case 'connection_deny':
        if (payload.request_id === link.requestId) finish(link, 'denied', { type: 'denied', reason: payload.reason || '' });
        return;
      case 'session_revoke':
        finish(link, 'revoked', { type: 'revoked', reason: payload.reason || '' });
        return;
      default:
    }
    if (link.state !== 'approved' || payload.generation !== session.approved?.generation) {
      link.errors.push(`${type} from the host for generation ${payload.generation} dropped`);
      changed();
      return;
    }
    let inner;
    try {
      inner = JSON.parse(type === 'ice_candidate' ? payload.candidate : payload.sdp);
    } catch {
      link.errors.push(`${type} from the host is not JSON text`);
      changed();
      return;
    }
    if (type === 'ice_candidate') {
      toViewer(link, { type: 'candidate', candidate: inner, generation: payload.generation });
    } else {
      toViewer(link, { type, sdp: inner.sdp, generation: payload.generation });
    }
  }

  const view = (l) => ({
    id: l.id, state: l.state, sessionId: l.sessionId, requestId: l.requestId, generation: l.generation,
    received: l.received, sent: l.sent, errors: l.errors, closed: l.closed,
  });

  return {
    onUpgrade,
    sentToHost,
    fromHost,
    list: () => links.map(view),
    close() {
      for (const l of links) l.ws.terminate();
      wss.close();
    },
  };
}
