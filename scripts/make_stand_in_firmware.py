#!/usr/bin/env python3
"""Writes the stand-in firmware image shipped in assets/.

The real microphone firmware belongs to its maker and is not in this
repository. This stand-in has the shape the updater and the simulated
bootloader rely on: exactly 28,120 bytes, a Cortex-M vector table at
address 0, filler code bytes, and an 18-byte USB device descriptor with the
microphone's IDs and release number 0x0107. The output is deterministic.

Usage: make_stand_in_firmware.py OUTPUT [VENDOR_ID PRODUCT_ID RELEASE]
"""
import struct
import sys

IMAGE_SIZE = 28_120
VECTOR_COUNT = 48            # 16 system exceptions + 32 interrupts (Cortex-M0)
DESCRIPTOR_OFFSET = 0x1F40   # in the constant data after the code


def image(vendor_id: int, product_id: int, release: int) -> bytes:
    data = bytearray(IMAGE_SIZE)
    # Filler "code": a fixed linear congruential sequence, so the image has no
    # long runs that would hide a misplaced packet in a comparison.
    state = 0x2545F491
    for i in range(IMAGE_SIZE):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        data[i] = (state >> 16) & 0xFF
    # Vector table: initial stack pointer at the top of 8 KiB SRAM, then
    # Thumb handler addresses (odd) inside the image.
    vectors = [0x20002000, 0x000000C1] + [0x000000D1 + 4 * n for n in range(VECTOR_COUNT - 2)]
    data[0:VECTOR_COUNT * 4] = b"".join(struct.pack("<I", v) for v in vectors)
    descriptor = struct.pack(
        "<BBHBBBBHHHBBBB",
        18, 0x01,        # bLength, bDescriptorType = DEVICE
        0x0200,          # bcdUSB
        0x00, 0x00, 0x00,  # class, subclass, protocol: per interface
        64,              # bMaxPacketSize0
        vendor_id, product_id, release,
        1, 2, 3,         # string indices
        1)               # bNumConfigurations
    data[DESCRIPTOR_OFFSET:DESCRIPTOR_OFFSET + len(descriptor)] = descriptor
    return bytes(data)


def main() -> None:
    out = sys.argv[1]
    ids = [int(a, 0) for a in sys.argv[2:5]] or [0x1209, 0x0001, 0x0107]
    with open(out, "wb") as f:
        f.write(image(*ids))


if __name__ == "__main__":
    main()
