#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal, as a user at a terminal would, and types ANSWER (a line)
once the command asks something (its output ends in "] "). Prints what the terminal showed;
exits with the command's status.

usage: on_terminal.py ANSWER COMMAND [ARGUMENT...]
"""
import os
import pty
import select
import sys


def main():
    answer, command = sys.argv[1], sys.argv[2:]
    pid, terminal = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    shown = b""
    answered = False
    while True:
        ready, _, _ = select.select([terminal], [], [], 60)
        if not ready:
            os.kill(pid, 9)
            break
        try:
            chunk = os.read(terminal, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
        if not answered and shown.endswith(b"] "):
            os.write(terminal, answer.encode() + b"\n")
            answered = True
    _, status = os.waitpid(pid, 0)
    sys.stdout.write(shown.decode(errors="replace"))
    sys.exit(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status >> 8)


main()
