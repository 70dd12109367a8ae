// Chromium's own screen share as a stand-in host (bench_stream.mjs): the
// "host" role of rtc_lib answers the viewer's offer, and its video section
// sends the screen that getDisplayMedia captured.

import { Peer, exposeApi } from './rtc_lib.js';

let screenTrack = null;
const setRemote = RTCPeerConnection.prototype.setRemoteDescription;
RTCPeerConnection.prototype.setRemoteDescription = async function patched(description) {
  const done = await setRemote.call(this, description);
  if (description?.type === 'offer' && screenTrack) {
    for (const t of this.getTransceivers()) {
      if (t.receiver.track.kind === 'video' && !t.sender.track) {
        t.direction = 'sendonly';
        await t.sender.replaceTrack(screenTrack);
      }
    }
  }
  return done;
};

const peer = new Peer('host');
window.qv = {
  ...exposeApi(peer),
  share: async (fps) => {
    const stream = await navigator.mediaDevices.getDisplayMedia({
      video: { frameRate: fps, width: { ideal: 1920 }, height: { ideal: 1080 } },
      audio: false,
    });
    screenTrack = stream.getVideoTracks()[0];
    screenTrack.contentHint = 'detail';
    return screenTrack.getSettings();
  },
};
