// The viewer's side of session audio: "audio_control" sealed onto
// "control_reliable", the host's "audio_state" messages picked out of that
// channel's stream, the audio section added by a renegotiation (its remote
// track played, muted, so that Chromium decodes it), and Chromium's own
// inbound-rtp figures for it.

import { call } from './kit.mjs';
import { sendSealed, takeSealed } from './session_viewer.mjs';

export class AudioViewer {
  constructor(page, keys) {
    this.page = page;
    this.keys = keys;
    this.seen = []; // every control_reliable message, parsed, in order
  }

  control(fields) {
    const msg = { type: 'audio_control', v: 1, ...fields };
    return sendSealed(this.page, this.keys, 'control_reliable', [{ type: 2, payload: JSON.stringify(msg) }]);
  }

  // Messages up to and including the next "audio_state".
  async nextState(timeoutMs = 15000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const left = end - Date.now();
      if (left <= 0) throw new Error(`no audio_state; seen: ${JSON.stringify(this.seen.slice(-5))}`);
      const [rec] = await takeSealed(this.page, this.keys, 'control_reliable', 1, { timeoutMs: left });
      const m = JSON.parse(new TextDecoder().decode(rec.payload));
      this.seen.push(m);
      if (m.type === 'audio_state') return m;
    }
  }

  // A receive-only audio transceiver negotiated by a new offer; its track
  // goes to a muted <audio> element, which makes Chromium pull (decode) it.
  async addAudio() {
    await this.page.evaluate(() => {
      if (window.qvAudioPatched) return;
      window.qvAudioPatched = true;
      const add = RTCPeerConnection.prototype.addTransceiver;
      RTCPeerConnection.prototype.addTransceiver = function (kind, init) {
        const t = add.call(this, kind, init);
        if (kind === 'audio') {
          const el = document.createElement('audio');
          el.muted = true;
          el.autoplay = true;
          el.srcObject = new MediaStream([t.receiver.track]);
          document.body.appendChild(el);
          el.play().catch(() => {});
        }
        return t;
      };
    });
    return call(this.page, 'renegotiate', [{ kind: 'audio', direction: 'recvonly' }]);
  }

  async inbound() {
    const s = await call(this.page, 'stats');
    return s.inboundRtp.find((r) => r.kind === 'audio') || null;
  }
}
