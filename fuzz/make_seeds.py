#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The binary seeds are scripts in the input formats described at the top of fuzz_process.cpp,
fuzz_cache.cpp, fuzz_reply_screen.cpp and fuzz_jsonl.cpp; the settings and config seeds are JSON
documents, the device URI seeds plain text. Run it again after changing a format:
    python3 fuzz/make_seeds.py
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REGISTERS = 161


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def s16(v):
    return struct.pack("<h", v)


def u32(v):
    return struct.pack("<I", v)


def reply(tid=1, unit=1, salt=0):
    """The unit's reply to the poll: MBAP header, function 3, byte count, registers big-endian."""
    regs = [((2 * i + 1 + salt) & 0xFF) << 8 | ((2 * i + 2 + salt) & 0xFF) for i in range(REGISTERS)]
    regs[71] = 1  # smoke alarm active
    body = bytes([3, (2 * REGISTERS) & 0xFF]) + b"".join(struct.pack(">H", r) for r in regs)
    return struct.pack(">HHHB", tid, 0, len(body) + 1, unit) + body


# fuzz_process actions.
def poll():
    return bytes([0])


def reset():
    return bytes([1])


def raw(data, length=None):
    return bytes([2]) + u16(len(data) if length is None else length) + data


def part(n):
    return bytes([3, n])


def start(salt):
    return bytes([4, salt])


def fill(k):
    return bytes([5, k])


def big(n):
    return bytes([6]) + u16(n)


def empty():
    return bytes([7])


def process_seeds():
    head = bytes([1]) + u32(7)
    r = reply()
    return {
        "whole_reply": head + poll() + raw(r) + poll() + raw(reply(2, salt=5)),
        "chunked_replies": head + poll() + part(100) + part(100) + part(131) + poll() + part(1)
        + part(255) + part(75) + poll() + part(9) + empty() + part(161) + part(161),
        "overflow": head + poll() + fill(10) + raw(bytes(20)) + poll() + big(0) + poll() + big(100)
        + poll() + raw(r[:200]) + raw(b"", 4000) + poll() + raw(r),
        # Address 1 leaves table 1 in cur_tab_ before the first poll, address 2 table 0.
        "before_first_poll": head + raw(r) + raw(r) + reset() + poll() + raw(r),
        "before_first_poll_table0": bytes([2]) + u32(7) + raw(reply(unit=2)) + part(200)
        + poll() + raw(reply(unit=2)),
        "reset_mid_reply": head + poll() + part(100) + reset() + start(3) + part(200) + part(131)
        + empty(),
        "exception_then_reply": head + poll()
        + raw(bytes([0, 1, 0, 0, 0, 3, 1, 0x83, 2])) + raw(r[:322]) + poll() + raw(r, 400),
    }


# fuzz_cache restores.
def cache_bytes(length, data):
    return bytes([0]) + s16(length) + u16(len(data)) + data


def cache_string(data):
    return bytes([1]) + u16(len(data)) + data


def cache_null(length):
    return bytes([2]) + s16(length)


def cache_seeds():
    head = u32(9)
    record = bytes((i * 7 + 3) & 0xFF for i in range(225))
    record = record[:82] + b"\x01" + record[83:]
    return {
        "whole_record": head + cache_bytes(225, record),
        "short_record": head + cache_bytes(224, record[:224]),
        "length_mismatch": head + cache_bytes(225, record + bytes(75)) + cache_bytes(300, record)
        + cache_bytes(-1, record[:10]) + cache_bytes(-225, record),
        "string_form": head + cache_string(record) + cache_string(record + b"\x00"),
        "null_pointer": head + cache_null(225) + cache_null(0),
        "sequence": head + cache_bytes(225, record) + cache_bytes(0, b"") + cache_string(record)
        + cache_bytes(225, bytes(225)),
    }


