'use strict';

// The only path to native code. The channel is set up on first use so that
// the bridge is ready whenever the first command is sent.
let bridge_promise = null;
let next_call_id = 1;
const pending_calls = new Map();

function bridge() {
  if (!bridge_promise) {
    bridge_promise = new Promise((resolve, reject) => {
      if (typeof QWebChannel === 'undefined' || typeof qt === 'undefined' || !qt.webChannelTransport) {
        reject(new Error('command bridge unavailable'));
        return;
      }
      new QWebChannel(qt.webChannelTransport, (channel) => {
        const roomwise = channel.objects.roomwise;
        roomwise.replied.connect((call_id, ok, payload) => {
          const call = pending_calls.get(call_id);
          if (!call) return;
          pending_calls.delete(call_id);
          if (!ok) {
            call.reject(String(payload));
            return;
          }
          try {
            call.resolve(JSON.parse(payload));
          } catch (error) {
            call.reject(String(error && error.message ? error.message : error));
          }
        });
        resolve(roomwise);
      });
    });
    // A failed setup must not poison every later call.
    bridge_promise.catch(() => { bridge_promise = null; });
  }
  return bridge_promise;
}

function invoke(cmd, args) {
  return bridge().then((roomwise) => new Promise((resolve, reject) => {
    const call_id = next_call_id++;
    pending_calls.set(call_id, { resolve, reject });
    roomwise.invoke(cmd, JSON.stringify(args ?? {}), call_id);
  }), (error) => Promise.reject(String(error && error.message ? error.message : error)));
}
