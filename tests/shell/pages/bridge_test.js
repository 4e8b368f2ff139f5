// Calls the commands through window.parlevo and reports each outcome to the test, which holds
// the expected values.
"use strict";

async function outcomeOf(command, args) {
  try {
    return { ok: true, value: await window.parlevo.invoke(command, args) };
  } catch (error) {
    return { ok: false, error };
  }
}

// Every event of the capture that arrives while the table of calls runs: there must be none.
async function recordCaptureEvents(into) {
  for (const name of ["capture-started", "capture-stopped"])
    await window.parlevo.listen(name, (event) => into.push(event));
}

async function runTable(cases) {
  const outcomes = [];
  for (const call of cases) {
    const args = call.bytes ? new Uint8Array(call.bytes) : call.args;
    outcomes.push({ name: call.name, ...(await outcomeOf(call.command, args)) });
  }
  return outcomes;
}

// One capture session from start to end, in the order the page sees things.
async function runCaptureSession(config) {
  const timeline = [];
  const note = (text) => timeline.push(text);
  const status = async () => note(`status ${JSON.stringify(await window.parlevo.invoke("get_capture_status"))}`);
  const call = async (command, args) => {
    const outcome = await outcomeOf(command, args);
    note(outcome.ok ? `reply ${outcome.value}` : `error ${outcome.error}`);
  };
  let stopped = 0;
  const stopListening = await window.parlevo.listen("capture-started", (event) =>
    note(`event ${event.event}`));
  await window.parlevo.listen("capture-stopped", () => stopped++);

  await status();
  await call("start_capture", { interviewId: 7, config });
  await status();
  await call("start_capture", { interviewId: 8, config });
  await call("stop_capture");
  await waitFor(() => stopped > 0, 15000).then(() => note("event capture-stopped"), () => note("no capture-stopped"));
  await status();
  await call("stop_capture");
  await stopListening();
  return timeline;
}

// emit reaches the page's own listeners, with {event, id, payload}; unlisten ends that.
async function runEmit() {
  const received = [];
  const stop = await window.parlevo.listen("test-ping", (event) => received.push(event));
  await window.parlevo.emit("test-ping", { count: 1, word: "one" });
  await waitFor(() => received.length === 1, 5000).catch(() => {});
  await stop();
  await window.parlevo.emit("test-ping", { count: 2 });
  await new Promise((resolve) => setTimeout(resolve, 300));
  return received.map((event) => ({ event: event.event, idIsNumber: typeof event.id === "number", payload: event.payload }));
}

// After the calls: report every zoom key and Ctrl+wheel that reaches the page, with the page's
// width, which a zoom would change.
function watchZoomKeys() {
  const send = (what) => report("input", { what, innerWidth: window.innerWidth, zoom: window.devicePixelRatio });
  document.addEventListener("keydown", (event) => {
    if (event.ctrlKey && !["Control", "Shift", "Alt", "Meta"].includes(event.key)) setTimeout(() => send(`key ${event.key}`), 300);
  });
  document.addEventListener("wheel", (event) => {
    if (event.ctrlKey) setTimeout(() => send("ctrl+wheel"), 300);
  }, { passive: true });
}

(async () => {
  try {
    const plan = await (await fetch("/plan")).json();
    const eventsDuringTable = [];
    await recordCaptureEvents(eventsDuringTable);
    const outcomes = await runTable(plan.cases);
    await report("table", { outcomes, eventsDuringTable });
    await report("session", { timeline: await runCaptureSession(plan.captureConfig) });
    await report("emit", { received: await runEmit() });
    watchZoomKeys();
    await report("ready-for-input", { innerWidth: window.innerWidth, zoom: window.devicePixelRatio });
  } catch (error) {
    await report("page-error", { error: String(error) });
  }
})();
