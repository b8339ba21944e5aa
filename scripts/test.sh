#!/usr/bin/env bash
# Installs what the tests need, builds with warnings as errors and runs every
# test (unit tests, tests against a real TLS ZooKeeper, end-to-end tests of
# the real binaries in a private namespace). Run as root.
# scripts/demo.sh builds into the same folder with the same options, so
# running one after the other builds the tree once.
# Extra CMake arguments pass through (e.g. -DVYR_SANITIZE=address,undefined).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${SKIP_DEPS:-0}" = 1 ] || scripts/deps.sh
scripts/build.sh -DVYR_WERROR=ON "$@"
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" --timeout 600
