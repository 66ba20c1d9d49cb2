# gpu-check section "SIGTERM time": how long the miner took to exit after the SIGTERM that
# ended the mining run, and with which status.
# shellcheck shell=bash

section_sigterm() {
  begin "SIGTERM time"
  if [ -z "$term_seconds" ]; then
    say "not timed: the mining run ended before its SIGTERM (section above)"
    finish FAIL
    return
  fi
  say "SIGTERM at the end of the mining run above: exit after $term_seconds s, status $term_status" \
      "(must be under 10 s with status 0; it was mining: $([ "$term_mining" = 1 ] && echo yes || echo no))"
  if [ "$term_mining" = 1 ] && [ "$term_status" = 0 ] &&
     awk -v s="$term_seconds" 'BEGIN { exit !(s < 10) }'; then
    finish PASS
  else
    finish FAIL
  fi
}
