// The viewer side of the end-to-end tests: offers the six data channels (and,
// if asked, a recvonly video transceiver) to whatever joins the room as
// "host". The tests drive it through window.qv; see rtc_lib.js for the calls.

import { Peer, exposeApi } from './rtc_lib.js';

const peer = new Peer('viewer');
window.qv = exposeApi(peer);

// Show received video, for a person watching a headed run.
peer.events.addEventListener('track', (e) => {
  if (e.detail.kind === 'video') document.getElementById('remote').srcObject = new MediaStream([e.detail]);
});