def settings_seeds():
    mode3 = ('{"appSetting":{"b_mode":"3"},"thresholdSetting":{'
             '"TQ8240R_4":{"SignalName":"烟感告警","NMAlarmID":"0240101","ID":"1",'
             '"SignalNumber":"001"},'
             '"TQ8240R_8":{"SignalName":"water","NMAlarmID":240102,"ID":2.5,"SignalNumber":true},'
             '"TQ8240R_9":{"NMAlarmID":null}}}')
    return {
        "mode3_signals.json": mode3,
        "mode1.json": '{"appSetting":{"b_mode":1},"thresholdSetting":{"a":{"ID":"1"}}}',
        "arrays.json": '{"appSetting":{"b_mode":[3]},"thresholdSetting":[{"ID":"1"},2]}',
        "nested.json": ('{"appSetting":{"b_mode":" +3x"},"thresholdSetting":{"a":{"SignalName":'
                        '{"n":1},"NMAlarmID":[1,2],"ID":{"x":{"y":[]}},"SignalNumber":-0.5},'
                        '"b":"scalar","c":[{"ID":1}]}}'),
        "wrong_shapes.json": '[{"appSetting":{"b_mode":3}}]',
        "big_mode.json": '{"appSetting":{"b_mode":-2147483649},"thresholdSetting":{"a":{}}}',
        "two_documents.bin": mode3 + "\0" + ('{"appSetting":{"b_mode":3.0},"thresholdSetting":'
                                             '{"TQ8240R_26":{"SignalName":"smoke 2","ID":"26"}}}'),
    }


# The host's input surfaces.
def device_uri_seeds():
    return {
        "sim": "sim",
        "tcp": "tcp://127.0.0.1:502",
        "tcp_ipv6": "tcp://[::1]:1502",
        "tcp_name": "tcp://unit-7.site.lan:65535",
        "tcp_port_0": "tcp://127.0.0.1:0",
        "tcp_no_port": "tcp://127.0.0.1",
        "tcp_bracket_in_host": "tcp://a]:b:502",
        "tcp_bracket_in_brackets": "tcp://[[::1]:502",
        "serial": "serial:/dev/ttyUSB0",
        "serial_baud": "serial:/dev/ttyS1?baud=115200",
        "serial_bad_baud": "serial:/dev/ttyS1?baud=1234",
        "serial_no_path": "serial:?baud=9600",
        "serial_framing": "serial:/dev/ttyS2?parity=even&stop=2&data=7&baud=19200",
        "serial_bad_parity": "serial:/dev/ttyS2?baud=9600&parity=E",
        "serial_option_twice": "serial:/dev/ttyS2?stop=1&stop=2",
        "control": "tcp://127.0.0.1:502\n",
    }


def be16(v):
    return struct.pack(">H", v & 0xFFFF)


def sim_frame(tid, unit, pdu, length=None):
    """An MBAP frame: transaction id, protocol 0, the length (of what follows it) unless given."""
    size = len(pdu) + 1 if length is None else length
    return be16(tid) + be16(0) + be16(size) + bytes([unit]) + pdu


def sim_read(tid, start, quantity, unit=1):
    return sim_frame(tid, unit, bytes([3]) + be16(start) + be16(quantity))


def sim_requests_seeds():
    full = sim_read(1, 0, 161)
    two = full + sim_read(2, 20, 3, unit=7)
    return {
        # image seed, chunk count and sizes, then the stream
        "one_read": bytes([0, 0]) + full,
        "two_reads_cut": bytes([1, 3, 5, 1, 9]) + two,
        "byte_by_byte": bytes([2, 12] + [1] * 12) + sim_read(3, 158, 3),
        "exceptions": bytes([3, 0]) + sim_read(4, 0, 0) + sim_read(5, 0, 162) +
                      sim_read(6, 100, 62) + sim_frame(7, 1, bytes([4]) + be16(0) + be16(1)) +
                      sim_frame(8, 1, bytes([3]) + be16(0) + be16(1) + b"x"),
        "bad_length_after_a_read": bytes([4, 1, 12]) + full + sim_frame(9, 1, b"", length=1) + full,
        "length_too_large": bytes([5, 0]) + be16(1) + be16(0) + be16(255) + bytes(255),
        "half_a_request": bytes([6, 0]) + full + full[:7],
    }


