#!/bin/sh
# The part of bench/colour.sh that runs inside the harness's desktop.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'kill "$patches" 2>/dev/null || true; rm -rf "$work"' EXIT
GDK_BACKEND=wayland "$root/tests/app/patch-client" >"$work/patches.log" 2>&1 &
patches=$!
for _ in $(seq 100); do grep -q drawn "$work/patches.log" && break; sleep 0.1; done
sleep 1
delta="$root/bench/colour-delta-e.py"

chromium_sample() {  # MP4 file -> eight "r,g,b" samples
  cat >"$work/page.html" <<HTML
<!doctype html><body><video id=v muted src="$1"></video><pre id=out>pending</pre><script>
const v = document.getElementById('v');
let tries = 0;
function sample() {
  const c = document.createElement('canvas'); c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext('2d'); g.drawImage(v, 0, 0); const out = [];
  for (let i = 0; i < 8; i++) {
    const x = Math.floor(c.width * (2 * (i % 4) + 1) / 8), y = Math.floor(c.height * (2 * Math.floor(i / 4) + 1) / 4);
    const d = g.getImageData(x - 8, y - 8, 16, 16).data, s = [0, 0, 0];
    for (let p = 0; p < d.length; p += 4) { s[0] += d[p]; s[1] += d[p + 1]; s[2] += d[p + 2]; }
    out.push(s.map(t => Math.round(t / (d.length / 4))).join(','));
  }
  // A frame not yet painted reads as black; the white patch tells.
  if (Number(out[1].split(',')[0]) < 128 && ++tries < 20) { setTimeout(sample, 250); return; }
  document.getElementById('out').textContent = 'RESULT ' + out.join(' ');
}
v.addEventListener('canplay', () => { v.play(); setTimeout(sample, 1500); });
</script></body>
HTML
  timeout 60 chromium --headless --no-sandbox --disable-gpu --allow-file-access-from-files \
    --autoplay-policy=no-user-gesture-required --virtual-time-budget=8000 --dump-dom \
    "file://$work/page.html" 2>/dev/null | sed -n 's/.*RESULT \([0-9, ]*\).*/\1/p'
}

for pair in "$@"; do
  label=${pair%%=*}
  helper=${pair#*=}
  for size in 640x360 1280x720 1920x1080; do
    w=${size%x*}
    h=${size#*x}
    out="$work/$label-$size"
    rm -f "$work/v.fifo"
    mkfifo "$work/v.fifo"
    cat "$work/v.fifo" >"$out.h264" &
    reader=$!
    XDG_CURRENT_DESKTOP=GNOME timeout -s TERM 4 "$helper" --fifo "$work/v.fifo" --width "$w" --height "$h" \
      --snapshot-path "$out.jpg" 2>"$out.log" || true
    wait "$reader" || true
    ffmpeg -v error -y -f h264 -framerate 10 -i "$out.h264" -c copy "$out.mp4"
    tags=$(ffprobe -v error -show_entries stream=color_range,color_space,color_primaries,color_transfer \
      -of csv=p=0 "$out.mp4")
    echo "$label $size tags(range,space,transfer,primaries)=$tags bytes=$(wc -c <"$out.h264")"
    ffmpeg -v error -i "$out.mp4" -frames:v 1 -f rawvideo -pix_fmt rgb24 - | "$delta" "$label $size ffmpeg" --rgb "$size"
    rm -rf "$out.mpv"
    mpv --no-config --really-quiet --vo=image --vo-image-format=png --vo-image-outdir="$out.mpv" --frames=1 \
      --no-audio "$out.mp4" >/dev/null 2>&1
    "$delta" "$label $size mpv" "$out.mpv/00000001.png"
    "$delta" "$label $size chromium" --values "$(chromium_sample "$out.mp4")"
    "$delta" "$label $size snapshot" "$out.jpg"
  done
done
