#!/usr/bin/env bash
# Reads a program's segments (`readelf -lW PROGRAM`) on standard input and
# checks them for kernels with pages of up to 64 KiB, as arm64 kernels with
# 16 or 64 KiB pages are: each loaded segment's file offset and address must
# agree modulo 64 KiB, or the kernel maps the wrong bytes (or none) at the
# address; and no page of 64 KiB may hold both code and writable data, which
# one mapping cannot protect apart. Names each segment that fails.
#
# Usage: readelf -lW PROGRAM | page_layout.sh
set -euo pipefail
page=$((0x10000))
status=0 code=() data=()
while read -r type offset address _ _ size flags; do
  [ "$type" = LOAD ] || continue
  if (((offset - address) % page != 0)); then
    echo "the segment at $address lies at $offset in the file: they disagree modulo 64 KiB"
    status=1
  fi
  range="$((address / page)) $(((address + size - 1) / page))"
  case $flags in *E*) code+=("$range") ;; esac
  case $flags in *W*) data+=("$range") ;; esac
done
for c in "${code[@]}"; do
  for d in "${data[@]}"; do
    read -r c_first c_last <<<"$c"
    read -r d_first d_last <<<"$d"
    if ((c_first <= d_last && d_first <= c_last)); then
      echo "code and writable data share a page of 64 KiB (pages $c and $d)"
      status=1
    fi
  done
done
exit "$status"
