#!/bin/sh
# Renders each manual page as man would show it; any warning from the
# formatter (groff's -ww through --warnings) fails the test.
set -eu
status=0
for page in "$@"; do
  rendered=$(MANWIDTH=80 man --warnings -l "$page" 2>"$page.warnings")
  if [ -s "$page.warnings" ] || [ -z "$rendered" ]; then
    echo "$page:" >&2
    cat "$page.warnings" >&2
    status=1
  fi
  case $rendered in
    *NAME*SYNOPSIS*|*NAME*DESCRIPTION*) ;;
    *) echo "$page: no NAME and SYNOPSIS or DESCRIPTION section" >&2; status=1 ;;
  esac
done
exit $status