def config_seeds():
    return {
        "one": '{"devices": [{}]}',
        "full": '{"devices": [{"plugin": "lib/tq8240r.so", "device": "tcp://127.0.0.1:502",'
                ' "addr": 7, "id": 12, "settings": {"appSetting": {"b_mode": 3}},'
                ' "cache": "cache/12.bin"},\n'
                ' {"plugin": "/opt/p.so", "device": "serial:/dev/ttyS0?baud=19200", "addr": 255,'
                ' "id": 4294967295, "settings": "unit.json", "cache": "/var/13.bin"}]}',
        "settings_refused": '{"devices": [{"settings": "unit.txt"}]}',
        "duplicate_id": '{"devices": [{"id": 3}, {"id": 4}, {"id": 3}]}',
        "addr_too_large": '{"devices": [{"addr": 256}]}',
        "negative_id": '{"devices": [{"id": -1}]}',
        "unknown_key": '{"devices": [{"devcie": "sim"}]}',
        "control_key": '{"devices": [{"dev\\u001bice": "sim"}]}',
        "duplicate_key": '{"devices": [{"id": 1, "id": 2}]}',
        "bad_uri": '{"devices": [{"device": "udp://[::1]:5"}]}',
        "empty": '{"devices": []}',
        "trailing": '{"devices": [{}]} {}',
        "metrics": '{"metrics": "127.0.0.1:9100", "devices": [{"id": 2}]}',
        "metrics_not_a_string": '{"devices": [{}], "metrics": 9100}',
        "fields": '{"fields": {"reg22": {"name": "temperature_1", "type": "int16", "scale": 0.1,'
                  ' "unit": "celsius", "help": "Temperature"}, "reg76_77": {"name": "events",'
                  ' "kind": "counter"}}, "devices": [{"id": 1},'
                  ' {"id": 2, "fields": {"reg3_4": {"name": "v", "type": "float32", "offset": -1}}}]}',
        "fields_file_refused": '{"devices": [{"fields": "map.json"}]}',
        "fields_bad": '{"devices": [{"fields": {"reg0": {"name": "t", "type": "int16"},'
                      ' "raw13_16": {"name": "r"}}}]}',
    }


def read_request(tid=0x1234, unit=1, function=3, quantity=REGISTERS):
    return struct.pack(">HHHBBHH", tid, 0, 6, unit, function, 0, quantity)


def screen(request, stream, cuts=(), arming=0, earlier=()):
    """A fuzz_reply_screen input: arming 0 with the request, 2 a null request, 3 never armed;
    `earlier`: the (request, arming) pairs armed before it."""
    past = b""
    if earlier:
        past = bytes([len(earlier)]) + b"".join(bytes([a << 6 | len(r)]) + r for r, a in earlier)
    return (bytes([arming << 6 | (0x20 if earlier else 0) | len(request)]) + past + request +
            bytes([len(cuts)]) + bytes(cuts) + stream)


def reply_screen_seeds():
    good = reply(tid=0x1234)
    exception = struct.pack(">HHHBBB", 0x1234, 0, 3, 1, 0x83, 0x02)
    stale_exception = struct.pack(">HHHBBB", 0x1233, 0, 3, 1, 0x83, 0x04)

    def stale_of(size):
        """A reply to request 0x1233 whose MBAP length makes it `size` bytes."""
        return struct.pack(">HHHBBB", 0x1233, 0, size - 6, 1, 3, 0x42) + bytes(size - 9)

    return {
        "whole": screen(read_request(), good),
        "chunked": screen(read_request(), good, (3, 0, 6, 100)),
        "byte_by_byte_header": screen(read_request(), good, (1,) * 10),
        "exception": screen(read_request(), exception),
        "exception_split": screen(read_request(), exception, (8, 1)),
        "exception_and_more": screen(read_request(), exception + b"\x00"),
        "wrong_tid": screen(read_request(), reply(tid=0x1235)),
        "wrong_unit": screen(read_request(unit=9), good, (7,)),
        "byte_count": screen(read_request(quantity=10), good),
        "short_request": screen(read_request()[:5], good),
        "null_request": screen(read_request(), good, arming=2),
        "never_armed": screen(b"", good, arming=3),
        "stale_duplicate": screen(read_request(), reply(tid=0x1233) + good, (200, 140, 2),
                                  earlier=[(read_request(tid=0x1233), 0)]),
        "stale_exception": screen(read_request(), stale_exception + good, (4, 10),
                                  earlier=[(read_request(tid=0x1233), 0)]),
        # Eight reads and a request that is no read: the first read is still one of the eight.
        "stale_past_a_short_request": screen(
            read_request(), reply(tid=0x1200) + good,
            earlier=[(read_request(tid=0x1200 + i), 0) for i in range(8)] +
            [(read_request()[:5], 0), (b"", 3)]),
        # The largest frame a stale reply may be, and one byte more (no reply: rejected).
        "stale_largest": screen(read_request(), stale_of(512) + good, (7, 250),
                                earlier=[(read_request(tid=0x1233), 0)]),
        "stale_too_large": screen(read_request(), stale_of(513) + good,
                                  earlier=[(read_request(tid=0x1233), 0)]),
        "stale_forgotten": screen(read_request(), reply(tid=0x1200) + good,
                                  earlier=[(read_request(tid=0x1200 + i), 0) for i in range(9)]),
        # Behind the whole reply: a copy of it (a unit answering twice), cut in its header; a
        # copy of an earlier one; bytes that are no reply, then a copy.
        "copy_behind": screen(read_request(), good + good),
        "copy_behind_cut": screen(read_request(), good + good, (200, 135, 3)),
        "earlier_copy_behind": screen(read_request(), good + reply(tid=0x1233),
                                      earlier=[(read_request(tid=0x1233), 0)]),
        "stray_behind": screen(read_request(), good + bytes(20) + good, (200, 140)),
    }


