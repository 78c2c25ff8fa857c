#!/usr/bin/env python3
"""Independent reckoning of the request, chunk and trailer signatures that sign_test.cpp asserts.

Written from the signing rules alone (standard library hashlib/hmac only). Run it with
`python3 signing_oracle.py` to print the expected values; sign_test.cpp holds its output.
"""
import hashlib
import hmac

ACCESS_KEY = "QIDTESTKEY0001"
SECRET = "vrnTestSecret/0123+abcdEFGH=ijkl"
TOKEN = "tok/en+with=chars"
REGION = "north-1"
NAME = "svc"
DATE = "20240506"
STAMP = "20240506T070809Z"
ALG = "QEL4-HMAC-SHA256"
SCOPE = f"{DATE}/{REGION}/{NAME}/qel4_request"

KEEP = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def enc(text, keep_slash=False):
    out = []
    for b in text.encode():
        if b in KEEP or (keep_slash and b == ord("/")):
            out.append(chr(b))
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def sha(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()


def key():
    k = ("QEL4" + SECRET).encode()
    for part in (DATE, REGION, NAME, "qel4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    return k


def signature(string_to_sign):
    return hmac.new(key(), string_to_sign.encode(), hashlib.sha256).hexdigest()


def canonical(method, path, pairs, headers, payload_hash):
    """pairs: decoded query pairs; headers: list of (lower name, normalised value)."""
    query = "&".join(f"{k}={v}" for k, v in sorted((enc(k), enc(v)) for k, v in pairs))
    merged = {}
    for name, value in headers:
        merged.setdefault(name, []).append(value)
    names = sorted(merged)
    lines = [method, path, query]
    lines += [f"{n}:{','.join(merged[n])}" for n in names]
    lines += ["", ";".join(names), payload_hash]
    return "\n".join(lines), ";".join(names)


def sts(creq):
    return "\n".join([ALG, STAMP, SCOPE, sha(creq)])


# The request of every case: GET https://svc.example.com:443/p/./a%20b/../c?b=2&a=1&a=0&x=a+b
# with headers X-Custom "  a   b  ", user-agent "ua/1", x-a "1", X-A "2" and the body "hello".
# Its path /p/./a%20b/../c normalises to /p/c, which the second encoding leaves as it is.
PATH = "/p/c"
QUERY = [("b", "2"), ("a", "1"), ("a", "0"), ("x", "a b")]
BASE_HEADERS = [("x-custom", "a b"), ("x-a", "1"), ("x-a", "2"), ("host", "svc.example.com")]
BODY_HASH = sha(b"hello")


def header_case(token, checksum):
    headers = BASE_HEADERS + [("x-zorv-date", STAMP)]
    if token:
        headers.append(("x-zorv-security-token", TOKEN))
    if checksum:
        headers.append(("x-zorv-content-sha256", BODY_HASH))
    creq, signed = canonical("GET", PATH, QUERY, headers, BODY_HASH)
    sig = signature(sts(creq))
    auth = f"{ALG} Credential={ACCESS_KEY}/{SCOPE}, SignedHeaders={signed}, Signature={sig}"
    return creq, sig, auth


def query_case(token):
    pairs = QUERY + [
        ("X-Zorv-Date", STAMP),
        ("X-Zorv-Expires", "3600"),
        ("X-Zorv-Algorithm", ALG),
        ("X-Zorv-Credential", f"{ACCESS_KEY}/{SCOPE}"),
        ("X-Zorv-SignedHeaders", "host;x-a;x-custom"),
    ]
    if token:
        pairs.append(("X-Zorv-Security-Token", TOKEN))
    creq, signed = canonical("GET", PATH, pairs, BASE_HEADERS, "UNSIGNED-PAYLOAD")
    assert signed == "host;x-a;x-custom"
    return creq, signature(sts(creq))


def chained(algorithm, previous, payload):
    return signature("\n".join([algorithm, STAMP, SCOPE, previous, payload]))


def main():
    for label, token, checksum in (("header_plain", False, False), ("header_token_checksum", True, True)):
        creq, sig, auth = header_case(token, checksum)
        print(f"{label}: canonical request sha256 {sha(creq)}")
        print(f"{label}: signature {sig}")
        print(f"{label}: authorization {auth}")
    for label, token in (("query_plain", False), ("query_token", True)):
        creq, sig = query_case(token)
        print(f"{label}: canonical request sha256 {sha(creq)}")
        print(f"{label}: signature {sig}")

    # The chain starts from the header_token_checksum request's signature.
    _, previous, _ = header_case(True, True)
    empty = sha(b"")
    for chunk in (b"abc", b"abc", b""):
        previous = chained("QEL4-HMAC-SHA256-PAYLOAD", previous, empty + "\n" + sha(chunk))
        print(f"chunk {chunk!r}: {previous}")
    trailer_text = "a-sum:x\nx-total:12\n"
    previous = chained("QEL4-HMAC-SHA256-TRAILER", previous, sha(trailer_text))
    print(f"trailer: {previous}")


if __name__ == "__main__":
    main()
