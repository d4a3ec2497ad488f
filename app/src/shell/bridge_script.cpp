/*
 * Builds the JavaScript that links a web page to the native side. One function fills the
 * local-file prefix into a fixed script that installs the bridge object; the other makes a short
 * call into that object for each event. Requests leave the page as text on the message channel and
 * settle a promise, while events come in through dispatchEvent and fan out to the handlers that
 * listen registered. The bridge has to be installed before an event script can have an effect.
 */
#include "shell/bridge_script.h"

#include <cctype>
#include <string>

namespace app_lib::shell {

// Requests travel as JSON text {"cmd", "args"} or, for binary arguments, {"cmd", "bytes"} with
// base64; replies come back as JSON text {"ok": value} or {"err": value}.
namespace {

// A second run in the same page returns at once, so listeners already registered survive. Binary
// arguments are turned into characters in slices of 0x8000, because apply passes each byte as a
// separate argument and engines limit how many a call may take: 70000 bytes go as 32768, 32768 and
// 4464. dispatchEvent walks a copy of the set, so a handler may add or remove listeners while it
// runs, and one that throws does not stop the rest.
const std::string_view kBridgeScript = R"JS((() => {
  if (window.__BRISEL_INTERNALS__) return;
  const assetPrefix = __ASSET_PREFIX__;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brisel;
  const listeners = new Map();

  const encode = (cmd, args) => {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      let binary = '';
      for (let i = 0; i < view.length; i += 0x8000) binary += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
      return JSON.stringify({ cmd, bytes: btoa(binary) });
    }
    return JSON.stringify({ cmd, args: args === undefined ? {} : args });
  };

  const internals = {
    invoke(cmd, args) {
      if (!channel) return Promise.reject('The desktop bridge is not available');
      let message;
      try {
        message = encode(String(cmd), args);
      } catch (e) {
        return Promise.reject(`invalid arguments for ${cmd}: ${e}`);
      }
      // The answer always arrives as the text of the channel's rejection: JSON {"ok": value} or
      // {"err": value}. Anything else is the channel's own failure.
      const settle = (text) => {
        let reply;
        try {
          reply = JSON.parse(text);
        } catch (e) {
          throw String(text);
        }
        if (reply && Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
        if (reply && Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
        throw String(text);
      };
      return channel.postMessage(message).then(settle, (e) => settle(e && e.message !== undefined ? e.message : e));
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (e) => handler(e);
      set.add(entry);
      return () => set.delete(entry);
    },
    // The address through which a page shows a local file (a recording, say) in <audio>, <video>
    // or <img>: only files inside the application data folder are served.
    convertFileSrc(path) {
      if (!assetPrefix) throw new Error('local files are not available');
      return assetPrefix + encodeURIComponent(String(path));
    },
    dispatchEvent(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try {
          handler({ event, payload });
        } catch (e) {
          console.error('[bridge] listener of', event, 'failed:', e);
        }
      }
    },
  };
  Object.defineProperty(window, '__BRISEL_INTERNALS__', { value: Object.freeze(internals), writable: false, configurable: false });
})();
)JS";

}  // namespace

// An empty prefix becomes '', which is falsy in the script, so convertFileSrc throws there.
std::string bridge_script(std::string_view asset_url_prefix) {
  std::string script(kBridgeScript);
  const std::string marker = "__ASSET_PREFIX__";
  std::string quoted = "'";
  for (char c : asset_url_prefix) {
    // The prefix is ours (an address and a hex token); anything else is dropped rather than escaped.
    if (std::isalnum(static_cast<unsigned char>(c)) || std::string_view(":/.-_").find(c) != std::string_view::npos) quoted.push_back(c);
  }
  // Quotes and backslashes were dropped above, so this quote is the one that ends the literal: a'b
  // gives 'ab'.
  quoted += "'";
  // Only the first marker is replaced, and replace throws std::out_of_range if the script has
  // none.
  script.replace(script.find(marker), marker.size(), quoted);
  return script;
}

// Both arguments are pasted in as source text, so they must already be valid JSON: "x" with null
// ends in dispatchEvent("x",null); and does nothing in a page without the bridge.
std::string event_dispatch_script(std::string_view name_json, std::string_view payload_json) {
  std::string script = "window.__BRISEL_INTERNALS__&&window.__BRISEL_INTERNALS__.dispatchEvent(";
  script.append(name_json).append(",").append(payload_json).append(");");
  return script;
}

}  // namespace app_lib::shell
