#pragma once
// What FFmpeg says about one of our demuxers or decoders: its error messages (a damaged container
// it resynchronises past, a picture it conceals) are the only word of some damage. They are kept
// for the object that watches the context instead of being printed; messages about contexts nobody
// watches are dropped, so FFmpeg never writes to the terminal once a log is made.

#include <mutex>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;

class LFFMPEGLog {
 public:
  LFFMPEGLog();
  ~LFFMPEGLog();
  LFFMPEGLog(const LFFMPEGLog&) = delete;
  LFFMPEGLog& operator=(const LFFMPEGLog&) = delete;

  // Errors about these contexts (and the copies a threaded decoder makes of one) come here. The
  // log must outlive them.
  void Watch(AVFormatContext* context);
  void Watch(AVCodecContext* context);
  // The errors logged since the last call, one line each.
  std::vector<std::string> Take();

 private:
  static void Callback(void* object, int level, const char* format, va_list arguments);

  std::mutex lock;
  std::vector<std::string> messages;
};
