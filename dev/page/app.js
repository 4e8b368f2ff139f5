// The interviewer's console: drives capture through window.parlevo and shows what comes back.
import { fetchFigures } from "./backend.js";
import {
  CaptureSettings, CONFIG_KEYS, fetchServerSettings, storedInterviewId, storeInterviewId,
} from "./settings.js";
import {
  ActivityView, renderDeviceNote, renderDevices, renderFigures, renderFiguresMessage, showText,
  TranscriptView,
} from "./views.js";

const $ = (id) => document.getElementById(id);
const EVENTS = [
  "capture-started", "capture-stopped", "mic-started", "mic-state", "system-audio-started", "capture-error",
  "transcript", "provider-switch", "stt-connection-lost", "stt-connection-restored",
];
// While capture runs the figures change as the backend stores transcripts, so they are fetched
// with a batch of transcripts and drawn in its frame, at most once in this period; once the
// transcripts pause, one more fetch this long after the last batch catches up with what the
// backend stored since. The page does not poll: every request of the page wakes the window's
// process several times, even when nothing changed.
const FIGURES_EVERY_MS = 10000;

const ui = {
  status: $("status"),
  statusText: $("status-text"),
  start: $("start"),
  stop: $("stop"),
  interviewId: $("interview-id"),
  providerBadge: $("provider-badge"),
  micBadge: $("mic-badge"),
  micStateBadge: $("mic-state-badge"),
  systemAudioBadge: $("system-audio-badge"),
  figures: $("figures"),
  figuresState: $("figures-state"),
  devices: $("devices"),
  settingsForm: $("settings"),
  settingsSummary: $("settings-summary"),
  settingsSaved: $("settings-saved"),
};
const transcript = new TranscriptView($("transcript"), $("transcript-empty"));
const activity = new ActivityView($("activity"));

// One note per speaker whose speech-to-text connection is being made again.
const connectionNotes = {
  list: $("connection-notes"),
  notes: new Map(),
  show(speaker, text) {
    let note = this.notes.get(speaker);
    if (!note) {
      note = document.createElement("li");
      note.className = "connection-note";
      this.notes.set(speaker, note);
      this.list.append(note);
    }
    note.textContent = text;
  },
  hide(speaker) {
    this.notes.get(speaker)?.remove();
    this.notes.delete(speaker);
  },
  clear() {
    for (const speaker of [...this.notes.keys()]) this.hide(speaker);
  },
};

// "outside" | "idle" | "starting" | "recording" | "stopping"
let phase = "idle";
let settings;
let bridge = null;
let recordEvent = () => {};
let figuresCatchUp = null;
let figuresAskedAt = -Infinity;  // performance.now() of the last figures request
let shownFigures = null;  // what the figures panel shows, to skip drawing the same again

function setPhase(next) {
  phase = next;
  const looks = {
    outside: ["status-outside", "Outside Parlevo"],
    idle: ["status-idle", "Idle"],
    starting: ["status-pending", "Starting…"],
    recording: ["status-recording", "Recording"],
    stopping: ["status-pending", "Stopping…"],
  }[next];
  ui.status.className = `status ${looks[0]}`;
  ui.statusText.textContent = looks[1];
  ui.start.disabled = next !== "idle";
  ui.stop.disabled = next !== "recording" && next !== "starting";
  ui.interviewId.disabled = next !== "idle" && next !== "outside";
  clearTimeout(figuresCatchUp);
  figuresCatchUp = null;
}

// A whole number the page can hold exactly; anything else (an empty field too) is none.
function interviewId() {
  const text = ui.interviewId.value.trim();
  if (!/^-?[0-9]+$/.test(text)) return null;
  const value = Number(text);
  return Number.isSafeInteger(value) ? value : null;
}

function errorText(error) {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return JSON.stringify(error);
}

// Settings form

function fillSettingsForm() {
  for (const key of CONFIG_KEYS) ui.settingsForm.elements[key].value = settings.values[key];
  const config = settings.config();
  ui.settingsSummary.textContent = `proxy ${config.sttProxyUrl} · ${config.provider} · backend ${config.supabaseUrl || "none"}`;
}

function wireSettingsForm() {
  ui.settingsForm.addEventListener("submit", (event) => {
    event.preventDefault();
    const values = {};
    for (const key of CONFIG_KEYS) values[key] = ui.settingsForm.elements[key].value.trim();
    settings.save(values);
    fillSettingsForm();
    ui.settingsSaved.textContent = "Saved. Used from the next Start.";
    refreshFigures();
  });
  $("settings-reset").addEventListener("click", () => {
    settings.reset();
    fillSettingsForm();
    ui.settingsSaved.textContent = "Defaults restored.";
  });
}

// Figures

