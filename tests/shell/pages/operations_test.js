// Calls the built-in shell operations that the test's plan lists and reports each outcome; the
// test holds the expected values. Then, step by step as the test says: the maximise toggle, the
// developer tools, and a reload after which the page's old resources must be gone.
"use strict";

const saved = {};  // results kept under a case's `save` name, used as "$name" in later arguments

function withSaved(value) {
  if (typeof value === "string" && value.startsWith("$")) return saved[value.slice(1)];
  if (Array.isArray(value)) return value.map(withSaved);
  if (value && typeof value === "object")
    return Object.fromEntries(Object.entries(value).map(([key, member]) => [key, withSaved(member)]));
  return value;
}

async function argumentsOf(call) {
  if (call.bytesFrom) return new Uint8Array(await (await fetch(call.bytesFrom)).arrayBuffer());
  if (call.bytes) return new Uint8Array(call.bytes);
  if (call.bytesFromSaved) return saved[call.bytesFromSaved];
  return withSaved(call.args);
}

async function outcomeOf(command, args) {
  try {
    const value = await window.parlevo.invoke(command, args);
    return value instanceof Uint8Array ? { ok: true, bytes: Array.from(value) } : { ok: true, value };
  } catch (error) {
    return { ok: false, error };
  }
}

async function runTable(cases) {
  const outcomes = [];
  for (const call of cases) {
    const outcome = await outcomeOf(call.command, await argumentsOf(call));
    if (call.save && outcome.ok) saved[call.save] = "bytes" in outcome ? new Uint8Array(outcome.bytes) : outcome.value;
    outcomes.push({ name: call.name, ...outcome });
  }
  return outcomes;
}

// Waits for the test to say what to do next.
async function nextStep() {
  return (await (await fetch("/command")).json()).do;
}

// The window's state and sizes once the window manager has carried out the toggle: GDK learns
// the new state a little before the new size, so both must have changed.
async function whenMaximized(expected, sizeBefore) {
  const deadline = Date.now() + 10000;
  let maximized;
  let innerSize;
  while (Date.now() < deadline) {
    maximized = await window.parlevo.invoke("window|is_maximized");
    innerSize = await window.parlevo.invoke("window|inner_size");
    const resized = innerSize.width !== sizeBefore.width || innerSize.height !== sizeBefore.height;
    if (maximized === expected && resized) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    maximized,
    innerSize,
    outerSize: await window.parlevo.invoke("window|outer_size"),
    innerPosition: await outcomeOf("window|inner_position", {}),
    webviewSize: await window.parlevo.invoke("webview|webview_size"),
  };
}

function viewport() {
  return { width: window.innerWidth, height: window.innerHeight };
}

// The page's viewport once it differs from `before` (the web inspector docks into the window
// and takes part of it, once its own web process has started), or as it is after twenty seconds.
async function viewportOtherThan(before) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const now = viewport();
    if (now.width !== before.width || now.height !== before.height) return now;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return viewport();
}

async function afterReload(plan) {
  const old = JSON.parse(sessionStorage.getItem("resources"));
  sessionStorage.removeItem("resources");
  const outcomes = await runTable(plan.afterReload.map((call) => ({
    ...call, args: JSON.parse(JSON.stringify(call.args).replaceAll('"$old"', String(old.rid))),
  })));
  await report("after-reload", { oldRid: old.rid, outcomes });
}

(async () => {
  try {
    const plan = await (await fetch("/plan")).json();
    if (sessionStorage.getItem("resources")) return await afterReload(plan);

    await report("table", { outcomes: await runTable(plan.cases) });
    for (;;) {
      const step = await nextStep();
      if (step === "toggle-maximize") {
        // Read before the toggle: the window manager answers it later.
        const expected = !(await window.parlevo.invoke("window|is_maximized"));
        const sizeBefore = await window.parlevo.invoke("window|inner_size");
        await window.parlevo.invoke("window|internal_toggle_maximize");
        await report("maximize", await whenMaximized(expected, sizeBefore));
      } else if (step === "toggle-devtools") {
        const before = viewport();
        const outcome = await outcomeOf("webview|internal_toggle_devtools", {});
        await report("devtools", { ...outcome, before, after: await viewportOtherThan(before) });
      } else if (step === "reload") {
        const rid = await window.parlevo.invoke("image|new", { rgba: [1, 2, 3, 4], width: 1, height: 1 });
        sessionStorage.setItem("resources", JSON.stringify({ rid }));
        location.reload();
        return;
      } else {
        return;
      }
    }
  } catch (error) {
    await report("page-error", { error: String(error) });
  }
})();
