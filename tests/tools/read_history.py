#!/usr/bin/env python3
"""Independent reader of a Quorvane job history file (Python 3 standard library only).

The file is a sequence of ONC RPC records in record-marking form: every fragment starts with
a 4-byte big-endian header whose top bit marks the last fragment of its record and whose
other 31 bits give the fragment's length. Each record holds one element in the platform's
element wire form (all XDR, big-endian):

  element    int type, then by type:
               29 integer   int
               28 int64     hyper (8 bytes)
               27 float     double
               55 string    u_int length, bytes, padding to 4
               37 int vector     int count, int increment, count ints
               57 string vector  int count, int increment, count strings
               17 context   int sub type, then (int code, element) pairs up to the code -1
  lists      inside a context list (codes 5001-5004) and an attributed list (2001-2003) the
             items code (5001, 2001) is followed by no element of its own but by the items:
             elements (key, item, and for an attributed list the item's attribute) up to the
             string element ".end of context list." / ".end of attributed list.".

Usage: read_history.py FILE
Prints "records N", then per record
  "record I fragments F job JOBID steps ID[,ID...] credential yes|no spool-only yes|no"
where spool-only tells whether a step carries the history-written mark (code 422), which
belongs to the job queue's form only.
and exits 0; a malformed file prints "error: ..." and exits 1.
"""
import struct
import sys

END_MARKERS = (".end of context list.", ".end of attributed list.")
LIST_ITEM_CODES = (5001, 2001)
SUBTYPE_JOB, SUBTYPE_STEP, SUBTYPE_CREDENTIAL = 30, 50, 40


class Malformed(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise Malformed("record ends inside a value at byte %d" % self.pos)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def int(self):
        return struct.unpack(">i", self.take(4))[0]

    def uint(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        n = self.uint()
        b = self.take(n)
        self.take((4 - n % 4) % 4)
        return b.decode("utf-8", "replace")


class Context:
    def __init__(self, sub_type):
        self.sub_type = sub_type
        self.attrs = []   # (code, value)

    def get(self, code):
        for c, v in self.attrs:
            if c == code:
                return v
        return None


def element(r, depth=0):
    if depth > 64:
        raise Malformed("elements nested too deep")
    t = r.int()
    if t == 29:
        return r.int()
    if t == 28:
        return struct.unpack(">q", r.take(8))[0]
    if t == 27:
        return struct.unpack(">d", r.take(8))[0]
    if t == 55:
        return r.string()
    if t == 37:
        n, _inc = r.int(), r.int()
        return [r.int() for _ in range(n)]
    if t == 57:
        n, _inc = r.int(), r.int()
        return [r.string() for _ in range(n)]
    if t == 17:
        c = Context(r.int())
        while True:
            code = r.int()
            if code == -1:
                return c
            if code in LIST_ITEM_CODES:
                items = []
                while True:
                    e = element(r, depth + 1)
                    if isinstance(e, str) and e in END_MARKERS:
                        break
                    items.append(e)
                c.attrs.append((code, items))
            else:
                c.attrs.append((code, element(r, depth + 1)))
    raise Malformed("unknown element type %d at byte %d" % (t, r.pos - 4))


def records(data):
    pos, out = 0, []
    while pos < len(data):
        body, fragments = b"", 0
        while True:
            if pos + 4 > len(data):
                raise Malformed("record header cut off at byte %d" % pos)
            (hdr,) = struct.unpack(">I", data[pos:pos + 4])
            last, n = hdr & 0x80000000, hdr & 0x7FFFFFFF
            pos += 4
            if pos + n > len(data):
                raise Malformed("fragment of %d bytes cut off at byte %d" % (n, pos))
            body += data[pos:pos + n]
            pos += n
            fragments += 1
            if last:
                break
            if pos >= len(data):
                raise Malformed("the last fragment of a record is not marked")
        out.append((fragments, body))
    return out


def walk(v):
    if isinstance(v, Context):
        yield v
        for _c, x in v.attrs:
            yield from walk(x)
    elif isinstance(v, list):
        for x in v:
            yield from walk(x)


def describe(body):
    r = Reader(body)
    job = element(r)
    if r.pos != len(body):
        raise Malformed("%d bytes after the element" % (len(body) - r.pos))
    if not isinstance(job, Context) or job.sub_type != SUBTYPE_JOB:
        raise Malformed("the record does not hold a job")
    steps = [c.get(419) for c in walk(job) if c.sub_type == SUBTYPE_STEP]
    cred = any(c.sub_type == SUBTYPE_CREDENTIAL for c in walk(job)) or \
        job.get(202) is not None or job.get(218) is not None
    spool_only = any(c.sub_type == SUBTYPE_STEP and c.get(422) is not None for c in walk(job))
    return job.get(204), steps, cred, spool_only


def main(argv):
    if len(argv) != 2:
        print("usage: read_history.py FILE", file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as f:
            data = f.read()
        recs = records(data)
        print("records %d" % len(recs))
        for i, (fragments, body) in enumerate(recs, 1):
            jobid, steps, cred, spool_only = describe(body)
            print("record %d fragments %d job %s steps %s credential %s spool-only %s" %
                  (i, fragments, jobid, ",".join(str(s) for s in steps), "yes" if cred else "no",
                   "yes" if spool_only else "no"))
    except (Malformed, OSError) as e:
        print("error: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
