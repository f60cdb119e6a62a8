"""Reads a captured MPEG-TS file and the helper's events and prints the A/V
offset at the start, the drift over the run and the audio path's CPU."""
import json
import subprocess
import sys

ts_file, events_file, audio_ticks, total_ticks, clk_tck, seconds = sys.argv[1:7]
audio_cpu = int(audio_ticks) / int(clk_tck)
total_cpu = int(total_ticks) / int(clk_tck)
seconds = float(seconds)


def packet_times(stream):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                          "packet=pts_time", "-of", "csv=p=0", ts_file],
                         capture_output=True, text=True, check=True).stdout
    values = (line.strip(",") for line in out.split())
    return [float(v) for v in values if v and v != "N/A"]


video = packet_times("v:0")
audio = packet_times("a:0")
print("packets: video %d, audio %d" % (len(video), len(audio)))
print("start offset (first audio pts - first video pts): %+.1f ms" % ((audio[0] - video[0]) * 1000))
# Video stops first at shutdown, audio a little later: the end offset is
# mostly that tail, the same after 30 s as after 10 minutes.
end_offset = audio[-1] - video[-1]
print("end offset (last audio pts - last video pts):     %+.1f ms (includes the shutdown tail)"
      % (end_offset * 1000))

stats = [json.loads(line) for line in open(events_file) if '"capture.stats"' in line]
if stats:
    first_ts = stats[0]["ts"]
    print("drift: the audio sample clock against the wall clock, per report:")
    base = stats[0]["audio_samples_received"]
    for s in stats[::max(1, len(stats) // 10)]:
        elapsed = s["ts"] - first_ts
        captured = (s["audio_samples_received"] - base) / 48000.0
        print("  t=%6.1f s  samples-time minus wall-time %+7.1f ms  resyncs %d"
              % (elapsed, (captured - elapsed) * 1000, s["audio_pts_resyncs"]))
print("audio loop thread CPU: %.2f s over %.0f s = %.2f ms per second of audio (%.2f %% of a core)"
      % (audio_cpu, seconds, audio_cpu / seconds * 1000, audio_cpu / seconds * 100))
print("whole process CPU:     %.2f s (%.1f %% of a core)" % (total_cpu, total_cpu / seconds * 100))
