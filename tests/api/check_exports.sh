#!/usr/bin/env bash
# The shared object exports exactly the functions the public header declares
# (plus the Python module init, unless the build is native-only), and none of
# them collides with a name that libnats defines itself.
#
#   check_exports.sh LIBRARY HEADER LIBNATS [with-module|without-module]
set -euo pipefail
lib=$1 header=$2 libnats=$3 module=${4:-with-module}
case "$module" in
  with-module) module_init=PyInit_wfm_sink ;;
  without-module) module_init="" ;;
  *) echo "check_exports: last argument must be with-module or without-module, got '$module'" >&2; exit 2 ;;
esac

declared=$(grep -E '^DP_API ' "$header" | sed -E 's/\(.*//' | grep -oE '[A-Za-z_0-9]+$'
           [ -z "$module_init" ] || echo "$module_init")
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRV]$/ {print $3}' | sed 's/@.*//')

missing=$(comm -23 <(sort -u <<<"$declared") <(sort -u <<<"$exported"))
extra=$(comm -13 <(sort -u <<<"$declared") <(sort -u <<<"$exported"))
clash=$(comm -12 <(sort -u <<<"$exported") <(nm -D --defined-only "$libnats" | awk '{print $3}' | sed 's/@.*//' | sort -u))

status=0
[ -z "$missing" ] || { echo "declared but not exported:"; echo "$missing"; status=1; }
[ -z "$extra" ] || { echo "exported but not declared:"; echo "$extra"; status=1; }
[ -z "$clash" ] || { echo "also defined by libnats:"; echo "$clash"; status=1; }
[ $status -eq 0 ] && echo "exports: $(wc -l <<<"$exported") names, all declared, none shared with libnats"
exit $status