def text(data):
    return u16(len(data)) + data


def short(data):
    return bytes([len(data)]) + data


def jsonl_seeds():
    mixed = "température ✓ 𝄞".encode("utf-8") + b"\x00\x1f\x7f\"\\\n\r\t" + b"\xc3\x28\xed\xa0\x80\xf4\x90"
    record = bytes(range(225))
    return {
        "log": bytes([0]) + u32(1) + text(mixed),
        "publish_record": bytes([0x81]) + u32(7) + u32(5101) + bytes([1]) + record,
        "publish_short": bytes([1]) + u32(7) + u32(0xFFFFFFFF) + bytes([0]) + text(b"\x00\xff\x10"),
        "alarm": bytes([2]) + u32(2) + short(b"TQ8240R_4") + short(b"4") + short(b"smoke\x01") +
                 short(b"smoke") + bytes([7]) + u32(9),
        "alarm_no_label": bytes([2]) + u32(2) + short(b"\xff") + short(b"") + short(mixed) +
                          short(b"") + bytes([0]) + u32(0),
        "bad_reply": bytes([3]) + u32(3) + short(b"unit_id") +
                     text(b"unit id 0x09, expected 0x01") + text(b"check --addr"),
        "bad_reply_no_hint": bytes([3]) + u32(3) + short(b"exception_0x99") + text(mixed) + text(b""),
        "error_and_lost": bytes([4]) + u32(4) + text(mixed) + bytes([5]) + u32(4) + text(b"disk full"),
    }


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        if isinstance(data, str):
            data = data.encode("utf-8")
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def history_row(kinds, device, data_id, time, offset, record, forms=0):
    """One row of fuzz_history's input; `time` is (seconds, ms) for a number, else bytes;
    `forms` the ids' stored forms (low nibble the device's, high the data id's)."""
    out = bytes([kinds, forms]) + struct.pack("<II", device, data_id)
    kind = (kinds >> 4) & 7
    if kind == 0 or kind >= 4:
        out += struct.pack("<IH", time[0], time[1])
    else:
        out += bytes([len(time)]) + time
    return out + struct.pack("<h", offset) + bytes([len(record)]) + record


def history_seeds():
    r = history_row
    return {
        "empty": b"",
        "one_record": r(0, 7, 5101, (1766000000, 123), 60, bytes(range(225))),
        "escape_in_time": r(0x10, 3, 5101, b"\x1b[2J\nrow 99  forged\r\t\\", -300, b"") +
                          r(0, 4, 1, (1, 999), 0, b"\x00" * 225),
        "csv_quotes_in_blob_time": r(0x30, 1, 2, b'a,"b"\x00\xc2\x85\xff', 0, b"\x01\x02") +
                                   r(0x20, 1, 2, b"xyz", 0, b""),
        "negative_device_after_good": r(0, 5, 5, (1700000000, 0), 0, b"\xaa" * 10) +
                                      r(1, 4, 5, (1700000000, 0), 0, b""),
        "data_id_real_and_offset_out": r(0x40, 2, 2, (0, 0), 0, b"") +
                                       r(0x0C, 2, 2, (0, 0), 0, b"", forms=0x60),
        "device_past_32_bits": r(2, 0xFFFFFFFF, 0, (4000000000, 5), 1439, b""),
        # Text and reals that SQLite's INTEGER affinity stores as integers, then one it keeps.
        "ids_stored_as_integers": b"".join(
            r(0, 7, 5101, (1766000000, 0), 0, b"\x01", forms=f << 4 | f) for f in range(6)) +
            r(0, 7, 5101, (1766000000, 0), 0, b"", forms=0x70),
        "negative_id_in_text": r(1, 4, 5101, (0, 0), 0, b"", forms=0x02),
        "device_as_blob": r(0, 4, 5101, (0, 0), 0, b"", forms=0x0A),
    }


def short_text(b):
    """A text of fuzz_exposition's input: a length byte and the bytes."""
    if isinstance(b, str):
        b = b.encode("utf-8")
    return bytes([len(b)]) + b


