// The page's interface to the native side: window.parlevo.invoke, listen and emit.
//
// The shell injects this script at document start into the main frame of trusted documents
// only, so it runs before any of the page's own scripts. WebKit's injection list cannot name a
// port, so the script also checks the document's origin itself and stays out of any other.
// Each call carries the shell's token, which lives in this closure alone: frames, which never
// get this script, cannot produce it, and the native side refuses a call without it. Replies
// and events arrive as JSON text.
(() => {
  "use strict";

  // {"origins": [...], "token": "..."}: the shell writes it here as JSON.
  const settings = __PARLEVO_BRIDGE_SETTINGS__;
  if (!settings.origins.includes(window.location.origin)) return;
  const token = settings.token;
  const channel = window.webkit.messageHandlers.parlevo;
  const postMessage = channel.postMessage;
  const { apply } = Reflect;
  const { parse, stringify } = JSON;
  const { hasOwn } = Object;
  const { isView } = ArrayBuffer;
  const { fromCharCode } = String;
  const { atob, btoa } = window;
  const { charCodeAt } = String.prototype;

  // Raw bytes as Base64 text, converted in slices to keep the argument lists short.
  function base64Of(bytes) {
    let binary = "";
    for (let start = 0; start < bytes.length; start += 0x8000)
      binary += apply(fromCharCode, null, bytes.subarray(start, start + 0x8000));
    return btoa(binary);
  }

  // Base64 text as a Uint8Array.
  function bytesOf(base64) {
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = apply(charCodeAt, binary, [i]);
    return bytes;
  }

  // A typed array, a DataView or an ArrayBuffer travels as raw bytes; anything else as JSON.
  function messageFor(command, args) {
    const message = { token, command };
    if (args instanceof ArrayBuffer) {
      message.base64 = base64Of(new Uint8Array(args));
    } else if (isView(args)) {
      message.base64 = base64Of(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      message.json = stringify(args === undefined ? {} : args);
    }
    return message;
  }

  // Resolves with the command's result (a Uint8Array for a result in raw bytes), or rejects
  // with its error text.
  async function invoke(command, args) {
    const replyText = await apply(postMessage, channel, [messageFor(String(command), args)]);
    const reply = parse(replyText);
    if (!reply.ok) throw reply.error;
    return hasOwn(reply, "bytes") ? bytesOf(reply.bytes) : reply.value;
  }

  const listeners = new Map();  // listener id -> { event, handler }

  // Resolves with a function that stops the listening.
  async function listen(event, handler) {
    if (typeof handler !== "function") throw "listen needs a handler function";
    const id = await invoke("event|listen", { event });
    listeners.set(id, { event, handler });
    return () => {
      listeners.delete(id);
      return invoke("event|unlisten", { event, eventId: id });
    };
  }

  function emit(event, payload) {
    return invoke("event|emit", payload === undefined ? { event } : { event, payload });
  }

  // Called by the shell with one event: {"event", "ids"} as JSON text, and the payload's JSON
  // text as the native side wrote it. Handlers get both the parsed payload and that text,
  // which keeps what parsing loses (a number written 1.0 comes back as 1).
  function deliver(messageText, payloadJson) {
    const message = parse(messageText);
    const payload = parse(payloadJson);
    for (const id of message.ids) {
      const listener = listeners.get(id);
      if (!listener) continue;
      try {
        listener.handler({ event: message.event, id, payload, payloadJson });
      } catch (error) {
        console.error(error);
      }
    }
  }

  const fixed = { writable: false, configurable: false };
  Object.defineProperty(window, "__parlevoDeliver", { ...fixed, enumerable: false, value: deliver });
  Object.defineProperty(window, "parlevo", {
    ...fixed,
    enumerable: true,
    value: Object.freeze({ invoke, listen, emit }),
  });
})();
