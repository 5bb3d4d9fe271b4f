"""Reading PE files: the Authenticode digest, and the one signature a certificate table may
hold."""

import hashlib

import pefile
from asn1crypto import parser

from .tools import Refused

DIRECTORY_SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
WIN_CERTIFICATE = ("WIN_CERTIFICATE", ("I,dwLength", "H,wRevision", "H,wCertificateType"))
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002


class Pe:
    """The parts of a PE file that Authenticode leaves out of its digest."""

    def __init__(self, data, name):
        self.data = data
        self.name = name
        try:
            pe = pefile.PE(data=data, fast_load=True)
            header = pe.OPTIONAL_HEADER
            self.checksum_at = header.get_field_absolute_offset("CheckSum")
            entry = header.DATA_DIRECTORY[DIRECTORY_SECURITY]
        except (pefile.PEFormatError, IndexError):
            raise Refused("%s is not a Windows program (PE) file" % name)
        self.security_at = entry.get_file_offset()
        self.table_at, self.table_size = entry.VirtualAddress, entry.Size
        # pefile reads a header that the file cuts short as if zeros followed.
        magics = (pefile.OPTIONAL_HEADER_MAGIC_PE, pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS)
        if pe.PE_TYPE not in magics or self.security_at + 8 > len(data):
            raise Refused("%s is not a Windows program (PE) file" % name)
        if self.table_size and (self.table_at < self.security_at + 8
                                or self.table_at + self.table_size > len(data)):
            raise Refused("%s: its certificate table lies outside the file" % name)

    @property
    def signed(self):
        return self.table_size != 0

    def authenticode_digest(self):
        """SHA-256 over the file without its CheckSum, its certificate-table entry and the table.

        An unsigned file counts as padded with zeros to a multiple of 8 bytes, because that is
        where a signer puts the table; the padding then belongs to the signed file's digest too.
        """
        d = self.data
        h = hashlib.sha256()
        h.update(d[:self.checksum_at])
        h.update(d[self.checksum_at + 4:self.security_at])
        if self.signed:
            h.update(d[self.security_at + 8:self.table_at])
            h.update(d[self.table_at + self.table_size:])
        else:
            h.update(d[self.security_at + 8:])
            h.update(b"\0" * (-len(d) % 8))
        return h.hexdigest().upper()

    def signature(self):
        """The DER of the one PKCS#7 signature in the certificate table. Refuses a table that does
        not end the file or holds more than that signature and its zero padding to 8 bytes: bytes
        there are outside the digest and could carry anything."""
        d, at, size = self.data, self.table_at, self.table_size
        if at + size != len(d):
            raise Refused("%s has %d bytes after its signature, which no signature covers"
                          % (self.name, len(d) - at - size))
        entry = pefile.Structure(WIN_CERTIFICATE, file_offset=at)
        if size >= 8:
            entry.__unpack__(d[at:at + 8])
        if size < 8 or (entry.wRevision, entry.wCertificateType) \
                != (WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA):
            raise Refused("%s: the certificate table does not start with an Authenticode "
                          "signature" % self.name)
        if entry.dwLength < 8 or (entry.dwLength + 7) & ~7 != size:
            raise Refused("%s: the certificate table holds more than one signature" % self.name)
        der = d[at + 8:at + entry.dwLength]
        try:
            length = parser.peek(der)
        except ValueError:
            raise Refused("%s: its signature is not a PKCS#7 signature that can be read"
                          % self.name)
        padding = d[at + 8 + length:]
        if length > len(der) or len(padding) > 7:
            raise Refused("%s: the certificate table holds more than the signature and its "
                          "padding" % self.name)
        if padding.strip(b"\0"):
            raise Refused("%s: the padding after the signature holds bytes other than zeros"
                          % self.name)
        return der[:length]


def read_pe(path, what):
    try:
        with open(path, "rb") as f:
            return Pe(f.read(), path)
    except FileNotFoundError:
        raise Refused("no %s at %s" % (what, path))
    except IsADirectoryError:
        raise Refused("%s is a folder, not a %s" % (path, what))
    except PermissionError:
        raise Refused("%s cannot be read (permission denied)" % path)
