// The C interface of the client library: handles over the C++ client and sessions. Nothing
// thrown inside ever crosses it: every entry catches and reports a failure as a status.

#include "client/include/videohelper/client.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "client/LHelperClient.h"
#include "client/LHelperSession.h"

struct videohelper_client {
  std::shared_ptr<LHelperClient> core;
  std::set<videohelper_encoder*> encoders;
  std::string error;
};

struct videohelper_encoder {
  videohelper_client* client;
  std::shared_ptr<LHelperSession> session;
  videohelper_output_callback callback;
  void* user;
  std::string error;
};

namespace {

// Rethrows the exception being handled so that it can be sorted by type, so it must only be called
// from inside a catch block. Each kind leaves a readable message in error.
videohelper_status Caught(std::string& error) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return VIDEOHELPER_ERROR_MEMORY;
  } catch (const std::exception& exception) {
    error = exception.what();
  } catch (...) {
    error = "an unexpected failure";
  }
  return VIDEOHELPER_ERROR_MEMORY;
}

// Runs body, which returns a status; whatever it throws becomes a status and a message.
template <typename Body>
videohelper_status Guarded(std::string& error, Body body) {
  try {
    return body();
  } catch (...) {
    return Caught(error);
  }
}

// Copies the session's own message into the encoder on any failure, so videohelper_encoder_error
// explains the status just returned.
videohelper_status EncoderStatus(videohelper_encoder* encoder, videohelper_status status) {
  if (status != VIDEOHELPER_OK) encoder->error = encoder->session->Error();
  return status;
}

// Every output passes here on its way to the caller: the end of an encoder carries its reason,
// readable through videohelper_encoder_error inside the callback.
void Deliver(videohelper_encoder* encoder, const videohelper_output* output, void*) {
  if (output->kind == VIDEOHELPER_OUTPUT_FAILED) encoder->error = encoder->session->EndReason();
  encoder->callback(encoder, output, encoder->user);
}

// Tears an encoder down in order: handle is cleared under the core's lock, which also guards its
// setting in videohelper_encoder_create; then the session is closed and forgotten by the core, and
// the encoder leaves its client's set. The pointer is freed last and must not be used after this
// returns.
void Release(videohelper_encoder* encoder) {
  {
    std::lock_guard hold(encoder->client->core->lock);
    encoder->session->handle = nullptr;
  }
  encoder->session->Close();
  encoder->client->core->Forget(encoder->session.get());
  encoder->client->encoders.erase(encoder);
  delete encoder;
}

}  // namespace

