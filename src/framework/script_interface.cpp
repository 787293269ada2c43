/*
 * Keeps the page scripts as JavaScript source and hands one out by name. The core script defines
 * window.velmora once, as a read-only property, and its invoke posts each call through the frame's
 * native post function. Typed arrays and ArrayBuffers go as raw bytes. A plain object of plain
 * values that holds well-formed strings of 1024 or more code units goes as JSON with those strings
 * blanked and sent alongside, and any other value goes as its JSON text, {} for undefined. A
 * success is parsed and its separately sent texts are set back in place, while a rejection is
 * parsed as the rejection value.
 */
#include "framework/script_interface.hpp"

namespace velmora::framework {
namespace {

// window.velmora.invoke(command, args) -> Promise. A plain value is sent as its JSON
// text; a Uint8Array, another typed array or an ArrayBuffer as raw bytes. The promise
// resolves with the answer's JSON value (an answer may come in parts: its JSON with long
// texts apart) and rejects with the rejection value. The native
// __velmoraPost is looked up per call: the web process defines it per frame.
constexpr const char* kCore = R"JS((function () {
  'use strict';
  if (window.velmora) return;
  var define = Object.defineProperty;
  function bytesOf(args) {
    if (args instanceof ArrayBuffer) return new Uint8Array(args);
    if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    return null;
  }
  // A plain object of plain values sends its long texts apart, neither escaped nor read
  // as JSON; the same value arrives. Null for anything else, which goes whole as its
  // JSON text. Only data properties are read, so no getter runs twice.
  function apart(args) {
    if (typeof ''.isWellFormed !== 'function' || args === null || typeof args !== 'object' ||
        Object.getPrototypeOf(args) !== Object.prototype || 'toJSON' in args) return null;
    var keys = Object.keys(args), rest = Object.create(null), texts = [];
    for (var i = 0; i < keys.length; ++i) {
      var d = Object.getOwnPropertyDescriptor(args, keys[i]);
      if (!d || !('value' in d)) return null;
      var v = d.value, t = typeof v;
      if (t === 'string' && v.length >= 1024 && v.isWellFormed()) { texts.push(keys[i], v); v = ''; }
      else if (v !== null && t !== 'string' && t !== 'number' && t !== 'boolean' && t !== 'undefined') return null;
      rest[keys[i]] = v;
    }
    return texts.length ? { body: JSON.stringify(rest), texts: texts } : null;
  }
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var post = window.__velmoraPost;
      if (typeof post !== 'function') { reject('IPC is not available in this page'); return; }
      var body = bytesOf(args), texts;
      if (body === null) {
        try {
          var parts = apart(args);
          if (parts) { body = parts.body; texts = parts.texts; }
          else body = JSON.stringify(args === undefined ? {} : args);
        } catch (e) { reject(String(e)); return; }
        if (body === undefined) body = 'null';
      }
      // The texts go as a list even when empty: for an undefined argument the engine's
      // binding throws, and records, an exception on every call.
      post(String(command), body,
        function (text) {
          var value = JSON.parse(text);
          // An answer in parts: then item, key, text, ..., each long text as it is,
          // unescaped, for the place that holds "" (item -1: the answer itself).
          for (var i = 1; i + 2 < arguments.length; i += 3) {
            define(arguments[i] < 0 ? value : value[arguments[i]], arguments[i + 1],
              { value: arguments[i + 2], writable: true, enumerable: true, configurable: true });
          }
          resolve(value);
        },
        function (text) { reject(JSON.parse(text)); }, texts || []);
    });
  }
  Object.defineProperty(window, 'velmora', { value: { invoke: invoke }, enumerable: true });
})();
)JS";

// Each method builds one argument object. For message, ask and confirm, the text goes under
// `message` and Object.assign merges the options over it, so an options object with its own
// `message` replaces the text. Open and save nest their options under `options`. Like the log and
// updater scripts, this one does nothing without window.velmora or when its namespace is already
// set.
constexpr const char* kDialog = R"JS((function () {
  'use strict';
  var v = window.velmora;
  if (!v || v.dialog) return;
  var call = function (name, args) { return v.invoke('plugin:dialog|' + name, args || {}); };
  v.dialog = {
    message: function (message, options) { return call('message', Object.assign({ message: String(message) }, options)); },
    ask: function (message, options) { return call('ask', Object.assign({ message: String(message) }, options)); },
    confirm: function (message, options) { return call('confirm', Object.assign({ message: String(message) }, options)); },
    open: function (options) { return call('open', { options: options || {} }); },
    save: function (options) { return call('save', { options: options || {} }); }
  };
})();
)JS";

// Each level name becomes a method that sends the level's number and the message as a string to
// plugin:log|log; for example, v.log.warn('x') sends { level: 4, message: 'x' }.
constexpr const char* kLog = R"JS((function () {
  'use strict';
  var v = window.velmora;
  if (!v || v.log) return;
  var levels = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 };
  v.log = {};
  Object.keys(levels).forEach(function (name) {
    v.log[name] = function (message) {
      return v.invoke('plugin:log|log', { level: levels[name], message: String(message) });
    };
  });
})();
)JS";

// check passes its options as the whole argument, {} when none are given; downloadAndInstall wraps
// the id it gets as { rid }.
constexpr const char* kUpdater = R"JS((function () {
  'use strict';
  var v = window.velmora;
  if (!v || v.updater) return;
  v.updater = {
    check: function (options) { return v.invoke('plugin:updater|check', options || {}); },
    downloadAndInstall: function (rid) { return v.invoke('plugin:updater|download_and_install', { rid: rid }); }
  };
})();
)JS";

}  // namespace

// Returns a copy of the named script's text. The names must match exactly, so "Core" or " core"
// gets nothing.
std::optional<std::string> global_script(std::string_view name) {
  if (name == "core") return kCore;
  if (name == "dialog") return kDialog;
  if (name == "log") return kLog;
  if (name == "updater") return kUpdater;
  return std::nullopt;
}

}  // namespace velmora::framework
