"""An independent reader of the POP store's files for the tests: the index
files through Python's struct module in the byte order their version string
names ("N" first: big-endian, else little-endian, the order of the test
hosts), and the messages of the bin files through the index records."""

import os
import struct

MSGREC = "11i"
FIELDS = ("offset", "uidl", "size", "nlines", "hdrlines", "read", "deleted", "s_read", "s_deleted", "hdrsize",
          "bin")


def order(raw):
    return ">" if raw[:1] == b"N" else "<"


def version(raw):
    return raw[:8].split(b"\0", 1)[0].decode()


def read_msg_idx(path):
    """(version, raw version field, nmsgs, hna, records as dicts) of a message index."""
    with open(path, "rb") as f:
        raw = f.read()
    o = order(raw)
    nmsgs, hna = struct.unpack(o + "ii", raw[8:16])
    recs = []
    for i in range(nmsgs):
        vals = struct.unpack(o + MSGREC, raw[16 + 44 * i:16 + 44 * (i + 1)])
        recs.append(dict(zip(FIELDS, vals)))
    return version(raw), raw[:8], nmsgs, hna, recs, len(raw)


def read_bin_idx(path):
    """(version, raw version field, nbins, [(nmsgs, fsize, used)], file length)."""
    with open(path, "rb") as f:
        raw = f.read()
    o = order(raw)
    (nbins,) = struct.unpack(o + "i", raw[8:12])
    recs = [struct.unpack(o + "3i", raw[12 + 12 * i:24 + 12 * i]) for i in range(nbins)]
    return version(raw), raw[:8], nbins, recs, len(raw)


def messages(store):
    """The texts of the in-box messages, in index order."""
    _v, _raw, _n, _hna, recs, _len = read_msg_idx(os.path.join(store, "msg.idx"))
    out = []
    for r in recs:
        with open(os.path.join(store, "bin%05d.dat" % r["bin"]), "rb") as f:
            f.seek(r["offset"] - 12)
            length = f.read(12)
            assert length == b"<< %8d\n" % r["size"], length
            text = f.read(r["size"])
        out.append(text)
    return out
