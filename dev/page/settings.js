// The capture configuration that start_capture receives, kept in localStorage.

const STORAGE_KEY = "parlevo.dev.captureSettings";
const INTERVIEW_KEY = "parlevo.dev.interviewId";

export const CONFIG_KEYS = [
  "authToken", "sttProxyUrl", "language", "provider", "model",
  "supabaseUrl", "supabaseAnonKey", "internalApiKey",
];

// The local stand-ins: the proxy on 8765 and the backend on 54321. Keys have no default: the
// page's server hands out the ones its backend was started with.
const BUILT_IN_DEFAULTS = Object.freeze({
  authToken: "",
  sttProxyUrl: "http://127.0.0.1:8765",
  language: "en",
  provider: "local",
  model: "default",
  supabaseUrl: "http://127.0.0.1:54321",
  supabaseAnonKey: "",
  internalApiKey: "",
});

// Only the eight known keys, and only text values, ever enter the configuration.
function pickConfig(source) {
  const config = {};
  if (source && typeof source === "object") {
    for (const key of CONFIG_KEYS) {
      if (typeof source[key] === "string") config[key] = source[key];
    }
  }
  return config;
}

function readStored() {
  try {
    return pickConfig(JSON.parse(localStorage.getItem(STORAGE_KEY) || "null"));
  } catch {
    return {};
  }
}

export class CaptureSettings {
  constructor(serverDefaults) {
    this.defaults = { ...BUILT_IN_DEFAULTS, ...pickConfig(serverDefaults) };
    this.values = { ...this.defaults, ...readStored() };
  }

  // The server's values win over stored ones (used by unattended runs).
  preferDefaults() {
    this.values = { ...this.defaults };
  }

  save(values) {
    this.values = { ...this.defaults, ...pickConfig(values) };
    localStorage.setItem(STORAGE_KEY, JSON.stringify(this.values));
  }

  reset() {
    localStorage.removeItem(STORAGE_KEY);
    this.values = { ...this.defaults };
  }

  config() {
    return { ...this.values };
  }
}

export function storedInterviewId() {
  const stored = Number(localStorage.getItem(INTERVIEW_KEY));
  return Number.isSafeInteger(stored) && localStorage.getItem(INTERVIEW_KEY) !== null ? stored : null;
}

export function storeInterviewId(id) {
  localStorage.setItem(INTERVIEW_KEY, String(id));
}

// Settings that the page's own server chooses (GET /dev-settings.json): an unattended run
// starts capture by itself. Missing or unreadable settings mean an ordinary session.
export async function fetchServerSettings() {
  try {
    const response = await fetch("dev-settings.json", { cache: "no-store" });
    if (!response.ok) return {};
    const settings = await response.json();
    return settings && typeof settings === "object" ? settings : {};
  } catch {
    return {};
  }
}
