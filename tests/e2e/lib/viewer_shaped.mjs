// Viewer-side figures for the shaped-link benchmark, on a page whose peer
// connection viewer_stream.mjs's restrictVideo recorded (window.__qvPc):
// the inbound video's decode, freeze, loss and repair counters.

export async function inboundVideo(page) {
  return page.evaluate(async () => {
    const report = await window.__qvPc.getStats();
    for (const s of report.values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        return {
          at: Date.now(),
          framesDecoded: s.framesDecoded ?? 0,
          framesReceived: s.framesReceived ?? 0,
          framesDropped: s.framesDropped ?? 0,
          bytesReceived: s.bytesReceived ?? 0,
          packetsReceived: s.packetsReceived ?? 0,
          packetsLost: s.packetsLost ?? 0,
          nackCount: s.nackCount ?? 0,
          pliCount: s.pliCount ?? 0,
          firCount: s.firCount ?? 0,
          freezeCount: s.freezeCount ?? 0,
          totalFreezesDuration: s.totalFreezesDuration ?? 0,
          keyFramesDecoded: s.keyFramesDecoded ?? 0,
          frameWidth: s.frameWidth ?? 0,
          frameHeight: s.frameHeight ?? 0,
        };
      }
    }
    return null;
  });
}

// The sending page's outbound video (Chromium's own share): what it resent
// and its own target. Needs recordSenderPc before the page's peer starts.
export async function recordSenderPc(page) {
  await page.evaluate(() => {
    const orig = RTCPeerConnection.prototype.setLocalDescription;
    RTCPeerConnection.prototype.setLocalDescription = function patched(...args) {
      window.__qvSendPc = this;
      return orig.apply(this, args);
    };
  });
}

export async function outboundVideo(page) {
  return page.evaluate(async () => {
    const pc = window.__qvSendPc;
    if (!pc) return null;
    const report = await pc.getStats();
    let out = null;
    let pair = null;
    for (const s of report.values()) {
      if (s.type === 'outbound-rtp' && s.kind === 'video') out = s;
      if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s;
    }
    return out && {
      at: Date.now(),
      nackCount: out.nackCount ?? 0,
      retransmittedPacketsSent: out.retransmittedPacketsSent ?? 0,
      bytesSent: out.bytesSent ?? 0,
      targetBitrate: out.targetBitrate ?? 0,
      availableOutgoingBitrate: pair?.availableOutgoingBitrate ?? 0,
    };
  });
}
