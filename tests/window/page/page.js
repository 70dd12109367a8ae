// The window tests' stand-in for the product page: shows what GetView
// answers and counts the "view-changed" events.
const bridge = () => window.webkit.messageHandlers.qv;
let events = 0;

async function refresh() {
  const view = await bridge().postMessage({ method: 'GetView', args: [] });
  document.getElementById('language').textContent = view.language;
  document.getElementById('details').textContent = String(view.details);
}

window.addEventListener('view-changed', () => {
  events += 1;
  document.getElementById('events').textContent = String(events);
  refresh();
});
window.qvPageReady = refresh();
// Two frames after the first view is drawn, the view is asked once more: the
// harness's mark of the first painted page (a hidden window draws nothing).
window.qvPageReady.then(() => requestAnimationFrame(() => requestAnimationFrame(
  () => bridge().postMessage({ method: 'GetView', args: [] }))));
