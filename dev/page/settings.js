// The capture configuration that start_capture receives, kept in the browser's storage.

const STORAGE_KEY = "parlevo.dev.captureSettings";
const SECRETS_KEY = "parlevo.dev.captureSecrets";
const INTERVIEW_KEY = "parlevo.dev.interviewId";

export const CONFIG_KEYS = [
  "authToken", "sttProxyUrl", "language", "provider", "model",
  "supabaseUrl", "supabaseAnonKey", "internalApiKey",
];

// Secrets stay out of localStorage, which outlives the session in clear on disk: they are kept
// for this window's session only, and otherwise come from the page's server.
const SECRET_KEYS = new Set(["authToken", "internalApiKey"]);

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

function readJson(storage, key) {
  try {
    return pickConfig(JSON.parse(storage.getItem(key) || "null"));
  } catch {
    return {};
  }
}

function readStored() {
  return { ...readJson(localStorage, STORAGE_KEY), ...readJson(sessionStorage, SECRETS_KEY) };
}

const CAPTURE_SWITCHES = ["systemAudio", "echoCancellation"];

function split(values) {
  const plain = {};
  const secret = {};
  for (const [key, value] of Object.entries(values)) (SECRET_KEYS.has(key) ? secret : plain)[key] = value;
  return { plain, secret };
}

export class CaptureSettings {
  constructor(serverDefaults) {
    this.defaults = { ...BUILT_IN_DEFAULTS, ...pickConfig(serverDefaults) };
    this.values = { ...this.defaults, ...readStored() };
    // The capture switches (system audio, echo cancellation): the program's defaults (on) unless
    // the page's server says otherwise.
    this.switches = Object.fromEntries(
      CAPTURE_SWITCHES.filter((key) => typeof serverDefaults?.[key] === "boolean").map((key) => [key, serverDefaults[key]]),
    );
  }

  // The server's values win over stored ones (used by unattended runs).
  preferDefaults() {
    this.values = { ...this.defaults };
  }

  save(values) {
    this.values = { ...this.defaults, ...pickConfig(values) };
    const { plain, secret } = split(this.values);
    localStorage.setItem(STORAGE_KEY, JSON.stringify(plain));
    sessionStorage.setItem(SECRETS_KEY, JSON.stringify(secret));
  }

  reset() {
    localStorage.removeItem(STORAGE_KEY);
    sessionStorage.removeItem(SECRETS_KEY);
    this.values = { ...this.defaults };
  }

  config() {
    return { ...this.values, ...this.switches };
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
