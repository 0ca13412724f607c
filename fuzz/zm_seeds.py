#!/usr/bin/env python3
"""Writes the seed inputs of the ZMODEM fuzz targets into
fuzz/corpus/zm_receiver/ and fuzz/corpus/zm_sender/, each named by the
SHA-1 of its bytes, in the operation language of fuzz/zm_script.h. Inputs
already there (fuzzing's regression inputs among them) are kept. Run after
a change of that language:
    python3 fuzz/zm_seeds.py
"""
import hashlib
import os
import struct

(ZRQINIT, ZRINIT, ZSINIT, ZACK, ZFILE, ZSKIP, ZNAK, ZABORT, ZFIN, ZRPOS, ZDATA, ZEOF, ZFERR,
 ZCRC, ZCHALLENGE, ZCOMPL, ZCAN, ZFREECNT, ZCOMMAND, ZSTDERR) = range(20)
CRCE, CRCG, CRCQ, CRCW = range(4)  # subpacket ends, as the script numbers them


def word(v):
    return list(struct.pack('<I', v & 0xFFFFFFFF))


def raw(b):
    return [0, len(b) - 1] + list(b)


def hexh(t, p=0):
    return [1, t] + word(p)


def binh(t, p=0, crc16=False):
    return [2, t | (0x80 if crc16 else 0)] + word(p)


def data(end, payload):
    payload = list(payload)
    return [3, end, len(payload) - 1] + payload


def zfile(name, size):
    return [4, len(name)] + [ord(c) - 32 for c in name] + [size & 0xFF, size >> 8]


def silence(units):
    return [5, units]


CANCEL = [6]
OO = [7]
CAPS = 0x23000000  # ZRINIT: full duplex, overlapped I/O, CRC-32

RECEIVER = {
    'clean': [0] + hexh(ZRQINIT) + zfile('abc', 40) + silence(1) + binh(ZDATA, 0) +
             data(CRCG, range(20)) + data(CRCE, range(20, 40)) + hexh(ZEOF, 40) + silence(1) +
             hexh(ZFIN) + OO,
    'damaged': [6] + zfile('f', 60) + binh(ZDATA, 0) + data(CRCG, range(30)) +
               raw(b'\x18\x21junk') + silence(25) + binh(ZDATA, 30) + data(CRCW, range(30, 60)) +
               binh(ZEOF, 60, True) + hexh(ZFIN) + silence(30),
    'odd frames': [9] + hexh(ZSINIT, 0x40000000) + data(CRCW, [0]) + hexh(ZCHALLENGE, 77) +
                  hexh(ZFREECNT) + zfile('planted', 200) + silence(2) + hexh(ZCRC, 1) +
                  binh(ZDATA, 100) + data(CRCE, range(100)) + hexh(ZEOF, 200) +
                  hexh(ZCOMMAND) + data(CRCW, b'rm -rf x\0'),
    'abort': [2] + zfile('../x', 5) + zfile('trap', 5) + zfile('sub', 5) + zfile('ok', 5) +
             binh(ZDATA, 0) + data(CRCG, b'12') + CANCEL,
}

SENDER = {
    'clean': [0, 0xB8, 0x0B, 10, 0] + hexh(ZRINIT, CAPS) + silence(2) + hexh(ZRPOS, 0) +
             silence(10) + hexh(ZRINIT, CAPS) + silence(2) + hexh(ZRPOS, 0) + silence(2) +
             hexh(ZRINIT, CAPS) + silence(2) + hexh(ZFIN),
    'restarts': [1, 0x00, 0x10, 0, 0] + hexh(ZRINIT, 0x63000400) + silence(2) + hexh(ZCRC, 100) +
                silence(2) + hexh(ZRPOS, 100) + silence(1) + hexh(ZACK, 1000) +
                hexh(ZRPOS, 500) + hexh(ZRPOS, 500) + silence(5) + hexh(ZRINIT, CAPS) +
                hexh(ZSKIP) + silence(3) + hexh(ZNAK) + hexh(ZFIN),
    'windowed crc16': [0x0C, 0x00, 0x08, 3, 0] + hexh(ZRINIT, 0x01000200) + silence(2) +
                      hexh(ZRPOS, 0) + silence(2) + hexh(ZACK, 256) + silence(2) +
                      hexh(ZACK, 1024) + silence(40) + hexh(ZFERR),
    'hostile': [2, 50, 0, 50, 0] + hexh(ZRINIT, 0x40000000) + hexh(ZSINIT) +
               hexh(ZRPOS, 0xFFFFFFFF) + CANCEL,
}

here = os.path.dirname(os.path.abspath(__file__))
for target, seeds in (('zm_receiver', RECEIVER), ('zm_sender', SENDER)):
    folder = os.path.join(here, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for ops in seeds.values():
        b = bytes(x & 0xFF for x in ops)
        with open(os.path.join(folder, hashlib.sha1(b).hexdigest()), 'wb') as f:
            f.write(b)
