// A Chromium page in the "host" role: answers offers, echoes every message on
// the channel it came in on, and makes an ICE restart offer when the viewer
// sends {"type":"restart-ice"} - the contract the host program keeps, so the
// kit can test itself without it.

import { Peer, exposeApi } from './rtc_lib.js';

window.qv = exposeApi(new Peer('host'));
