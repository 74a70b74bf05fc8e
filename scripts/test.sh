#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the configurations and runs their suites
# (native, native under AddressSanitizer and UndefinedBehaviorSanitizer, native under
# ThreadSanitizer, 32-bit and 64-bit Windows under Wine, the fuzz targets for a bounded number of
# inputs each), then the release package. Exits non-zero if any stage fails; the others still run.
#
# Each configuration's tests run side by side (the test presets' jobs), and the next
# configuration builds meanwhile, at a lower priority: the tests mostly wait (on delayed replies,
# back-offs, Wine), so the build gets the processor time they leave. The build's output is kept
# and shown, whole, before that configuration's tests.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

presets=(${K5_PRESETS:-native native-asan tsan win64 win32 fuzz})
logs=build/test-logs
mkdir -p "$logs"
failed=()
started=$(date +%s)
timings=()

# build <preset>: configure and build, everything that builds (-k 0), output to the preset's log.
build() {
  local t=$(date +%s)
  { cmake --preset "$1" -DK5_BUILD_TESTS=ON >/dev/null && cmake --build --preset "$1" -- -k 0; } \
    >"$logs/$1.build.log" 2>&1
  local status=$?
  echo "$(($(date +%s) - t))" >"$logs/$1.build.seconds"
  return $status
}

# The first build runs alone; each later one starts when the tests of the one before start.
next_pid=
for i in "${!presets[@]}"; do
  preset=${presets[$i]}
  echo "=== $preset: configure and build"
  if [ -z "$next_pid" ]; then
    build "$preset"
    status=$?
  else
    wait "$next_pid"
    status=$?
  fi
  next_pid=
  cat "$logs/$preset.build.log"
  build_s=$(cat "$logs/$preset.build.seconds")
  if [ "$status" != 0 ]; then
    failed+=("$preset (build)")
    timings+=("$preset: build ${build_s} s (failed)")
  fi
  if [ $((i + 1)) -lt "${#presets[@]}" ]; then
    nice -n 10 bash -c "$(declare -p logs); $(declare -f build); build ${presets[$((i + 1))]}" &
    next_pid=$!
  fi
  [ "$status" != 0 ] && continue
  echo "=== $preset: test"
  t=$(date +%s)
  ctest --preset "$preset" --output-on-failure || failed+=("$preset (tests)")
  timings+=("$preset: build ${build_s} s, tests $(($(date +%s) - t)) s")
done

# The release package: two release builds (byte-identical), then the zip installed into a data
# folder in the Wine prefix and checked end to end. K5_PACKAGE=0 skips it.
if [ "${K5_PACKAGE:-1}" != 0 ]; then
  echo "=== package"
  t=$(date +%s)
  bash tests/package/package_test.sh || failed+=("package")
  timings+=("package: $(($(date +%s) - t)) s")
fi

echo "=== times (a build after the first overlaps the tests before it)"
printf '%s\n' "${timings[@]}"
echo "whole run: $(($(date +%s) - started)) s"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all configurations passed: ${presets[*]}"
