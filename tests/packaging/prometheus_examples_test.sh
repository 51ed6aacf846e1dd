#!/usr/bin/env bash
# The Prometheus examples the package ships: the scrape configuration and the alert rules pass
# promtool's checks, and the alert rules fire for the stations they should, and only for those, on
# the series of zqstation-alerts.test.yml. Usage: prometheus_examples_test.sh EXAMPLES_DIR TEST_YML
set -euo pipefail
EXAMPLES=${1:?usage: prometheus_examples_test.sh EXAMPLES_DIR TEST_YML}
TESTS=${2:?usage: prometheus_examples_test.sh EXAMPLES_DIR TEST_YML}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v promtool >/dev/null || fail "promtool is missing (Debian package prometheus)"

cp "$EXAMPLES/prometheus.yml" "$EXAMPLES/zqstation-alerts.yml" "$WORK/"
cp "$TESTS" "$WORK/test.yml"
out=$(cd "$WORK" && promtool check config prometheus.yml 2>&1) || fail "promtool check config:"$'\n'"$out"
grep -q 'SUCCESS: 1 rule files found' <<<"$out" || fail "the scrape configuration loads no rules file:"$'\n'"$out"
out=$(cd "$WORK" && promtool check rules zqstation-alerts.yml 2>&1) || fail "promtool check rules:"$'\n'"$out"
out=$(cd "$WORK" && promtool test rules test.yml 2>&1) || fail "promtool test rules:"$'\n'"$out"
echo "prometheus examples ok"
