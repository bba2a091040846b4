#!/usr/bin/env python3
"""Writes the seed corpora: for control_fuzz the request records the tests
send (settings read and written back, stream starts and queues, MIDI opens,
sends and registrations, ASIO starts); for usb_input_fuzz the MIDI input and
capture packets the tests send and fail; for ks_pin_fuzz the pin creates,
properties and stream headers of the Windows audio and MIDI clients; for
hostile_unit_fuzz the instrument's own descriptors and the faults the tests
give them. Each encoded as its target decodes
its input. Usage: make_seeds.py <corpus root>"""
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "control_fuzz.cpp")) as f:
    table = re.search(r"kCodes\[\] = \{(.*?)\};", f.read(), re.S).group(1)
CODES = [c.strip() for c in table.split(",") if c.strip()]


def code(name):
    return CODES.index("IOCTL_" + name)


def send(name, record=b"", out=0, client=0, cancel=False, wait=True):
    """A request; wait=False leaves it overlapped and pending."""
    flags = (1 if cancel else 0) | (2 if wait else 0)
    op = b"\x00" + bytes([client, code(name), flags])
    return op + struct.pack("<H", len(record)) + record + struct.pack("<H", out)


def resend_last(name, patches, out, client=0):
    """The last output sent back as input, with (offset, byte) changes."""
    op = b"\x00" + bytes([client, code(name), 2 | 4, len(patches)])
    for at, value in patches:
        op += struct.pack("<HB", at, value)
    return op + struct.pack("<H", out)


def clock(ms):
    return b"\x07" + bytes([ms])


def reopen(client, end_process=False, unit=1):
    return b"\x08" + bytes([client, (1 if end_process else 0) | (2 if unit == 2 else 0)])


def plug():
    return b"\x09\x01"


def remove(unit, surprise):
    return b"\x09" + bytes([(2 if surprise else 0) | (unit << 2)])


def pcm(channels=2, width=3, rate=44100):
    block = channels * width
    return struct.pack("<HHIIHH", 1, channels, rate, rate * block, block, width * 8)


def stream_format(channels=2, width=3, rate=44100):
    return struct.pack("<Ii", 0xEEEE, 0) + pcm(channels, width, rate) + bytes(8)


def queue_record(byte_count, tag=0):
    return struct.pack("<IiII", 0, 0, 0, 0) + struct.pack("<I", byte_count) + bytes(36) + struct.pack("<Q", tag)


CONTROL = struct.pack("<Ii", 0, 0)


def midi_out(message=0, port=0):
    return struct.pack("<ii", -1, port) + bytes(8) + struct.pack("<Q", message) + bytes(16)


def midi_in(port=0, client_id=1):
    return struct.pack("<iiQQQ", -1, port, client_id, 0, 0)


CONTROL_SEEDS = {
    "settings_round_trip": send("GET_SETTINGS", out=328)
    + resend_last("SET_SETTINGS", [(0, 0xFF), (4, 0x80)], 328)
    + send("GET_SETTINGS", out=328)
    + resend_last("SET_SETTINGS", [(8, 0x7F), (11, 0x7F)], 328),
    "device_information": send("GET_UNIT_CAPS", out=8) + send("GET_INF_PATH", out=64)
    + send("GET_HOST_CONTROLLER_NAME", out=600) + send("GET_HIGH_SPEED", out=4) + send("GET_SAMPLE_RATE", out=4)
    + send("GET_DEVICE_IN_USE", out=4, client=1),
    "render_queue_unplugged": send("RENDER_STREAM_START", stream_format(), 32)
    + send("RENDER_STREAM_RUN", CONTROL, 8)
    + send("RENDER_STREAM_QUEUE", queue_record(1152), 1152, wait=False)
    + send("RENDER_STREAM_QUEUE", queue_record(1152), 1152, wait=False) + clock(20)
    + send("RENDER_STREAM_GET_POSITION", bytes(16), 16) + remove(0, True) + clock(5),
    "capture_queue_cancelled": send("CAPTURE_STREAM_START", stream_format(), 32)
    + send("CAPTURE_STREAM_RUN", CONTROL, 8)
    + send("CAPTURE_STREAM_QUEUE", queue_record(576, 7), 576, wait=False)
    + send("CAPTURE_STREAM_QUEUE", queue_record(576, 8), 576, wait=False, cancel=True) + clock(10)
    + send("CAPTURE_STREAM_PAUSE", CONTROL, 8) + reopen(0),
    "cyclic_stream": send("CYCLIC_STREAM_START", stream_format(), 32)
    + send("CYCLIC_STREAM_SET_FORMAT", stream_format(2, 4, 48000), 32) + send("CYCLIC_STREAM_RUN", CONTROL, 8)
    + clock(10) + send("CYCLIC_STREAM_STOP", CONTROL, 8),
    "midi_out": send("MIDI_OUT_OPEN", midi_out(), 40) + send("MIDI_OUT_SEND_MESSAGE", midi_out(0x403C90), 40)
    + send("MIDI_OUT_SEND_BYTES", midi_out(0) + b"\x90\x3c\x40", 43) + send("MIDI_OUT_RESET", midi_out(), 40)
    + send("MIDI_OUT_OPEN", midi_out(), 40, client=1) + reopen(1, end_process=True) + send("MIDI_OUT_CLOSE", midi_out(), 40),
    "midi_in_pending_scan": send("MIDI_IN_REGISTER", midi_in(), 32) + send("MIDI_IN_START", midi_in(), 32)
    + send("MIDI_IN_SCAN_ENTRIES", midi_in(), 256, wait=False) + clock(5)
    + send("MIDI_IN_REGISTER", midi_in(client_id=2), 32, client=1) + reopen(1, end_process=True) + remove(0, False),
    "asio_start_two_units": plug() + reopen(1, unit=2) + send("ASIO_GET_BUFFER_SIZES", bytes(32), 32)
    + send("ASIO_GET_LATENCIES", bytes(16), 16) + send("ASIO_START", bytes(64), 64) + clock(10)
    + send("ASIO_STOP", bytes(16), 16) + remove(1, True),
}



