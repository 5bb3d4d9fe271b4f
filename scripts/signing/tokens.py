"""Keys that never leave their token, named by PKCS#11 URIs (RFC 7512): the token and key found
and checked with PyKCS11 without logging in, so that a PIN is tried only once, by the
osslsigncode run that signs through OpenSSL's pkcs11 engine."""

import ctypes
import os
import re
import sysconfig
import urllib.parse

from asn1crypto import core, keys, x509

from .tools import Refused

# p11-kit's proxy loads every module the system has registered (Debian's OpenSC and SoftHSM2
# register theirs).
PROXY_MODULE = "/usr/lib/%s/p11-kit-proxy.so" % sysconfig.get_config_var("MULTIARCH")
# What a URI may name; libp11, which signs, reads the same. A query, where RFC 7512 puts the PIN,
# is refused: that would stand on a command line.
TOKEN_ATTRIBUTES = {"token": "label", "manufacturer": "manufacturerID", "model": "model",
                    "serial": "serialNumber"}
OBJECT_ATTRIBUTES = ("object", "id", "type")


def is_uri(key):
    return key.startswith("pkcs11:")


def parse_uri(uri):
    """The URI's attributes, percent-decoded: {name: text, or bytes for id}."""
    # Neither the query nor a stray attribute is shown: either may hold a PIN.
    if "?" in uri:
        raise Refused("the key's URI carries a query (after \"?\"), where a PIN may stand: give "
                      "the PIN with --password-file and the module with --pkcs11-module")
    found = {}
    for part in filter(None, uri[len("pkcs11:"):].split(";")):
        name, _, value = part.partition("=")
        if name not in list(TOKEN_ATTRIBUTES) + list(OBJECT_ATTRIBUTES) or name in found:
            raise Refused("the key's URI names %s, which sign does not read (or twice); it "
                          "takes %s" % (name, ", ".join(list(TOKEN_ATTRIBUTES)
                                                       + list(OBJECT_ATTRIBUTES))))
        found[name] = urllib.parse.unquote_to_bytes(value) if name == "id" \
            else urllib.parse.unquote(value)
    if found.get("type", "private") != "private":
        raise Refused("the URI %s names no private key (type=%s)" % (uri, found["type"]))
    return found


def load_module(path):
    """The PyKCS11 library for the module at path. PyKCS11 prints its loader's complaint on the
    process's own streams, which stay ours: it goes to /dev/null."""
    try:
        import PyKCS11
    except ImportError:
        raise Refused("the Python library PyKCS11 is missing: apt-get install python3-pykcs11")
    if not os.path.isfile(path):
        raise Refused("no PKCS#11 module at %s" % path)
    saved = [os.dup(1), os.dup(2)]
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        library = PyKCS11.PyKCS11Lib()
        library.load(path)
    except PyKCS11.PyKCS11Error:
        raise Refused("%s is not a PKCS#11 module" % path)
    finally:
        # Its C side writes through C's buffered stdout, which would empty itself at exit.
        ctypes.CDLL(None).fflush(None)
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in saved + [devnull]:
            os.close(fd)
    return PyKCS11, library


def public_key(pk, session, handle):
    """The key's public half as (algorithm, numbers) to compare with a certificate's, from a
    public-key or certificate object."""
    kind = session.getAttributeValue(handle, [pk.CKA_CLASS])[0]
    if kind == pk.CKO_CERTIFICATE:
        der = bytes(session.getAttributeValue(handle, [pk.CKA_VALUE])[0])
        return certificate_key(der)
    key_type = session.getAttributeValue(handle, [pk.CKA_KEY_TYPE])[0]
    if key_type == pk.CKK_RSA:
        modulus, exponent = session.getAttributeValue(handle, [pk.CKA_MODULUS,
                                                               pk.CKA_PUBLIC_EXPONENT])
        return ("rsa", int.from_bytes(bytes(modulus), "big"),
                int.from_bytes(bytes(exponent), "big"))
    if key_type == pk.CKK_EC:
        params, point = (bytes(v) for v in session.getAttributeValue(
            handle, [pk.CKA_EC_PARAMS, pk.CKA_EC_POINT]))
        # PKCS#11 wraps the point in a DER OCTET STRING; some modules leave it bare.
        try:
            point = core.OctetString.load(point).native
        except ValueError:
            pass
        return ("ec", keys.ECDomainParameters.load(params).native, point)
    return ("other", key_type)


def certificate_key(der):
    info = x509.Certificate.load(der).public_key
    algorithm = info.algorithm
    if algorithm == "rsa":
        numbers = info["public_key"].parsed
        return ("rsa", numbers["modulus"].native, numbers["public_exponent"].native)
    if algorithm == "ec":
        return ("ec", info["algorithm"]["parameters"].native, info["public_key"].native)
    return ("other", algorithm)