def exposition_device(name, uri, entries, alarms, record, model=True):
    """One device of fuzz_exposition's input. `entries`: (field, type, kind, unit, scale, offset,
    help); `alarms`: (how, signal or None, name)."""
    out = short_text(name) + short_text(uri) + bytes([len(entries)])
    for field, type_, kind, unit, scale, offset, help_ in entries:
        out += bytes([field, type_, kind, unit]) + struct.pack("<dd", scale, offset) + short_text(help_)
    out += bytes([len(alarms)])
    for how, signal, name_ in alarms:
        out += bytes([how]) + (short_text(signal) if signal is not None else b"") + short_text(name_)
    return out + bytes([0 if model else 1]) + record


def exposition_seeds():
    inf = float("inf")
    plain = bytes(range(225))
    # float32 +Inf, NaN and a huge value in every 4-byte field the map may name.
    floats = (b"\x7f\x80\x00\x00" + b"\x7f\xc0\x00\x00" + b"\x7f\x7f\xff\xff") * 19
    d = exposition_device
    return {
        "one_plain": bytes([0]) + d("rack 3", "tcp://127.0.0.1:502", [], [(0, None, "smoke")],
                                    plain),
        "markup_everywhere": bytes([1]) + d(
            "<img src=x onerror=alert(1)>", "serial:///dev/tty<b>",
            [(5, 0, 0, 1, 0.1, 0, "help with \\ and \n and <i>")],
            [(0x80, None, "<script>alert(1)</script>"), (0x41, "<x>", "a\"b'c&d")], plain) +
            d("", "", [], [], plain),
        "not_utf8": bytes([0]) + d(b"hall\xea\xff", b"serial:///dev/tty\xff",
                                   [(3, 0, 1, 0, 1.0, 0.0, b"\xc0\xbc")],
                                   [(1, None, "\u6c34" * 40), (2, None, b"cut\xe6\xb0")], plain),
        "floats_at_infinity": bytes([0]) + d(
            "flow", "sim", [(i, 7, 0, 10, 1.0, 0.0, "") for i in range(0, 40, 5)], [],
            floats[:225]),
        "extreme_scales": bytes([0]) + d(
            "big", "sim",
            [(1, 0, 0, 0, 1e300, 0, ""), (2, 0, 0, 0, -1e70, 0.5, ""), (4, 5, 0, 0, 5e-324, 0, ""),
             (6, 0, 0, 0, inf, 0, ""), (8, 0, 0, 0, 0.0, 0, ""), (9, 6, 1, 3, 1.0, -1e308, "")],
            [(0x45, "TQ8240R_99", "unknown signal")], plain),
        "not_a_model_record": bytes([2]) + d("a", "sim", [], [], plain, model=False) +
                              d("b", "sim", [(0, 0, 0, 0, 1, 0, "")], [], b""),
    }


def http_request(method=0, target=0, version=0, body=0, encoding=0):
    """One request of fuzz_http's input: indexes into its tables and its flags (version: bit 0
    HTTP/1.0, bit 1 Connection: close, bit 2 keep-alive; body: bits 0-1 none, Content-Length,
    chunked, Content-Length: 0, bit 2 Expect, bit 7 sent with the next)."""
    return bytes([method, target, version, body, encoding])


def http_seeds():
    q = http_request
    together = 0x80
    return {
        "get": q(),
        "get_head_gzip_pipelined": q(encoding=1, body=together) + q(method=1, encoding=3) +
                                   q(target=1, encoding=2),
        "every_encoding": b"".join(q(encoding=e, body=together if e % 2 else 0)
                                   for e in range(12)),
        "chunked_body_then_get": q(body=2) + q(),
        "content_length_body_then_get": q(body=1 | 4) + q(),
        "empty_body_kept": q(body=3) + q(method=1),
        "http10": q(version=1 | 4) + q(version=1 | 4, encoding=1) + q(version=1),
        "errors": q(method=2) + q(target=2) + q(target=5),
        "close": q(version=2, encoding=1),
    }


def main():
    try:
        write("fuzz_process", process_seeds())
        write("fuzz_cache", cache_seeds())
        write("fuzz_settings", settings_seeds())
        write("fuzz_device_uri", device_uri_seeds())
        write("fuzz_config", config_seeds())
        write("fuzz_reply_screen", reply_screen_seeds())
        write("fuzz_jsonl", jsonl_seeds())
        write("fuzz_sim_requests", sim_requests_seeds())
        write("fuzz_history", history_seeds())
        write("fuzz_exposition", exposition_seeds())
        write("fuzz_http", http_seeds())
    except OSError as e:
        print(f"make_seeds.py: cannot write the corpus: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
