#!/usr/bin/python3
"""An NTLM authenticator for squid that checks the client's NT response against known passwords,
as a domain controller does.

Usage: ntlm_verify_auth.py USERS.json v1|v2

USERS.json holds [{"user": "CORP\\alice", "password": "..."}]; a user without a domain matches
any domain. With v2 the challenge carries target information, so clients answer with NTLMv2;
with v1 it carries none and asks for no extended session security, so they answer with the
NTLMv1 response. Squid's protocol: "YR <negotiate>" -> "TT <challenge>"; "KK <authenticate>" ->
"AF DOMAIN\\user" when the response proves the password, "NA <reason>" otherwise.
"""

import base64
import ctypes
import hmac
import json
import os
import struct
import sys

# --- MD4 (RFC 1320); Python's hashlib lacks it under OpenSSL 3 ---------------------------------


def _rotl(value, bits):
    value &= 0xFFFFFFFF
    return ((value << bits) | (value >> (32 - bits))) & 0xFFFFFFFF


def md4(data):
    message = bytearray(data)
    length = (len(data) * 8) & 0xFFFFFFFFFFFFFFFF
    message.append(0x80)
    while len(message) % 64 != 56:
        message.append(0)
    message += struct.pack("<Q", length)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for offset in range(0, len(message), 64):
        x = struct.unpack("<16I", bytes(message[offset:offset + 64]))
        aa, bb, cc, dd = a, b, c, d

        def f(x_, y, z):
            return (x_ & y) | (~x_ & z)

        def g(x_, y, z):
            return (x_ & y) | (x_ & z) | (y & z)

        def h(x_, y, z):
            return x_ ^ y ^ z

        for i in range(16):
            k = i
            s = (3, 7, 11, 19)[i % 4]
            if i % 4 == 0:
                a = _rotl(a + f(b, c, d) + x[k], s)
            elif i % 4 == 1:
                d = _rotl(d + f(a, b, c) + x[k], s)
            elif i % 4 == 2:
                c = _rotl(c + f(d, a, b) + x[k], s)
            else:
                b = _rotl(b + f(c, d, a) + x[k], s)
        for i in range(16):
            k = (i % 4) * 4 + i // 4
            s = (3, 5, 9, 13)[i % 4]
            if i % 4 == 0:
                a = _rotl(a + g(b, c, d) + x[k] + 0x5A827999, s)
            elif i % 4 == 1:
                d = _rotl(d + g(a, b, c) + x[k] + 0x5A827999, s)
            elif i % 4 == 2:
                c = _rotl(c + g(d, a, b) + x[k] + 0x5A827999, s)
            else:
                b = _rotl(b + g(c, d, a) + x[k] + 0x5A827999, s)
        order = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)
        for i in range(16):
            k = order[i]
            s = (3, 9, 11, 15)[i % 4]
            if i % 4 == 0:
                a = _rotl(a + h(b, c, d) + x[k] + 0x6ED9EBA1, s)
            elif i % 4 == 1:
                d = _rotl(d + h(a, b, c) + x[k] + 0x6ED9EBA1, s)
            elif i % 4 == 2:
                c = _rotl(c + h(d, a, b) + x[k] + 0x6ED9EBA1, s)
            else:
                b = _rotl(b + h(c, d, a) + x[k] + 0x6ED9EBA1, s)
        a = (a + aa) & 0xFFFFFFFF
        b = (b + bb) & 0xFFFFFFFF
        c = (c + cc) & 0xFFFFFFFF
        d = (d + dd) & 0xFFFFFFFF
    return struct.pack("<4I", a, b, c, d)


# --- DES for the NTLMv1 response, from the system's libcrypto ---------------------------------

_crypto = ctypes.CDLL("libcrypto.so.3")


def _des_key(seven):
    bits = int.from_bytes(seven, "big")
    key = bytearray()
    for i in range(8):
        byte = ((bits >> (56 - 7 * (i + 1))) & 0x7F) << 1
        key.append(byte | (bin(byte).count("1") % 2 == 0))
    return bytes(key)


