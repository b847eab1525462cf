#!/usr/bin/env bash
# Browser test of the scan review page: makes a small scan output and a
# 10,000-detection one with review_fixture from the given build directory,
# opens them in the system chromium through puppeteer-core and checks the
# page, opened from disk and served by a stand-in review server on the
# loopback address; prints the large page's load time.
#
#   bash tools/ci/browser-test.sh [BUILD_DIR]      (default: build)
#
# Installs what is missing: the Debian chromium package, node and npm, and
# the pinned node packages (npm ci, from tests/browser/package-lock.json).
# QV_REVIEW_BIG_COUNT=N changes the size of the large page (0 leaves it out).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
fixture=$build/review_fixture
if [[ ! -x $fixture ]]; then
  echo "browser-test: $fixture not found: build the project (with the scanner) first" >&2
  exit 1
fi

as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }
need_apt=()
[[ -x /usr/bin/chromium ]] || need_apt+=(chromium)
command -v node >/dev/null || need_apt+=(nodejs)
command -v npm >/dev/null || need_apt+=(npm)
if ((${#need_apt[@]})); then
  echo "browser-test: installing ${need_apt[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

# The page's code as it is in the tree, before it is put inside the page.
node --check "$root/scan/review/review.js"

cd "$root/tests/browser"
want=$(node -p 'require("./package-lock.json").packages["node_modules/puppeteer-core"].version')
have=$(node -p 'try { require("./node_modules/puppeteer-core/package.json").version } catch { "" }')
if [[ $want != "$have" ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-review-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$fixture" "$work/small" >/dev/null
big_count=${QV_REVIEW_BIG_COUNT:-10000}
big_env=()
if ((big_count > 0)); then
  "$fixture" "$work/big" "$big_count" >/dev/null
  big_env=(QV_REVIEW_BIG="$work/big")
fi
for dir in "$work/small" ${big_env:+"$work/big"}; do
  [[ -s $dir/index.html && -s $dir/fixture.json ]] || { echo "browser-test: no fixture in $dir" >&2; exit 1; }
done

# A real scan of a few calls for the real review server.
scan=$build/quelvarn5-scan
gen=$build/gen_recording
mkdir -p "$work/rec"
"$gen" --duration 40 --noise white,0.01 --calls 9,4,2 "$work/rec/20260601_220000.wav" >/dev/null
"$scan" -q "$work/rec" -o "$work/scan"

env QV_REVIEW_FIXTURE="$work/small" "${big_env[@]}" QV_SCAN_BIN="$scan" QV_SCAN_DIR="$work/scan" TMPDIR="$work" \
  timeout 900 node --test --test-concurrency=1 review.test.mjs review-server.test.mjs real-server.test.mjs
