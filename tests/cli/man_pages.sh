#!/bin/sh
# Renders each manual page as man would show it; any warning from the
# formatter (groff's -ww through --warnings) fails the test. Then checks that
# each page documents its program whole: every option that kelvanectl and
# kelvaned list in their --help, every kelvanectl command, and every group and
# key of kelvaned's configuration table (src/service/program/config.cpp), so that a
# new option or setting without its documentation fails here.
#
#   man_pages.sh KELVANECTL KELVANED CONFIG_SOURCE PAGE...
set -eu
kelvanectl=$1
kelvaned=$2
config_source=$3
shift 3
status=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
missing() {
  echo "$1: $2" >&2
  status=1
}

# The lines of section $1 (a heading at the left margin) of rendered text.
section() {
  awk -v name="$1" '/^[^ ]/ { inside = ($0 == name); next } inside' "$2"
}

# The options of a program's --help: the first words of its option lines.
help_options() {
  grep -E '^  (-[[:alnum:]], )?--[[:alnum:]]' "$1" | sed -E 's/^  ((-[[:alnum:]], )?--[[:alnum:]-]+).*/\1/' |
    tr ',' '\n' | tr -d ' '
}

# Every option in $2 (a --help output) must begin a term of the page's
# OPTIONS section: a line at the terms' indent that names it.
check_options() {
  page=$1
  options=$(help_options "$2")
  [ -n "$options" ] || missing "$page" "no options found in $2"
  section OPTIONS "$work/wide" >"$work/options"
  for option in $options; do
    grep -qE -- "^       [^ ].*(^|[ ,])$option([ ,=]|\$)|^       $option([ ,=]|\$)" "$work/options" ||
      missing "$page" "the option $option is not described under OPTIONS"
  done
}

check_commands() {
  page=$1
  commands=$(awk '/^Commands:/ { inside = 1; next } /^$/ { inside = 0 } inside { print $1 }' "$2")
  [ -n "$commands" ] || missing "$page" "no commands found in $2"
  section COMMANDS "$work/wide" >"$work/commands"
  for command in $commands; do
    grep -qE "^       $command( |\$)" "$work/commands" || missing "$page" "the command $command is not described under COMMANDS"
  done
}

# Every row of the configuration table, "GROUP KEY", must be a term KEY= in
# the page's subsection [GROUP] ([rule PATTERN] for the rule groups).
check_settings() {
  page=$1
  grep -oE '^ *\{"[a-z]+", "[a-z-]+",' "$config_source" | sed -E 's/^ *\{"([a-z]+)", "([a-z-]+)",/\1 \2/' >"$work/settings"
  [ -s "$work/settings" ] || missing "$page" "no settings found in $config_source"
  section GROUPS "$work/wide" >"$work/groups"
  while read -r group key; do
    heading="[$group]"
    [ "$group" != rule ] || heading="[rule PATTERN]"
    awk -v heading="$heading" -v key="$key" '
      /^   [^ ]/ { inside = (substr($0, 4) == heading); if (inside) seen = 1; next }
      inside && index($0, "       " key "=") == 1 { found = 1 }
      END { exit !(seen && found) }' "$work/groups" ||
      missing "$page" "the setting $heading $key is not described under GROUPS, $heading"
  done <"$work/settings"
}

"$kelvanectl" --help >"$work/kelvanectl.help"
"$kelvaned" --help >"$work/kelvaned.help"

for page in "$@"; do
  rendered=$(MANWIDTH=80 man --warnings -l "$page" 2>"$work/warnings")
  if [ -s "$work/warnings" ] || [ -z "$rendered" ]; then
    echo "$page:" >&2
    cat "$work/warnings" >&2
    status=1
  fi
  case $rendered in
    *NAME*SYNOPSIS*|*NAME*DESCRIPTION*) ;;
    *) missing "$page" "no NAME and SYNOPSIS or DESCRIPTION section" ;;
  esac
  # Lines wide enough, and words unbroken, for a term to stay on its line.
  MANWIDTH=250 man --nh --nj -l "$page" >"$work/wide" 2>/dev/null
  case $(basename "$page") in
    kelvanectl.1)
      check_options "$page" "$work/kelvanectl.help"
      check_commands "$page" "$work/kelvanectl.help"
      ;;
    kelvaned.8) check_options "$page" "$work/kelvaned.help" ;;
    kelvaned.conf.5) check_settings "$page" ;;
    *) missing "$page" "not a page this test knows" ;;
  esac
  for section_name in "EXIT STATUS" FILES; do
    case $(basename "$page") in
      kelvaned.conf.5) [ "$section_name" = FILES ] || continue ;;
      kelvanectl.1) [ "$section_name" = "EXIT STATUS" ] || continue ;;
    esac
    [ -n "$(section "$section_name" "$work/wide")" ] || missing "$page" "no $section_name section"
  done
  # Paths are put in at build time.
  ! grep -q '@[A-Z]*@\|SYSCONFDIR\|LOCALSTATEDIR' "$work/wide" || missing "$page" "a path was not put in"
done
exit $status