class TokenKey:
    """The one key a URI names on the one token it names, after checking both without a login."""

    def __init__(self, uri, module, password):
        self.uri, self.module = uri, module
        wanted = parse_uri(uri)
        pk, library = load_module(module)
        try:
            slots = library.getSlotList(tokenPresent=True)
            tokens = [(slot, library.getTokenInfo(slot)) for slot in slots]
        except pk.PyKCS11Error as e:
            raise Refused("the PKCS#11 module %s fails (%s)" % (module, error_name(e)))
        tokens = [(slot, info) for slot, info in tokens if info.flags & pk.CKF_TOKEN_INITIALIZED]
        matching = [(slot, info) for slot, info in tokens
                    if all(getattr(info, field).strip() == wanted[name]
                           for name, field in TOKEN_ATTRIBUTES.items() if name in wanted)]
        labels = ", ".join(sorted(info.label.strip() for _, info in tokens)) or "none"
        if not matching:
            raise Refused("no token matches %s in %s; tokens found: %s" % (uri, module, labels))
        if len(matching) > 1:
            raise Refused("%d tokens match %s: %s; name one by its token= or serial="
                          % (len(matching), uri,
                             ", ".join(sorted(i.label.strip() for _, i in matching))))
        slot, info = matching[0]
        self.label = info.label.strip()
        self.flags = info.flags
        if info.flags & pk.CKF_USER_PIN_LOCKED:
            raise Refused("the user PIN of token %s is locked; nothing tried (its security "
                          "officer can unlock it)" % self.label)
        self.needs_login = bool(info.flags & pk.CKF_LOGIN_REQUIRED)
        if self.needs_login and password is None:
            raise Refused("token %s needs its PIN: give it with --password-file" % self.label)
        if self.needs_login and not info.ulMinPinLen <= len(password) <= info.ulMaxPinLen:
            # How long the PIN is stays unsaid, as the PIN does: only which bound it misses.
            raise Refused("token %s takes PINs of %d to %d characters, and the one in the "
                          "password file is %s; nothing tried"
                          % (self.label, info.ulMinPinLen, info.ulMaxPinLen,
                             "shorter" if len(password) < info.ulMinPinLen else "longer"))
        try:
            self.key = self.find_key(pk, library, slot, wanted)
        except pk.PyKCS11Error as e:
            raise Refused("token %s fails (%s)" % (self.label, error_name(e)))

    def find_key(self, pk, library, slot, wanted):
        """The public half of the one key the URI names. A token shows its private keys only
        after a login, so the key is known by its public half or certificate beside it."""
        session = library.openSession(slot, pk.CKF_SERIAL_SESSION)
        try:
            template = []
            if "object" in wanted:
                template.append((pk.CKA_LABEL, wanted["object"]))
            if "id" in wanted:
                template.append((pk.CKA_ID, wanted["id"]))
            found, shown = {}, set()
            # A public key, where there is one, tells more surely than a certificate.
            for kind in (pk.CKO_CERTIFICATE, pk.CKO_PUBLIC_KEY, pk.CKO_PRIVATE_KEY):
                for handle in session.findObjects(template + [(pk.CKA_CLASS, kind)]):
                    label, key_id = session.getAttributeValue(handle, [pk.CKA_LABEL, pk.CKA_ID])
                    shown.add((label, bytes(key_id)))
                    if kind != pk.CKO_PRIVATE_KEY:
                        found[label, bytes(key_id)] = public_key(pk, session, handle)
            if len(shown) > 1:
                raise Refused("%d keys on token %s match %s: %s; name one by its object= or id="
                              % (len(shown), self.label, self.uri,
                                 ", ".join(label or "id %s" % key_id.hex()
                                           for label, key_id in sorted(shown))))
            if not found:
                raise Refused("no private key on token %s matches %s%s" % (
                    self.label, self.uri, " (nor a public key or certificate that tells it)"
                    if shown else ""))
            return next(iter(found.values()))
        finally:
            session.closeSession()

    def signer(self, certificates, cert_path):
        """The certificate of --cert whose public key is the token's."""
        for der in certificates:
            if certificate_key(der) == self.key:
                return der
        raise Refused("the key %s on token %s does not belong to %s in %s" % (
            self.uri, self.label, "any certificate" if len(certificates) > 1
            else "the certificate", cert_path))

    def osslsigncode_options(self):
        return ["-pkcs11module", self.module, "-key", self.uri]

    def failure(self, report):
        """The one-line refusal for what osslsigncode said when signing with the token failed."""
        if re.search(r"PIN incorrect|PIN len range|PIN invalid", report):
            return "wrong PIN for token %s; nothing signed%s" % (self.label, self.tries_note())
        if re.search(r"PIN locked", report):
            return "the user PIN of token %s is locked; nothing signed" % self.label
        removed = re.search(r"(Device removed|Token not present|Device error|Device memory|"
                            r"General Error|Function failed|Session handle invalid)", report)
        if removed:
            return "token %s failed while signing (%s); nothing signed" % (self.label,
                                                                         removed.group(1))
        if re.search(r"private key was not found", report):
            return "no private key on token %s matches %s; nothing signed" % (self.label,
                                                                             self.uri)
        return None

    def tries_note(self):
        if self.flags & 0x00020000:  # CKF_USER_PIN_FINAL_TRY
            return " (the token had reported this try as its last: it may be locked now)"
        if self.flags & 0x00010000:  # CKF_USER_PIN_COUNT_LOW
            return " (the token had reported few tries left before this one)"
        return ""


def error_name(error):
    import PyKCS11
    return PyKCS11.CKR.get(error.value, "error %s" % error.value)