// Fetches the interview's figures and answers what draws them: nothing when the panel shows
// them already, so that a poll while nothing changes leaves the page as it is.
async function loadFigures() {
  const id = interviewId();
  if (id === null) return () => {};
  figuresAskedAt = performance.now();
  let shown;
  let draw;
  try {
    const interview = await fetchFigures(settings.config(), id);
    shown = JSON.stringify([id, interview]);
    draw = () => {
      renderFigures(ui.figures, interview);
      showText(ui.figuresState, `interview ${id} · ${interview.transcriptCount} stored`);
    };
  } catch (error) {
    const message = `Backend unavailable: ${errorText(error)}`;
    shown = JSON.stringify([id, message]);
    draw = () => {
      renderFiguresMessage(ui.figures, message, true);
      ui.figuresState.textContent = "from the analysis backend";
    };
  }
  if (shown === shownFigures) return () => {};
  return () => {
    shownFigures = shown;
    draw();
  };
}

async function refreshFigures() {
  (await loadFigures())();
}

// A batch of transcripts and the figures it changes are drawn in the same frame: in software
// rendering every frame of the page costs its web process tens of milliseconds.
transcript.whenDue = async () => {
  const figuresDue = performance.now() - figuresAskedAt >= FIGURES_EVERY_MS;
  const drawFigures = figuresDue ? await loadFigures() : () => {};
  transcript.flush();
  drawFigures();
  clearTimeout(figuresCatchUp);
  figuresCatchUp = phase === "recording" ? setTimeout(refreshFigures, FIGURES_EVERY_MS) : null;
};

// Native side

async function call(command, args) {
  try {
    const value = await bridge.invoke(command, args);
    recordEvent({ command, ok: true, value });
    return { ok: true, value };
  } catch (error) {
    recordEvent({ command, ok: false, error: errorText(error) });
    return { ok: false, error: errorText(error) };
  }
}

const handlers = {
  "capture-started": (payload) => {
    setPhase("recording");
    activity.add("ok", "Capture started");
    if (payload?.systemAudio !== true) showSystemAudio("off", "chip");
  },
  "capture-stopped": () => {
    setPhase("idle");
    connectionNotes.clear();
    ui.micBadge.className = "chip";
    ui.systemAudioBadge.className = "chip";
    showMicState("ok");
    activity.add("info", "Capture stopped");
    refreshFigures();
  },
  "mic-started": (payload) => {
    ui.micBadge.textContent = `mic: ${payload?.device ?? "?"}`;
    ui.micBadge.title = ui.micBadge.textContent;
    ui.micBadge.className = "chip chip-live";
    showMicState("ok");
    activity.add("ok", `Microphone on: ${payload?.device ?? "?"}`);
  },
  "mic-state": (payload) => {
    const state = typeof payload?.state === "string" ? payload.state : "?";
    showMicState(state);
    const device = payload?.device ?? "?";
    if (state === "ok") activity.add("ok", `Microphone heard again: ${device}`);
    else activity.add("warn", `Microphone ${state}: ${device}`);
  },
  "system-audio-started": (payload) => {
    showSystemAudio(payload?.device ?? "?", "chip chip-live");
    activity.add("ok", `System audio on: ${payload?.device ?? "?"}`);
  },
  "capture-error": (payload) => {
    if (typeof payload?.error === "string") {
      if (payload.error.startsWith("System audio:")) showSystemAudio("failed", "chip chip-error");
      activity.add("error", payload.error);
    } else {
      const message = typeof payload?.message === "string" ? payload.message : "unknown error";
      activity.add("error", `Speech-to-text proxy: ${message}`);
    }
  },
  transcript: (payload) => {
    transcript.add(payload);
    if (typeof payload?.provider === "string") showText(ui.providerBadge, `provider: ${payload.provider}`);
  },
  "stt-connection-lost": (payload) => {
    const speaker = typeof payload?.speaker === "string" ? payload.speaker : "?";
    const reason = typeof payload?.reason === "string" ? payload.reason : "unknown";
    connectionNotes.show(speaker, `${speaker}: reconnecting, transcripts will catch up`);
    activity.add("warn", `Speech-to-text connection lost for ${speaker}: ${reason}`);
  },
  "stt-connection-restored": (payload) => {
    const speaker = typeof payload?.speaker === "string" ? payload.speaker : "?";
    connectionNotes.hide(speaker);
    const seconds = (ms) => (typeof ms === "number" ? (ms / 1000).toFixed(1) : "?");
    const dropped = typeof payload?.droppedMs === "number" ? `, ${seconds(payload.droppedMs)} s of audio dropped` : "";
    activity.add("ok", `Speech-to-text connection restored for ${speaker} after ${seconds(payload?.outageMs)} s; `
      + `catching up ${seconds(payload?.backlogMs)} s of audio${dropped}`);
  },
  "provider-switch": (payload) => {
    const from = typeof payload?.from === "string" ? payload.from : "?";
    const to = typeof payload?.to === "string" ? payload.to : "?";
    ui.providerBadge.textContent = `provider: ${to}`;
    activity.add("warn", `Provider switched: ${from} → ${to}`);
  },
};

