#!/bin/sh
# The stream check on made-up replies: packets 20 ms apart pass, skipped ones counted; any
# step off that pace (a time origin moved either way) fails.
# usage: time-steps.sh <kelo-audio-check>
set -u
check=$1
dir=$(mktemp -d /tmp/kelo-audio-steps-XXXXXX)
trap 'rm -rf "$dir"' EXIT
printf 'HTTP/1.1 200 OK\r\nContent-Type: application/vnd.kelo-desk.audio; boundary=frame\r\nCache-Control: no-cache\r\nX-Audio-Codec: opus\r\nX-Audio-Rate: 48000\r\nX-Audio-Channels: 2\r\nX-Audio-Frames: 960\r\nConnection: close\r\n\r\n' >"$dir/h.txt"
# body <file> <seq:time>...
body() {
  out=$1
  shift
  : >"$out"
  for part in "$@"; do
    printf -- '--frame\r\nContent-Type: audio/opus\r\nContent-Length: 1\r\nX-Audio-Seq: %s\r\nX-Audio-Time: %s\r\n\r\nx\r\n' \
      "${part%%:*}" "${part#*:}" >>"$out"
  done
}
expect() {
  want=$1 name=$2
  shift 2
  body "$dir/$name.bin" "$@"
  "$check" stream "$dir/h.txt" "$dir/$name.bin" >"$dir/$name.out"
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "$name: exit $got, expected $want"
    cat "$dir/$name.out"
    exit 1
  fi
}
expect 0 steady 1:1000 2:1020 3:1040 5:1080
expect 1 back 1:1000 2:1020 3:810 4:830
expect 1 ahead 1:1000 2:1040 3:1060
expect 1 small 1:1000 2:1020 3:1047
expect 1 behind 1:1000 2:1001
expect 1 skipped-ahead 1:1000 2:1020 4:1080
grep -q 'part 3: X-Audio-Time is 27 ms after the last: the time origin moved' "$dir/small.out" || { cat "$dir/small.out"; exit 1; }
grep -q 'part 3: X-Audio-Time is 60 ms after the last (2 packets on): the time origin moved' "$dir/skipped-ahead.out" ||
  { cat "$dir/skipped-ahead.out"; exit 1; }
grep -q '1 time origin move(s)' "$dir/back.out" || { cat "$dir/back.out"; exit 1; }
