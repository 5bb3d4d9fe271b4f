"""scripts/sign: a signed exe that verifies, is the build plus a signature and nothing else, and
still runs; and the refusals that must leave nothing where the signed file would be.

Throwaway CAs, code-signing certificates and a time-stamp server on this machine are
made with openssl for each run; faketime makes the ones that are out of date now.

Usage: /usr/bin/python3 tests/build/test_signing.py [--exe build/windows/VorlaLogChecker.exe]
"""

import calendar
import contextlib
import hashlib
import http.server
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import pefile
from asn1crypto import cms, core, crl, parser, pem, x509

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "wine"))
import winehost  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
# The mutation check (tests/mutation/) runs these tests against mutated copies of sign.
SIGN = os.environ.get("SIGNING_TEST_SIGN") or os.path.join(ROOT, "scripts", "sign")
EXE = None  # set from the command line
# The build sign takes by default, beside it.
DEFAULT_EXE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(SIGN))), "build",
                           "windows", "VorlaLogChecker.exe")
SIGNING_TIME = 1767225600  # 2026-01-01 00:00:00 UTC
PASSWORD = "pw-Kd7#x 91"   # with a blank and a '#', which a shell or a config parser might eat
# A world that has aged since: its CA, signer and time-stamp server are made, and its files
# signed, this many days ago; the signer's certificate expired ten days after it was made.
AGED = -100
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"

scratch = None
files = {}
signed_path = None


def clock(days):
    """The command prefix that runs a program as if it were so many days from now."""
    return ["faketime", "-f", "%+dd" % days] if days else []


def openssl(*args, days=0, tool="openssl"):
    subprocess.run(clock(days) + [tool] + list(args), check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=scratch)


