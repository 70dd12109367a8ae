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
