#!/usr/bin/env bash
# Writes the synthetic benchmark models that are not there yet: the 0.5B shape in every
# element type, the 1.5B shape in Q8_0 and the Q4_K_M mix, the mixture-of-experts shape in
# Q8_0. About 11.5 GB in all.
#
#   bench/make_models.sh [BUILD_DIR]   (default: build; models go to $KORVEX_BENCH_MODELS,
#                                       default models/bench in this checkout, git-ignored)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
make_model="${1:-$root/build}/bench/make_model"
out="${KORVEX_BENCH_MODELS:-$root/models/bench}"
if [ ! -x "$make_model" ]; then
  echo "make_models: $make_model not found; build the benchmarks first" >&2
  exit 1
fi
mkdir -p "$out"

write() {  # shape type
  local name="qwen-$1"
  [ "$1" = moe ] && name=moe
  local file="$out/$name-${2,,}.gguf"
  if [ -e "$file" ]; then
    echo "$file: present"
  else
    "$make_model" --shape "$1" --type "$2" "$file"
  fi
}

for type in F32 F16 BF16 Q8_0 Q5_0 Q5_1 IQ4_NL Q4_K_M; do write 0.5b "$type"; done
for type in Q8_0 Q4_K_M; do write 1.5b "$type"; done
write moe Q8_0
