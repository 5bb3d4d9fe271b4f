"""Signing: the checks before osslsigncode runs, its output checked after, and the signed file
and its record put in place together or not at all."""

import base64
import contextlib
import http.client
import http.server
import os
import re
import shutil
import stat
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from . import DEFAULT_EXE, SIGNED_DIR
from .certificates import certificate_file, check_certificate
from .keys import pem_signer, pkcs12_signer
from .pe import read_pe
from .record import release_record_path, write_release_record
from .tokens import PROXY_MODULE, TokenKey, is_uri
from .tools import Refused, need_tool, read_password, run, tool_lines

# What Windows shows as the signed program's name (UAC prompts, download checks): the file's
# description, which is also the scheduled task's name an administrator sees.
PROGRAM_NAME = "Vorla PrinterDriver Log Checker for KDLX"
PROGRAM_URL = "http://www.vorla.eu/"


def sign(args):
    need_tool("openssl")
    need_tool("osslsigncode")
    exe = os.path.abspath(args.exe or DEFAULT_EXE)
    out = os.path.abspath(args.out or os.path.join(SIGNED_DIR, os.path.basename(exe)))
    # A missing EXE is refused below, with the hint to build it.
    if os.path.exists(out) and os.path.exists(exe) and os.path.samefile(out, exe):
        raise Refused("the signed file would replace %s; name another with --out" % exe)
    try:
        unsigned = read_pe(exe, "program to sign")
    except Refused:
        if args.exe or os.path.exists(exe):
            raise
        raise Refused("no build at %s (cmake --preset windows && cmake --build build/windows)"
                      % exe)
    if unsigned.signed:
        raise Refused("%s is signed already; sign the unsigned build" % exe)
    record_path = release_record_path(out)
    if os.path.exists(record_path) and os.path.samefile(record_path, exe):
        raise Refused("the release record %s would replace the build; name another --out"
                      % record_path)
    password = read_password(args.password_file)
    token = None
    if args.pkcs12:
        signer = pkcs12_signer(args.pkcs12, password)
    elif is_uri(args.key):
        certificates = certificate_file(args.cert, "certificate file")
        token = TokenKey(args.key, args.pkcs11_module or PROXY_MODULE, password)
        signer = token.signer(certificates, args.cert)
    else:
        signer = pem_signer(args.cert, args.key, password)
    subject = check_certificate(signer)

    argv = ["osslsigncode", "sign"]
    if args.pkcs12:
        argv += ["-pkcs12", args.pkcs12]
    elif token:
        argv += ["-certs", args.cert] + token.osslsigncode_options()
    else:
        argv += ["-certs", args.cert, "-key", args.key]
    if password is not None:
        argv += ["-readpass", "{readpass}"]
    # -comm: the signature is a company's, not a private person's.
    argv += ["-h", "sha256", "-comm", "-n", PROGRAM_NAME, "-i", PROGRAM_URL]
    argv += ["-time", str(args.time if args.time is not None else int(time.time()))]

    folder = os.path.dirname(out)
    try:
        os.makedirs(folder, exist_ok=True)
        scratch = tempfile.mkdtemp(prefix=".signing-", dir=folder)
    except OSError as e:
        raise Refused("cannot write into %s (%s)" % (folder, e.strerror))
    try:
        partial = os.path.join(scratch, os.path.basename(out))
        with time_stamp_server(args.timestamp) as server:
            code, stdout, stderr = run(argv + (["-ts", server] if server else [])
                                       + ["-in", exe, "-out", partial], password=password,
                                       no_terminal=token is not None)
        if code != 0 or not os.path.isfile(partial):
            report = stdout.decode("utf-8", "replace") + "\n" + stderr
            if token and token.failure(report):
                raise Refused(token.failure(report))
            hide = [(args.timestamp, shown_url(args.timestamp))] if args.timestamp else []
            detail = tool_lines(report, hide)
            if args.timestamp and re.search(r"timestamp|curl", detail, re.I):
                raise Refused("the time-stamp server %s gave no time-stamp; nothing signed:\n%s"
                              % (shown_url(args.timestamp), detail))
            raise Refused("osslsigncode could not sign %s:\n%s" % (exe, detail))
        signed = read_pe(partial, "signed file")
        if not signed.signed or signed.authenticode_digest() != unsigned.authenticode_digest():
            raise Refused("osslsigncode wrote a file whose digest is not the build's")
        signed.signature()
        record = write_release_record(scratch, unsigned, exe)
        put_in_place(partial, out, record, record_path, exe)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("signed: %s" % out)
    print("  signer: %s" % subject)
    print("  size: %d bytes, the signature adds %d" % (len(signed.data),
                                                        len(signed.data) - len(unsigned.data)))
    print("  Authenticode SHA-256: %s" % signed.authenticode_digest())
    print("  release record: %s" % record_path)
    if not args.timestamp:
        print("  no time-stamp: the signature is valid only while the certificate is")
    return 0


