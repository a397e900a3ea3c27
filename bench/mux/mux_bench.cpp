// The writers of vhtool mux against libavformat's on the same H.264-shaped packets, as processor
// time per file: BDAV against its MPEG-TS writer in m2ts mode, AVI against its AVI writer.

extern "C" {
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/LMediaPacket.h"
#include "mux/LMultiplexerAVI.h"
#include "mux/LMultiplexerTS.h"
#include "mux/LOutputStreamFileNotify.h"

namespace {

struct Picture {
  std::vector<uint8_t> bytes;
  bool key;
};

// 40 s at 25 frames/s of 1080p-sized pictures: a 150 KB key frame every 50, 25-45 KB between.
std::vector<Picture> MakePictures() {
  std::mt19937 random(1);
  std::vector<Picture> pictures(1000);
  for (size_t i = 0; i < pictures.size(); ++i) {
    bool key = i % 50 == 0;
    size_t size = key ? 150000 : 25000 + random() % 20000;
    pictures[i].key = key;
    pictures[i].bytes.resize(size);
    for (auto& byte : pictures[i].bytes) byte = uint8_t(random() | 1);  // no start codes inside
    const uint8_t start[] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41)};
    std::memcpy(pictures[i].bytes.data(), start, sizeof start);
  }
  return pictures;
}

double ProcessSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The best of several rounds of each, in processor seconds; the two sides take turns, so that a
// change of the machine's load meets both alike. `prepare` runs before each round, off the clock.
template <class Prepare, class Ours, class Theirs>
std::pair<double, double> BestProcessTimes(Prepare prepare, Ours ours, Theirs theirs, int rounds = 7) {
  std::pair<double, double> best{1e30, 1e30};
  for (int round = 0; round < rounds; ++round) {
    prepare();
    double start = ProcessSeconds();
    ours();
    double middle = ProcessSeconds();
    theirs();
    best.first = std::min(best.first, middle - start);
    best.second = std::min(best.second, ProcessSeconds() - middle);
  }
  return best;
}

