// The envelope of every frame on /ws, in both directions: one text frame
// holding a JSON object whose first key is "type" (a string) and whose
// "payload", when there is one, is a JSON object. An empty payload is left
// out rather than written as null or {}.

// Builds the text of an envelope; payload undefined or null leaves it out.
export function encodeEnvelope(type, payload) {
  if (payload === undefined || payload === null) return JSON.stringify({ type });
  return JSON.stringify({ type, payload });
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// Checks a frame the host sent. Returns { type, payload } for a good one and
// { error } otherwise; the error names the rule broken, never the content.
export function checkEnvelope(text) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return { error: 'not JSON' };
  }
  if (!isObject(msg)) return { error: 'not a JSON object' };
  const keys = Object.keys(msg);
  if (!('type' in msg)) return { error: 'no "type"' };
  if (typeof msg.type !== 'string') return { error: '"type" is not a string' };
  if (msg.type === '') return { error: '"type" is empty' };
  if (keys[0] !== 'type') return { error: '"type" is not the first key' };
  const extra = keys.filter((k) => k !== 'type' && k !== 'payload');
  if (extra.length > 0) return { error: `unexpected keys ${JSON.stringify(extra)}` };
  if ('payload' in msg) {
    if (msg.payload === null) return { error: '"payload" is null (an empty payload is omitted)' };
    if (!isObject(msg.payload)) return { error: '"payload" is not a JSON object' };
  }
  return { type: msg.type, payload: msg.payload };
}