def midi_packets(data):
    return b"\x00" + bytes([len(data)]) + data


def fail_midi(count, handshake):
    return b"\x01" + bytes([count, handshake])


def capture_packet(length, handshake=0, repeat=1, pattern=b""):
    return b"\x02" + bytes([handshake]) + struct.pack("<H", length) + bytes([repeat - 1, len(pattern)]) + pattern


def fail_capture(count, handshake):
    return b"\x03" + bytes([handshake << 1, count, 0])


def shorten_capture(count, frames):
    return b"\x03" + bytes([1, count, frames])


def pin_state(midi_pin, state):  # midi_pin None: the wave pin
    return b"\x04" + bytes([(1 | midi_pin << 1 if midi_pin is not None else 0) | state << 2])


def unplug():
    return b"\x05\xa5"


def run(ms):
    return b"\x06" + bytes([ms - 1])


NOTE_ON = bytes([0x09, 0x90, 0x3C, 0x64])
SYSEX = bytes([0x04, 0xF0, 0x7E, 0x7F, 0x07, 0x09, 0x01, 0xF7])
INPUT_SEEDS = {
    "notes_and_sysex": midi_packets(NOTE_ON + SYSEX + bytes([0x0F, 0xF8, 0, 0])) + run(10),
    "partial_midi_packet": midi_packets(NOTE_ON + bytes([0x09, 0x80])) + run(5) + midi_packets(bytes([0x3C, 0])) + run(5),
    "midi_in_stalls": fail_midi(2, 2) + midi_packets(NOTE_ON) + run(8) + fail_midi(1, 4) + midi_packets(NOTE_ON) + run(8),
    "odd_capture_packets": capture_packet(7, 0, 4, b"\x01\x02\x03") + capture_packet(0, 0, 2)
    + capture_packet(1023, 0, 1, b"\xff") + run(12),
    "failed_and_short_capture": fail_capture(3, 3) + shorten_capture(4, 1) + capture_packet(288, 4, 3) + run(16),
    "pins_stopped_under_input": midi_packets(NOTE_ON) + pin_state(1, 1) + midi_packets(NOTE_ON) + run(5)
    + pin_state(1, 3) + pin_state(None, 2) + capture_packet(6, 0, 8) + run(5) + pin_state(None, 3) + run(5),
    "unplugged_while_streaming": midi_packets(NOTE_ON * 4) + capture_packet(12, 0, 4) + run(3) + unplug() + run(10),
}



# ks_pin_fuzz: handles 0-3 are the render, capture, topology and MIDI
# filters, 4 on the pins made.
def create_pin(filter_index, pin_id, kind):
    """kind: 1 MIDI; else bits 1-2 the rate, 3-4 channels less one, 0x20 24
    bits, 0x40 16 bits, 0x80 extensible."""
    return b"\x00" + bytes([filter_index, kind, pin_id, 0, 0])


