// The viewer's ICE configuration for the relay tests: TURN servers given to
// the page's peer connection before it is made, the switch to relay-only
// gathering, and the selected candidate pair as Chromium sees it.

// Call before 'start': every RTCPeerConnection the page makes gets these
// servers (and policy).
export async function useIceServers(page, iceServers, iceTransportPolicy = 'all') {
  await page.evaluate(([servers, policy]) => {
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = function QvRelayPeer(config) {
      return new Native({ ...(config || {}), iceServers: servers, iceTransportPolicy: policy });
    };
    window.RTCPeerConnection.prototype = Native.prototype;
  }, [iceServers, iceTransportPolicy]);
}

// From now on only relayed candidates are gathered (the next ICE restart
// moves the path onto the relay).
export async function relayOnly(page) {
  await page.evaluate(() => {
    const pc = window.__qvPc;
    pc.setConfiguration({ ...pc.getConfiguration(), iceTransportPolicy: 'relay' });
  });
}

// { local, remote } candidate types of the selected pair, with the pair's
// byte counts.
export async function selectedPair(page) {
  return page.evaluate(async () => {
    const report = await window.__qvPc.getStats();
    let pairId = null;
    for (const s of report.values()) {
      if (s.type === 'transport' && s.selectedCandidatePairId) pairId = s.selectedCandidatePairId;
    }
    const pair = pairId && report.get(pairId);
    if (!pair) return null;
    const local = report.get(pair.localCandidateId);
    const remote = report.get(pair.remoteCandidateId);
    return {
      local: local?.candidateType, remote: remote?.candidateType,
      bytesSent: pair.bytesSent, bytesReceived: pair.bytesReceived,
    };
  });
}
