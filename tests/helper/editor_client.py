#!/usr/bin/env python3
"""The editor's side in Python, from docs/protocol.md and docs/helper.md alone: registers itself as
the editor, starts the helper through the channel, creates an H.264 encoder, sends five frames,
flushes, and checks the configuration record and the packets that come back. Exits 0 on success.

Usage: editor_client.py TOOLS_FOLDER (where the videohelper program is)
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "xpc"))
import protocol_client as channel  # noqa: E402

WIDTH, HEIGHT = 64, 48


def image_format():
    # format 7 (YUV 4:2:0), width, height, two reserved, stride, bottomUp + padding, strideU,
    # strideV, widthU, widthV, heightU, heightV, planePointers
    return struct.pack("<iiiIIIB3xIIIIiiI", 7, WIDTH, HEIGHT, 0, 0, WIDTH, 0, WIDTH // 2, WIDTH // 2, 0, 0, 0, 0, 0)


def main():
    os.environ["VIDEOHELPER_SERVICE_PATH"] = sys.argv[1]
    apps = os.path.join(channel.service_folder(), "apps")
    os.makedirs(apps, mode=0o700, exist_ok=True)
    entry = os.path.join(apps, str(os.getpid()))
    with open(entry, "w") as f:
        f.write("com.quillfern.reelmont\nReelmont\n")
    try:
        sock = channel.connect_or_launch("videohelper")
        reader = channel.Reader(sock)

        def send(entries):
            data, fds = channel.frame(channel.MESSAGE, 0, entries)
            sock.sendall(data)

        def next_message():
            kind, _, values = reader.frame()
            assert kind == channel.MESSAGE, kind
            return values

        codec = bytearray(68)
        struct.pack_into("<IB3xiB3xiB3xi", codec, 40, 0x61766331, 0, 768, 0, 0, 0, 0)
        video_format = image_format() + struct.pack("<dii", 25.0, 1, 1)
        send({"ENCODE_CREATE": ("bool", True), "CODEC_SETTINGS_TYPE": ("int64", 4),
              "FFMPEG_CODEC_DATA": ("data", bytes(codec)), "VIDEO_FORMAT": ("data", video_format)})
        answer = next_message()
        assert answer.get("ENCODE_CREATE_REPLY") is True, answer
        encoder = answer["ENCODER_ID"]
        assert len(answer["VIDEO_FORMAT"]) == 72

        picture = bytes((x * 3 + y) & 255 for y in range(HEIGHT) for x in range(WIDTH)) + bytes([128]) * (WIDTH * HEIGHT // 2)
        for i in range(5):
            send({"ENCODE_FRAME": ("bool", True), "ENCODER_ID": ("uint64", encoder), "IMAGE_FORMAT": ("data", image_format()),
                  "IMAGE_BUFFER_DATA": ("data", picture), "VIDEO_POSITION": ("int64", i * 40)})
        send({"ENCODE_FLUSH": ("bool", True), "ENCODER_ID": ("uint64", encoder)})
        records, packets, accepted = 0, [], 0
        while True:
            values = next_message()
            if "ENCODE_EXTRA_DATA" in values:
                assert not packets, "the record comes first"
                assert values["ENCODE_EXTRA_DATA"][0] == 1, "an avcC record starts with version 1"
                records += 1
            elif "MEDIA_PACKET" in values:
                header = values["MEDIA_PACKET"]
                pts, dts, num, den, size, flags = struct.unpack_from("<qqiiI", header, 4)[:4] + struct.unpack_from("<ii", header, 32)
                assert size == len(values["MEDIA_PACKET_DATA"]) and (num, den) == (1, 25)
                packets.append((pts, flags))
            elif values.get("ENCODE_FRAME_REPLY") is True:
                accepted += 1
            elif "ENCODE_FLUSH_REPLY" in values:
                assert values["ENCODE_FLUSH_REPLY"] is True
                break
        assert accepted == 5 and records == 1, (accepted, records)
        assert [pts for pts, _ in packets] == [0, 1, 2, 3, 4], packets
        assert packets[0][1] & 1, "the first packet is a key frame"
        send({"SHUTDOWN_HELPER": ("bool", True)})
        assert next_message().get("SHUTDOWN_HELPER_REPLY") is True
        print("python editor: ok")
    finally:
        os.unlink(entry)


if __name__ == "__main__":
    main()