def ks_property(handle, set_index, pid, flag_index, value=b"", out=0, instance=None, wait=True):
    instance_words = 0 if instance is None else 1
    op = b"\x01" + bytes([handle, set_index, pid]) + bytes(4) + bytes([flag_index, instance or 0, instance_words, 0, 0])
    op += struct.pack("<H", out) + value[: min(out, 64)]
    return op + bytes([2 if wait else 0])


def set_state(handle, state):
    return ks_property(handle, 1, 0, 1, struct.pack("<I", state), 4)


def headers(handle, write, payloads, wait=False):
    op = b"\x03" + bytes([handle, 1 if write else 0, len(payloads) - 1])
    for payload in payloads:
        op += b"\x00" + struct.pack("<H", len(payload)) + payload.ljust(64, b"\0")[:64] + b"\x00"
    return op + bytes([2 if wait else 0])


def ks_clock(ms):
    return b"\x06" + bytes([ms - 1])


RUN_STATES = set_state(4, 1) + set_state(4, 2) + set_state(4, 3)
MIDI_EVENT = struct.pack("<II", 0, 3) + bytes([0x90, 0x3C, 0x64, 0])
KS_SEEDS = {
    "filter_properties": ks_property(0, 0, 1, 0, out=4) + ks_property(1, 0, 2, 0, out=4, instance=0)
    + ks_property(0, 0, 3, 0, out=512, instance=1) + ks_property(2, 3, 0, 0, out=256) + ks_property(3, 0, 7, 0, out=4, instance=0),
    "render_pin_streams": create_pin(0, 1, 0x88) + RUN_STATES + headers(4, True, [bytes(range(64)), bytes(64)])
    + ks_clock(10) + ks_property(4, 2, 5, 0, out=16) + set_state(4, 0),
    "capture_pin_reads": create_pin(1, 0, 0xA8) + RUN_STATES + headers(4, False, [bytes(64)]) + ks_clock(12)
    + headers(4, False, [bytes(64), bytes(64)], wait=True),
    "midi_pins": create_pin(3, 0, 1) + create_pin(3, 1, 1) + RUN_STATES + set_state(5, 3)
    + headers(4, True, [MIDI_EVENT], wait=True) + headers(5, False, [bytes(64)]) + ks_clock(5),
    "unplugged_under_running_pin": create_pin(0, 1, 0x48) + RUN_STATES + headers(4, True, [bytes(64)]) + ks_clock(3)
    + b"\x05\xa5" + headers(4, True, [bytes(64)]) + ks_clock(3),
}



# hostile_unit_fuzz: descriptor types 0 device, 1 configuration, 2 string,
# 3 qualifier, 4 other-speed configuration; index 0xFF every index.
def patch(type_index, index, changes):
    return bytes([type_index, index, 0, len(changes) - 1]) + b"".join(struct.pack("<HB", a, v) for a, v in changes)


def cut(type_index, index, length):
    return bytes([type_index, index, 1]) + struct.pack("<H", length)


def replace(type_index, index, data):
    return bytes([type_index, index, 2, len(data)]) + data


def unit(edits, high_speed=False, surprise=False, streams=3, ms=20):
    setup = (3 if high_speed else 0) | (4 if surprise else 0)
    return bytes([setup, len(edits)]) + b"".join(edits) + bytes([streams, ms])


HOSTILE_SEEDS = {
    "own_descriptors_streaming": unit([]),
    "high_speed_pulled_while_streaming": unit([], high_speed=True, surprise=True, streams=7, ms=10),
    "configuration_cut_to_its_header": unit([cut(1, 0, 9)]),
    "configuration_total_length_too_long": unit([patch(1, 0, [(2, 0xFF), (3, 0x00)])]),
    "endpoint_tables_changed": unit([patch(1, 0, [(40, 0), (47, 0xFF), (60, 0x05), (72, 0)])]),
    "odd_and_stalled_strings": unit([replace(2, 0xFF, bytes([3, 3, 0x41])), replace(2, 2, b"")]),
    "device_descriptor_no_configurations": unit([patch(0, 0, [(17, 0), (7, 0)])]),
    "other_speed_replaced": unit([replace(4, 0, bytes([9, 7, 9, 0, 1, 1, 0, 0x80, 50]))], high_speed=True),
}

if __name__ == "__main__":
    for target, seeds in (("control_fuzz", CONTROL_SEEDS), ("usb_input_fuzz", INPUT_SEEDS), ("ks_pin_fuzz", KS_SEEDS),
                          ("hostile_unit_fuzz", HOSTILE_SEEDS)):
        out = os.path.join(sys.argv[1], target)
        os.makedirs(out, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
