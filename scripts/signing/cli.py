"""The command line: its checks, and the exit status every outcome maps to."""

import argparse
import re
import signal
import sys

from .sign import sign
from .tools import Refused
from .verify import verify


def parse(argv):
    parser = argparse.ArgumentParser(
        prog="scripts/sign",
        usage="%(prog)s (--pkcs12 FILE [--password-file FILE] | --cert CHAIN.pem --key KEY.pem"
              " | --cert CHAIN.pem --key pkcs11:URI [--pkcs11-module FILE])"
              " [--timestamp URL] [--time SECONDS] [--out FILE] [EXE]\n"
              "       %(prog)s --verify --ca CA.pem FILE [UNSIGNED]")
    parser.add_argument("--pkcs12", metavar="FILE")
    parser.add_argument("--password-file", metavar="FILE",
                        help="the password of the PKCS#12 file or of an encrypted key, or "
                             "the token's PIN")
    parser.add_argument("--cert", metavar="CHAIN.pem",
                        help="the signer's certificate, and any intermediate ones")
    parser.add_argument("--key", metavar="KEY.pem",
                        help="a key file, or a key on a token named by a pkcs11: URI")
    parser.add_argument("--pkcs11-module", metavar="FILE",
                        help="the token's PKCS#11 library (default: p11-kit's proxy)")
    parser.add_argument("--timestamp", metavar="URL", help="an RFC 3161 time-stamp server")
    parser.add_argument("--time", metavar="SECONDS", type=seconds,
                        help="signing time, seconds since 1970 (default: now)")
    parser.add_argument("--out", metavar="FILE")
    parser.add_argument("--verify", action="store_true")
    parser.add_argument("--ca", metavar="CA.pem")
    parser.add_argument("files", nargs="*", metavar="EXE")
    args = parser.parse_args(argv)
    if args.verify:
        stray = [o for o, v in (("--pkcs12", args.pkcs12), ("--password-file", args.password_file),
                                ("--cert", args.cert), ("--key", args.key),
                                ("--timestamp", args.timestamp), ("--time", args.time),
                                ("--out", args.out), ("--pkcs11-module", args.pkcs11_module))
                 if v is not None]
        if stray:
            parser.error("--verify takes no %s" % ", ".join(stray))
        if not args.ca:
            parser.error("--verify needs --ca CA.pem")
        if not 1 <= len(args.files) <= 2:
            parser.error("--verify needs FILE and at most one UNSIGNED")
    else:
        if args.ca:
            parser.error("--ca is for --verify")
        if bool(args.pkcs12) == bool(args.cert or args.key):
            parser.error("give either --pkcs12 FILE or --cert CHAIN.pem --key KEY.pem")
        if not args.pkcs12 and not (args.cert and args.key):
            parser.error("--cert and --key go together")
        if args.pkcs11_module and not (args.key or "").startswith("pkcs11:"):
            parser.error("--pkcs11-module goes with --key pkcs11:URI")
        if len(args.files) > 1:
            parser.error("one EXE at a time")
        args.exe = args.files[0] if args.files else None
    return args


# The signing time is written as an ASN.1 UTCTime, which ends with 2049; osslsigncode writes a
# later one in a form that it cannot read back itself.
LAST_SIGNING_TIME = 2524607999  # 2049-12-31 23:59:59 UTC


def seconds(text):
    if not re.fullmatch(r"[0-9]+", text):
        raise argparse.ArgumentTypeError("not whole seconds since 1970: %r" % text)
    if int(text) > LAST_SIGNING_TIME:
        raise argparse.ArgumentTypeError("after 2049, which a signing time cannot hold: %s"
                                         % text)
    return int(text)


def main(argv):
    args = parse(argv)
    # A stop by signal still runs the clean-up of a half-written file.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        return verify(args) if args.verify else sign(args)
    except Refused as e:
        print("sign: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 1
