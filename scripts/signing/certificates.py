"""Certificate checks: reading PEM files, whether a signer's certificate is fit to sign now, its
names, and whether a chain leads to a CA without certificates that need not be there."""

import calendar
import os
import re
import ssl
import time

from asn1crypto import pem

from .tools import Refused, run, tool_lines


def pem_certificates(data):
    """The DER of each PEM certificate in data."""
    try:
        return [der for kind, _, der in pem.unarmor(data, multiple=True) if kind == "CERTIFICATE"]
    except ValueError:
        return []


def certificate_file(path, what):
    """The DER of each PEM certificate in the file at path, of which there must be one."""
    try:
        with open(path, "rb") as f:
            found = pem_certificates(f.read())
    except FileNotFoundError:
        raise Refused("no %s at %s" % (what, path))
    except OSError as e:
        raise Refused("%s %s cannot be read (%s)" % (what, path, e.strerror))
    if not found:
        raise Refused("%s holds no PEM certificate" % path)
    return found


def certificate_public_key(der):
    code, out, _ = run(["openssl", "x509", "-inform", "DER", "-noout", "-pubkey"], stdin=der)
    return out if code == 0 else None


# Names as "CN = Vorla, O = ...", whatever openssl's default: 3.2 and later write "CN=Vorla".
NAME_FORM = ["-nameopt", "oneline"]


def check_certificate(der):
    """Refuses a signer certificate that no verifier would accept now. Returns its subject."""
    code, out, _ = run(["openssl", "x509", "-inform", "DER", "-noout", "-subject", "-dates",
                        "-ext", "extendedKeyUsage"] + NAME_FORM, stdin=der)
    if code != 0:
        raise Refused("the signer's certificate cannot be read")
    text = out.decode("utf-8", "replace")
    fields = dict(re.findall(r"^(subject|notBefore|notAfter)=(.*)$", text, re.M))
    subject = fields.get("subject", "?").strip()
    now = time.time()
    for name, bad, wording in (("notBefore", lambda t: t > now, "is not valid before"),
                               ("notAfter", lambda t: t < now, "expired on")):
        try:
            when = calendar.timegm(time.strptime(fields[name], "%b %d %H:%M:%S %Y GMT"))
        except (KeyError, ValueError):
            continue
        if bad(when):
            raise Refused("the certificate of %s %s %s" % (subject, wording, fields[name]))
    usage = re.search(r"Extended Key Usage:.*?\n\s+(.+)", text)
    if usage and "Code Signing" not in usage.group(1):
        raise Refused("the certificate of %s is not for code signing (extended key usage: %s)"
                      % (subject, usage.group(1).strip()))
    return subject


def chain_failure(signer, carried, ca, when, scratch):
    """Why the signer's certificate does not lead to ca through the carried ones (at the time
    when, or now), or None."""
    signer_pem = os.path.join(scratch, "signer.pem")
    carried_pem = os.path.join(scratch, "carried.pem")
    with open(signer_pem, "w") as f:
        f.write(ssl.DER_cert_to_PEM_cert(signer))
    with open(carried_pem, "w") as f:
        f.write("".join(ssl.DER_cert_to_PEM_cert(c) for c in carried))
    argv = ["openssl", "verify", "-CAfile", ca, "-untrusted", carried_pem]
    if when is not None:
        argv += ["-attime", str(when)]
    code, out, err = run(argv + [signer_pem])
    if code == 0:
        return None
    report = out.decode("utf-8", "replace") + "\n" + err
    reason = re.search(r"error \d+ at \d+ depth lookup: ?(.*)", report)
    return reason.group(1).strip() if reason else "openssl verify:\n" + tool_lines(report)


def strays(signed, ca_certificates, ca, when, scratch):
    """The certificates a SignedData carries that are neither its signer's, nor one in ca byte
    for byte, nor one without which the signer's chain to ca breaks. Certificates lie outside
    what the signer signs: any other is a place to hide data."""
    found = []
    for der in signed.certificates:
        if der == signed.signer or der in ca_certificates:
            continue
        without = [c for c in signed.certificates if c != der]
        if chain_failure(signed.signer, without, ca, when, scratch) is None:
            found.append(der)
    return found


def certificate_names(der):
    """The certificate's subject, issuer and serial number, as openssl shows them."""
    code, out, _ = run(["openssl", "x509", "-inform", "DER", "-noout", "-subject", "-issuer",
                        "-serial"] + NAME_FORM, stdin=der)
    fields = dict(re.findall(r"^(subject|issuer|serial)=(.*)$",
                             out.decode("utf-8", "replace"), re.M)) if code == 0 else {}
    return tuple(fields.get(name, "?").strip() for name in ("subject", "issuer", "serial"))
