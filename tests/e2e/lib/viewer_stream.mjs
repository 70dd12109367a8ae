// Viewer-side helpers for the primary stream tests, on the session viewer
// page (pages/pq_viewer.html): restrict the viewer's video to one codec,
// read chosen pixels back from every decoded frame (requestVideoFrameCallback,
// stamped with the wall clock), and read the video statistics.

// Every video section the viewer offers or answers lists `codec` alone: the
// transceiver it adds and those the host's offers make (the monitors' warm
// streams), as a viewer that wants one codec sets them all. A falsy codec
// restricts nothing (the page's connection is still recorded).
export async function restrictVideo(page, codec) {
  await page.evaluate((want) => {
    const restricted = new WeakSet();
    const restrict = (t) => {
      if (!want || restricted.has(t) || t.receiver.track?.kind !== 'video' || t.currentDirection === 'stopped') return;
      restricted.add(t);
      const mime = `video/${want}`.toLowerCase();
      const codecs = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => c.mimeType.toLowerCase() === mime);
      if (codecs.length === 0) throw new Error(`this browser cannot receive ${want}`);
      t.setCodecPreferences(codecs);
    };
    const add = RTCPeerConnection.prototype.addTransceiver;
    RTCPeerConnection.prototype.addTransceiver = function patched(kind, init) {
      const t = add.call(this, kind, init);
      window.__qvPc = this;
      restrict(t);
      return t;
    };
    // Before the answer is made to an offer that added sections.
    const setRemote = RTCPeerConnection.prototype.setRemoteDescription;
    RTCPeerConnection.prototype.setRemoteDescription = async function patched(...args) {
      await setRemote.apply(this, args);
      for (const t of this.getTransceivers()) restrict(t);
    };
  }, codec);
}

// points: [[fx, fy], ...] as fractions of the frame's width and height.
export async function watchFrames(page, points) {
  await page.evaluate(async (pts) => {
    const pc = window.__qvPc;
    const deadline = Date.now() + 10000;
    let track;
    while (!(track = pc.getReceivers().find((r) => r.track?.kind === 'video')?.track)) {
      if (Date.now() > deadline) throw new Error('no video receiver');
      await new Promise((r) => setTimeout(r, 20));
    }
    window.__qvFrames = [];
    window.__qvPoints = pts;
    const v = document.createElement('video');
    v.muted = true;
    v.playsInline = true;
    v.srcObject = new MediaStream([track]);
    document.body.appendChild(v);
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const onFrame = (now, meta) => {
      const w = v.videoWidth;
      const h = v.videoHeight;
      const samples = window.__qvPoints.map(([fx, fy]) => {
        ctx.drawImage(v, Math.min(w - 1, Math.floor(fx * w)), Math.min(h - 1, Math.floor(fy * h)), 1, 1, 0, 0, 1, 1);
        return Array.from(ctx.getImageData(0, 0, 1, 1).data.slice(0, 3));
      });
      window.__qvFrames.push({
        at: performance.timeOrigin + now,
        w,
        h,
        samples,
        n: meta.presentedFrames,
        // When the frame's last packet arrived (wall ms), for latency breakdowns.
        received: meta.receiveTime != null ? performance.timeOrigin + meta.receiveTime : null,
        rtp: meta.rtpTimestamp ?? null,
      });
      if (window.__qvFrames.length > 20000) window.__qvFrames.splice(0, 10000);
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
    await v.play();
  }, points);
}

export async function frameCount(page) {
  return page.evaluate(() => window.__qvFrames.length);
}

export async function framesSince(page, index) {
  return page.evaluate((i) => window.__qvFrames.slice(i), index);
}

// The inbound video: codec, frames decoded, bytes, frame size.
export async function videoStats(page) {
  return page.evaluate(async () => {
    const report = await window.__qvPc.getStats();
    const byId = new Map([...report.values()].map((s) => [s.id, s]));
    for (const s of report.values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        return {
          codec: byId.get(s.codecId)?.mimeType ?? null,
          framesDecoded: s.framesDecoded ?? 0,
          keyFramesDecoded: s.keyFramesDecoded ?? 0,
          bytesReceived: s.bytesReceived ?? 0,
          frameWidth: s.frameWidth ?? 0,
          frameHeight: s.frameHeight ?? 0,
          pliCount: s.pliCount ?? 0,
          nackCount: s.nackCount ?? 0,
          packetsLost: s.packetsLost ?? 0,
          framesDropped: s.framesDropped ?? 0,
          freezeCount: s.freezeCount ?? 0,
          totalDecodeTime: s.totalDecodeTime ?? 0,
          jitterBufferDelay: s.jitterBufferDelay ?? 0,
          jitterBufferTargetDelay: s.jitterBufferTargetDelay ?? 0,
          jitterBufferEmittedCount: s.jitterBufferEmittedCount ?? 0,
        };
      }
    }
    return null;
  });
}
