# Sourced by the fakes (not a tool itself): fake_record NAME ARGS... appends
# one line to FAKE_LOG when that is set: NAME and every argument, separated by
# tabs, so a test can check the exact argument vector.
fake_record() {
  [ -n "$FAKE_LOG" ] || return 0
  { printf '%s' "$1"; shift; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; } >>"$FAKE_LOG"
}
