#!/bin/sh
# The outside check of GET /audio: a service on the virtual sound, a 3 s recording by curl,
# the stream checked and written as Ogg Opus, decoded by opusdec and the tone found in it.
# usage: end-to-end.sh <kelo-desk> <kelo-audio-check>
set -u
service=$1 check=$2
for tool in curl opusdec; do
  command -v $tool >/dev/null || { echo "skipped: $tool is not installed"; exit 0; }
done
dir=$(mktemp -d /tmp/kelo-audio-e2e-XXXXXX)
KELO_AUDIO_BACKEND=virtual KELO_PLATFORM=virtual "$service" --socket "$dir/s.sock" --no-link 2>"$dir/service.log" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
i=0
while [ ! -S "$dir/s.sock" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
curl -sN --max-time 3 --unix-socket "$dir/s.sock" -D "$dir/h.txt" http://x/audio -o "$dir/a.bin"
"$check" stream "$dir/h.txt" "$dir/a.bin" "$dir/a.ogg" || exit 1
opusdec --quiet --rate 48000 "$dir/a.ogg" "$dir/a.wav" || exit 1
"$check" tone "$dir/a.wav" 1000
