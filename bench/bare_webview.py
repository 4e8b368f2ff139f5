#!/usr/bin/env python3
"""A bare WebKitGTK 4.1 window: one GTK window, one web view, one page, no program of ours.

It is the floor against which the program's web process is measured: the same library, the same
page, the same display, with nothing behind the page. With --feed-transcripts the page gets a
stand-in for the program's bridge that reports a capture running and a transcript every so many
milliseconds, alternating the two speakers; the page then draws as it does inside the program,
without the audio, the network or the program's own threads.

    bench/bare_webview.py URL [--policy never|always|on-demand] [--size 1280x800]
                              [--feed-transcripts MS] [--prefill N]

--prefill N hands the page N transcripts at once first, so that a long session's list can be
measured without waiting for it to grow. The window closes on SIGTERM or SIGINT.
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
# transcripts, reports a capture and feeds it transcripts at the given pace.
FAKE_BRIDGE = """
(() => {
  const settings = %s;
  const listeners = {};
  const words = "the team shipped a new release last week and we measured how long each step took".split(" ");
  let index = 0;
  const emit = (event, payload) => (listeners[event] || []).forEach((cb) => cb({event, payload, payloadJson: JSON.stringify(payload)}));
  const transcript = () => {
    index += 1;
    const text = Array.from({length: 8 + index %% 9}, (_, i) => words[(index + i) %% words.length]).join(" ");
    emit("transcript", {confidence: 0.9, provider: "local", speaker: index %% 2 ? "interviewer" : "candidate",
                        text: `${index}: ${text}`, timestamp: new Date().toISOString()});
  };
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    emit("capture-started", {systemAudio: true});
    for (let i = 0; i < settings.prefill; i += 1) transcript();
    setInterval(transcript, settings.intervalMs);
  };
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
    parser.add_argument("--feature", action="append", default=[], metavar="NAME=0|1",
                        help="turn one of WebKit's features on or off")
    parser.add_argument("--count-frames", action="store_true",
                        help="print, every 10 s, how many times the view was drawn")
    args = parser.parse_args()
    width, height = (int(n) for n in args.size.split("x"))

    content = WebKit2.UserContentManager()
    if args.feed_transcripts:
        source = FAKE_BRIDGE % json.dumps({"intervalMs": args.feed_transcripts,
                                           "prefill": args.prefill})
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
