"""Keys in files: a PEM key beside its certificate chain, or a PKCS#12 file; each yields the
signer's certificate once the key is shown to belong to it."""

import os
import subprocess

from .certificates import certificate_file, certificate_public_key, pem_certificates
from .tools import Refused, run

def pem_signer(cert_path, key_path, password):
    """The signer's certificate for --cert/--key, after checking that the two fit."""
    certificates = certificate_file(cert_path, "certificate file")
    if not os.path.isfile(key_path):
        raise Refused("no key file at %s" % key_path)
    code, key, err = run(["openssl", "pkey", "-in", key_path, "-pubout", "-passin", "{passin}"],
                         password=password)
    if code != 0:
        if "password" in err:
            raise Refused("the key %s is encrypted, and %s" % (
                key_path, "the password is wrong" if password is not None
                else "no --password-file was given"))
        raise Refused("%s is not a private key in PEM form" % key_path)
    return matching_certificate(certificates, key, cert_path, key_path)


def pkcs12_signer(p12_path, password):
    """The signer's certificate from a PKCS#12 file, after checking it and its key."""
    if not os.path.isfile(p12_path):
        raise Refused("no PKCS#12 file at %s" % p12_path)
    # Files exported by older tools use ciphers that OpenSSL 3 keeps in its legacy provider.
    for legacy in ([], ["-legacy"]):
        base = ["openssl", "pkcs12", "-in", p12_path] + legacy
        code, _, err = run(base + ["-passin", "{passin}", "-noout"], password=password)
        if code == 0:
            break
        if "mac verify" in err.lower() or "invalid password" in err.lower():
            raise Refused("wrong password for %s%s" % (
                p12_path, "" if password is not None else " (none given: --password-file)"))
    else:
        raise Refused("%s is not a PKCS#12 file that openssl can read" % p12_path)
    code, certs, _ = run(base + ["-passin", "{passin}", "-nokeys"], password=password)
    certificates = pem_certificates(certs)
    if code != 0 or not certificates:
        raise Refused("%s holds no certificate" % p12_path)
    # The key goes from one openssl to the next through a pipe and leaves only as public key.
    read_end, write_end = os.pipe()
    try:
        if password is not None:
            os.write(write_end, password + b"\n")
        os.close(write_end)
        passin = "fd:%d" % read_end if password is not None else "pass:"
        export = subprocess.Popen(base + ["-passin", passin, "-nocerts", "-nodes"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, pass_fds=(read_end,))
        public = subprocess.run(["openssl", "pkey", "-pubout"], stdin=export.stdout,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        export.stdout.close()
        export.wait()
    finally:
        os.close(read_end)
    if export.returncode != 0 or public.returncode != 0:
        raise Refused("%s holds no private key" % p12_path)
    return matching_certificate(certificates, public.stdout, p12_path, p12_path)


def matching_certificate(certificates, public_key, cert_source, key_source):
    for candidate in certificates:
        if certificate_public_key(candidate) == public_key:
            return candidate
    raise Refused("the key in %s does not belong to %s in %s" % (
        key_source, "any certificate" if len(certificates) > 1 else "the certificate",
        cert_source))
