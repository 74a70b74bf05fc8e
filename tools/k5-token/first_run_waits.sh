#!/bin/sh
# first_run_waits.sh <folder> <standard input before the wait> <command...>
#
# Runs the first run of k5-token (<command...>) in <folder> with standard input a FIFO: writes the
# given text (printf %b escapes), and once the program asks for Enter to close its window, checks
# that it is still waiting 2 s later before the final line break goes in. Output goes to
# <folder>/out.txt and err.txt. Exits with the program's exit code, or 100 when it ended without
# waiting for that line break, 101 when it ended or was still at work 120 s on without asking.
set -u
folder=$1
text=$2
shift 2
fifo="$folder/stdin.fifo"
ended="$folder/exit-code.txt"
rm -f "$fifo" "$ended"
mkfifo "$fifo"
# A program that ends early closes the reading end: a write then fails instead of killing this.
trap '' PIPE
("$@" <"$fifo" >"$folder/out.txt" 2>"$folder/err.txt"; echo $? >"$ended") &
# Opening the writing end waits for the program to open the reading end.
exec 3>"$fifo"
printf '%b' "$text" >&3
tries=0
until grep -q "Press Enter to close this window" "$folder/out.txt"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 1200 ] || [ -e "$ended" ]; then
    exec 3>&-
    wait
    exit 101
  fi
  sleep 0.1
done
sleep 2
waiting=yes
[ -e "$ended" ] && waiting=no
printf '\n' >&3
exec 3>&-
wait
rm -f "$fifo"
[ "$waiting" = yes ] || exit 100
exit "$(cat "$ended")"
