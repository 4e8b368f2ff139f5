// Rendering of the console's parts. Every text that comes from outside goes in through
// textContent, never as markup.

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function clockTime(date) {
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
}

export function timeOf(timestamp) {
  const date = new Date(timestamp);
  return Number.isNaN(date.getTime()) ? "--:--:--" : clockTime(date);
}

const MAX_UTTERANCES = 500;
const MAX_ACTIVITY = 200;

// Transcripts arrive one by one while capture runs; the view takes them into the page in
// batches, at most one layout and paint per batch, so that a stream of utterances does not
// repaint the page for each.
const TRANSCRIPT_BATCH_MS = 1000;

export class TranscriptView {
  constructor(list, emptyState) {
    this.list = list;
    this.emptyState = emptyState;
    this.count = 0;
    this.pending = [];
    this.flushTimer = null;
  }

  add(chunk) {
    this.pending.push(chunk);
    this.count += 1;
    this.flushTimer ??= setTimeout(() => this.flush(), TRANSCRIPT_BATCH_MS);
  }

  flush() {
    clearTimeout(this.flushTimer);
    this.flushTimer = null;
    if (this.pending.length === 0) return;
    const stickToBottom = this.list.scrollHeight - this.list.scrollTop - this.list.clientHeight < 40;
    const items = document.createDocumentFragment();
    for (const chunk of this.pending) items.append(utteranceItem(chunk));
    this.pending = [];
    this.list.append(items);
    while (this.list.children.length > MAX_UTTERANCES) this.list.firstElementChild.remove();
    this.emptyState.hidden = true;
    if (stickToBottom) this.list.scrollTop = this.list.scrollHeight;
  }

  clear() {
    clearTimeout(this.flushTimer);
    this.flushTimer = null;
    this.pending = [];
    this.list.replaceChildren();
    this.count = 0;
    this.emptyState.hidden = false;
  }
}

function utteranceItem(chunk) {
  const speaker = chunk.speaker === "candidate" ? "candidate" : "interviewer";
  const item = element("li", "utterance");
  item.append(
    element("span", "utterance-time", timeOf(chunk.timestamp)),
    element("span", `speaker speaker-${speaker}`, String(chunk.speaker)),
  );
  const body = element("div");
  body.append(element("span", "utterance-text", String(chunk.text)));
  const confidence = typeof chunk.confidence === "number" ? `${Math.round(chunk.confidence * 100)}% confidence` : "";
  const provider = typeof chunk.provider === "string" ? chunk.provider : "";
  body.append(element("span", "utterance-meta", [confidence, provider].filter(Boolean).join(" · ")));
  item.append(body);
  return item;
}

export class ActivityView {
  constructor(list) {
    this.list = list;
  }

  // kind: "info", "ok", "warn" or "error"
  add(kind, text) {
    const item = element("li", `activity-item kind-${kind}`);
    item.append(element("span", "activity-time", clockTime(new Date())), element("span", "activity-text", text));
    this.list.prepend(item);
    while (this.list.children.length > MAX_ACTIVITY) this.list.lastElementChild.remove();
  }
}

export function renderDevices(list, devices) {
  list.replaceChildren();
  if (!Array.isArray(devices) || devices.length === 0) {
    list.append(element("li", "note", "No input devices found."));
    return;
  }
  for (const device of devices) {
    const item = element("li", "device");
    const format = device.sampleRate == null
      ? "format unknown"
      : `${(device.sampleRate / 1000).toLocaleString()} kHz · ${device.channels} ch`;
    item.append(element("span", "", String(device.name)), element("span", "device-format", format));
    list.append(item);
  }
}

export function renderDeviceNote(list, text, isError) {
  list.replaceChildren(element("li", isError ? "note error" : "note", text));
}

function figure(value, label) {
  const box = element("div", "figure");
  box.append(element("div", "figure-value", value), element("div", "figure-label", label));
  return box;
}

export function renderFigures(container, interview) {
  container.replaceChildren();
  const speakers = interview?.figures?.speakers ?? {};
  // The interviewer first, as in the room; any other label after the two known ones.
  const rank = (name) => ({ interviewer: 0, candidate: 1 })[name] ?? 2;
  const names = Object.keys(speakers).sort((a, b) => rank(a) - rank(b) || a.localeCompare(b));
  if (names.length === 0) {
    container.append(element("div", "figures-placeholder", "No transcripts stored for this interview yet."));
    return;
  }
  for (const name of names) {
    const s = speakers[name];
    const block = element("div");
    block.append(element("div", "figures-speaker-name", name));
    const grid = element("div", "figures-grid");
    grid.append(
      figure(String(s.words), "words"),
      figure(s.wordsPerMinute == null ? "—" : String(Math.round(s.wordsPerMinute)), "words / min"),
      figure(String(s.transcripts), "utterances"),
      figure(String(s.fillerWords), "filler words"),
      figure(String(s.questions), "questions"),
      figure(`${Math.round(s.averageConfidence * 100)}%`, "avg confidence"),
    );
    block.append(grid);
    container.append(block);
  }
}

export function renderFiguresMessage(container, text, isError) {
  container.replaceChildren(element("div", isError ? "figures-error" : "figures-placeholder", text));
}
