#!/bin/sh
# Builds the SRT fuzz target with clang (libFuzzer + ASan/UBSan) and runs it for a while.
# Usage: fuzz/run-srt-fuzz.sh [seconds, default 30] [build folder, default build-fuzz]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-30}
out=${2:-$root/build-fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DFMT_HEADER_ONLY -I"$root/src" \
    "$root/fuzz/srt_fuzz.cpp" "$root/src/captions/srt_text.cpp" "$root/src/util/strings.cpp" \
    -o "$out/srt_fuzz"
# A few seeds so the fuzzer starts from real caption files.
printf '1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n' > "$out/corpus/seed1.srt"
printf '\357\273\2771\r\n00:01,5 --> 00:03.250 X1:10\r\n<i>x</i>\r\n2\r\n100:00:00,000 --> 100:00:01,000\r\ny\r\n' > "$out/corpus/seed2.srt"
printf '\377\3761\000\n\000' > "$out/corpus/seed3.srt"
exec "$out/srt_fuzz" -max_total_time="$secs" -max_len=4096 "$out/corpus"
