#include "codecs/LFFMPEGLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>

#include "codecs/LFFMPEGManager.h"

namespace {

// The logs alive: a context's opaque field is taken for a log only when it is one of these (other
// code may use the field for its own).
std::mutex gLogsLock;
std::set<LFFMPEGLog*>& Logs() {
  static auto* logs = new std::set<LFFMPEGLog*>;  // never destroyed: FFmpeg's threads may log at exit
  return *logs;
}

// Messages a busy decoder repeats for every damaged picture are kept to this many a call.
constexpr size_t kMostMessages = 64;

}  // namespace

LFFMPEGLog::LFFMPEGLog() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    const LFFMPEGManager& manager = LFFMPEGManager::Get();
    if (!manager.av_log_set_callback || !manager.av_log_set_level) return;
    manager.av_log_set_level(AV_LOG_ERROR);
    manager.av_log_set_callback(Callback);
  });
  std::lock_guard<std::mutex> hold(gLogsLock);
  Logs().insert(this);
}

LFFMPEGLog::~LFFMPEGLog() {
  std::lock_guard<std::mutex> hold(gLogsLock);
  Logs().erase(this);
}

void LFFMPEGLog::Watch(AVFormatContext* context) {
  if (context) context->opaque = this;
}

void LFFMPEGLog::Watch(AVCodecContext* context) {
  if (context) context->opaque = this;
}

std::vector<std::string> LFFMPEGLog::Take() {
  std::lock_guard<std::mutex> hold(lock);
  return std::move(messages);
}

void LFFMPEGLog::Callback(void* object, int level, const char* format, va_list arguments) {
  if (level > AV_LOG_ERROR || !object) return;
  const AVClass* type = *static_cast<const AVClass* const*>(object);
  if (!type || !type->class_name) return;
  void* opaque = nullptr;
  if (!std::strcmp(type->class_name, "AVFormatContext")) opaque = static_cast<AVFormatContext*>(object)->opaque;
  else if (!std::strcmp(type->class_name, "AVCodecContext")) opaque = static_cast<AVCodecContext*>(object)->opaque;
  if (!opaque) return;
  std::lock_guard<std::mutex> hold(gLogsLock);
  auto* log = static_cast<LFFMPEGLog*>(opaque);
  if (!Logs().count(log)) return;
  char line[256];
  std::vsnprintf(line, sizeof line, format, arguments);
  size_t length = std::strlen(line);
  while (length > 0 && std::strchr("\n .", line[length - 1])) line[--length] = '\0';  // one line, no full stop
  std::lock_guard<std::mutex> holdLog(log->lock);
  if (log->messages.size() < kMostMessages) log->messages.emplace_back(line);
}
