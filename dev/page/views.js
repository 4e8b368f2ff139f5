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

// The list shows the newest lines of the session; the backend keeps them all. A bounded list
// keeps the web process's memory and each update's layout the same size however long the
// interview runs.
export const MAX_UTTERANCES = 200;
// Lines beyond that go fifty at a time: taking the oldest line out of a list, even far out of
// view, makes WebKit repaint the whole list, which in software rendering costs its web process
// several times what the rest of a batch does; one line taken out with every batch would
// pay that all along.
const TRIM_STEP = 50;
const MAX_ACTIVITY = 200;

// Takes the oldest lines (the list's last children) out once the list, with `adding` lines about
// to go in, would hold more than TRIM_STEP beyond `max`, down to `max`.
function trimOldest(list, max, adding = 0) {
  const lines = list.children.length + adding;
  if (lines <= max + TRIM_STEP) return;
  for (let i = max; i < lines; i += 1) list.lastElementChild.remove();
}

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
    // What runs when a batch is due: the page may draw more in the same frame (see app.js).
    this.whenDue = () => this.flush();
  }

  add(chunk) {
    this.pending.push(chunk);
    this.count += 1;
    this.flushTimer ??= setTimeout(() => this.whenDue(), TRANSCRIPT_BATCH_MS);
  }

  // The list runs from the bottom up (newest first in the document, shown last): a new line
  // goes in at the bottom without scrolling the list, since a scroll would show the scrollbar
  // and animate its fading for a second, frame after frame.
  flush() {
    clearTimeout(this.flushTimer);
    this.flushTimer = null;
    if (this.pending.length === 0) return;
    const items = document.createDocumentFragment();
    for (const chunk of this.pending.slice(-MAX_UTTERANCES).reverse()) items.append(utteranceItem(chunk));
    this.pending = [];
    // Scrolled up to read earlier lines (scrollTop counts up from the bottom, so it is
    // negative): the new lines must not move what the reader looks at.
    const readingEarlier = this.list.scrollTop < -40;
    trimOldest(this.list, MAX_UTTERANCES, items.children.length);
    const heightBefore = readingEarlier ? this.list.scrollHeight : 0;
    this.list.prepend(items);
    if (readingEarlier) this.list.scrollTop -= this.list.scrollHeight - heightBefore;
    this.emptyState.hidden = true;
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
    trimOldest(this.list, MAX_ACTIVITY);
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

const FIGURE_LABELS = ["words", "words / min", "utterances", "filler words", "questions", "avg confidence"];

function figureValues(s) {
  return [
    String(s.words),
    s.wordsPerMinute == null ? "—" : String(Math.round(s.wordsPerMinute)),
    String(s.transcripts),
    String(s.fillerWords),
    String(s.questions),
    `${Math.round(s.averageConfidence * 100)}%`,
  ];
}

// While the same speakers are shown, only the numbers that changed are replaced: rebuilding
// the panel would repaint all of it with every transcript.
export function renderFigures(container, interview) {
  const speakers = interview?.figures?.speakers ?? {};
  // The interviewer first, as in the room; any other label after the two known ones.
  const rank = (name) => ({ interviewer: 0, candidate: 1 })[name] ?? 2;
  const names = Object.keys(speakers).sort((a, b) => rank(a) - rank(b) || a.localeCompare(b));
  const layout = JSON.stringify(names);
  if (names.length > 0 && container.dataset.speakers === layout) {
    const shown = container.querySelectorAll(".figure-value");
    names.flatMap((name) => figureValues(speakers[name])).forEach((value, i) => showText(shown[i], value));
    return;
  }
  container.replaceChildren();
  delete container.dataset.speakers;
  if (names.length === 0) {
    container.append(element("div", "figures-placeholder", "No transcripts stored for this interview yet."));
    return;
  }
  for (const name of names) {
    const block = element("div");
    block.append(element("div", "figures-speaker-name", name));
    const grid = element("div", "figures-grid");
    figureValues(speakers[name]).forEach((value, i) => grid.append(figure(value, FIGURE_LABELS[i])));
    block.append(grid);
    container.append(block);
  }
  container.dataset.speakers = layout;
}

// Sets a node's text only when it changes: replacing a text with the same text still lays out
// and repaints its part of the page.
export function showText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

export function renderFiguresMessage(container, text, isError) {
  delete container.dataset.speakers;
  container.replaceChildren(element("div", isError ? "figures-error" : "figures-placeholder", text));
}