// Beside the microphone's chip: why the interviewer may not be heard. Hidden while all is well.
const MIC_STATE_TEXTS = {
  muted: "muted: the interviewer is not heard",
  silent: "silent: no sound from the microphone",
};
function showMicState(state) {
  const text = state === "ok" ? "" : MIC_STATE_TEXTS[state] ?? `microphone: ${state}`;
  ui.micStateBadge.textContent = text;
  ui.micStateBadge.title = text;
  ui.micStateBadge.hidden = text === "";
}

// The system-audio indicator: what feeds the candidate's channel.
function showSystemAudio(state, className) {
  ui.systemAudioBadge.textContent = `system audio: ${state}`;
  ui.systemAudioBadge.title = ui.systemAudioBadge.textContent;
  ui.systemAudioBadge.className = className;
}

async function listenToEvents() {
  await Promise.all(EVENTS.map((name) => bridge.listen(name, ({ event, payload, payloadJson }) => {
    recordEvent({ event, payload, payloadJson });
    handlers[event]?.(payload);
  })));
}

async function start() {
  const id = interviewId();
  if (id === null) {
    activity.add("error", "The interview ID must be a whole number.");
    return;
  }
  storeInterviewId(id);
  setPhase("starting");
  const config = settings.config();
  ui.providerBadge.textContent = `provider: ${config.provider}`;
  const result = await call("start_capture", { interviewId: id, config });
  if (result.ok) {
    if (phase === "starting") setPhase("recording");
    refreshFigures();
  } else {
    activity.add("error", `Start refused: ${result.error}`);
    await syncStatus();
  }
}

async function stop() {
  setPhase("stopping");
  const result = await call("stop_capture", {});
  if (!result.ok) {
    activity.add("warn", result.error);
    await syncStatus();
  }
  // Otherwise the phase turns idle with capture-stopped, once both sessions have closed.
}

async function syncStatus() {
  const result = await call("get_capture_status", {});
  if (result.ok) setPhase(result.value?.isRecording ? "recording" : "idle");
}

async function refreshDevices() {
  renderDeviceNote(ui.devices, "Looking for devices…", false);
  const result = await call("list_audio_devices", {});
  if (result.ok) renderDevices(ui.devices, result.value);
  else renderDeviceNote(ui.devices, `Could not list devices: ${result.error}`, true);
}

// An unattended run asks the page to report what it receives to its server, where the run's
// script and tests read it. Reports travel as separate requests that may arrive out of order:
// `seq` keeps the order in which the page saw them. A measurement of the window has the page
// send a period's reports in one request (`recordEventsEveryMs`), since every request of the
// page wakes the window's process, which the measurement must not add to.
function eventRecorder(enabled, everyMs) {
  if (!enabled) return () => {};
  const send = (body) => fetch("dev-events", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  }).catch(() => {});
  let seq = 0;
  let pending = [];
  return (entry) => {
    seq += 1;
    const stamped = { ...entry, seq, at: new Date().toISOString() };
    if (!(everyMs > 0)) {
      send(stamped);
      return;
    }
    if (pending.length === 0) {
      setTimeout(() => {
        send(pending);
        pending = [];
      }, everyMs);
    }
    pending.push(stamped);
  };
}

async function main() {
  const server = await fetchServerSettings();
  settings = new CaptureSettings(server.capture);
  if (server.autoStart) settings.preferDefaults();
  fillSettingsForm();
  wireSettingsForm();

  const id = Number.isSafeInteger(server.interviewId) ? server.interviewId : storedInterviewId();
  if (id !== null) ui.interviewId.value = String(id);
  ui.interviewId.addEventListener("change", () => {
    if (interviewId() !== null) storeInterviewId(interviewId());
    transcript.clear();
    refreshFigures();
  });
  $("clear-transcript").addEventListener("click", () => transcript.clear());
  renderFiguresMessage(ui.figures, "Loading…", false);

  const candidate = window.parlevo;
  if (!candidate || typeof candidate.invoke !== "function" || typeof candidate.listen !== "function") {
    setPhase("outside");
    ui.start.disabled = true;
    ui.stop.disabled = true;
    $("outside-banner").hidden = false;
    $("refresh-devices").disabled = true;
    renderDeviceNote(ui.devices, "Device listing needs the Parlevo window.", false);
    refreshFigures();
    return;
  }
  bridge = candidate;
  recordEvent = eventRecorder(server.recordEvents === true, server.recordEventsEveryMs);
  ui.start.addEventListener("click", start);
  ui.stop.addEventListener("click", stop);
  $("refresh-devices").addEventListener("click", refreshDevices);

  await listenToEvents();
  await syncStatus();
  refreshDevices();
  refreshFigures();
  recordEvent({ page: "ready" });

  if (server.autoStart && phase === "idle") {
    activity.add("info", "Unattended run: starting capture");
    await start();
    if (typeof server.stopAfterSeconds === "number" && server.stopAfterSeconds > 0) {
      setTimeout(() => { if (phase === "recording") stop(); }, server.stopAfterSeconds * 1000);
    }
  }
}

main().catch((error) => activity.add("error", `The console failed to start: ${errorText(error)}`));
