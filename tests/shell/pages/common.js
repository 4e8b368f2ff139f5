// Helpers shared by the test pages: reporting to the test's server and showing what happened.
"use strict";

function show(text) {
  const line = document.createElement("div");
  line.textContent = text;
  document.getElementById("log").append(line);
}

function report(kind, details) {
  show(`${kind}: ${JSON.stringify(details)}`);
  return fetch("/report", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ kind, ...details }),
  });
}

function waitFor(condition, milliseconds) {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + milliseconds;
    (function poll() {
      if (condition()) resolve();
      else if (Date.now() > deadline) reject(new Error("timed out"));
      else setTimeout(poll, 20);
    })();
  });
}

// A call made straight through WebKit's message channel with a made-up token, as a frame or a
// foreign page could try it. Returns what the native side answered.
async function forgedCall(command = "get_capture_status") {
  const channel = window.webkit?.messageHandlers?.parlevo;
  if (!channel) return "no channel";
  try {
    return String(await channel.postMessage({
      token: "0123456789abcdef0123456789abcdef",
      command,
      json: "{}",
    }));
  } catch (error) {
    return `rejected: ${error}`;
  }
}