def put_in_place(partial, out, record, record_path, exe):
    """The signed file and its record at out and record_path, both or neither: the record goes
    first, and comes out again (an older one back) if the signed file cannot follow it."""
    older = os.path.join(os.path.dirname(record), "older.buildinfo")
    try:
        os.chmod(partial, stat.S_IMODE(os.stat(exe).st_mode))
        if os.path.isfile(record_path):
            os.link(record_path, older)
        os.replace(record, record_path)
    except OSError as e:
        raise Refused("cannot put the signed file at %s (%s)" % (out, e.strerror))
    try:
        os.replace(partial, out)
    except OSError as e:
        if os.path.exists(older):
            os.replace(older, record_path)
        else:
            os.remove(record_path)
        raise Refused("cannot put the signed file at %s (%s)" % (out, e.strerror))


@contextlib.contextmanager
def time_stamp_server(url):
    """The address osslsigncode is to ask for the time-stamp (None without --timestamp). One
    with a user name and password would show them on osslsigncode's command line to every user
    of the machine: a relay of ours on 127.0.0.1 takes osslsigncode's request instead and
    forwards it with them as HTTP basic authentication."""
    if not url or shown_url(url) == url:
        yield url
        return
    target = url if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://", url) else "http://" + url
    try:
        parts = urllib.parse.urlsplit(target)
    except ValueError:  # a "[" that opens no IPv6 address
        raise Refused("cannot read the time-stamp server's address %s" % shown_url(url))
    credentials = base64.b64encode(urllib.parse.unquote(parts.netloc.rpartition("@")[0])
                                   .encode()).decode()
    plain = shown_url(target)

    class Relay(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            request = urllib.request.Request(plain, data=query, headers={
                "Content-Type": "application/timestamp-query",
                "Authorization": "Basic " + credentials})
            try:
                with urllib.request.urlopen(request, timeout=60) as reply:
                    status, body = reply.status, reply.read()
            except urllib.error.HTTPError as e:
                status, body = e.code, b""
            except (OSError, ValueError, http.client.HTTPException):
                status, body = 502, b""
            try:
                self.send_response(status)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            except OSError:
                pass  # osslsigncode has hung up, on a failure already

        def log_message(self, *args):
            pass

    relay = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
    threading.Thread(target=relay.serve_forever, daemon=True).start()
    try:
        yield "http://127.0.0.1:%d/" % relay.server_address[1]
    finally:
        relay.shutdown()
        relay.server_close()


def shown_url(url):
    """The URL without any user name or password in it: without what stands before the last "@"
    of the part that names the server, scheme or none. Not with urllib, which finds no server
    in an address without a scheme and fails on a port that is no number, both of which
    osslsigncode tries."""
    return re.sub(r"^((?:[A-Za-z][A-Za-z0-9+.-]*:)?//)?[^/?#]*@", r"\1", url)