extern "C" {

videohelper_status videohelper_settings_init(videohelper_settings* settings, size_t size) {
  // The size must reach at least to the end of preset; a smaller struct is refused. The whole
  // given size is zeroed first, then the known defaults are copied over its start. For example, a
  // caller size larger than this library's struct gets the library's defaults in its first
  // sizeof(videohelper_settings) bytes, zeros after them, and struct_size equal to the library's
  // size.
  if (!settings || size < offsetof(videohelper_settings, preset) + sizeof(const char*)) return VIDEOHELPER_ERROR_ARGUMENT;
  videohelper_settings defaults{};
  defaults.struct_size = uint32_t(std::min(size, sizeof defaults));
  defaults.output_type = VIDEOHELPER_OUTPUT_MP4;
  defaults.pixel_format = VIDEOHELPER_PIXEL_YUV420P;
  defaults.quality = VIDEOHELPER_UNSET;
  defaults.average_kbps = VIDEOHELPER_UNSET;
  defaults.keyframe_interval = VIDEOHELPER_UNSET;
  defaults.color_primaries = defaults.color_transfer = defaults.color_matrix = defaults.color_range = VIDEOHELPER_UNSET;
  // A caller built against a later header has fields this library does not know: zero, as their
  // defaults will be.
  std::memset(settings, 0, size);
  std::memcpy(settings, &defaults, std::min(size, sizeof defaults));
  return VIDEOHELPER_OK;
}

const char* videohelper_version(void) { return VH_CLIENT_VERSION; }

// Takes an int rather than the enum, so any value, known or not, yields a string; unlisted values
// give "unknown status".
const char* videohelper_status_text(int status) {
  switch (status) {
    case VIDEOHELPER_OK: return "done";
    case VIDEOHELPER_ERROR_ARGUMENT: return "invalid argument";
    case VIDEOHELPER_ERROR_FRAME_SIZE: return "wrong frame size";
    case VIDEOHELPER_ERROR_UNREACHABLE: return "the helper cannot be reached";
    case VIDEOHELPER_ERROR_GONE: return "the helper went away";
    case VIDEOHELPER_ERROR_REFUSED: return "refused by the helper";
    case VIDEOHELPER_ERROR_TIMEOUT: return "no answer from the helper";
    case VIDEOHELPER_ERROR_AGAIN: return "too many frames unanswered";
    case VIDEOHELPER_ERROR_MEMORY: return "out of memory";
    case VIDEOHELPER_ERROR_STATE: return "not possible in this state";
    default: return "unknown status";
  }
}

// Returns null both when the core reports itself not Valid and on any exception; the unique_ptr
// frees the half-made client in either case. There is no handle yet to hold a message.
videohelper_client* videohelper_client_new(void) {
  try {
    auto client = std::make_unique<videohelper_client>();
    client->core = std::make_shared<LHelperClient>();
    if (!client->core->Valid()) return nullptr;
    return client.release();
  } catch (...) {
    return nullptr;
  }
}

videohelper_status videohelper_client_connect(videohelper_client* client, unsigned flags) {
  if (!client) return VIDEOHELPER_ERROR_ARGUMENT;
  // The same string receives Connect's own message and, through Guarded, that of anything Connect
  // throws.
  return Guarded(client->error, [&] { return client->core->Connect(flags, client->error); });
}

int videohelper_client_started_helper(const videohelper_client* client) {
  return client && client->core->StartedHelper() ? 1 : 0;
}

videohelper_status videohelper_client_shutdown_helper(videohelper_client* client) {
  if (!client) return VIDEOHELPER_ERROR_ARGUMENT;
  return Guarded(client->error, [&] {
    // The helper ends this editor's encoders anyway; their connections go first, so that none
    // of them keeps it serving.
    while (!client->encoders.empty()) Release(*client->encoders.begin());
    return client->core->ShutdownHelper(client->error);
  });
}

void videohelper_client_close(videohelper_client* client) {
  if (!client) return;
  // Exceptions are swallowed so that the client is deleted in every case; encoders still open are
  // released first.
  try {
    while (!client->encoders.empty()) Release(*client->encoders.begin());
    client->core->Forget(nullptr);
  } catch (...) {
  }
  delete client;
}

// The returned pointer stays valid while the client lives and its error string is not changed by a
// later call.
const char* videohelper_client_error(const videohelper_client* client) { return client ? client->error.c_str() : ""; }

int videohelper_client_fd(const videohelper_client* client) { return client ? client->core->Descriptor() : -1; }

int videohelper_client_dispatch(videohelper_client* client) {
  if (!client) return 0;
  try {
    // On null or on an exception the result is 0, with the reason left in the client's error.
    return client->core->Dispatch();
  } catch (...) {
    Caught(client->error);
    return 0;
  }
}

int videohelper_client_wait(videohelper_client* client, int timeout_ms) {
  if (!client) return 0;
  try {
    return client->core->Wait(timeout_ms);
  } catch (...) {
    Caught(client->error);
    return 0;
  }
}

videohelper_status videohelper_encoder_create(videohelper_client* client, const videohelper_settings* settings,
                                              videohelper_output_callback callback, void* user,
                                              videohelper_encoder** encoder) {
  if (!client) return VIDEOHELPER_ERROR_ARGUMENT;
  return Guarded(client->error, [&] {
    // These failures are reported through the client, since no encoder exists yet. *encoder is
    // cleared only after it is known to be non-null.
    if (!settings || !callback || !encoder) {
      client->error = "settings, callback and encoder must not be null";
      return VIDEOHELPER_ERROR_ARGUMENT;
    }
    *encoder = nullptr;
    if (!client->core->Connected()) {
      client->error = "the client is not connected";
      return VIDEOHELPER_ERROR_STATE;
    }
    // On any failure below, the unique_ptr frees the new encoder; the session is closed after its
    // message is copied to the client.
    auto made = std::make_unique<videohelper_encoder>();
    made->client = client;
    made->session = std::make_shared<LHelperSession>(client->core);
    made->callback = callback;
    made->user = user;
    made->session->callback = Deliver;
    videohelper_status status = made->session->Open();
    // Create runs only when Open succeeded, and the first failing status is the one returned.
    if (status == VIDEOHELPER_OK) status = made->session->Create(*settings);
    if (status != VIDEOHELPER_OK) {
      client->error = made->session->Error();
      made->session->Close();
      return status;
    }
    {
      // The session learns its handle only after Create succeeds. The handle is set under the
      // core's lock, the same lock Release takes to clear it.
      std::lock_guard hold(client->core->lock);
      made->session->handle = made.get();
    }
    client->encoders.insert(made.get());
    *encoder = made.release();
    return VIDEOHELPER_OK;
  });
}

size_t videohelper_encoder_frame_size(const videohelper_encoder* encoder) { return encoder ? encoder->session->FrameSize() : 0; }

int videohelper_encoder_pixel_format(const videohelper_encoder* encoder) {
  return encoder ? encoder->session->PixelFormat() : -1;
}

const char* videohelper_encoder_notes(const videohelper_encoder* encoder) {
  return encoder ? encoder->session->Notes().c_str() : "";
}

videohelper_status videohelper_encoder_send_frame(videohelper_encoder* encoder, const void* pixels, size_t size,
                                                  int64_t position_ms, unsigned flags) {
  if (!encoder) return VIDEOHELPER_ERROR_ARGUMENT;
  return Guarded(encoder->error, [&] {
    return EncoderStatus(encoder, encoder->session->SendFrame(pixels, size, position_ms, flags));
  });
}

// Returns null on a null encoder or on failure, with the reason then readable through
// videohelper_encoder_error. Guarded's status is not returned.
void* videohelper_encoder_frame_buffer(videohelper_encoder* encoder) {
  if (!encoder) return nullptr;
  void* bytes = nullptr;
  Guarded(encoder->error, [&] {
    bytes = encoder->session->FrameBuffer();
    return EncoderStatus(encoder, bytes ? VIDEOHELPER_OK : VIDEOHELPER_ERROR_MEMORY);
  });
  return bytes;
}

videohelper_status videohelper_encoder_send_buffer(videohelper_encoder* encoder, int64_t position_ms, unsigned flags) {
  if (!encoder) return VIDEOHELPER_ERROR_ARGUMENT;
  return Guarded(encoder->error, [&] {
    return EncoderStatus(encoder, encoder->session->SendFrameBuffer(position_ms, flags));
  });
}

videohelper_status videohelper_encoder_flush(videohelper_encoder* encoder) {
  if (!encoder) return VIDEOHELPER_ERROR_ARGUMENT;
  return Guarded(encoder->error, [&] { return EncoderStatus(encoder, encoder->session->Flush()); });
}

// A null encoder counts as success. The encoder is freed whatever Destroy returns, so a failure
// message is copied to the client, where it stays readable. Exceptions from Release are swallowed,
// and the returned status is Destroy's alone.
videohelper_status videohelper_encoder_destroy(videohelper_encoder* encoder) {
  if (!encoder) return VIDEOHELPER_OK;
  videohelper_status status = Guarded(encoder->error, [&] { return encoder->session->Destroy(); });
  if (status != VIDEOHELPER_OK) encoder->client->error = encoder->session->Error();
  try {
    Release(encoder);
  } catch (...) {
  }
  return status;
}

const char* videohelper_encoder_error(const videohelper_encoder* encoder) { return encoder ? encoder->error.c_str() : ""; }

}  // extern "C"
