"""Verifying: the signature, its chain and time-stamp, and that the signed file is the unsigned
build plus that signature and nothing else."""

import os
import re
import shutil
import ssl
import sys
import tempfile
import time

from . import DEFAULT_EXE
from .certificates import certificate_file, certificate_names, chain_failure, pem_certificates, \
    strays
from .pe import read_pe
from .record import why_digests_differ
from .signature import Signature
from .tools import Refused, need_tool, run, tool_lines

SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


def time_stamp_failure(signature, roots, scratch):
    """Why the time-stamp does not verify against roots at its own time, or None."""
    if signature.stamped_at is None:
        return "it cannot be read"
    token = os.path.join(scratch, "time-stamp.der")
    stamped = os.path.join(scratch, "signature-value")
    for name, data in ((token, signature.time_stamp), (stamped, signature.value)):
        with open(name, "wb") as f:
            f.write(data)
    # What an RFC 3161 time-stamp in Authenticode vouches for is the signature value.
    code, _, err = run(["openssl", "ts", "-verify", "-token_in", "-in", token, "-data", stamped,
                        "-CAfile", roots, "-attime", str(signature.stamped_at)])
    if code == 0:
        return None
    reason = re.search(r"Verify error: ?(.*)", err)
    return reason.group(1).strip() if reason else "openssl ts:\n" + tool_lines(err)


def verify(args):
    need_tool("openssl")
    need_tool("osslsigncode")
    if len(args.files) not in (1, 2):
        raise Refused("--verify takes FILE and at most one UNSIGNED")
    path = os.path.abspath(args.files[0])
    unsigned_path = os.path.abspath(args.files[1]) if len(args.files) > 1 else DEFAULT_EXE
    ca_certificates = certificate_file(args.ca, "CA file")
    signed = read_pe(path, "signed file")
    if not signed.signed:
        raise Refused("%s carries no signature" % path)
    unsigned = read_pe(unsigned_path, "unsigned build")
    if unsigned.signed:
        raise Refused("%s is signed itself; name the unsigned build" % unsigned_path)
    signature = Signature(signed.signature(), path)

    # The chain and the time-stamp are judged here with openssl, the signature and the digests by
    # osslsigncode, whose wording of a chain or time-stamp fault differs from one version to the
    # next.
    scratch = tempfile.mkdtemp(prefix="vorla-verify-")
    try:
        # A time-stamp server's certificate may come from a public root or from the same CA.
        tsa_roots = os.path.join(scratch, "tsa-roots.pem")
        system = b""
        if os.path.isfile(SYSTEM_ROOTS):
            with open(SYSTEM_ROOTS, "rb") as f:
                system = f.read() + b"\n"
        with open(tsa_roots, "wb") as out:
            out.write(system + "".join(map(ssl.DER_cert_to_PEM_cert, ca_certificates)).encode())
        tsa_certificates = pem_certificates(system) + ca_certificates
        stamp_failure = stamp_strays = None
        if signature.time_stamp:
            stamp_failure = time_stamp_failure(signature, tsa_roots, scratch)
            if not stamp_failure:
                stamp_strays = strays(signature.stamp, tsa_certificates, tsa_roots,
                                      signature.stamped_at, scratch)
        # A good time-stamp proves the certificate was good when the file was signed; without
        # one it must be good now.
        when = None if stamp_failure else signature.stamped_at
        chain = chain_failure(signature.signer, signature.certificates, args.ca, when, scratch)
        stray = [] if chain else strays(signature, ca_certificates, args.ca, when, scratch)
        code, stdout, stderr = run(["osslsigncode", "verify", "-CAfile", args.ca,
                                    "-TSA-CAfile", tsa_roots, "-in", path])
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    report = stdout.decode("utf-8", "replace") + "\n" + stderr

    def field(label):
        m = re.search(r"^\s*" + re.escape(label) + r"\s*:\s*(.*?)\s*$", report, re.M)
        return m.group(1) if m else None

    algorithm = field("Message digest algorithm")
    signed_digest = (field("Current message digest") or "").split(" ")[0].upper()
    calculated = (field("Calculated message digest") or "").split(" ")[0].upper()
    subject, issuer, serial = certificate_names(signature.signer)
    ours = signed.authenticode_digest()
    build = unsigned.authenticode_digest()

    print("%s" % path)
    print("  signer: %s" % subject)
    print("  issued by: %s (serial %s)" % (issuer, serial))
    for label, name in (("program", "Text description"), ("URL", "URL description"),
                        ("signing time", "Signing time")):
        if field(name):
            print("  %s: %s" % (label, field(name)))
    if signature.time_stamp is None:
        print("  time-stamp: none (valid only while the certificate is)")
    else:
        print("  time-stamp: %s%s" % (
            "unreadable" if signature.stamped_at is None
            else time.strftime("%b %d %H:%M:%S %Y GMT", time.gmtime(signature.stamped_at)),
            " (does not verify)" if stamp_failure else ""))
    print("  Authenticode SHA-256: %s" % ours)
    print("%s\n  Authenticode SHA-256: %s" % (unsigned_path, build))

    failures = []
    if chain:
        failures.append("the signer's certificate does not lead to %s (%s)" % (args.ca, chain))
    elif code != 0 or not re.search(r"^Signature verification: ok", report, re.M):
        failures.append("the signature does not verify against %s:\n%s"
                        % (args.ca, tool_lines(report)))
    if stamp_failure:
        failures.append("the time-stamp does not verify against the system's trusted roots "
                        "or %s (%s)" % (args.ca, stamp_failure))
    if signature.unsigned:
        failures.append("the signature carries unsigned attributes besides one time-stamp "
                        "(%s): they are in no digest and could carry anything"
                        % ", ".join(signature.unsigned))
    stamp = signature.stamp
    for what, found, anchors in (
            ("the signature", stray, "its signer's chain to %s" % args.ca),
            ("the time-stamp", stamp_strays or [], "its server's chain to the system's trusted "
             "roots or %s" % args.ca)):
        for der in found:
            failures.append("%s carries a certificate of %s that is not on %s (a copy of one "
                            "there must be identical to it): certificates are in no digest and "
                            "could carry anything" % (what, certificate_names(der)[0], anchors))
    for what, others in (("the signature", signature.others),
                         ("the time-stamp", stamp.others + ["unsigned attributes (%s)" % oid
                                                            for oid, _ in stamp.unsigned]
                          if stamp else [])):
        if others:
            failures.append("%s carries %s: they are in no digest and could carry anything"
                            % (what, ", ".join(others)))
    if algorithm != "SHA256":
        failures.append("the signature's digest is %s, not SHA-256" % (algorithm or "unknown"))
    if calculated and calculated != ours:
        failures.append("osslsigncode computes the file's digest as %s" % calculated)
    if signed_digest != ours:
        failures.append("the signature is over %s, not over this file"
                        % (signed_digest or "no readable digest"))
    if ours != build:
        failures.append("%s is not %s plus a signature: their Authenticode digests differ; %s"
                        % (path, unsigned_path, why_digests_differ(path, unsigned_path)))
    if failures:
        for f in failures:
            print("verify: FAILED: %s" % f, file=sys.stderr)
        return 1
    print("verify: OK: signed by %s, chained to %s; the file is %s plus a signature and "
          "nothing else" % (subject, args.ca, unsigned_path))
    return 0
