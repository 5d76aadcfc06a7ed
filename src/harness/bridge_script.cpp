/*
 * Holds the JavaScript that gives a page window.__KORVANE__, with invoke and listen backed by HTTP
 * routes. A command is posted to /invoke/ and its JSON answer settles the promise according to the
 * HTTP status. Events arrive over one EventSource on /events, opened by the first listen and
 * shared by later ones.
 */
#include "harness/bridge_script.h"

namespace korvane::harness {

// The view points at a static constant and so stays valid for the whole run. In the script,
// deliver walks a copy of the handler set, so handlers may be added or removed during a delivery,
// and one that throws does not stop the others.
std::string_view bridge_script() {
  // Same contract as the window's injected script: invoke resolves with the
  // parsed success value and rejects with the parsed failure value; listen
  // resolves once the event stream is open.
  static constexpr std::string_view kScript = R"js((() => {
  'use strict';
  if (window.__KORVANE__) return;
  const handlers = new Map();
  let source = null;
  let opened = null;
  function openStream() {
    if (!opened) {
      opened = new Promise((resolve) => {
        source = new EventSource('/events');
        source.addEventListener('open', () => resolve(), { once: true });
      });
    }
    return opened;
  }
  function deliver(name, data) {
    const set = handlers.get(name);
    if (!set) return;
    let payload;
    try { payload = JSON.parse(data); } catch (_) { return; }
    for (const handler of [...set]) {
      try { handler(payload); } catch (error) { console.error(error); }
    }
  }
  async function invoke(cmd, args) {
    const response = await fetch('/invoke/' + encodeURIComponent(cmd), {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args ?? {}),
    });
    const text = await response.text();
    let value;
    try { value = JSON.parse(text); } catch (_) { throw new Error('korvane-harness: unreadable answer'); }
    if (response.ok) return value;
    throw value;
  }
  async function listen(event, handler) {
    await openStream();
    let set = handlers.get(event);
    if (!set) {
      set = new Set();
      handlers.set(event, set);
      source.addEventListener(event, (message) => deliver(event, message.data));
    }
    set.add(handler);
    return () => { set.delete(handler); };
  }
  Object.defineProperty(window, '__KORVANE__', { value: Object.freeze({ invoke, listen }) });
})();
)js";
  return kScript;
}

}  // namespace korvane::harness
