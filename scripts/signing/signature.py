"""Reading a signature and its time-stamp: what a PKCS#7 SignedData carries, signed and not,
read from bytes that may be hostile."""

from asn1crypto import cms, core, parser, tsp

from .tools import Refused

OID_RFC3161_TIME_STAMP = "1.3.6.1.4.1.311.3.3.1"


def present(value):
    return not isinstance(value, core.Void)


def has_parameters(algorithm):
    """Whether an AlgorithmIdentifier carries more after its OID than NULL."""
    contents = algorithm.contents
    return contents[parser.peek(contents):] not in (b"", core.Null().dump())


class SignedData:
    """A PKCS#7 SignedData as verify judges it, in plain bytes and names: its one signer's
    certificate and signature value, the certificates it carries, its unsigned attributes, and
    what else it carries outside what the signer signs."""

    def __init__(self, info, what, name):
        if info["content_type"].native != "signed_data":
            raise ValueError
        signed = info["content"]
        signers = list(signed["signer_infos"])
        if len(signers) != 1:
            raise Refused("%s: %s has %d signers, not one" % (name, what, len(signers)))
        signer = signers[0]
        carried = list(signed["certificates"]) if present(signed["certificates"]) else []
        self.certificates = [c.chosen.dump() for c in carried if c.name == "certificate"]
        self.others = ["a %s" % c.name.replace("_", " ") for c in carried
                       if c.name != "certificate"]
        if present(signed["crls"]):
            self.others.append("revocation lists")
        for algorithm in list(signed["digest_algorithms"]) + [signer["digest_algorithm"],
                                                              signer["signature_algorithm"]]:
            if has_parameters(algorithm):
                self.others.append("parameters to %s" % algorithm["algorithm"].native)
        sid = signer["sid"]
        self.signer = next((c.chosen.dump() for c in carried if c.name == "certificate"
                            and sid.name == "issuer_and_serial_number"
                            and c.chosen.issuer.dump() == sid.chosen["issuer"].dump()
                            and c.chosen.serial_number == sid.chosen["serial_number"].native),
                           None)
        if self.signer is None:
            raise Refused("%s: %s does not carry its signer's certificate" % (name, what))
        self.value = signer["signature"].native
        attributes = signer["unsigned_attrs"]
        self.unsigned = [(a["type"].dotted, a["values"]) for a in attributes] \
            if present(attributes) else []


# A hostile file can make any part of the parser fail, at whichever field it is read.
UNREADABLE = (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError)


class Signature(SignedData):
    """An Authenticode signature, and in it at most one RFC 3161 time-stamp, read as far as it
    can be: its token, the time it states before any check, and its own SignedData."""

    def __init__(self, der, name):
        try:
            SignedData.__init__(self, cms.ContentInfo.load(der, strict=True), "the signature",
                                name)
            stamps = [i for i, (oid, values) in enumerate(self.unsigned)
                      if oid == OID_RFC3161_TIME_STAMP and len(values) == 1][:1]
            token = self.unsigned[stamps[0]][1][0] if stamps else None
        except UNREADABLE:
            raise Refused("%s: its signature is not a PKCS#7 signature that can be read" % name)
        # Anything but one time-stamp: names of what it is.
        self.unsigned = [oid for i, (oid, _) in enumerate(self.unsigned) if i not in stamps]
        self.time_stamp = self.stamped_at = self.stamp = None
        if token is not None:
            self.time_stamp = token.dump()
            try:
                self.stamp = SignedData(token, "the time-stamp", name)
                content = token["content"]["encap_content_info"]
                if content["content_type"].native == "tst_info":
                    tst_info = tsp.TSTInfo.load(bytes(content["content"]))
                    self.stamped_at = int(tst_info["gen_time"].native.timestamp())
            except UNREADABLE:
                self.stamp = None
