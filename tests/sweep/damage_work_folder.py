#!/usr/bin/env python3
"""Damages the work folder of an interrupted study in one way, for the sweep
stage's table of damaged resumes: damage_work_folder.py FOLDER HOW.

A journal is a header (magic "KVJ1", zero, the study's fingerprint, the
chunk: 24 bytes) and records (magic "KVR1", payload length, payload, FNV-1a
checksum of the payload). The payload: run (u64), exit code (i32), message
(u32 length, bytes), quantities (u32 count, doubles), series (i32 inputs,
states, outputs, u64 count, doubles). Records are rewritten with a correct
checksum, so that only the reader's checks of their content can refuse them.
"""
import glob
import json
import os
import struct
import sys

HEADER = 24


def fnv(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def records(blob):
    """(offset, payload) of each record after the header."""
    at, out = HEADER, []
    while at < len(blob):
        _, length = struct.unpack_from("<II", blob, at)
        out.append((at, blob[at + 8:at + 8 + length]))
        at += 8 + length + 8
    return out


def frame(payload):
    return struct.pack("<II", 0x4B565231, len(payload)) + payload + struct.pack("<Q", fnv(payload))


def rewrite_first(path, change):
    """Replaces the journal's first record by change(fields) re-encoded."""
    blob = open(path, "rb").read()
    at, payload = records(blob)[0]
    run, code, size = struct.unpack_from("<QiI", payload, 0)
    pos = 16
    message = payload[pos:pos + size]
    pos += size
    (count,) = struct.unpack_from("<I", payload, pos)
    pos += 4
    quantities = list(struct.unpack_from("<%dd" % count, payload, pos))
    pos += 8 * count
    rest = payload[pos:]
    f = {"run": run, "code": code, "message": message, "quantities": quantities, "rest": rest}
    change(f)
    new = (struct.pack("<QiI", f["run"], f["code"], len(f["message"])) + f["message"] +
           struct.pack("<I", len(f["quantities"])) + struct.pack("<%dd" % len(f["quantities"]), *f["quantities"]) +
           f["rest"])
    old_end = at + 8 + len(payload) + 8
    open(path, "wb").write(blob[:at] + frame(new) + blob[old_end:])


def main():
    folder, how = sys.argv[1], sys.argv[2]
    first = sorted(glob.glob(os.path.join(folder, "chunk-00000000-*.rec")))[0]
    meta_path = os.path.join(folder, "meta.json")
    meta = json.load(open(meta_path))

    def set_meta(key, value, inside=None):
        (meta[inside] if inside else meta)[key] = value
        open(meta_path, "w").write(json.dumps(meta))

    def patch(offset, data):
        with open(first, "r+b") as f:
            f.seek(offset)
            f.write(data)

    if how == "chunk-runs-0":
        set_meta("chunk_runs", 0)
    elif how == "chunk-runs-text":
        set_meta("chunk_runs", "two")
    elif how == "chunk-runs-other":
        set_meta("chunk_runs", 1)
    elif how == "runs-other":
        set_meta("runs", 5)
    elif how == "layout-text":
        set_meta("inputs", "one", inside="layout")
    elif how == "meta-not-json":
        open(meta_path, "w").write("{\"chunk_runs\": ")
    elif how == "length-huge":
        patch(HEADER + 4, struct.pack("<I", 0x7FFFFFF0))
    elif how == "length-short":
        patch(HEADER + 4, struct.pack("<I", 40))
    elif how == "checksum":
        patch(HEADER + 8, b"\xff")
    elif how == "other-study":
        patch(8, b"\x01\x02\x03\x04")
    elif how == "other-chunk":
        patch(16, struct.pack("<Q", 1))
    elif how == "quantities":
        rewrite_first(first, lambda f: f["quantities"].append(1.0))
    elif how == "run-of-other-chunk":
        rewrite_first(first, lambda f: f.update(run=3))
    elif how == "exit-code":
        rewrite_first(first, lambda f: f.update(code=70000))
    elif how == "series-layout":
        rewrite_first(first, lambda f: f.update(rest=struct.pack("<iiiQ", 0, 0, 0, 0)[:-8] +
                                                  struct.pack("<Q", 2) + struct.pack("<2d", 0.0, 1.0)))
    elif how == "torn-tail":
        blob = open(first, "rb").read()
        open(first, "wb").write(blob[:-5])
    elif how == "zero-tail":
        open(first, "ab").write(bytes(4096))
    elif how == "fifo-journal":
        os.mkfifo(os.path.join(folder, "chunk-00000000-planted.rec"))
    elif how == "fifo-meta":
        os.unlink(meta_path)
        os.mkfifo(meta_path)
    elif how == "directory-journal":
        os.mkdir(os.path.join(folder, "chunk-00000001-planted.rec"))
    else:
        sys.exit("unknown damage " + how)


if __name__ == "__main__":
    main()