// The packets are made before the clock starts, on both sides, so that only the writers count.
// The BDAV writer takes them over (as libavformat takes references to its packets' storage), so
// each round has packets of its own.
void OurMultiplexer(std::vector<LMediaPacket>& packets, const std::string& path, const std::string& clip) {
  LVideoOutputSettings settings;
  settings.type = kOutputM2TS;
  settings.m2ts.bdav = true;
  std::snprintf(settings.m2ts.path, sizeof settings.m2ts.path, "%s", path.c_str());
  LOutputStreamFileNotify output(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  LMultiplexerTS multiplexer(output, settings);
  multiplexer.SetClipInfoPath(clip);
  multiplexer.Init();
  for (LMediaPacket& packet : packets) multiplexer.TakePacket(std::move(packet), LMultiplexerTS::kStreamVideo);
  if (!multiplexer.Finish()) std::fprintf(stderr, "ours failed: %s\n", multiplexer.ErrorText().c_str());
}

std::vector<LMediaPacket> OurPackets(const std::vector<Picture>& pictures) {
  std::vector<LMediaPacket> packets(pictures.size());
  for (size_t i = 0; i < pictures.size(); ++i) {
    LMediaPacket& packet = packets[i];
    packet.size = int32_t(pictures[i].bytes.size());
    packet.data.SetArraySize(pictures[i].bytes.size());
    std::memcpy(packet.data.array, pictures[i].bytes.data(), pictures[i].bytes.size());
    packet.pts = packet.dts = int64_t(i);
    packet.timeBase = {1, 25};
    packet.flags = pictures[i].key ? LMediaPacket::kFlagKeyFrame : 0;
  }
  return packets;
}

void OurAVI(const std::vector<LMediaPacket>& packets, const std::string& path) {
  LOutputStreamFileNotify output(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  LMultiplexerAVI multiplexer(output);
  BITMAPINFOHEADER format;
  format.biWidth = 1920;
  format.biHeight = 1080;
  format.biCompression = 0x34363248;  // "H264"
  multiplexer.AddVideoStream(format, 25);
  multiplexer.Init();
  for (const LMediaPacket& packet : packets) multiplexer.WritePacket(packet, LMultiplexerAVI::kStreamVideo);
  if (!multiplexer.Finish()) std::fprintf(stderr, "ours failed: %s\n", multiplexer.ErrorText().c_str());
}

void Libavformat(const std::vector<AVPacket*>& packets, const std::string& path, const char* formatName,
                 const char* option, const char* value) {
  AVFormatContext* context = nullptr;
  avformat_alloc_output_context2(&context, nullptr, formatName, path.c_str());
  AVStream* stream = avformat_new_stream(context, nullptr);
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = AV_CODEC_ID_H264;
  stream->codecpar->codec_tag = 0x34363248;
  stream->codecpar->width = 1920;
  stream->codecpar->height = 1080;
  stream->time_base = {1, 90000};
  AVDictionary* options = nullptr;
  if (option) av_dict_set(&options, option, value, 0);
  avio_open(&context->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (avformat_write_header(context, &options) < 0) std::fprintf(stderr, "libavformat refused the header\n");
  av_dict_free(&options);
  for (AVPacket* packet : packets) {
    AVPacket* copy = av_packet_clone(packet);  // the AVI writer may change what it is given
    av_packet_rescale_ts(copy, {1, 90000}, stream->time_base);
    av_write_frame(context, copy);
    av_packet_free(&copy);
  }
  av_write_trailer(context);
  avio_closep(&context->pb);
  avformat_free_context(context);
}

std::vector<AVPacket*> TheirPackets(const std::vector<Picture>& pictures) {
  std::vector<AVPacket*> packets;
  for (size_t i = 0; i < pictures.size(); ++i) {
    AVPacket* packet = av_packet_alloc();
    av_new_packet(packet, int(pictures[i].bytes.size()));
    std::memcpy(packet->data, pictures[i].bytes.data(), pictures[i].bytes.size());
    packet->pts = packet->dts = int64_t(i) * 3600;
    packet->flags = pictures[i].key ? AV_PKT_FLAG_KEY : 0;
    packets.push_back(packet);
  }
  return packets;
}

}  // namespace

int main() {
  av_log_set_level(AV_LOG_ERROR);
  std::vector<Picture> pictures = MakePictures();
  std::string folder = VH_BENCH_DIR;
  std::string ours = folder + "/mux_bench_ours.m2ts", theirs = folder + "/mux_bench_libavformat.m2ts";
  std::vector<LMediaPacket> ourPackets = OurPackets(pictures);
  std::vector<AVPacket*> theirPackets = TheirPackets(pictures);
  std::string clip = folder + "/mux_bench_ours.clpi";
  // Into files, and into /dev/null to see the writers without the kernel's copying and writeback
  // (which dominates the file figures and is charged to whichever process meets it).
  for (bool toFiles : {true, false}) {
    std::string ourPath = toFiles ? ours : "/dev/null", theirPath = toFiles ? theirs : "/dev/null";
    std::vector<LMediaPacket> roundPackets;
    auto [ourSeconds, theirSeconds] =
        BestProcessTimes([&] { roundPackets = OurPackets(pictures); },
                         [&] { OurMultiplexer(roundPackets, ourPath, clip); },
                         [&] { Libavformat(theirPackets, theirPath, "mpegts", "mpegts_m2ts_mode", "1"); });
    std::printf("BDAV, 1000 pictures (38.9 MB) %-13s ours %5.1f ms, libavformat %5.1f ms of processor time: ratio %.2f\n",
                toFiles ? "into a file:" : "to /dev/null:", ourSeconds * 1e3, theirSeconds * 1e3,
                theirSeconds / ourSeconds);
  }
  // The AVI writers seek back to their headers: files only.
  std::string ourAvi = folder + "/mux_bench_ours.avi", theirAvi = folder + "/mux_bench_libavformat.avi";
  auto [ourSeconds, theirSeconds] = BestProcessTimes([] {}, [&] { OurAVI(ourPackets, ourAvi); },
                                                     [&] { Libavformat(theirPackets, theirAvi, "avi", nullptr, nullptr); });
  std::printf("AVI,  1000 pictures (38.9 MB) into a file:  ours %5.1f ms, libavformat %5.1f ms of processor time: ratio %.2f\n",
              ourSeconds * 1e3, theirSeconds * 1e3, theirSeconds / ourSeconds);
  for (AVPacket*& packet : theirPackets) av_packet_free(&packet);
  for (const std::string& path : {ours, clip, theirs, ourAvi, theirAvi}) std::remove(path.c_str());
  return 0;
}
