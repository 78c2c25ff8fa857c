#!/bin/sh
# Runs the page tests of web/ in headless Chromium.
#   run-tests.sh <work-dir>
# The test-only dependency (playwright-core, pinned by package-lock.json) is installed into
# <work-dir>/web-tests with `npm ci`, again only when the lock file changes; screenshots of every
# screen land in <work-dir>/web-tests/screenshots.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: run-tests.sh <work-dir>}/web-tests
mkdir -p "$work/screenshots"

if [ ! -x /usr/bin/chromium ]; then
  echo "run-tests.sh: /usr/bin/chromium is missing (scripts/install-deps installs it)" >&2
  exit 1
fi
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -f "$work/node_modules/playwright-core/package.json" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --prefer-offline --no-audit --no-fund --ignore-scripts --loglevel=error)
fi

export WEB_TEST_PREFIX="$work" WEB_TEST_ARTIFACTS="$work/screenshots"
cd "$here"
exec node --test --test-concurrency=4 --test-reporter=spec \
  home.test.mjs wizard.test.mjs settings.test.mjs misc.test.mjs
