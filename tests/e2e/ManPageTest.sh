#!/usr/bin/env bash
# A program's manual page documents every option and every command that
# its help (PROGRAM HELP_OPTION) lists. Compared word by word, so that the
# help text's layout and wording may change freely: a new option or command
# that the manual page lacks fails. Commands are those of a "Commands"
# section of the help, when it has one.
#
# usage: ManPageTest.sh MAN_PAGE EMULATOR PROGRAM HELP_OPTION
#        (EMULATOR: the command that runs target programs, or "")
set -uo pipefail
man_page=$1
read -r -a emulator <<<"$2"
program=$3
help_option=$4
name=$(basename "$program")

help=$("${emulator[@]}" "$program" "$help_option") || { echo "FAILED: $name $help_option"; exit 1; }

# The manual page as plain words: escapes and font changes removed.
words=$(sed -e 's/\\f[BIRP]//g; s/\\-/-/g; s/\\c//g; s/\\(em/ /g' -e 's/^\.[A-Z]* *//' "$man_page" | tr -d '"')

# Options: every -x or --word standing alone in the help text.
options=$(grep -oE '(^|[][ (|,])--?[a-z][a-z-]*' <<<"$help" | sed 's/^[^-]*//' | sort -u)
# Commands: the first word of each line of the command list indented by two
# spaces, and the first word of each alternative after " | " on such a line.
commands=$(sed -n '/^Commands/,$p' <<<"$help" | grep -E '^  [a-z]' |
  sed 's/ | /\n  /g' | grep -oE '^ +[a-z]+' | tr -d ' ' | sort -u)

[ -n "$options" ] || { echo "FAILED: no options found in $name $help_option"; exit 1; }
if grep -q '^Commands' <<<"$help"; then
  [ -n "$commands" ] || { echo "FAILED: no commands found in $name $help_option"; exit 1; }
fi

failures=0
for option in $options; do
  grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" <<<"$words" ||
    { echo "FAILED: option $option is not in $man_page"; failures=$((failures + 1)); }
done
# A command is documented where it begins an item of COMMANDS (a tag after
# .TP, continued over lines that end in \c), or an alternative in such a tag.
command_items=$(awk '/^\.SH COMMANDS/ { on = 1; next } /^\.SH / { on = 0 }
                     on && /^\.TP/ { tag = 1; next }
                     on && tag { print; if ($0 !~ /\\c$/) tag = 0 }' "$man_page" |
  sed -e 's/\\f[BIRP]//g; s/\\c//g' -e 's/^\.[A-Z]* *//' | tr -d '"' | tr ',|' '\n\n' |
  grep -oE '^ *[a-z]+' | tr -d ' ' | sort -u)
for command in $commands; do
  grep -qx -- "$command" <<<"$command_items" ||
    { echo "FAILED: command $command is not an item of COMMANDS in $man_page"; failures=$((failures + 1)); }
done
if [ "$failures" -gt 0 ]; then
  echo "$failures option(s) or command(s) of $name $help_option missing from $man_page"
  exit 1
fi
echo "$name(1) documents $(wc -w <<<"$options") options and $(wc -w <<<"$commands") commands of $help_option"
