// The page's one way to the host: calls of the application object's bound
// methods, and the "view-changed" event.
//
// Contract with the native window (WebKitGTK 4.1):
//
// - Calls. The window registers one script message handler with replies,
//   named "qv" (webkit_user_content_manager_register_script_message_handler_with_reply).
//   The page posts a plain object
//       window.webkit.messageHandlers.qv.postMessage({ method: "GetView", args: [] })
//   where `method` is the bound method's name and `args` its arguments in
//   order (JSON values: texts, numbers, booleans, lists of texts; an empty
//   list when there are none). postMessage returns a promise:
//     - the native side answers with webkit_script_message_reply_return_value
//       and the method's result as a JS value (for GetView the payload object;
//       null for a method without result or whose only result is "no error"):
//       the promise resolves with that value;
//     - a method that failed, and an unknown method or a malformed message,
//       answer with webkit_script_message_reply_return_error_message and the
//       error text: the promise rejects.
//   Replies may arrive in any order; the page copes with late and reordered
//   replies itself.
//   FitWindowHeight(height) asks for the window's outer height as
//   window.outerHeight counts it: the page's content plus whatever the window
//   adds around the web view (outerHeight − innerHeight; nothing when the
//   two are equal).
// - Events. When the view changes, the native side runs
//       window.dispatchEvent(new CustomEvent('view-changed'))
//   in the page's main world. The event carries no data (a `detail` is
//   ignored): the page answers it by calling GetView.
//
// Tests run the page in a plain browser without the native side: they
// install `window.qvTestBridge = { call(method, args) }` (returning a value
// or a promise) before the page's scripts run, and dispatch "view-changed"
// the same way the native side does.

const HANDLER = 'qv';

function transport() {
  const fake = globalThis.qvTestBridge;
  if (fake && typeof fake.call === 'function') return fake;
  const handler = globalThis.webkit?.messageHandlers?.[HANDLER];
  if (handler) return { call: (method, args) => handler.postMessage({ method, args }) };
  return null;
}

// call(method, ...args): a promise of the method's result; rejects when the
// method failed or there is no host to call.
export function call(method, ...args) {
  const t = transport();
  if (!t) return Promise.reject(new Error('host bridge unavailable'));
  try {
    return Promise.resolve(t.call(method, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// onViewChanged(listener): subscribes; returns the function that unsubscribes.
export function onViewChanged(listener) {
  const handle = () => listener();
  window.addEventListener('view-changed', handle);
  return () => window.removeEventListener('view-changed', handle);
}