def des_encrypt(seven, block):
    schedule = ctypes.create_string_buffer(256)
    key = ctypes.create_string_buffer(_des_key(seven), 8)
    _crypto.DES_set_key_unchecked(key, schedule)
    source = ctypes.create_string_buffer(block, 8)
    out = ctypes.create_string_buffer(8)
    _crypto.DES_ecb_encrypt(source, out, schedule, 1)
    return out.raw[:8]


# --- NTLM -------------------------------------------------------------------------------------

FLAG_UNICODE = 0x00000001
FLAG_REQUEST_TARGET = 0x00000004
FLAG_NTLM = 0x00000200
FLAG_ALWAYS_SIGN = 0x00008000
FLAG_TARGET_TYPE_DOMAIN = 0x00010000
FLAG_TARGET_INFO = 0x00800000
DOMAIN = "CORP"


def nt_hash(password):
    return md4(password.encode("utf-16-le"))


def challenge_message(challenge, version):
    name = DOMAIN.encode("utf-16-le")
    flags = FLAG_UNICODE | FLAG_REQUEST_TARGET | FLAG_NTLM | FLAG_ALWAYS_SIGN | FLAG_TARGET_TYPE_DOMAIN
    info = b""
    if version == "v2":
        flags |= FLAG_TARGET_INFO
        # NetBIOS domain name, then the end of the list.
        info = struct.pack("<HH", 2, len(name)) + name + struct.pack("<HH", 0, 0)
    header = 48
    message = b"NTLMSSP\0" + struct.pack("<I", 2)
    message += struct.pack("<HHI", len(name), len(name), header)
    message += struct.pack("<I", flags) + challenge + b"\0" * 8
    message += struct.pack("<HHI", len(info), len(info), header + len(name))
    return message + name + info


def field(message, offset):
    length, _, start = struct.unpack_from("<HHI", message, offset)
    if start + length > len(message):
        raise ValueError("field beyond the message")
    return message[start:start + length]


def verify(message, challenge, users):
    if message[:8] != b"NTLMSSP\0" or struct.unpack_from("<I", message, 8)[0] != 3:
        return None, "not an authenticate message"
    nt_response = field(message, 20)
    flags = struct.unpack_from("<I", message, 60)[0] if len(message) >= 64 else 0
    codec = "utf-16-le" if flags & FLAG_UNICODE else "latin-1"
    domain = field(message, 28).decode(codec, "replace")
    user = field(message, 36).decode(codec, "replace")
    for entry in users:
        known = entry["user"]
        known_domain, _, known_user = known.rpartition("\\")
        if known_user.upper() != user.upper() or (known_domain and known_domain.upper() != domain.upper()):
            continue
        key = nt_hash(entry["password"])
        if len(nt_response) == 24:
            padded = key + b"\0" * 5
            expected = b"".join(des_encrypt(padded[i:i + 7], challenge) for i in (0, 7, 14))
            if hmac.compare_digest(expected, nt_response):
                return (domain + "\\" + user) if domain else user, None
        elif len(nt_response) > 16:
            owf = hmac.new(key, (user.upper() + domain).encode("utf-16-le"), "md5").digest()
            blob = nt_response[16:]
            proof = hmac.new(owf, challenge + blob, "md5").digest()
            if hmac.compare_digest(proof, nt_response[:16]):
                return (domain + "\\" + user) if domain else user, None
        return None, "wrong password for " + user
    return None, "unknown user " + user


def main():
    with open(sys.argv[1], encoding="utf-8") as users_file:
        users = json.load(users_file)
    version = sys.argv[2] if len(sys.argv) > 2 else "v2"
    challenge = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "YR":
                challenge = os.urandom(8)
                answer = "TT " + base64.b64encode(challenge_message(challenge, version)).decode()
            elif words[0] == "KK" and len(words) > 1 and challenge is not None:
                user, reason = verify(base64.b64decode(words[1]), challenge, users)
                answer = "AF " + user if user else "NA " + reason
                sys.stderr.write("ntlm_verify_auth: " + (user or reason) + "\n")
            else:
                answer = "BH unexpected " + words[0]
        except (ValueError, struct.error, UnicodeError) as error:
            answer = "BH " + str(error)
        sys.stdout.write(answer.replace("\n", " ") + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
