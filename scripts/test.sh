#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the configurations and runs their suites
# (native, native under AddressSanitizer and UndefinedBehaviorSanitizer, native under
# ThreadSanitizer, 32-bit and 64-bit Windows under Wine, the fuzz targets for a bounded number of
# inputs each), then the release package. Exits non-zero if any stage fails; the others still run.
#
# Each configuration's tests run side by side (the test presets' jobs). The builds run one after
# another in a lane of their own, at a lower priority, from the first configuration to the last
# and then the release package's two builds; each configuration's tests start as soon as its
# build is done. The tests mostly wait (on delayed replies, back-offs, Wine), so the builds get
# the processor time they leave. Each build's output is kept and shown, whole, before that
# configuration's tests.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

presets=(${K5_PRESETS:-native native-asan tsan win64 win32 fuzz})
package=${K5_PACKAGE:-1}
logs=build/test-logs
mkdir -p "$logs"
rm -f "$logs"/*.status
failed=()
started=$(date +%s)
timings=()

# build <name>: configure and build a preset, everything that builds (-k 0), or the package's
# release builds; output to <name>.build.log, then the seconds and the status (written last: the
# tests wait for it).
build() {
  local t=$(date +%s) status
  if [ "$1" = package ]; then
    bash tests/package/package_test.sh --builds >"$logs/$1.build.log" 2>&1
  else
    { cmake --preset "$1" -DK5_BUILD_TESTS=ON >/dev/null && cmake --build --preset "$1" -- -k 0; } \
      >"$logs/$1.build.log" 2>&1
  fi
  status=$?
  echo "$(($(date +%s) - t))" >"$logs/$1.build.seconds"
  echo "$status" >"$logs/$1.build.status"
}

builds=("${presets[@]}")
[ "$package" != 0 ] && builds+=(package)
(
  renice -n 10 -p "$BASHPID" >/dev/null
  for name in "${builds[@]}"; do build "$name"; done
) &
builder=$!

# built <name>: waits for that build and shows its output; false if it failed.
built() {
  local status_file=$logs/$1.build.status
  while [ ! -f "$status_file" ] && kill -0 "$builder" 2>/dev/null; do sleep 1; done
  cat "$logs/$1.build.log" 2>/dev/null
  build_s=$(cat "$logs/$1.build.seconds" 2>/dev/null || echo "?")
  [ "$(cat "$status_file" 2>/dev/null)" = 0 ]
}

for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  if ! built "$preset"; then
    failed+=("$preset (build)")
    timings+=("$preset: build ${build_s} s (failed)")
    continue
  fi
  echo "=== $preset: test"
  t=$(date +%s)
  ctest --preset "$preset" --output-on-failure || failed+=("$preset (tests)")
  timings+=("$preset: build ${build_s} s, tests $(($(date +%s) - t)) s")
done

# The release package: its two release builds (byte-identical) came from the build lane; the zip
# is then installed into a data folder in the Wine prefix and checked end to end. K5_PACKAGE=0
# skips it.
if [ "$package" != 0 ]; then
  echo "=== package: release builds"
  if built package; then
    echo "=== package: checks"
    t=$(date +%s)
    bash tests/package/package_test.sh --checks || failed+=("package")
    timings+=("package: builds ${build_s} s, checks $(($(date +%s) - t)) s")
  else
    failed+=("package (builds)")
    timings+=("package: builds ${build_s} s (failed)")
  fi
fi
wait "$builder"

echo "=== times (builds run in their own lane, beside the tests of the configurations before)"
printf '%s\n' "${timings[@]}"
echo "whole run: $(($(date +%s) - started)) s"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all configurations passed: ${presets[*]}"
