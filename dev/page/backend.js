// Reads an interview's figures from the analysis backend.

const FETCH_TIMEOUT_MS = 2000;

// The figures and the number of stored transcripts, without the transcripts themselves: the
// page polls this every few seconds, and a whole interview's transcripts would make each poll
// cost more the longer the interview runs.
export async function fetchFigures(config, interviewId) {
  const base = config.supabaseUrl.replace(/\/+$/, "");
  if (!base) throw new Error("no backend address set");
  const url = `${base}/functions/v1/interview?interviewId=${encodeURIComponent(String(interviewId))}&last=0`;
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
