"""The release record (NAME.buildinfo beside the signed file): the unsigned build's SHA-256 and
its toolchain, and what it tells when a build's digest is not the release's."""

import hashlib
import os
import re


# What a windows build writes beside the exe: the packages of its toolchain, one
# package=version a line.
BUILD_TOOLCHAIN = "toolchain.txt"


def release_record_path(signed_path):
    path = os.path.splitext(signed_path)[0] + ".buildinfo"
    return path if path != signed_path else path + ".buildinfo"


def build_toolchain(exe_path):
    """The package=version lines of the toolchain.txt beside a build, or None without one."""
    try:
        with open(os.path.join(os.path.dirname(exe_path), BUILD_TOOLCHAIN)) as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError):
        return None
    return [line for line in lines if "=" in line and not line.startswith("#")] or None


def release_record(unsigned, exe_path):
    """The release's record in plain text, as Debian's .buildinfo files are laid out."""
    toolchain = build_toolchain(exe_path)
    return ("Format: 1.0\nBinary: %s\nUnsigned-SHA256: %s\nToolchain:%s\n" % (
        os.path.basename(exe_path), hashlib.sha256(unsigned.data).hexdigest(),
        "".join("\n " + line for line in toolchain) if toolchain
        else " unknown (no %s beside the build)" % BUILD_TOOLCHAIN))


def read_release_record(path):
    """The toolchain a release record names (None if it names none), or False without a
    readable record at path."""
    try:
        with open(path) as f:
            text = f.read()
    except (OSError, UnicodeDecodeError):
        return False
    fields = re.search(r"^Toolchain:[^\n]*\n((?: .*\n?)*)", text, re.M)
    if not fields:
        return None
    return [line.strip() for line in fields.group(1).splitlines() if "=" in line] or None


def toolchain_differences(release, build):
    """Each package whose version differs between the release's toolchain and a build's."""
    ours, theirs = (dict(line.split("=", 1) for line in t) for t in (release, build))
    found = []
    for name in sorted(set(ours) | set(theirs)):
        if name not in theirs:
            found.append("%s %s in the release, not in the build" % (name, ours[name]))
        elif name not in ours:
            found.append("%s %s in the build, not in the release" % (name, theirs[name]))
        elif ours[name] != theirs[name]:
            found.append("%s %s in the release, %s in the build"
                         % (name, ours[name], theirs[name]))
    return found


def why_digests_differ(path, unsigned_path):
    """What the release's record and the unsigned build's toolchain tell about two files whose
    digests differ."""
    record = release_record_path(path)
    release = read_release_record(record)
    if release is False:
        return ("there is no release record at %s; note that a build made with another "
                "toolchain than the release's gives other bytes (cmake --preset windows builds "
                "with the recorded one)" % record)
    if release is None:
        return "the release record %s names no toolchain" % record
    build = build_toolchain(unsigned_path)
    if build is None:
        return ("there is no %s beside %s, so whether it came from the release's toolchain is "
                "unknown" % (BUILD_TOOLCHAIN, unsigned_path))
    differences = toolchain_differences(release, build)
    if not differences:
        return ("%s was built with the release's toolchain (%s): the signed file is not that "
                "build" % (unsigned_path, record))
    return ("%s was built with another toolchain than the release's (%s), which gives other "
            "bytes; build it with the recorded one (cmake --preset windows) to compare. The "
            "packages that differ:\n%s"
            % (unsigned_path, record, "\n".join("    " + d for d in differences)))


def write_release_record(scratch, unsigned, exe_path):
    """The release's record, written into scratch; returns its path there."""
    partial = os.path.join(scratch, "release.buildinfo")
    with open(partial, "w") as f:
        f.write(release_record(unsigned, exe_path))
    return partial