def make_certificates():
    def path(name):
        files[name] = os.path.join(scratch, name)
        return files[name]

    for name, text in (
            ("ext-code.cnf", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=codeSigning\n"),
            ("ext-tls.cnf", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"),
            ("ext-ocsp.cnf", "basicConstraints=CA:FALSE\nextendedKeyUsage=OCSPSigning\n"),
            ("ext-ca.cnf", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"),
            ("ext-tsa.cnf", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=critical,timeStamping\n"),
            ("password", PASSWORD + "\n"), ("password-crlf", PASSWORD + "\r\n"),
            ("wrong-password", PASSWORD + "x\n"), ("two-line-password", (PASSWORD + "\n") * 2)):
        write(path(name), text)
    # The CAs may sign revocation lists, as real ones may: a list that one signs passes
    # osslsigncode's own checks, so that only verify's refusal of such lists keeps it out.
    for ca, days in (("ca", 0), ("other-ca", 0), ("aged-ca", AGED)):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path(ca + ".key"),
                "-out", path(ca + ".pem"), "-days", "1000", "-subj", "/CN=Throwaway %s" % ca,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", days=days)
    write(path("ca-index"), "")
    write(path("ca.cnf"), "[ca]\ndefault_ca = vorla\n[vorla]\ndatabase = %s\ndefault_md = sha256\n"
          "default_crl_days = 30\n" % files["ca-index"])
    openssl("ca", "-gencrl", "-config", files["ca.cnf"], "-cert", files["ca.pem"],
            "-keyfile", files["ca.key"], "-out", path("ca-crl.pem"))
    for name, ext, ca, days in (
            ("signer", "ext-code.cnf", "ca", 0), ("tls", "ext-tls.cnf", "ca", 0),
            ("ocsp", "ext-ocsp.cnf", "ca", 0), ("future", "ext-code.cnf", "ca", 100),
            ("intermediate", "ext-ca.cnf", "ca", 0),
            ("deep", "ext-code.cnf", "intermediate", 0),
            ("stranger", "ext-code.cnf", "other-ca", 0), ("tsa", "ext-tsa.cnf", "ca", 0),
            ("other-tsa", "ext-tsa.cnf", "other-ca", 0),
            ("aged-signer", "ext-code.cnf", "aged-ca", AGED),
            ("aged-tsa", "ext-tsa.cnf", "aged-ca", AGED)):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", path(name + ".key"),
                "-out", path(name + ".csr"), "-subj", "/CN=Vorla Test %s/O=Vorla" % name)
        openssl("x509", "-req", "-in", files[name + ".csr"], "-CA", files[ca + ".pem"],
                "-CAkey", files[ca + ".key"], "-CAcreateserial", "-days", "10",
                "-extfile", files[ext], "-out", path(name + ".pem"), days=days)
    for chain, names in (
            # A signer from another CA that carries a certificate from ours along with its own.
            ("stranger-chain.pem", ("stranger", "signer")),
            # The maker's usual chain: the signer's certificate, then the CA's below the root.
            ("deep-chain.pem", ("deep", "intermediate")),
            # The same, as a file that lists the CA first.
            ("deep-chain-reversed.pem", ("intermediate", "deep")),
            # A chain file with a root that has nothing to do with the signer.
            ("foreign-chain.pem", ("signer", "other-ca")),
            ("stranger-carried-chain.pem", ("signer", "stranger")),
            ("aged-foreign-chain.pem", ("aged-signer", "other-ca"))):
        write(path(chain), b"".join(read(files[name + ".pem"]) for name in names))
    openssl("pkey", "-in", files["signer.key"], "-aes256", "-passout", "file:" + files["password"],
            "-out", path("signer-locked.key"))
    write_tsa_config()
    openssl("pkcs12", "-export", "-inkey", files["signer.key"], "-in", files["signer.pem"],
            "-certfile", files["ca.pem"], "-passout", "file:" + files["password"],
            "-out", path("signer.p12"))
    # A PKCS#12 file holds a key and certificates, each of which may be missing.
    openssl("pkcs12", "-export", "-inkey", files["signer.key"], "-nocerts",
            "-passout", "file:" + files["password"], "-out", path("key-only.p12"))
    openssl("pkcs12", "-export", "-in", files["signer.pem"], "-nokeys",
            "-passout", "file:" + files["password"], "-out", path("certificate-only.p12"))
    # Of the ciphers that older tools use; without a password; a key beside another's certificate.
    signer = ["-inkey", files["signer.key"], "-in", files["signer.pem"]]
    for name, more in (("legacy", signer + ["-legacy"]), ("open", signer + ["-passout", "pass:"]),
                       ("other-key", ["-inkey", files["tls.key"], "-nocerts", "-certfile",
                                      files["signer.pem"]])):
        openssl("pkcs12", "-export", "-passout", "file:" + files["password"], *more,
                "-out", path("signer-%s.p12" % name))


def write_tsa_config():
    """The time-stamp server's settings, which name files in scratch."""
    files["tsa-serial"], files["tsa.cnf"] = (os.path.join(scratch, name)
                                             for name in ("tsa-serial", "tsa.cnf"))
    reply = ("serial = %s\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
             "digests = sha1, sha256, sha384, sha512\ness_cert_id_alg = sha256\n"
             % files["tsa-serial"])
    # "carrying" also puts a certificate that is not on its chain into each token; "root-copy"
    # a copy of a root that the system trusts, which verify accepts.
    write(files["tsa.cnf"], "[tsa]\ndefault_tsa = vorla\n[vorla]\n%s[carrying]\n%scerts = %s\n"
          "[root-copy]\n%scerts = %s\n" % (reply, reply, files["other-ca.pem"], reply,
                                           os.path.join(scratch, "system-root.pem")))
    if os.path.isfile(SYSTEM_ROOTS):
        write(os.path.join(scratch, "system-root.pem"),  # the first of them
              pem.armor("CERTIFICATE", next(pem.unarmor(read(SYSTEM_ROOTS), True))[2]))


def sign(*args, days=0, env=None, tool=None, wrap=()):
    return subprocess.run(clock(days) + list(wrap) + [sys.executable, tool or SIGN] + list(args),
                          env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


authorizations = []  # the Content-Type of each request with an Authorization, and that


@contextlib.contextmanager
def time_stamp_server(tsa, days=0, section="vorla"):
    """An RFC 3161 time-stamp server on this machine, answering with openssl ts as tsa, at the
    time so many days from now, as the section of tsa.cnf says."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            authorizations.extend("%s %s" % (self.headers["Content-Type"], a)
                                  for a in filter(None, [self.headers["Authorization"]]))
            query = self.rfile.read(int(self.headers["Content-Length"]))
            reply = subprocess.run(clock(days) + [
                                    "openssl", "ts", "-reply", "-config", files["tsa.cnf"],
                                    "-section", section,
                                    "-queryfile", "/dev/stdin", "-signer", files[tsa + ".pem"],
                                    "-inkey", files[tsa + ".key"], "-out", "/dev/stdout"],
                                   input=query, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL).stdout
            self.send_response(200 if reply else 500)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d/" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


def sign_stamped(tsa, out, signer="signer", days=0, section="vorla", chain=None):
    with time_stamp_server(tsa, days, section) as url:
        result = sign("--cert", files[chain or signer + ".pem"], "--key", files[signer + ".key"],
                      "--timestamp", url, "--out", out, EXE, days=days)
    if result.returncode != 0:
        raise AssertionError("signing with a time-stamp failed:\n%s" % result.stderr)
    return read(out)


def sign_pem(chain, key, out, days=0, exe=None, at=SIGNING_TIME):
    """The signed file from the PEM files in chain and key, at the fixed signing time."""
    result = sign("--cert", files[chain], "--key", files[key], "--time", str(at),
                  "--out", out, exe or EXE, days=days)
    if result.returncode != 0:
        raise AssertionError("signing with %s failed:\n%s" % (chain, result.stderr))
    return read(out)


def osslsigncode_report(path):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", files["ca.pem"], "-in", path],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True).stdout


def signing_time(report, label="Signing time"):
    when = re.search(label + r": (\w+ +\d+ [\d:]+ \d+) GMT", report).group(1)
    return calendar.timegm(time.strptime(" ".join(when.split()), "%b %d %H:%M:%S %Y"))


def older_signed(name):
    """A folder of its own with a copy of the signed file in it: (its path, the copy's)."""
    os.makedirs(os.path.join(scratch, name))
    return os.path.join(scratch, name), shutil.copyfile(
        signed_path, os.path.join(scratch, name, "VorlaLogChecker.exe"))


def release_record(signed):
    return os.path.splitext(signed)[0] + ".buildinfo"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def certificate_table(pe):
    return pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]


def signature_of(data):
    """The signature in a signed file's certificate table, for asn1crypto to take apart."""
    der = data[certificate_table(pefile.PE(data=data, fast_load=True)).VirtualAddress + 8:]
    return cms.ContentInfo.load(der[:parser.peek(der)])


def with_signature(data, der, padding=b""):
    """The signed file with der as its signature, and padding after it within the table entry's
    length; zeros fill the entry to 8 bytes."""
    pe = pefile.PE(data=data, fast_load=True)
    table = certificate_table(pe)
    length = 8 + len(der) + len(padding)
    entry = struct.pack("<IHH", length, 0x0200, 0x0002) + der + padding + b"\0" * (-length % 8)
    table.Size = len(entry)
    return bytes(pe.write()[:table.VirtualAddress]) + entry


# -- the harness: every row's exit status, both streams and the files it changed ---------------

# The transcripts each row must give, recorded: `test_signing.py --record` writes them anew.
EXPECTED = os.path.join(HERE, "test_signing.expected")
RECORD = False
transcripts = {}
skipped = set()  # the tests some of whose rows the mutation check leaves out
build_hexes = None
DATE = re.compile(r"\b[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4} GMT\b")


def snapshot():
    """{path: what marks a change} for scratch, all of it, and the build's folder."""
    found = {}
    # The test's time-stamp server's serial and the tokens' store are theirs, not sign's.
    skip = (files["tsa-serial"], os.path.join(scratch, "tokens"))
    for top, deep in ((scratch, True), (os.path.dirname(EXE), False)):
        for base, folders, names in os.walk(top):
            folders[:] = [f for f in folders if os.path.join(base, f) not in skip]
            for name in [n for n in names if os.path.join(base, n) not in skip] + folders:
                st = os.lstat(os.path.join(base, name))
                # A folder's size and time say what its entries say, as each file system counts.
                found[os.path.join(base, name) + "/" * stat.S_ISDIR(st.st_mode)] = (st.st_mode,
                    st.st_ino) + ((st.st_size, st.st_mtime_ns) if name not in folders else ())
            if not deep:
                break
    return found


def stable(text):
    """Text with what differs between runs named: paths, digests and serials, dates but the
    signing time, ports and sizes, temporary names."""
    global build_hexes
    sign_root = os.path.dirname(os.path.dirname(os.path.abspath(SIGN)))
    for path, name in sorted(((scratch, "$SCRATCH"), (EXE, "$EXE"), (DEFAULT_EXE, "$EXE"),
                              (sign_root, "$ROOT"), (os.path.dirname(EXE), "$BUILD")),
                             key=lambda p: -len(p[0])):
        text = text.replace(path, name)
    # The build's SHA-256 and Authenticode digest (as osslsigncode computes it) by name, the
    # others numbered.
    build_hexes = build_hexes or {hashlib.sha256(read(EXE)).hexdigest().upper(): "sha256 of the "
                                  "build", re.search(r"Calculated message digest\s*:\s*(\w+)",
                                  osslsigncode_report(signed_path))[1].upper(): "digest of the "
                                  "build"}
    hexes = dict(build_hexes)
    text = re.sub(r"\b[0-9A-Fa-f]{16,}\b", lambda m: "<%s>" % hexes.setdefault(
        m.group().upper(), "hex%d" % (len(hexes) - 1)), text)
    text = DATE.sub(lambda m: m.group() if m.group() == "Jan  1 00:00:00 2026 GMT"
                    else "<date>", text)
    text = re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:<port>", text)
    # Debian 13's osslsigncode words a time-stamp server's failed reply otherwise than 12's.
    text = text.replace("Failed to convert timestamp reply", "HTTP failure: Failed to get data")
    text = re.sub(r"(size: )\d+( bytes, the signature adds )\d+", r"\1<n>\2<n>", text)
    return re.sub(r"(\.signing-|tmpdir-|vorla-verify-)\w+", r"\1<tmp>", text)


def observe(test, label, args, env=None, days=0, tool=None, wrap=()):
    """Runs sign with args as one row of test, and compares its exit status, both streams and
    the files it made, changed or removed with the row's recorded transcript."""
    tmp = tempfile.mkdtemp(prefix="tmpdir-", dir=scratch)
    before = snapshot()
    result = sign(*args, days=days, wrap=wrap, env=dict(env or os.environ, TMPDIR=tmp), tool=tool)
    after = snapshot()
    changed = ["%s %s" % (mark, path) for path in sorted(set(before) | set(after))
               for mark in ["+" if path not in before else "-" if path not in after
                            else "~" if before[path] != after[path] else ""] if mark]
    changed = [line for entry in changed for line in [entry] + (  # and a record, line by line
        ["  " + text for text in read(entry[2:]).decode("utf-8", "replace").splitlines()]
        if entry[0] in "+~" and entry.endswith(".buildinfo")
        and os.path.getsize(entry[2:]) < 8192 else [])]  # not a signed file named so
    text = stable("exit %d\n%s" % (result.returncode, "".join(
        "%s:\n%s" % (what, "".join("  %s\n" % line for line in lines))
        for what, lines in (("stdout", result.stdout.splitlines()),
                            ("stderr", result.stderr.splitlines()), ("files", changed))
        if lines)))
    key, test.maxDiff = "%s: %s" % (test.id().split(".", 1)[1], label), None
    if RECORD:
        transcripts[key] = text
    else:
        test.assertEqual(text, (transcripts or transcripts.update(recorded()) or transcripts)
                         .get(key, "(none recorded)\n"), key)
    return result


def recorded():
    """{key: transcript} as EXPECTED holds them."""
    parts = read(EXPECTED).decode().split("\n## ")[1:] if os.path.isfile(EXPECTED) else []
    return dict(part.split("\n", 1) for part in parts)


def write_transcripts():
    ran = {key.split(": ", 1)[0] for key in transcripts}  # whose rows all went through again
    kept = dict({k: v for k, v in recorded().items() if k.split(": ")[0] not in ran}, **transcripts)
    with open(EXPECTED, "w") as f:
        f.write("# What each row of test_signing.py must give: its exit status, both streams and "
                "the files it\n# made (+), changed (~) or removed (-). Written by --record.\n")
        f.write("".join("\n## %s\n%s" % item for item in sorted(kept.items())))


def setUpModule():
    global scratch, signed_path
    missing = [tool for tool in ("openssl", "osslsigncode") if shutil.which(tool) is None]
    assert not missing, "%s not installed (scripts/setup installs them)" % " and ".join(missing)
    scratch = tempfile.mkdtemp(prefix="vorla-sign-")
    unittest.addModuleCleanup(shutil.rmtree, scratch, ignore_errors=True)
    signed_path = os.path.join(scratch, "signed", "VorlaLogChecker.exe")
    make_certificates()
    make_tokens()
    result = sign("--pkcs12", files["signer.p12"], "--password-file", files["password"],
                  "--time", str(SIGNING_TIME), "--out", signed_path, EXE)
    if result.returncode != 0:
        raise AssertionError("signing failed:\n%s%s" % (result.stdout, result.stderr))


def verify_cases():
    """The verify table's rows but its signed row, the files they name made in scratch with
    sign (by the mutation check once a run)."""
    data = read(signed_path)
    code = next(s for s in pefile.PE(data=data, fast_load=True).sections if s.IMAGE_SCN_MEM_EXECUTE)
    other_build, tampered = bytearray(read(EXE)), bytearray(data)
    for changed in (other_build, tampered):
        changed[code.PointerToRawData + 16] ^= 0x01
    info = signature_of(data)
    # Outside what the signer signs: the signature value (which only its check guards),
    # the table's padding, further signers and the carried certificates.
    value = info["content"]["signer_infos"][0]["signature"].native
    flipped = bytearray(data)
    flipped[data.find(value) + len(value) // 2] ^= 0x10
    alone = sign_pem("signer.pem", "signer.key", os.path.join(scratch, "alone-too.exe"))
    # A signature whose length is a multiple of 8 leaves no room for padding.
    roomy = next(f for f in (data, alone) if len(signature_of(f).dump()) % 8)
    der = signature_of(roomy).dump()
    padded = with_signature(roomy, der, b"\0" * (-len(der) % 8 - 1) + b"\x01")
    ca = pem.unarmor(read(files["ca.pem"]))[2]
    key = x509.Certificate.load(ca)["tbs_certificate"]["subject_public_key_info"].dump()
    altered = bytearray(data)
    altered[data.find(key) + len(key) // 2] ^= 0x01
    assert ca in data
    stranger = sign_pem("stranger-chain.pem", "stranger.key", os.path.join(scratch, "stranger.exe"))
    signers = info["content"]["signer_infos"]
    info["content"]["signer_infos"] = cms.SignerInfos(
        [signers[0], signature_of(stranger)["content"]["signer_infos"][0]])
    two_signers = with_signature(data, info.dump(force=True))
    foreign = sign_pem("foreign-chain.pem", "signer.key", os.path.join(scratch, "foreign.exe"))
    aged = sign_pem("aged-signer.pem", "aged-signer.key", os.path.join(scratch, "aged.exe"),
                    days=AGED + 1)
    other_path = os.path.join(scratch, "other-build.exe")
    write(other_path, other_build)
    # The same other build, beside a record of the release's toolchain or of another one.
    record = read(release_record(signed_path))
    # A release signed from a build that had no toolchain.txt beside it.
    no_toolchain = os.path.join(scratch, "no-toolchain.exe")
    sign("--cert", files["signer.pem"], "--key", files["signer.key"], "--out", no_toolchain,
         other_path)
    released = [line.strip() for line in record.decode().splitlines() if line.startswith(" ")]
    other_toolchain = [line.replace("12.2.0-14+deb12u1+25.2+b1", "14.2.0-19+27+b1")
                       for line in released if not line.startswith("lld-")]
    # A comment there is no package, whatever it holds; a blank after a line is none of it.
    for name, toolchain in (("same-toolchain", ["# copied from a record: lld-14=0",
                                                released[0] + " ", ""] + released[1:]),
                            ("other-toolchain", other_toolchain + ["lld-19=1:19.1.7-3", "odd=1=2"]),
                            ("no-text-toolchain", ["lld-14=\udcff"])):
        os.makedirs(os.path.join(scratch, name))
        shutil.copyfile(other_path, os.path.join(scratch, name, "VorlaLogChecker.exe"))
        write(os.path.join(scratch, name, "toolchain.txt"), "".join(
            line + "\n" for line in toolchain).encode("utf-8", "surrogateescape"))
    same, other = (os.path.join(scratch, name, "VorlaLogChecker.exe")
                   for name in ("same-toolchain", "other-toolchain"))
    # Fields named like the toolchain's, a line after its name, no line break at its end.
    odd_record = ("Format: 1.0\nX-Toolchain:\n lld-14=9\nToolchain: root=build\n"
                  + "\n".join(" " + line for line in released)).encode()
    blob = os.path.join(scratch, "blob.exe")
    openssl("add", "-addUnauthenticatedBlob", "-in", signed_path, "-out", blob, tool="osslsigncode")
    strange_stamp = sign_stamped("other-tsa", os.path.join(scratch, "strange-stamp.exe"))
    carrying_stamp = sign_stamped("tsa", os.path.join(scratch, "carrying-stamp.exe"),
                                  section="carrying")
    # Judged now, the chain of a signer expired since fails with or without any carried
    # certificate, so that none would look superfluous: the time-stamp's time must be used.
    aged_foreign = sign_stamped("aged-tsa", os.path.join(scratch, "aged-foreign.exe"),
                                "aged-signer", days=AGED + 1,
                                chain="aged-foreign-chain.pem")
    # The same for the time-stamp's own chain, whose certificate expired since too.
    aged_carrying = sign_stamped("aged-tsa", os.path.join(scratch, "aged-carrying.exe"),
                                 "aged-signer", days=AGED + 1, section="carrying")
    stamped = sign_stamped("tsa", os.path.join(scratch, "stamped-too.exe"))
    info = signature_of(stamped)
    attribute = info["content"]["signer_infos"][0]["unsigned_attrs"][0]
    token = attribute["values"][0]
    attribute["values"] = [token, token]
    two_tokens = with_signature(stamped, info.dump())
    info = signature_of(stamped)
    token = info["content"]["signer_infos"][0]["unsigned_attrs"][0]["values"][0]
    token["content"]["signer_infos"][0]["unsigned_attrs"] = cms.CMSAttributes([
        cms.CMSAttribute({"type": "1.2.3.4.%d" % n, "values": [core.OctetString(b"payload")]})
        for n in (5, 6)])
    unsigned_in_stamp = with_signature(stamped, info.dump())
    info = signature_of(data)
    info["content"]["crls"] = cms.RevocationInfoChoices(
        [crl.CertificateList.load(pem.unarmor(read(files["ca-crl.pem"]))[2])])
    with_crl = with_signature(data, info.dump())
    # Parameters to the algorithms that the signature names, which are no more signed than the
    # rest: in the SignedData's list of digest algorithms ahead of all else, and the signer's own
    # digest and signature algorithms. An empty OCTET STRING for the NULL keeps the length.
    sha256 = bytes.fromhex("300d06096086480165030402010500")
    rsa = bytes.fromhex("300d06092a864886f70d0101010500")
    table_at = certificate_table(pefile.PE(data=data, fast_load=True)).VirtualAddress
    pe = pefile.PE(data=data, fast_load=True)
    certificate_table(pe).Size *= 2
    two_entries = bytes(pe.write()) + data[table_at:]
    certificate_table(pe).Size = len(data) - table_at + 8
    past_the_end = bytes(pe.write())
    # The build cut short right after its certificate-table entry, and that with the
    # signature's table right there.
    entry_end = certificate_table(pe).get_file_offset() + 8
    cut = os.path.join(scratch, "cut-after-entry.exe")
    write(cut, read(EXE)[:entry_end])
    certificate_table(pe).VirtualAddress = entry_end
    certificate_table(pe).Size = len(data) - table_at
    table_after_entry = bytes(pe.write())[:entry_end] + data[table_at:]
    info = signature_of(stamped)
    attributes = info["content"]["signer_infos"][0]["unsigned_attrs"]
    info["content"]["signer_infos"][0]["unsigned_attrs"] = cms.CMSAttributes([attributes[0]] * 3)
    three_stamps = with_signature(stamped, info.dump(force=True))
    info = signature_of(data)
    info["content"]["certificates"] = cms.CertificateSet(
        [c for c in info["content"]["certificates"]
         if c.chosen.subject.native["common_name"] != "Vorla Test signer"])
    no_signer = with_signature(data, info.dump(force=True))
    info = signature_of(stamped)
    token = info["content"]["signer_infos"][0]["unsigned_attrs"][0]["values"][0]
    token["content"]["encap_content_info"]["content_type"] = "data"
    stamp_of_data = with_signature(stamped, info.dump(force=True))
    stranger_carried = sign_pem("stranger-carried-chain.pem", "signer.key",
                                os.path.join(scratch, "stranger-carried.exe"))
    signer_at = data.index(signature_of(data)["content"]["signer_infos"][0].dump())

    def with_parameters(algorithm, start):
        at = data.index(algorithm, start) + len(algorithm) - 2
        return data[:at] + b"\x04" + data[at + 1:]

    cases = [  # label, file[, unsigned build (the build)[, its record (none)[, CA (ca.pem)]]]
        ("a byte of code changed after signing", bytes(tampered)),
        ("a certificate table that reaches past the end of the file", past_the_end),
        ("a certificate table of the entry's header alone", with_signature(data, b"")),
        ("a signature that is no PKCS#7",
         with_signature(data, core.OctetString(b"payload!").dump())),
        ("an unsigned build that ends with its certificate-table entry", data, cut),
        ("a certificate table right after its entry", table_after_entry, cut),
        ("bytes after the certificate table", data + b"payload!"),
        ("a signature without its signer's certificate", no_signer),
        ("a time-stamp over data that is no time-stamp", stamp_of_data),
        ("three time-stamps", three_stamps),
        ("a certificate from another CA carried that is not on the chain", stranger_carried),
        ("one bit of the signature value changed", bytes(flipped)),
        ("another CA", data, EXE, None, files["other-ca.pem"]),
        ("a signer from another CA, carrying a certificate from this one", stranger),
        ("a signer besides the one from this CA", two_signers),
        ("a certificate carried that is not on the chain", foreign),
        ("the carried copy of the CA changed in its key", bytes(altered)),
        ("a certificate in the time-stamp that is not on its chain", carrying_stamp),
        ("a time-stamp, from a certificate expired since, and a certificate off its chain",
         aged_foreign, EXE, None, files["aged-ca.pem"]),
        ("a time-stamp, from a certificate expired since, that carries a certificate off its "
         "chain", aged_carrying, EXE, None, files["aged-ca.pem"]),
        ("a revocation list, good and from the CA", with_crl),
        ("parameters to the digest algorithm", with_parameters(sha256, table_at)),
        ("parameters to the signer's digest algorithm", with_parameters(sha256, signer_at)),
        ("parameters to the signer's signature algorithm", with_parameters(rsa, signer_at)),
        ("no time-stamp, from a certificate expired since", aged, EXE, None, files["aged-ca.pem"]),
        ("a time-stamp from a server that neither the system nor the CA knows", strange_stamp),
        ("data added to the signature, outside what it signs", read(blob)),
        ("a time-stamp attribute that holds two tokens", two_tokens),
        ("data added to the time-stamp, outside what its server signs", unsigned_in_stamp),
        ("another build as the unsigned one", data, other_path),
        ("another build, from the release's toolchain", data, same, record),
        ("another build, from another toolchain", data, other, record),
        ("another build, without the release's record", data, other),
        ("another build, without a toolchain.txt beside it", data, other_path, record),
        ("another build, and a release record that names no toolchain", data, other,
         read(release_record(no_toolchain))),
        ("another build, and a record without a toolchain field", data, other, b"Format: 1.0\n"),
        ("another build, from the release's toolchain, and a record laid out oddly", data, same,
         odd_record),
        ("another build, and a release record that is no text", data, same, b"\xff" + record),
        ("another build, and a toolchain.txt that is no text", data,
         os.path.join(scratch, "no-text-toolchain", "VorlaLogChecker.exe"), record),
        ("the signed file as the unsigned one", data, signed_path),
        ("bytes hidden in the certificate table",
         with_signature(data, signature_of(data).dump(), b"payload!")),
        ("a byte other than zero in the padding", padded),
        ("a byte other than zero first in the padding",
         with_signature(roomy, der, b"\x01" + b"\0" * (-len(der) % 8 - 1))),
        # Its length written in more bytes than it needs (BER), so that the signature ends
        # on 8 bytes and the padding is 8 zeros: more than any signer puts there.
        ("a signature padded with exactly 8 zeros", with_signature(
            data, der[:1] + bytes([0x82 + -len(der) % 8]) + bytes(-len(der) % 8) + der[2:],
            b"\0" * 8)),
        ("a second signature in the certificate table", two_entries),
        ("the unsigned build itself", read(EXE)),
    ]
    return cases


class SignedFile(unittest.TestCase):
    def test_verifies_and_is_the_build_plus_a_signature(self):
        observe(self, "the signed file and the build",
                ["--verify", "--ca", files["ca.pem"], signed_path, EXE])
        # UNSIGNED defaults to the build beside sign.
        if os.path.isfile(DEFAULT_EXE) and os.path.samefile(DEFAULT_EXE, EXE):
            observe(self, "the signed file alone", ["--verify", "--ca", files["ca.pem"],
                                                    signed_path])
        # Independently of the script's own digest: osslsigncode's removal of the signature
        # gives back the build, but for the PE checksum, which signing may rewrite.
        stripped = os.path.join(scratch, "stripped.exe")
        openssl("remove-signature", "-in", signed_path, "-out", stripped, tool="osslsigncode")
        build, back = bytearray(read(EXE)), bytearray(read(stripped))
        at = pefile.PE(data=bytes(build), fast_load=True).OPTIONAL_HEADER.get_field_absolute_offset(
            "CheckSum")
        build[at:at + 4] = back[at:at + 4] = b"\0\0\0\0"
        self.assertEqual(back, build)

    def test_other_ways_of_signing_verify(self):
        # Verify takes no certificate that the signature carries on trust, but these are all
        # the signer's own or on its chain.
        alone, deep, reversed_chain, aged, odd = (
            os.path.join(scratch, name + ".exe")
            for name in ("alone", "deep", "deep-reversed", "aged-stamped", "odd"))
        sign_pem("signer.pem", "signer.key", alone)
        sign_pem("deep-chain.pem", "deep.key", deep)
        # Its release record must not take the place of a signed file named like one.
        named = os.path.join(scratch, "named.buildinfo")
        observe(self, "signing a file named .buildinfo", ["--cert", files["signer.pem"], "--key",
                                                          files["signer.key"], "--out", named,
                                                          "--time", str(SIGNING_TIME), EXE])
        sign_pem("deep-chain-reversed.pem", "deep.key", reversed_chain)
        sign_stamped("aged-tsa", aged, "aged-signer", days=AGED + 1)
        # A linker that leaves a COFF string table after the sections ends the file where the
        # strings end, not on 8 bytes; Authenticode hashes it as if zeros filled it up to 8.
        build = read(EXE)
        pe = pefile.PE(data=build, fast_load=True)
        strings = b".rdata$zzz\0"
        pe.FILE_HEADER.PointerToSymbolTable = len(build)
        odd_build = os.path.join(scratch, "odd-build.exe")
        write(odd_build, bytes(pe.write()) + struct.pack("<I", 4 + len(strings)) + strings)
        self.assertTrue(os.path.getsize(odd_build) % 8)
        sign_pem("signer.pem", "signer.key", odd, exe=odd_build)
        root_copy = os.path.join(scratch, "root-copy.exe")
        if os.path.isfile(SYSTEM_ROOTS):
            sign_stamped("tsa", root_copy, section="root-copy")
        # A system whose trusted roots are no PEM: put in their place in a namespace of its own.
        no_pem = ["unshare", "-rm", "sh", "-c", 'mount --bind "$0" %s && exec "$@"' % SYSTEM_ROOTS,
                  files["password"]]
        for label, ca, path, unsigned, *wrap in (
                ("the signer's certificate alone", "ca", alone, EXE),
                ("a chain through an intermediate CA", "ca", deep, EXE),
                ("a chain file that lists the intermediate CA first", "ca", reversed_chain, EXE),
                # The time-stamp vouches that the certificate was good then; a signature
                # without one is refused (see the refusals of verify).
                ("a time-stamp, from a certificate expired since", "aged-ca", aged, EXE),
                ("a build whose length is not a multiple of 8", "ca", odd, odd_build),
                ("a signed file named .buildinfo", "ca", named, EXE),
                ("a time-stamp carrying a copy of a root the system trusts", "ca", root_copy, EXE),
                ("system roots that are no PEM", "ca", signed_path, EXE, no_pem)):
            with self.subTest(label):
                if not os.path.isfile(path) or wrap and subprocess.run(
                        wrap[0] + ["true"]).returncode:
                    self.skipTest("no %s, or no namespace of its own" % SYSTEM_ROOTS)
                observe(self, label, ["--verify", "--ca", files[ca + ".pem"], path, unsigned],
                        wrap=(wrap or [()])[0])

    def test_signature_is_sha256_with_name_address_and_fixed_time(self):
        report = osslsigncode_report(signed_path)
        description = next(table.entries[b"FileDescription"].decode()
                           for info in pefile.PE(EXE).FileInfo[0] if info.Key == b"StringFileInfo"
                           for table in info.StringTable)
        self.assertRegex(report, r"Message digest algorithm\s*:\s*SHA256")
        self.assertIn("Text description: %s\n" % description, report)
        self.assertIn("URL description: http://www.vorla.eu/\n", report)
        # A company's signature, as every build has stated, not a private person's.
        self.assertIn("Microsoft Commercial Code Signing purpose", report)
        self.assertEqual(signing_time(report), SIGNING_TIME)

    def test_same_build_key_and_time_give_same_bytes(self):
        again = os.path.join(scratch, "again", "VorlaLogChecker.exe")
        result = observe(self, "PKCS#12", ["--pkcs12", files["signer.p12"], "--password-file",
                                           files["password"], "--time", str(SIGNING_TIME),
                                           "--out", again, EXE])
        self.assertEqual(read(again), read(signed_path))
        self.assertIn("size: %d bytes, the signature adds %d\n" % (
            len(read(again)), len(read(again)) - len(read(EXE))), result.stdout)
        copies = [sign_pem("signer.pem", "signer.key", os.path.join(scratch, "pem-%d.exe" % n))
                  for n in (1, 2)]
        self.assertEqual(copies[0], copies[1])

    def test_password_is_on_no_command_line(self):
        # Wrappers first on PATH record what each openssl and osslsigncode is started with.
        tools = os.path.join(scratch, "recording")
        log = os.path.join(tools, "command-lines")
        os.makedirs(tools)
        write(log, "")  # there before any row, so that each row that runs a tool changes it
        for tool in ("openssl", "osslsigncode"):
            with open(os.path.join(tools, tool), "w") as f:
                f.write('#!/bin/sh\nprintf "%%s\\n" "${0##*/} $*" >>"%s"\nexec %s "$@"\n'
                        % (log, shutil.which(tool)))
            os.chmod(os.path.join(tools, tool), 0o755)
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
        user, password = "ts-user", "ts-Pw91"  # of the time-stamp server
        p12, credentials = ["--pkcs12", files["signer.p12"]], "%s:%s@" % (user, password)
        for label, key, password_file, server in (
                ("PKCS#12", p12, "password", None),
                # A password file written on Windows.
                ("encrypted key with a password line that ends in CRLF",
                 ["--cert", files["signer.pem"], "--key", files["signer-locked.key"]],
                 "password-crlf", None),
                # The server's user name and password go to it, and to no command line.
                ("a time-stamp server's user name and password", p12, "password",
                 "http://" + credentials),
                ("the same, its address without a scheme", p12, "password", credentials)):
            with self.subTest(label), time_stamp_server("tsa") as url:
                out = os.path.join(tools, label.replace(" ", "-") + ".exe")
                stamp = ["--timestamp", url.replace("http://", server)] if server else []
                del authorizations[:]
                observe(self, label, key + ["--password-file", files[password_file]]
                        + stamp + ["--out", out, EXE], env=env)
                self.assertEqual(authorizations, ["application/timestamp-query Basic "
                                                  "dHMtdXNlcjp0cy1Qdzkx"] * bool(stamp))
        lines = read(log).decode() if os.path.isfile(log) else ""
        for started in ("openssl pkcs12", "openssl pkey", "osslsigncode sign") * (
                self.id() not in skipped):
            self.assertIn(started, lines)
        for secret in (PASSWORD, user, password):
            self.assertNotIn(secret, lines)

    def test_verify_fails_unless_all_holds(self):
        cases = verify_cases()
        with self.subTest("signing a build without a toolchain.txt"):  # as verify_cases does
            observe(self, "signing a build without a toolchain.txt", [
                "--cert", files["signer.pem"], "--key", files["signer.key"], "--out", os.path.join(
                    scratch, "no-toolchain-row.exe"), os.path.join(scratch, "other-build.exe")])
        for label, candidate, *rest in cases:
            unsigned, record, ca = rest + [EXE, None, files["ca.pem"]][len(rest):]
            with self.subTest(label):
                path = os.path.join(scratch, "candidate.exe")
                write(path, candidate)
                write(release_record(path), record or b"")
                if record is None:
                    os.remove(release_record(path))
                observe(self, label, ["--verify", "--ca", ca, path, unsigned])

    def test_time_stamped_signature_verifies_and_shows_the_time(self):
        stamped = os.path.join(scratch, "stamped", "VorlaLogChecker.exe")
        start = time.time()
        sign_stamped("tsa", stamped)
        end = time.time()
        # In UTC, as it says, on a machine whose clock is set to a zone far from it.
        result = observe(self, "verified", ["--verify", "--ca", files["ca.pem"], stamped, EXE],
                         env=dict(os.environ, TZ="VLT-14"))
        when = signing_time(result.stdout, "time-stamp")
        self.assertTrue(int(start) - 2 <= when <= end + 2, result.stdout)

    def test_exe_facts_hold_for_the_signed_file(self):
        result = subprocess.run([sys.executable, os.path.join(HERE, "test_exe_facts.py"),
                                 "--exe", signed_path], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)


class Refusals(unittest.TestCase):
    """Each bad input: a message naming the fault, exit 1, and an older signed file where the
    new one would go left exactly as it was, with nothing beside it."""

    def test_bad_certificate_key_password_or_server(self):
        with socket.create_server(("127.0.0.1", 0)) as s:  # a port nothing listens on, closed
            closed_port = s.getsockname()[1]
        pair = lambda cert, key=None: ["--cert", files[cert + ".pem"], "--key",
                                       files[(key or cert) + ".key"]]
        signer = pair("signer")
        user, password = "ts-user", "ts-Pw91"  # of the time-stamp server
        closed, secret = "127.0.0.1:%d/" % closed_port, "%s:%s@" % (user, password)
        # The build with its optional header's magic neither PE32's nor PE32+'s, and cut short
        # within its certificate-table entry.
        build = read(EXE)
        header = pefile.PE(data=build, fast_load=True).OPTIONAL_HEADER
        magic_at = header.get_field_absolute_offset("Magic")
        no_pe32, cut = os.path.join(scratch, "no-pe32.exe"), os.path.join(scratch, "cut.exe")
        write(no_pe32, build[:magic_at] + struct.pack("<H", 0x107) + build[magic_at + 2:])
        write(cut, build[:header.DATA_DIRECTORY[4].get_file_offset() + 4])
        # An older signed file whose record's path is a folder; a build named like a record.
        os.makedirs(os.path.join(older_signed("record-folder")[0], "VorlaLogChecker.buildinfo"))
        os.makedirs(os.path.join(scratch, "older-record", "VorlaLogChecker.exe"))
        shutil.copy(release_record(signed_path), os.path.join(scratch, "older-record"))
        named_build = os.path.join(scratch, "named-build", "VorlaLogChecker.buildinfo")
        os.makedirs(os.path.dirname(named_build))
        shutil.copyfile(EXE, named_build)
        cases = [  # label, options[, the file to sign[, --out]]
            ("missing certificate", ["--cert", files["signer.pem"] + ".gone", "--key",
                                     files["signer.key"]]),
            ("a key as certificate", ["--cert", files["signer.key"], "--key", files["signer.key"]]),
            ("missing PKCS#12", ["--pkcs12", files["signer.p12"] + ".gone"]),
            ("key gone", ["--cert", files["signer.pem"], "--key", files["signer.key"] + ".gone"]),
            ("a certificate as key", ["--cert", files["signer.pem"], "--key", files["signer.pem"]]),
            ("an encrypted key and no password", ["--cert", files["signer.pem"], "--key",
                                                  files["signer-locked.key"]]),
            ("an encrypted key and a wrong password",
             ["--cert", files["signer.pem"], "--key", files["signer-locked.key"],
              "--password-file", files["wrong-password"]]),
            ("a folder as certificate", ["--cert", scratch, "--key", files["signer.key"]]),
            ("a PEM certificate as PKCS#12", ["--pkcs12", files["signer.pem"]]),
            ("wrong password", ["--pkcs12", files["signer.p12"], "--password-file",
                                files["wrong-password"]]),
            ("no password", ["--pkcs12", files["signer.p12"]]),
            ("missing password file", ["--pkcs12", files["signer.p12"], "--password-file",
                                       files["password"] + ".gone"]),
            ("a folder as password file", ["--pkcs12", files["signer.p12"], "--password-file",
                                           scratch]),
            ("PKCS#12 without a certificate", ["--pkcs12", files["key-only.p12"],
                                               "--password-file", files["password"]]),
            ("PKCS#12 without a key", ["--pkcs12", files["certificate-only.p12"],
                                       "--password-file", files["password"]]),
            ("a password file of two lines", ["--pkcs12", files["signer.p12"], "--password-file",
                                              files["two-line-password"]]),
            ("key of another certificate", pair("signer", "tls")),
            ("key of no certificate in a chain file", pair("deep-chain", "signer")),
            ("certificate for TLS servers", pair("tls")),
            ("certificate for OCSP responses", pair("ocsp")),
            ("certificate expired", pair("aged-signer")),
            ("certificate not valid yet", pair("future")),
            ("time-stamp server out of reach", signer + ["--timestamp", "http://" + closed]),
            ("time-stamp server out of reach, its address with a user and password",
             signer + ["--timestamp", "http://" + secret + closed]),
            ("the same, without http://", signer + ["--timestamp", secret + closed]),
            ("the same, with // alone", signer + ["--timestamp", "//" + secret + closed]),
            ("an @ in the time-stamp server's path", signer + ["--timestamp", closed + "a@b"]),
            ("the same, with a port that is no number",
             signer + ["--timestamp", "http://%s127.0.0.1:x/" % secret]),
            ("the same, with a [ that opens no IPv6 address",
             signer + ["--timestamp", "http://%s[127.0.0.1/" % secret]),
            ("a file signed already", signer, signed_path),
            ("a file that is no program", signer, files["ca.pem"]),
            ("a folder as program", signer, scratch),
            ("--out inside a file", signer, EXE, "VorlaLogChecker.exe/signed.exe"),
            ("--out that names a folder", signer, EXE, "."),
            ("a program that is neither PE32 nor PE32+", signer, no_pe32),
            ("a program cut short in its header", signer, cut),
            ("the record's path a folder", signer, EXE, "../record-folder/VorlaLogChecker.exe"),
            ("the signed file's path a folder, an older record beside it", signer, EXE,
             "../older-record/VorlaLogChecker.exe"),
            ("a build named .buildinfo, --out the .exe beside it", signer, named_build,
             "../named-build/VorlaLogChecker.exe"),
            ("no program at the path given", signer, os.path.join(scratch, "gone.exe")),
        ]
        for label, args, *exe in cases:
            with self.subTest(label):
                folder, out = older_signed("refused-" + label.replace(" ", "-"))
                # The signed file goes where the row's second file says, if it names one.
                target = os.path.join(folder, exe[1]) if len(exe) > 1 else out
                result = observe(self, label, args + ["--out", target] + (exe[:1] or [EXE]))
                for secret in (PASSWORD, user, password):
                    self.assertNotIn(secret, result.stdout + result.stderr)

    def test_bad_command_line(self):
        ca, p12, cert, key = map(files.get, ("ca.pem", "signer.p12", "signer.pem", "signer.key"))
        cases = [  # label, arguments
            ("--verify with signing options", ["--verify", "--ca", ca, signed_path] + [a for o in (
                "--pkcs12", "--password-file", "--cert", "--key", "--timestamp", "--time", "--out")
                for a in (o, "5")]),
            ("--help", ["--help"]),
            ("--verify without --ca", ["--verify", signed_path]),
            ("--verify without a file", ["--verify", "--ca", ca]),
            ("--verify with three files", ["--verify", "--ca", ca, signed_path, EXE, EXE]),
            ("--ca when signing", ["--ca", ca, "--pkcs12", p12, EXE]),
            ("neither --pkcs12 nor --cert and --key", [EXE]),
            ("--pkcs12 and --cert and --key", ["--pkcs12", p12, "--cert", cert, "--key", key, EXE]),
            ("--cert without --key", ["--cert", cert, EXE]),
            ("--key without --cert", ["--key", key, EXE]),
            ("two programs", ["--pkcs12", p12, EXE, EXE]),
            ("a signing time that is no whole number", ["--pkcs12", p12, "--time", "1e9", EXE]),
        ]
        for label, args in cases:
            with self.subTest(label):
                observe(self, label, args)

    def test_osslsigncode_that_misbehaves(self):
        # Stand-ins first on PATH run the real osslsigncode, then spoil what it wrote: data,
        # the file signed; report, what it printed; code, its exit status.
        tools = os.path.join(scratch, "misbehaving")
        code = next(s for s in pefile.PE(EXE, fast_load=True).sections if s.IMAGE_SCN_MEM_EXECUTE)
        # The relay asked as osslsigncode asks it: on 127.0.0.1 alone, the server's status or 502.
        probe = ("import http.client, socket\nport = int(args[args.index('-ts') + 1][17:-1])\n"
                 "with socket.socket() as s: on = ['', 'on 127.0.0.2, '][not s.connect_ex(("
                 "'127.0.0.2', port))]\nc = http.client.HTTPConnection('127.0.0.1', port, "
                 "timeout=9)\n"
                 "c.request('POST', '/', b'q'); a = c.getresponse(); report, code = '', 1\n"
                 "sys.stderr.write('%srelayed: %d %s %r\\n' % (on, a.status, a.getheader("
                 "'Content-Type'), a.read()))")
        failing = "http://u:p@" + self.enterContext(time_stamp_server("tsa", section="x"))[7:]
        good = self.enterContext(time_stamp_server("tsa"))
        with contextlib.suppress(OSError):  # port 1 taken where this may: no relay's port
            self.enterContext(socket.create_server(("127.0.0.1", 1)))
        with socket.create_server(("127.0.0.1", 0)) as s:
            closed = "http://u:p@%s/", "127.0.0.1:%d" % s.getsockname()[1]
        cases = [  # label, --verify or not (or options to sign with), what the stand-in does
            ("a byte of code changed", False, "data[%d] ^= 1" % (code.PointerToRawData + 16)),
            ("left unsigned", False, "data[:] = open(args[args.index('-in') + 1], 'rb').read()"),
            # Outside the digest, but not an Authenticode signature.
            ("a certificate table of another revision", False, "import pefile; data[pefile.PE("
             "data=bytes(data)).OPTIONAL_HEADER.DATA_DIRECTORY[4].VirtualAddress + 4] = 1"),
            # Without --timestamp no time-stamp server is to blame; six lines of it are shown.
            ("no file written, and ten lines about curl", False,
             "os.remove(out); code = 1; report = ''.join('curl %d\\n' % n for n in range(10))"),
            ("no file written, yet success", False, "os.remove(out)"),
            ("a good file written, yet failure", False, "code = 1"),
            ("a failure, its report ending within a line", False, "code, report = 1, 'half a "
             "line'; sys.stdout.buffer.write(b'\\xff'); sys.stderr.write('its own line\\n')"),
            ("a time-stamp failure, said in capitals", ["--timestamp", good],
             "code, report = 1, 'TIMESTAMP REFUSED\\n'"),
            ("not installed", False, None),
            ("verify fails, but says the signature is good", True, "code = 1"),
            ("verify does not say the signature is good", True,
             "report = report.replace('Signature verification: ok', '')"),
            ("verify computes another digest", True,
             "report = re.sub('(Calculated message digest *: *)[0-9A-F]+', r'\\g<1>' + '0' * 64,"
             " report)"),
            ("verify names another digest algorithm", True,
             "report = report.replace('Message digest algorithm  : SHA256', "
             "'Message digest algorithm  : SHA1')"),
            ("verify names neither the digest algorithm nor the signed digest", True,
             "report = re.sub('(Message digest algorithm|Current message digest).*', '', report)"),
            # openssl's own words where it gives no reason (for a chain, a time-stamp), no UTF-8.
            ("openssl failing to verify, without a reason", "stamped", "if args[0] == 'verify' or "
             "args[:2] == ['ts', '-verify']: code = 1; sys.stdout.buffer.write(b'\\xff\\n'); "
             "sys.stderr.write('no verdict\\n')", "openssl"),
            ("the relay, to a server that fails", ["--timestamp", failing], probe),
            ("the relay, asked without a length", ["--timestamp", failing], probe.replace(
                "c.request('POST', '/', b'q')", "c.putrequest('POST', '/'); c.endheaders()")),
            ("the relay, to a server out of reach", ["--timestamp", closed[0] % closed[1]], probe),
            ("the relay, to a port that is no number", ["--timestamp", closed[0] % "0:x"], probe),
            ("the relay, to a host name too long", ["--timestamp", closed[0] % ("x" * 64)], probe),
        ]
        for n, (label, verifying, spoil, *tool) in enumerate(cases):
            with self.subTest(label):
                bin_dir = os.path.join(tools, str(n))
                os.makedirs(bin_dir)
                if verifying == "stamped":  # signed with the tools as they are
                    verifying = os.path.join(bin_dir, "stamped.exe")
                    sign_stamped("tsa", verifying)
                if spoil is None:
                    # PATH then leads to openssl only.
                    os.symlink(shutil.which("openssl"), os.path.join(bin_dir, "openssl"))
                else:
                    tool = (tool or ["osslsigncode"])[0]
                    with open(os.path.join(bin_dir, tool), "w") as f:
                        f.write("#!%s\nimport os, re, subprocess, sys\nargs = sys.argv[1:]\n"
                                "run = subprocess.run([%r] + args, stdout=subprocess.PIPE, "
                                "text=True)\ncode, report = run.returncode, run.stdout\n"
                                "out = args[args.index('-out') + 1] if '-out' in args else ''\n"
                                "data = os.path.isfile(out) and bytearray(open(out, 'rb').read())\n"
                                "%s\nif out and os.path.exists(out):\n"
                                "    open(out, 'wb').write(data)\n"
                                "sys.stdout.write(report)\nsys.exit(code)\n"
                                % (sys.executable, shutil.which(tool), spoil))
                    os.chmod(f.name, 0o755)
                env = dict(os.environ, PATH=bin_dir + ("" if spoil is None else
                                                       os.pathsep + os.environ["PATH"]))
                folder = os.path.join(tools, "out-%d" % n)
                os.makedirs(folder)
                observe(self, label, ["--verify", "--ca", files["ca.pem"], signed_path if verifying
                                      is True else verifying, EXE] if verifying in (True, bin_dir
                                      + "/stamped.exe") else
                        ["--cert", files["signer.pem"], "--key", files["signer.key"]]
                        + (verifying or []) + ["--out", os.path.join(folder, "signed.exe"), EXE],
                        env=env)

    def test_stopped_while_signing(self):
        # A time-stamp server that takes the request and never answers: the signal then.
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(stop.name), socket.create_server(("127.0.0.1", 0)) as server:
                folder, out = older_signed("stopped-" + stop.name)
                proc = subprocess.Popen(
                    [sys.executable, SIGN, "--cert", files["signer.pem"], "--key",
                     files["signer.key"], "--timestamp", "http://127.0.0.1:%d/"
                     % server.getsockname()[1], "--out", out, EXE], stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.addCleanup(proc.kill)
                server.settimeout(0.1)
                connection = None
                while connection is None and proc.poll() is None:
                    with contextlib.suppress(socket.timeout):
                        connection = server.accept()[0]
                proc.send_signal(stop)
                stdout, stderr = proc.communicate(timeout=60)
                self.assertIsNotNone(connection, "sign ended before it asked for a time-stamp")
                connection.close()
                self.assertEqual(proc.returncode, 1, stdout + stderr)
                self.assertEqual(os.listdir(folder), ["VorlaLogChecker.exe"])
                self.assertEqual(read(out), read(signed_path))

    def test_defaults_and_missing_libraries(self):
        # A copy of sign, with a build beside it or none, signs and verifies that build by
        # default, the signed file into build/windows/signed/ beside it.
        for name, build in (("with-build", True), ("without-build", False)):
            shutil.copytree(os.path.dirname(os.path.abspath(SIGN)),
                            os.path.join(scratch, name, "scripts"), symlinks=True,
                            ignore=shutil.ignore_patterns("__pycache__"))
            os.makedirs(os.path.join(scratch, name, "build", "windows"))
            for part in ("VorlaLogChecker.exe", "toolchain.txt")[:2 * build]:
                shutil.copyfile(os.path.join(os.path.dirname(EXE), part),
                                os.path.join(scratch, name, "build", "windows", part))
        # Python as if pefile, or asn1crypto, were not installed.
        for library in ("pefile", "asn1crypto"):
            os.makedirs(os.path.join(scratch, "no-" + library))
            write(os.path.join(scratch, "no-" + library, "sitecustomize.py"),
                  "import sys\nsys.modules[%r] = None\n" % library)
        signer = ["--cert", files["signer.pem"], "--key", files["signer.key"], "--time",
                  str(SIGNING_TIME)]
        for label, args, tool, hide in (  # label, arguments, which sign, libraries hidden
                ("the build beside sign", signer, "with-build", None),
                ("verified against the build beside sign", ["--verify", "--ca", files["ca.pem"],
                 os.path.join(scratch, "with-build", "build", "windows", "signed",
                              "VorlaLogChecker.exe")], "with-build", None),
                ("no build beside sign", signer, "without-build", None),
                ("no pefile", signer, None, "no-pefile"),
                ("no asn1crypto", signer, None, "no-asn1crypto")):
            with self.subTest(label):
                observe(self, label, args, tool=tool and os.path.join(
                    scratch, tool, "scripts", os.path.basename(SIGN)), env=hide and dict(
                        os.environ, PYTHONDONTWRITEBYTECODE="1",
                        PYTHONPATH=os.path.join(scratch, hide)))

    def test_signing_time_ends_with_2049(self):
        folder = os.path.join(scratch, "end-of-2049")
        last, later = os.path.join(folder, "last.exe"), os.path.join(folder, "later.exe")
        os.makedirs(folder)
        last_second = calendar.timegm((2049, 12, 31, 23, 59, 59))
        sign_pem("signer.pem", "signer.key", last, at=last_second)
        self.assertEqual(signing_time(osslsigncode_report(last)), last_second)
        self.assertIn("after 2049", observe(self, "a second later", [
            "--cert", files["signer.pem"], "--key", files["signer.key"], "--time",
            str(last_second + 1), "--out", later, EXE]).stderr)

    def test_signed_file_has_the_builds_mode_and_never_replaces_it(self):
        folder = os.path.join(scratch, "own-mode")
        build = os.path.join(folder, "VorlaLogChecker.exe")
        os.makedirs(folder)
        shutil.copyfile(EXE, build)
        os.chmod(build, 0o751)  # neither a new file's mode nor the build's usual one
        sign_pem("signer.pem", "signer.key", os.path.join(folder, "signed.exe"), exe=build)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, "signed.exe")).st_mode), 0o751)
        os.link(build, os.path.join(folder, "link.exe"))
        for out in ("VorlaLogChecker.exe", "link.exe"):
            with self.subTest(out):
                result = observe(self, out, ["--cert", files["signer.pem"], "--key",
                                             files["signer.key"], "--out",
                                             os.path.join(folder, out), build])
                self.assertIn("would replace", result.stderr)
                self.assertEqual(stat.S_IMODE(os.stat(build).st_mode), 0o751)


class SignedUnderWine(unittest.TestCase):
    """Wine ignores signatures: this shows the signed file still does its job."""

    def test_show_now_then_check_not_due(self):
        with winehost.WinePrefix() as prefix:
            prefix.install_exe(signed_path)
            prefix.install_browser_recorder()
            start = time.time()
            self.assertEqual(prefix.run("/INV"), 0)
            end = time.time()
            self.assertEqual(prefix.pages(), [winehost.OFFERS_PAGE])
            stamp = prefix.reg_read_key()["LastCheckDate"]
            self.assertTrue(int(start) - winehost.STAMP_SLACK <= stamp
                            <= int(end) + winehost.STAMP_SLACK, stamp)
            prefix.clear_pages()
            self.assertEqual(prefix.run("/CHK"), 0)
            self.assertEqual(prefix.pages(), [])
            self.assertEqual(prefix.reg_read_key()["LastCheckDate"], stamp)


SOFTHSM = "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"
SPY = "/usr/lib/x86_64-linux-gnu/pkcs11-spy.so"  # OpenSC's: logs each call to the module
PIN = "Tok 7#pin"
TOKEN_KEYS = (("rsa-2048", "rsa:2048"), ("rsa-3072", "rsa:3072"), ("rsa-4096", "rsa:4096"),
              ("ec-p256", "EC:prime256v1"), ("ec-p384", "EC:secp384r1"), ("lost", "EC:secp384r1"))


def write_token_config():
    files["softhsm2.conf"] = os.path.join(scratch, "softhsm2.conf")
    write(files["softhsm2.conf"], "directories.tokendir = %s\nobjectstore.backend = file\n"
          "log.level = ERROR\n" % os.path.join(scratch, "tokens"))


def make_tokens():
    """Tokens as a maker makes them: keys generated inside, sensitive and never extractable, and
    certificates from the CA for requests the token signed. Of key "lost" the token keeps only
    the certificate; token "Spare" holds two keys, one without a label. Then the same kinds of
    keys in files."""
    write_token_config()
    os.makedirs(os.path.join(scratch, "tokens"))
    env = dict(os.environ, SOFTHSM2_CONF=files["softhsm2.conf"])

    def tool(*argv):
        subprocess.run(argv, check=True, env=env, cwd=scratch, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for label in ("Maker", "Spare"):
        tool("softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "so-" + PIN,
             "--pin", PIN)
    for name, pin in (("pin", PIN), ("wrong-pin", PIN + "x"), ("short", "ab"), ("long", "x" * 300)):
        files[name] = os.path.join(scratch, name)
        write(files[name], pin + "\n")
    login = ["pkcs11-tool", "--module", SOFTHSM, "--token-label", "Maker", "--login", "--pin", PIN]
    for number, (name, kind) in enumerate(TOKEN_KEYS):
        # Ids that are no UTF-8 once percent-decoded.
        tool(*login, "--keypairgen", "--key-type", kind, "--label", name, "--id", "f%d" % number,
             "--sensitive", "--usage-sign")
        tool("openssl", "req", "-new", "-engine", "pkcs11", "-keyform", "engine", "-key",
             "pkcs11:token=Maker;object=" + name, "-passin", "file:" + files["pin"],
             "-subj", "/CN=Vorla Token %s/O=Vorla" % name, "-out", name + ".csr")
        issue(name)
    for kind in ("privkey", "pubkey"):
        tool(*login, "--delete-object", "--type", kind, "--label", "lost")
    openssl("x509", "-in", files["lost.pem"], "-outform", "DER", "-out", "lost.der")
    tool(*login, "--write-object", "lost.der", "--type", "cert", "--label", "lost", "--id", "f5")
    for name in (["--label", "spare"], ["--id", "5e"]):  # a key may have no label
        tool(*login[:4], "Spare", *login[5:], "--keypairgen", "--key-type", "EC:prime256v1", *name)
    for name, kind in TOKEN_KEYS[1:5]:  # RSA 2048: signer.key
        curve = ["-pkeyopt", "ec_paramgen_curve:" + kind[3:]] if kind.startswith("EC") else []
        openssl("req", "-newkey", "ec" if curve else kind, *curve, "-nodes", "-keyout",
                "file-%s.key" % name, "-subj", "/CN=Vorla File %s/O=Vorla" % name,
                "-out", "file-%s.csr" % name)
        issue("file-" + name)
        files["file-%s.key" % name] = os.path.join(scratch, "file-%s.key" % name)
    files["token-stand-in.so"] = os.path.join(scratch, "token-stand-in.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-I/usr/include/p11-kit-1", "-o",
                    files["token-stand-in.so"], os.path.join(HERE, "token_stand_in.c"), "-ldl"],
                   check=True)
    # A PyKCS11 that cannot be loaded, first on PYTHONPATH.
    os.makedirs(os.path.join(scratch, "no-pykcs11", "PyKCS11"))
    write(os.path.join(scratch, "no-pykcs11", "PyKCS11", "__init__.py"), "raise ImportError()\n")


def issue(name):
    """A code-signing certificate from the CA for the request name.csr."""
    openssl("x509", "-req", "-in", name + ".csr", "-CA", files["ca.pem"], "-CAkey",
            files["ca.key"], "-CAcreateserial", "-days", "10", "-extfile", files["ext-code.cnf"],
            "-out", name + ".pem")
    files[name + ".pem"] = os.path.join(scratch, name + ".pem")


class TokenKeys(unittest.TestCase):
    """Keys on a SoftHSM2 token through OpenSC's spy, which logs each call, and through
    token_stand_in.c for states SoftHSM2 never reaches; the same kinds of keys in files. Each
    row: the exit status, both streams whole, the files where --out points (an older signed file
    there stays as it was), the logins the spy counted."""

    def test_sign_or_refuse(self):
        tools = os.path.join(scratch, "token-recording")  # osslsigncode, recording its runs
        os.makedirs(tools)
        log = os.path.join(tools, "runs")
        write(log, "")  # there before any row, so that each row that runs osslsigncode changes it
        with open(os.path.join(tools, "osslsigncode"), "w") as f:
            # 1 first on a run's line: a session of its own, no terminal to ask for a PIN on.
            f.write('#!/bin/sh\nread -r pid _ _ _ _ sid _ </proc/$$/stat\nprintf "%%s %%s\\n" '
                    '$((pid == sid)) "$*" >>"%s"\nenv >>"%s"\nexec %s "$@"\n'
                    % (log, log, shutil.which("osslsigncode")))
        os.chmod(f.name, 0o755)
        token_env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"],
                         SOFTHSM2_CONF=files["softhsm2.conf"], TOKEN_STAND_IN_MODULE=SOFTHSM)
        maker = "pkcs11:token=Maker;object="
        pin = ["--password-file", files["pin"]]
        flipped = lambda flags, **more: dict(more, TOKEN_STAND_IN_FLAGS=flags)  # the stand-in
        failing = lambda call: flipped("0", TOKEN_STAND_IN_FAIL=call)
        rows = [  # label, options, the logins the spy counts (None: not through it)[, env]
            ] + [("%s on the token" % name, ["--key", maker + name, "--cert",
                                             files[name + ".pem"]] + pin, 1)
                 for name, _ in TOKEN_KEYS[:5]] + [
            ("ec-p384 through p11-kit's proxy", ["--key", maker + "ec-p384"] + pin, None),
            ("rsa-3072 by its id", ["--key", "pkcs11:token=Maker;id=%f1", "--cert",
                                    files["rsa-3072.pem"]] + pin, 1),
            ] + [("%s in a file" % name, ["--key", files["file-%s.key" % name], "--cert",
                                          files["file-%s.pem" % name]], 0)
                 for name, _ in TOKEN_KEYS[1:5]] + [
            ("no module there", ["--pkcs11-module", files["ca.pem"] + ".gone"], None),
            ("a module that is no PKCS#11 library", ["--pkcs11-module", files["ca.pem"]], None),
            ("no PyKCS11", [], 0, {"PYTHONPATH": os.path.join(scratch, "no-pykcs11")}),
            ] + [("a PKCS#12 file %s" % what, ["--pkcs12", files[p12]] + (
                ["--password-file", files["password"]] if p12 != "signer-open.p12" else []), None,
                  env) for what, p12, env in (
                      ("of legacy ciphers", "signer-legacy.p12", {}),
                      ("without a password", "signer-open.p12", {}),
                      ("with another's key", "signer-other-key.p12", {}),
                      ("and an OpenSSL without legacy ciphers", "signer.p12",
                       {"OPENSSL_MODULES": scratch}))] + [
            ("no token matching", ["--key", "pkcs11:token=Nobody;object=x"], 0),
            ("no token initialized", [], 0, flipped("0x400")),
            ("a model that matches, a serial that does not",
             ["--key", "pkcs11:model=SoftHSM%20v2;serial=0;object=x"], 0),
            ("two tokens matching", ["--key", "pkcs11:manufacturer=SoftHSM%20project;object=x"], 0),
            ("two keys matching", ["--key", "pkcs11:token=Spare;type=private"], 0),
            ("no key matching", ["--key", maker + "x"], 0),
            ("no certificate file", ["--cert", files["ec-p384.pem"] + ".gone"], 0),
            ("a certificate, key gone", ["--key", maker + "lost", "--cert", files["lost.pem"]], 1),
            ("a key of no certificate in the chain", ["--key", maker + "rsa-2048", "--cert",
                                                      files["deep-chain.pem"]], 0),
            ("a key of another certificate", ["--key", maker + "rsa-2048"], 0),
            ("a URI that names a certificate", ["--key", maker + "x;type=cert"], 0),
            ("a URI with the PIN in its query", ["--key", maker + "x?pin-value=" + PIN], 0),
            ("a URI with the PIN as an attribute", ["--key", maker + "x;pin-value=" + PIN], 0),
            ("a URI that names the key twice", ["--key", maker + "x;object=y"], 0),
            ("no --password-file", ["--password-file", None], 0),
            ("a token that needs no login, and hides its key", ["--password-file", None], 0,
             flipped("4")),
            ("a PIN too short", ["--password-file", files["short"]], 0),
            ("a PIN too long", ["--password-file", files["long"]], 0),
            ("wrong PIN", ["--password-file", files["wrong-pin"]], 1),
            # SoftHSM2 itself reports few tries left after a wrong PIN.
            ("wrong PIN again", ["--password-file", files["wrong-pin"]], 1),
            ("wrong PIN on the last try", ["--password-file", files["wrong-pin"]], 1,
             flipped("0x20000")),
            ("a locked PIN", [], 0, flipped("0x40000")),
            ("a PIN that locks on this try", [], 1, failing("C_Login=0xa4")),
            ("the module failing", [], 0, failing("C_GetTokenInfo=0x30")),
            ("the module's own failure code", [], 0, failing("C_GetTokenInfo=0x80000abc")),
            ("a module that talks as it loads", ["--pkcs11-module", files["token-stand-in.so"]],
             None, flipped("0", TOKEN_STAND_IN_SAY="hello")),
            ("the token failing", [], 0, failing("C_FindObjectsInit=0x32")),
            ("the token pulled out while signing", [], 1, failing("C_SignInit=0x32")),
            ("--pkcs11-module without a token", ["--pkcs11-module", SPY, "--pkcs12",
                                                 files["signer.p12"]], None),
            ("--pkcs11-module, --verify", ["--ca", files["ca.pem"], "--pkcs11-module", SPY], None),
        ]
        for label, options, logins, *more in rows:
            with self.subTest(label):
                folder, out = older_signed("token-" + label.replace(" ", "-"))
                spy_log = folder + ".spy"
                env = dict(token_env, PKCS11SPY_OUTPUT=spy_log, **dict(*more), PKCS11SPY=files[
                    "token-stand-in.so"] if "TOKEN_STAND_IN_FLAGS" in dict(*more) else SOFTHSM)
                # Unless the row says otherwise: a key on the token, through the spy, the
                # ec-p384 certificate, the PIN.
                given = dict({"--key": maker + "ec-p384", "--pkcs11-module": SPY,
                              "--cert": files["ec-p384.pem"], "--password-file": files["pin"]},
                             **dict(zip(options[::2], options[1::2])))
                if logins is None and given["--pkcs11-module"] == SPY or not \
                        given["--key"].startswith("pkcs11:"):
                    del given["--pkcs11-module"]
                if "--pkcs12" in given or "--ca" in given:
                    given = dict(zip(options[::2], options[1::2]), **{"--verify": "--ca" in given})
                args = [a for option, value in given.items() if value for a in (option, value)
                        if a is not True]
                result = observe(self, label, args + ["--time", str(SIGNING_TIME), "--out",
                                                      out, EXE], env=env)
                spied = read(spy_log).decode("utf-8", "replace") if os.path.isfile(spy_log) else ""
                self.assertEqual(len(re.findall(r"\bC_Login\b", spied)), logins or 0)
                # Nothing asks for the key's secret half or for it wrapped to take it out.
                self.assertNotRegex(spied, r"C_WrapKey|CKA_PRIVATE_EXPONENT|CKA_PRIME_1")
                if result.returncode == 0:
                    self.assertEqual(sign("--verify", "--ca", files["ca.pem"], out, EXE)
                                     .returncode, 0)
                    self.assertIn("\nSucceeded", osslsigncode_report(out))
        logged = read(log).decode("utf-8", "replace") if os.path.isfile(log) else ""
        self.assertNotIn(PIN, logged)
        runs = {(own, "-pkcs11module" in line)
                for own, line in re.findall(r"^([01]) sign (.*)", logged, re.M)}
        expected = {("1", True), ("0", False)}  # less where some rows were left out
        self.assertEqual(runs, runs & expected if self.id() in skipped else expected)
        # The keys are still the token's own: made there, never readable, never let out.
        listed = subprocess.run(["pkcs11-tool", "--module", SOFTHSM, "--token-label", "Maker",
                                 "--login", "--pin", PIN, "--list-objects", "--type", "privkey"],
                                env=token_env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True).stdout
        self.assertEqual(listed.count("Access:     sensitive, always sensitive, never extractable, "
                                      "local"), 5, listed)


if __name__ == "__main__":
    RECORD = "--record" in sys.argv
    EXE, argv = winehost.parse_test_args([a for a in sys.argv if a != "--record"])
    if RECORD:
        unittest.addModuleCleanup(write_transcripts)
    unittest.main(argv=argv, verbosity=2)
