"""Running openssl and osslsigncode with the password on a pipe of its own, never on a command
line, and the refusal every other module raises."""

import os
import re
import shutil
import subprocess


class Refused(Exception):
    """A reason to stop, worded for the person running the command."""


def need_tool(name):
    if shutil.which(name) is None:
        raise Refused("%s is not installed (scripts/setup installs it)" % name)


def run(argv, password=None, stdin=None, no_terminal=False):
    """Runs argv; returns (exit code, stdout bytes, stderr text).

    Where argv holds "{passin}" or "{readpass}", the password is handed over on a pipe of its
    own, named there as openssl's fd:N or as a /dev/fd path for osslsigncode. With no_terminal
    it runs in a session of its own, without a terminal to prompt on (as OpenSSL's pkcs11 engine
    would for a PIN it lacks, costing a token a try for each wrong one typed).
    """
    fds = ()
    if any(a in ("{passin}", "{readpass}") for a in argv):
        if password is None:
            argv = ["pass:" if a == "{passin}" else a for a in argv]
        else:
            read_end, write_end = os.pipe()
            os.write(write_end, password + b"\n")  # far below a pipe's capacity
            os.close(write_end)
            fds = (read_end,)
            argv = [a.replace("{passin}", "fd:%d" % read_end)
                     .replace("{readpass}", "/dev/fd/%d" % read_end) for a in argv]
    try:
        proc = subprocess.run(argv, input=stdin,
                              stdin=None if stdin is not None else subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=fds,
                              start_new_session=no_terminal)
    finally:
        for fd in fds:
            os.close(fd)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


def tool_lines(text, hide=()):
    """A tool's own messages, without OpenSSL's error-stack lines, with secrets hidden."""
    lines = [line for line in text.splitlines()
             if line.strip() and not re.match(r"^[0-9A-F]+:error:", line)]
    out = "\n".join("    " + line for line in lines[-6:])
    for secret, shown in hide:
        out = out.replace(secret, shown)
    return out


def read_password(path):
    if path is None:
        return None
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        raise Refused("no password file at %s" % path)
    except OSError as e:
        raise Refused("password file %s cannot be read (%s)" % (path, e.strerror))
    # One line; a line break at its end is not part of the password, whichever kind it is.
    if raw.endswith(b"\r\n"):
        raw = raw[:-2]
    elif raw.endswith(b"\n"):
        raw = raw[:-1]
    if b"\n" in raw or b"\r" in raw:
        raise Refused("password file %s holds more than one line" % path)
    return raw
