// Fault controls of the signaling side: what a test can make the service do
// to the host's connections, and the frames a well-behaved service never
// sends. The signaling module applies them; this module holds their state and
// builds their bytes.

import { encodeEnvelope } from './envelope.mjs';

// The host's read limit: a message of this many bytes is read, one more is
// a transport loss.
export const READ_LIMIT_BYTES = 25165824;

// Faults for connections still to come, each a count of connections, and the
// per-connection faults that the next /ws connection starts with.
export function newFaultState() {
  return {
    refuseUpgrades: 0, // answer the upgrade with HTTP 503
    stallTls: 0, // accept TCP, never answer the TLS handshake
    stallHttp: 0, // finish TLS, never answer the upgrade request
    wrongCert: 0, // present the certificate of another host name
    dropAtOnce: 0, // reset the connection right after its upgrade
    next: {}, // { silent, stopReading, byteByByte, reset } for the next /ws connection
  };
}

// The per-connection faults a test may set, with their checks.
export const CONNECTION_FAULTS = Object.freeze({
  silent: 'boolean', // no frames, pings or pongs go out
  stopReading: 'boolean', // the socket is paused: the host's writes back up
  byteByByte: 'count', // the next N frames go out one TCP write per byte
  reset: 'boolean', // the TCP connection is reset (RST)
});

// A WebSocket frame as the service writes it: final, unmasked.
export function frameBytes(opcode, payload) {
  const len = payload.length;
  let header;
  if (len < 126) {
    header = Buffer.from([0x80 | opcode, len]);
  } else if (len < 65536) {
    header = Buffer.alloc(4);
    header.writeUInt16BE(len, 2);
    header[1] = 126;
  } else {
    header = Buffer.alloc(10);
    header.writeBigUInt64BE(BigInt(len), 2);
    header[1] = 127;
  }
  header[0] = 0x80 | opcode;
  return Buffer.concat([header, payload]);
}

// Writes one byte per write and waits for each to be handed to the kernel, so
// that no two bytes share a TLS record or a TCP segment (the socket has
// Nagle's algorithm off).
export async function writeByteByByte(socket, bytes) {
  for (let i = 0; i < bytes.length; i++) {
    if (socket.destroyed) return;
    await new Promise((resolve) => socket.write(bytes.subarray(i, i + 1), () => resolve()));
  }
}

// Text frames that break the envelope, by name. `type` names the message a
// wrongly shaped payload pretends to be.
export const MALFORMED = Object.freeze({
  not_json: () => '{"type":"session_created","payload":{',
  not_object: () => '["session_created"]',
  empty: () => '',
  missing_type: () => '{"payload":{"code":"malformed","message":"no type"}}',
  type_not_string: () => '{"type":7,"payload":{"code":"malformed","message":"type is a number"}}',
  payload_not_object: (type = 'session_created') => JSON.stringify({ type, payload: 'not an object' }),
  payload_array: (type = 'session_created') => JSON.stringify({ type, payload: [1, 2, 3] }),
  payload_wrong_field_kind: (type = 'session_created') =>
    JSON.stringify({ type, payload: { session_id: 42, code: ['not', 'a', 'string'] } }),
});

// A valid "error" envelope of exactly `size` bytes, its message the padding.
export function envelopeOfSize(size) {
  const empty = encodeEnvelope('error', { code: 'oversized', message: '' });
  const pad = size - Buffer.byteLength(empty);
  if (pad < 0) throw new Error(`an envelope cannot be as small as ${size} bytes`);
  const text = encodeEnvelope('error', { code: 'oversized', message: 'x'.repeat(pad) });
  return Buffer.from(text, 'utf8');
}

export const OVERSIZED = Object.freeze({
  limit: READ_LIMIT_BYTES, // the largest frame the host reads
  over: READ_LIMIT_BYTES + 1, // one byte too many
});
