#!/usr/bin/env python3
"""Builds objects.tsv, the object table's source data, from the list of object numbers and short
names (names.txt) and the objects the library refers to (referenced.tsv).

The library's code acts only on the referenced objects; the long names and OIDs of the others are
their published registrations, looked up by short name in the registry of the system's libcrypto
(the same registrations under the same short names). Run by hand when names.txt changes; the
output is committed and turned into C++ by gen_obj_table.py at build time.

    fill_registrations.py names.txt referenced.tsv > objects.tsv
"""
import ctypes
import ctypes.util
import sys


def main() -> int:
    names_file, referenced_file = sys.argv[1], sys.argv[2]
    lib = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
    lib.OBJ_sn2nid.argtypes = [ctypes.c_char_p]
    lib.OBJ_nid2ln.restype = ctypes.c_char_p
    lib.OBJ_nid2obj.restype = ctypes.c_void_p
    lib.OBJ_obj2txt.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]

    referenced = {}
    for line in open(referenced_file, encoding="utf-8"):
        number, short, long_name, oid = line.rstrip("\n").split("\t")[:4]
        referenced[int(number)] = (short, long_name, "" if oid == "none" else oid)

    missing = []
    for line in open(names_file, encoding="utf-8"):
        number_text, short = line.strip().split(" ", 1)
        number = int(number_text)
        if number in referenced:
            ref_short, long_name, oid = referenced[number]
            assert ref_short == short, (number, short, ref_short)
        else:
            nid = lib.OBJ_sn2nid(short.encode())
            if nid == 0:
                missing.append(short)
                long_name, oid = short, ""
            else:
                long_name = lib.OBJ_nid2ln(nid).decode()
                buf = ctypes.create_string_buffer(256)
                obj = lib.OBJ_nid2obj(nid)
                length = lib.OBJ_obj2txt(buf, len(buf), obj, 1)
                oid = buf.value.decode() if length > 0 else ""
        print(f"{number}\t{short}\t{long_name}\t{oid or 'none'}")
    if missing:
        print("no registration found for: " + ", ".join(missing), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
