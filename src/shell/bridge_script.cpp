/*
 * Gives the page its two calls, `invoke` and `listen`, and the window one entry for handing events
 * in. `invoke` posts a JSON text whose `args` is itself JSON text, then turns the `[ok, json]`
 * answer into a resolved or a rejected promise. `listen` gets an id from the shell through
 * `invoke` and files the handler under event name and id, in the map where `deliver` looks it up.
 * The script stops at once in a sub-frame, when `__KORVANE__` exists already or when the message
 * channel is missing, so the channel has to be registered before it runs.
 */
#include "shell/bridge_script.h"

namespace korvane::shell {

namespace {

// Everything the page could replace later (JSON, the channel, Map) is taken
// once, now, before the page's own scripts run.
constexpr std::string_view kScript = R"js((() => {
  'use strict';
  if (window.top !== window || window.__KORVANE__ !== undefined) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.korvane;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const isArray = Array.isArray;
  const report = typeof window.reportError === 'function'
    ? window.reportError.bind(window)
    : (error) => console.error(error);
  const listeners = new Map();

  // Answers come as [ok, json]: ok is true for a result, false for the
  // failure value (an AppError object or a refusal text).
  function invoke(cmd, args) {
    let message;
    try {
      // The arguments travel as their own text, numbers as written.
      const text = stringify(args === undefined || args === null ? {} : args);
      message = stringify({ cmd: String(cmd), args: text });
    } catch (error) {
      return Promise.reject(error);
    }
    return post(message).then((answer) => {
      if (!isArray(answer) || typeof answer[0] !== 'boolean' || typeof answer[1] !== 'string') {
        throw new Error('The Korvane shell sent a malformed answer.');
      }
      const value = parse(answer[1]);
      if (answer[0]) return value;
      throw value;
    });
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('The event handler is not a function.');
    const name = String(event);
    const id = await invoke('plugin:event|listen', { event: name });
    let registered = listeners.get(name);
    if (!registered) {
      registered = new Map();
      listeners.set(name, registered);
    }
    registered.set(id, handler);
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      const current = listeners.get(name);
      if (current) {
        current.delete(id);
        if (current.size === 0) listeners.delete(name);
      }
      invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(() => {});
    };
  }

  function deliver(event, payload) {
    const registered = listeners.get(event);
    if (!registered) return;
    const value = parse(payload);
    for (const handler of Array.from(registered.values())) {
      try {
        handler(value);
      } catch (error) {
        report(error);
      }
    }
  }

  Object.defineProperty(window, '__KORVANE_EVENT__', { value: deliver });
  // copiesPaths: this shell puts the text of every copy_path_payload answer
  // on the system clipboard itself, before the page receives it.
  Object.defineProperty(window, '__KORVANE__', {
    value: Object.freeze({ invoke, listen, copiesPaths: true }),
    enumerable: true,
  });
})();
)js";

}  // namespace

// The view covers a whole string literal, so its `data()` ends in a zero byte and stays valid
// while the program runs. The window hands WebKit that pointer alone, without a length, which a
// view of part of a larger text would not allow.
std::string_view bridge_script() { return kScript; }

}  // namespace korvane::shell
