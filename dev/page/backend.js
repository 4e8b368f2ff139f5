// Reads an interview's transcripts and figures from the analysis backend.

const FETCH_TIMEOUT_MS = 2000;

export async function fetchInterview(config, interviewId) {
  const base = config.supabaseUrl.replace(/\/+$/, "");
  if (!base) throw new Error("no backend address set");
  const url = `${base}/functions/v1/interview?interviewId=${encodeURIComponent(String(interviewId))}`;
  const response = await fetch(url, {
    headers: {
      Authorization: `Bearer ${config.supabaseAnonKey}`,
      "x-internal-key": config.internalApiKey,
    },
    cache: "no-store",
    // The transcript list waits for the figures to draw with them (app.js): not for long.
    signal: AbortSignal.timeout(FETCH_TIMEOUT_MS),
  });
  if (!response.ok) {
    let reason = `${response.status} ${response.statusText}`;
    try {
      const body = await response.json();
      if (body && typeof body.error === "string") reason = `${response.status}: ${body.error}`;
    } catch { /* keep the status line */ }
    throw new Error(reason);
  }
  return response.json();
}
