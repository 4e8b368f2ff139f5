#!/usr/bin/env python3
"""A bare WebKitGTK 4.1 window: one GTK window, one web view, one page, no program of ours.

It is the floor against which the program's web process is measured: the same library, the same
page, the same display, with nothing behind the page. With --feed-transcripts the page gets a
stand-in for the program's bridge that reports a capture running and a transcript every so many
milliseconds, alternating the two speakers; the page then draws as it does inside the program,
without the audio, the network or the program's own threads.

    bench/bare_webview.py URL [--policy never|always|on-demand] [--size 1280x800]
                              [--feed-transcripts MS] [--prefill N] [--session]
                              [--feed-activity MS] [--count-frames]

--prefill N hands the page N transcripts at once first, so that a long session's list can be
measured without waiting for it to grow. --session adds what a session sends besides the
transcripts: the microphone and the system audio reported started, and the analysis backend's
figures, which the page fetches with its batches of transcripts and which change with every
transcript stored (the stand-in answers those requests itself, counting the transcripts it fed). --feed-activity MS turns the
microphone silent and heard again in turn, one activity line every MS. The window closes on
SIGTERM or SIGINT.
"""

import argparse
import json
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

POLICIES = {
    "on-demand": WebKit2.HardwareAccelerationPolicy.ON_DEMAND,
    "always": WebKit2.HardwareAccelerationPolicy.ALWAYS,
    "never": WebKit2.HardwareAccelerationPolicy.NEVER,
}

# Answers the page's commands as an idle program would, and once the page listens for
# transcripts, reports a capture and feeds it transcripts at the given pace. With `session` it
# sends what the program sends besides (the microphone and the system audio started) and answers
# the page's figures requests as the analysis backend would, with figures that follow the
# transcripts fed so far; with `activityMs` the microphone turns silent and is heard again in
# turn at that pace (one activity line each).
FAKE_BRIDGE = """
(() => {
  const settings = %s;
  const listeners = {};
  const words = "the team shipped a new release last week and we measured how long each step took".split(" ");
  let index = 0;
  const spoken = {interviewer: {transcripts: 0, words: 0}, candidate: {transcripts: 0, words: 0}};
  const emit = (event, payload) => (listeners[event] || []).forEach((cb) => cb({event, payload, payloadJson: JSON.stringify(payload)}));
  const transcript = () => {
    index += 1;
    const length = 8 + index %% 9;
    const text = Array.from({length}, (_, i) => words[(index + i) %% words.length]).join(" ");
    const speaker = index %% 2 ? "interviewer" : "candidate";
    spoken[speaker].transcripts += 1;
    spoken[speaker].words += length;
    emit("transcript", {confidence: 0.9, provider: "local", speaker, text: `${index}: ${text}`,
                        timestamp: new Date().toISOString()});
  };
  let silent = false;
  const micState = () => {
    silent = !silent;
    emit("mic-state", {device: "Virtual microphone", state: silent ? "silent" : "ok"});
  };
  let started = false;
  const begun = Date.now();
  const start = () => {
    if (started) return;
    started = true;
    emit("capture-started", {mic: true, systemAudio: true});
    if (settings.session) {
      emit("mic-started", {device: "Virtual microphone"});
      emit("system-audio-started", {device: "Monitor of Null Output"});
    }
    for (let i = 0; i < settings.prefill; i += 1) transcript();
    if (settings.intervalMs) setInterval(transcript, settings.intervalMs);
    if (settings.activityMs) setInterval(micState, settings.activityMs);
  };
  if (settings.session) {
    const figuresOf = ({transcripts, words}) => ({
      words, transcripts, wordsPerMinute: words / Math.max(1, (Date.now() - begun) / 60000),
      fillerWords: Math.floor(words / 40), questions: Math.floor(transcripts / 3), averageConfidence: 0.9});
    const realFetch = window.fetch.bind(window);
    window.fetch = async (resource, options) => {
      if (!String(resource).includes("/functions/v1/interview")) return realFetch(resource, options);
      const speakers = Object.fromEntries(Object.entries(spoken).filter(([, s]) => s.transcripts > 0)
                                                .map(([name, s]) => [name, figuresOf(s)]));
      return new Response(JSON.stringify({figures: {speakers}, transcriptCount: index}),
                          {headers: {"Content-Type": "application/json"}});
    };
  }
  window.parlevo = {
    invoke: async (command) => ({get_capture_status: {isRecording: false}, list_audio_devices: []})[command] ?? "ok",
    listen: async (event, callback) => {
      (listeners[event] ||= []).push(callback);
      if (event === "transcript") setTimeout(start, 500);
      return () => {};
    },
  };
})();
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("url")
    parser.add_argument("--policy", choices=sorted(POLICIES), default="on-demand")
    parser.add_argument("--size", default="1400x900")
    parser.add_argument("--feed-transcripts", type=int, metavar="MS")
    parser.add_argument("--prefill", type=int, default=0)
    parser.add_argument("--session", action="store_true",
                        help="send what a session sends besides transcripts, and stand in for "
                             "the analysis backend's figures")
    parser.add_argument("--feed-activity", type=int, metavar="MS",
                        help="turn the microphone silent and heard again in turn every MS")
    parser.add_argument("--feature", action="append", default=[], metavar="NAME=0|1",
                        help="turn one of WebKit's features on or off")
    parser.add_argument("--count-frames", action="store_true",
                        help="print, every 10 s, how many times the view was drawn")
    args = parser.parse_args()
    width, height = (int(n) for n in args.size.split("x"))

    content = WebKit2.UserContentManager()
    if args.feed_transcripts or args.session or args.feed_activity:
        source = FAKE_BRIDGE % json.dumps({"intervalMs": args.feed_transcripts,
                                           "prefill": args.prefill, "session": args.session,
                                           "activityMs": args.feed_activity})
        content.add_script(WebKit2.UserScript(
            source, WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserScriptInjectionTime.START, None, None))
    settings = WebKit2.Settings()
    settings.set_hardware_acceleration_policy(POLICIES[args.policy])
    features = WebKit2.Settings.get_all_features()
    for choice in args.feature:
        name, _, value = choice.partition("=")
        feature = features.find(name) if hasattr(features, "find") else None
        if feature is None:
            feature = next((features.get(i) for i in range(features.get_length())
                            if features.get(i).get_identifier() == name), None)
        if feature is None:
            parser.error(f"WebKit has no feature {name}")
        settings.set_feature_enabled(feature, value == "1")
    view = WebKit2.WebView(user_content_manager=content, settings=settings)

    window = Gtk.Window(title="bare web view")
    window.set_default_size(width, height)
    window.add(view)
    window.connect("destroy", Gtk.main_quit)
    for number in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, lambda *_: (Gtk.main_quit(), False)[1])
    if args.count_frames:
        frames = [0]
        # Each frame of the window is one paint of its frame clock.
        window.connect("realize", lambda w: w.get_frame_clock().connect(
            "after-paint", lambda *_: frames.__setitem__(0, frames[0] + 1)))

        def report():
            print(f"frames in 10 s: {frames[0]}", flush=True)
            frames[0] = 0
            return True
        GLib.timeout_add_seconds(10, report)
    window.show_all()
    view.load_uri(args.url)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
