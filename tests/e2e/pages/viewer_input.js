// The operator's keyboard and pointer in the session viewer, as a real
// viewer turns them into control messages: a surface over the whole page
// takes the focus, and each DOM event becomes one message for
// "control_reliable" (keys, buttons) or "control_fast" (moves "mm",
// scrolls "ms"), queued until the Node side seals and sends it. Page
// pixels are monitor pixels (the test's screen is larger than the page).
// Loaded into pq_viewer.html by lib/viewer_input.mjs.
(() => {
  if (window.qvInput) return;
  const outbox = [];
  let incarnation = '1';
  const surface = document.createElement('div');
  surface.tabIndex = 0;
  Object.assign(surface.style, {
    position: 'fixed', left: '0', top: '0', width: '100vw', height: '100vh', outline: 'none', zIndex: '1000',
  });
  document.body.appendChild(surface);
  surface.focus();

  const modifiers = (e) => (e.shiftKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.altKey ? 4 : 0) | (e.metaKey ? 8 : 0);
  const at = (e) => ({ x: Math.round(e.clientX), y: Math.round(e.clientY) });
  const push = (label, msg) => outbox.push({ label, text: JSON.stringify({ ...msg, desktop_incarnation: incarnation }) });

  for (const [dom, type] of [['keydown', 'key_down'], ['keyup', 'key_up']]) {
    surface.addEventListener(dom, (e) => {
      e.preventDefault();
      push('control_reliable', { type, key: e.key, code: e.code, modifiers: modifiers(e) });
    });
  }
  for (const [dom, type] of [['mousedown', 'mouse_down'], ['mouseup', 'mouse_up']]) {
    surface.addEventListener(dom, (e) => {
      e.preventDefault();
      push('control_reliable', { type, button: e.button, ...at(e) });
    });
  }
  surface.addEventListener('mousemove', (e) => push('control_fast', { t: 'mm', ...at(e) }));
  surface.addEventListener('wheel', (e) => {
    e.preventDefault();
    push('control_fast', { t: 'ms', dx: Math.round(e.deltaX), dy: Math.round(e.deltaY), ...at(e) });
  }, { passive: false });
  surface.addEventListener('contextmenu', (e) => e.preventDefault());

  window.qvInput = {
    // The queued messages, oldest first (and removed).
    take: () => outbox.splice(0),
    setIncarnation: (v) => { incarnation = v; },
    // Sends sealed records ({label, data: base64}) in order, `perTick` of
    // them every `tickMs` (all at once when perTick is 0); resolves with
    // each record's send time (wall-clock milliseconds) and the sends that
    // threw.
    send: (records, { perTick = 0, tickMs = 1 } = {}) => new Promise((resolve) => {
      const times = [];
      let failed = 0;
      let i = 0;
      const burst = () => {
        const end = perTick > 0 ? Math.min(records.length, i + perTick) : records.length;
        for (; i < end; i++) {
          times.push(performance.timeOrigin + performance.now());
          try {
            window.qv.sendRaw(records[i].label, records[i].data, true);
          } catch {
            failed++;
          }
        }
        if (i < records.length) setTimeout(burst, tickMs); else resolve({ times, failed });
      };
      burst();
    }),
  };
})();
