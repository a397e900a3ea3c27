/*
 * videohelper client library: encode pictures into H.264 through the videohelper service.
 *
 * An editor opens a client, connects (the helper is started when nobody serves it), creates
 * encoders from settings, sends them raw pictures, and gets the decoder configuration record
 * and the compressed packets back through a callback of its own.
 *
 *   videohelper_client* client = videohelper_client_new();
 *   videohelper_client_connect(client, 0);
 *   videohelper_settings settings;
 *   videohelper_settings_init(&settings, sizeof settings);
 *   settings.width = 1280; settings.height = 720; settings.frame_rate_num = 25; settings.frame_rate_den = 1;
 *   videohelper_encoder* encoder;
 *   videohelper_encoder_create(client, &settings, on_output, user, &encoder);
 *   for (...) videohelper_encoder_send_frame(encoder, pixels, size, position_ms, 0);
 *   videohelper_encoder_flush(encoder);
 *   videohelper_encoder_destroy(encoder);
 *   videohelper_client_close(client);
 *
 * Callbacks. Output reaches the callback only inside calls made by the program, in the thread
 * making them: videohelper_client_dispatch, videohelper_client_wait, and the calls that wait for
 * the helper (videohelper_encoder_send_frame when frames are waiting, _flush, _destroy). An event
 * loop watches videohelper_client_fd() for reading and calls videohelper_client_dispatch()
 * whenever it is readable; dispatch never blocks. A simple program just calls the functions in
 * order: flush returns once every packet of the frames before it has been delivered.
 *
 * Threads. The library runs threads of its own for the connection, but a client and its
 * encoders must be used by one thread at a time (any thread). Callbacks may send frames and
 * dispatch; they must not flush, destroy or close (do that after the call that delivered them).
 *
 * Errors. Every call that can fail returns a videohelper_status (VIDEOHELPER_OK, 0, on success);
 * videohelper_client_error() and videohelper_encoder_error() give a one-line message of the last
 * failure of that handle, meant for people (its wording may change; the code is the answer).
 * No call ever throws, aborts or exits.
 *
 * The editor. The helper serves only while an editor runs: a connected client lists its process
 * as the running editor until its last client is closed.
 *
 * ABI. libvideohelper-client.so.1: functions are only added, never changed or removed, while
 * the soname stays; records the caller fills (videohelper_settings) carry their size and grow only
 * at their end; records the library hands out (videohelper_output) also grow only at their end.
 * Handles are opaque. An incompatible change gives a new soname.
 */
#ifndef VIDEOHELPER_CLIENT_H
#define VIDEOHELPER_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VIDEOHELPER_CLIENT_BUILDING)
#define VIDEOHELPER_API __attribute__((visibility("default")))
#else
#define VIDEOHELPER_API
#endif

#define VIDEOHELPER_CLIENT_VERSION_MAJOR 1
#define VIDEOHELPER_CLIENT_VERSION_MINOR 0

typedef struct videohelper_client videohelper_client;
typedef struct videohelper_encoder videohelper_encoder;

typedef enum videohelper_status {
  VIDEOHELPER_OK = 0,
  VIDEOHELPER_ERROR_ARGUMENT = 1,    /* a null handle or pointer, or settings out of range */
  VIDEOHELPER_ERROR_FRAME_SIZE = 2,  /* a frame whose byte count is not the encoder's frame size */
  VIDEOHELPER_ERROR_UNREACHABLE = 3, /* no helper answers and none could be started */
  VIDEOHELPER_ERROR_GONE = 4,        /* the helper went away (ended, crashed, closed the connection) */
  VIDEOHELPER_ERROR_REFUSED = 5,     /* the helper refused the request; the message says why */
  VIDEOHELPER_ERROR_TIMEOUT = 6,     /* the helper did not answer in time */
  VIDEOHELPER_ERROR_AGAIN = 7,       /* VIDEOHELPER_FRAME_NONBLOCK: too many frames unanswered */
  VIDEOHELPER_ERROR_MEMORY = 8,      /* out of memory or descriptors */
  VIDEOHELPER_ERROR_STATE = 9        /* not connected yet, already connected, or a frame after flush */
} videohelper_status;

/* The output type whose saved settings the encoder starts from; it also decides the packets'
 * form: length-prefixed NAL units for MP4 and MOV, Annex-B for the others. */
typedef enum videohelper_output_type {
  VIDEOHELPER_OUTPUT_AVI = 0,
  VIDEOHELPER_OUTPUT_MP4 = 4,
  VIDEOHELPER_OUTPUT_MOV = 5,
  VIDEOHELPER_OUTPUT_FLV = 6,
  VIDEOHELPER_OUTPUT_M2TS = 13,
  VIDEOHELPER_OUTPUT_MKV = 15
} videohelper_output_type;

/* Pictures are contiguous: planes one after the other, each row of BGRA, BGR24 and YUYV422
 * padded to a multiple of 4 bytes (BGR24 alone ever needs it), planar rows unpadded.
 * videohelper_encoder_frame_size gives the byte count of one frame. */
typedef enum videohelper_pixel_format {
  VIDEOHELPER_PIXEL_BGRA = 0,    /* 4 bytes a pixel: blue, green, red, alpha */
  VIDEOHELPER_PIXEL_BGR24 = 1,   /* 3 bytes a pixel: blue, green, red */
  VIDEOHELPER_PIXEL_YUYV422 = 6, /* Y0 U Y1 V for each pair of pixels */
  VIDEOHELPER_PIXEL_YUV420P = 7  /* Y plane, then U and V planes of half the width and height */
} videohelper_pixel_format;

/* What to encode. Fill it with videohelper_settings_init, then change what you need. A value of
 * VIDEOHELPER_UNSET (or the default init gives) leaves the choice to the saved settings of the
 * output type or to the helper. */
#define VIDEOHELPER_UNSET (-1)

typedef struct videohelper_settings {
  uint32_t struct_size;    /* set by videohelper_settings_init: sizeof as the caller knows it */
  int32_t output_type;     /* videohelper_output_type; default MP4 */
  int32_t width, height;   /* even, 16 to 8192 each, 8192 x 4320 at most in all */
  int32_t pixel_format;    /* videohelper_pixel_format; default YUV420P */
  double frame_rate;       /* frames per second; 0: frame_rate_num / frame_rate_den */
  int32_t frame_rate_num;  /* the rate as a fraction (exact frame durations); 0/0: frame_rate alone */
  int32_t frame_rate_den;
  int32_t aspect_num;      /* display aspect ratio; 0/0: that of square pixels */
  int32_t aspect_den;
  int32_t quality;         /* 0..1024 (512 normal, 768 high, 1024 lossless); UNSET: saved */
  int32_t average_kbps;    /* average data rate held within a band; 0 off; UNSET: saved, or
                              off when quality or bitrate_kbps is given */
  int32_t keyframe_interval; /* a key frame at least every N frames; 0 off; UNSET: saved */
  int32_t bitrate_kbps;    /* an exact average bit rate; 0: none */
  int32_t max_bitrate_kbps;/* peak rate; 0: none */
  int32_t buffer_kbit;     /* decoder buffer; 0: none */
  int32_t max_level;       /* highest H.264 level as level_idc (41 for 4.1); 0: any */
  int32_t bframes;         /* B frames between references, 0..16 (none for AVI) */
  int32_t color_primaries; /* ITU-T H.273 code points of YUV input; UNSET: not said */
  int32_t color_transfer;
  int32_t color_matrix;
  int32_t color_range;     /* 0 limited, 1 full; UNSET: not said */
  const char* preset;      /* x264 speed preset name; NULL: the helper's own */
} videohelper_settings;

/* Fills settings with the defaults; size is sizeof *settings as the caller compiled it. */
VIDEOHELPER_API videohelper_status videohelper_settings_init(videohelper_settings* settings, size_t size);

/* What an encoder hands back. */
typedef enum videohelper_output_kind {
  VIDEOHELPER_OUTPUT_CONFIGURATION = 1, /* the 'avcC' decoder configuration record, once, first */
  VIDEOHELPER_OUTPUT_PACKET = 2,        /* one compressed picture */
  VIDEOHELPER_OUTPUT_FAILED = 3         /* the encoder can do no more: videohelper_encoder_error says why */
} videohelper_output_kind;

#define VIDEOHELPER_PACKET_KEY_FRAME 1u

typedef struct videohelper_output {
  int32_t kind;           /* videohelper_output_kind */
  const uint8_t* data;    /* valid during the callback only */
  size_t size;
  int64_t pts, dts;       /* packets: times in time_base units */
  int32_t time_base_num;  /* seconds per unit */
  int32_t time_base_den;
  uint32_t flags;         /* VIDEOHELPER_PACKET_KEY_FRAME */
} videohelper_output;

typedef void (*videohelper_output_callback)(videohelper_encoder* encoder, const videohelper_output* output,
                                            void* user);

/* The library's version, "MAJOR.MINOR.PATCH". */
VIDEOHELPER_API const char* videohelper_version(void);
/* A short text for a status code; never NULL. */
VIDEOHELPER_API const char* videohelper_status_text(int status);

/* A new, unconnected client; NULL when out of memory. */
VIDEOHELPER_API videohelper_client* videohelper_client_new(void);

/* Flags of videohelper_client_connect. */
#define VIDEOHELPER_CONNECT_NO_LAUNCH 1u /* fail (UNREACHABLE) rather than start the helper */

/* Finds the helper: its socket is $XDG_RUNTIME_DIR/videohelper/videohelper.sock (else
 * /tmp/videohelper-<uid>/), where a systemd user socket may hold it. When nobody answers, the
 * program "videohelper" is started, looked for in VIDEOHELPER_SERVICE_PATH (':'-separated), then
 * beside the calling program, then in the bin folder installed beside this library. */
VIDEOHELPER_API videohelper_status videohelper_client_connect(videohelper_client* client, unsigned flags);
/* 1 when videohelper_client_connect started the helper, else 0. */
VIDEOHELPER_API int videohelper_client_started_helper(const videohelper_client* client);
/* Asks the helper to end once no other editor uses it, and waits (up to 5 s) until it no longer
 * serves, so that a next connection starts a new one. The client's encoders end first: their
 * handles are freed, as by videohelper_encoder_destroy, whatever the status, even when this call
 * fails. Do not use or destroy them afterwards. Nothing is sent to a helper that went away
 * (another may serve by now): that gives VIDEOHELPER_ERROR_GONE. */
VIDEOHELPER_API videohelper_status videohelper_client_shutdown_helper(videohelper_client* client);
/* Destroys the client's remaining encoders and frees the client. NULL is allowed. */
VIDEOHELPER_API void videohelper_client_close(videohelper_client* client);
/* The message of the client's last failure ("" when none). Valid until the next call on it. */
VIDEOHELPER_API const char* videohelper_client_error(const videohelper_client* client);

/* A descriptor that is readable while output waits to be dispatched (or an answer of the helper
 * came in); watch it with poll, a GLib source or a QSocketNotifier. It belongs to the client. */
VIDEOHELPER_API int videohelper_client_fd(const videohelper_client* client);
/* Delivers what has arrived to the callbacks, without blocking. Returns the number delivered. */
VIDEOHELPER_API int videohelper_client_dispatch(videohelper_client* client);
/* Waits up to timeout_ms (-1: without limit) until the descriptor is readable, then delivers
 * what is there. Returns the number delivered (0 when the time ran out, or when only an answer
 * of the helper came in). */
VIDEOHELPER_API int videohelper_client_wait(videohelper_client* client, int timeout_ms);

/* Creates an encoder on the connected client; on success *encoder is its handle. The callback
 * receives its output (see above). On failure the client's error says why (the helper's reason
 * for a refusal). */
VIDEOHELPER_API videohelper_status videohelper_encoder_create(videohelper_client* client,
                                                              const videohelper_settings* settings,
                                                              videohelper_output_callback callback, void* user,
                                                              videohelper_encoder** encoder);
/* The bytes of one frame, in the encoder's pixel format and size. */
VIDEOHELPER_API size_t videohelper_encoder_frame_size(const videohelper_encoder* encoder);
/* The pixel format frames are sent in (a videohelper_pixel_format). */
VIDEOHELPER_API int videohelper_encoder_pixel_format(const videohelper_encoder* encoder);
/* What the helper decided that was not asked for (one line each), or "". */
VIDEOHELPER_API const char* videohelper_encoder_notes(const videohelper_encoder* encoder);

/* Flags of videohelper_encoder_send_frame. */
#define VIDEOHELPER_FRAME_KEY_FRAME 1u /* make this frame a key frame */
#define VIDEOHELPER_FRAME_NONBLOCK 2u  /* AGAIN instead of waiting when frames are unanswered */

/* Sends one frame shown at position_ms: milliseconds from 0 (the start of the stream), below 2^31,
 * rising strictly from frame to frame. The encoder puts each frame on the frame time (of the
 * encoder's rate) nearest its position, one frame on each: a position before 0, one not after the
 * previous frame's, or one on the same frame time is refused (VIDEOHELPER_ERROR_ARGUMENT; the
 * message names both positions) and the frame is not sent. Large frames
 * travel in shared memory that the helper reads from, small ones inside the message; the bytes
 * are copied before this returns. At most two frames are unanswered at once: beyond that the call delivers output and
 * waits (or says AGAIN with VIDEOHELPER_FRAME_NONBLOCK). A frame the helper refuses later is
 * reported by the next send or flush. */
VIDEOHELPER_API videohelper_status videohelper_encoder_send_frame(videohelper_encoder* encoder, const void* pixels,
                                                                  size_t size, int64_t position_ms,
                                                                  unsigned flags);
/* The same with the frame built in place: videohelper_encoder_frame_buffer gives memory of
 * videohelper_encoder_frame_size bytes for the next frame, which the caller fills (a picture read
 * from a file straight into it, say) and sends with videohelper_encoder_send_buffer. A large frame
 * then travels in shared memory that the helper reads from, without being copied by the library;
 * after sending, the memory is no longer the caller's (the library gives it out again for a later
 * frame once the helper has read it: do not write to it). Asking again before sending gives the
 * same memory; a frame refused before it is sent (a position, AGAIN, a timeout) keeps it for the
 * next try. NULL (with the reason in videohelper_encoder_error) when there is no memory or the
 * stream has ended; send_buffer without a buffer is VIDEOHELPER_ERROR_ARGUMENT. */
VIDEOHELPER_API void* videohelper_encoder_frame_buffer(videohelper_encoder* encoder);
VIDEOHELPER_API videohelper_status videohelper_encoder_send_buffer(videohelper_encoder* encoder, int64_t position_ms,
                                                                   unsigned flags);
/* Ends the stream: returns once every packet of the frames sent has been delivered. The encoder
 * then takes no more frames (videohelper_encoder_send_frame gives VIDEOHELPER_ERROR_STATE);
 * flushing again sends nothing and returns the first flush's status (VIDEOHELPER_OK after a
 * flush that succeeded). */
VIDEOHELPER_API videohelper_status videohelper_encoder_flush(videohelper_encoder* encoder);
/* Ends the encoder in the helper and frees the handle (always, whatever the status; a failure's
 * message is then the client's error). Output that arrived before is delivered first. NULL is
 * allowed. */
VIDEOHELPER_API videohelper_status videohelper_encoder_destroy(videohelper_encoder* encoder);
/* The message of the encoder's last failure ("" when none). */
VIDEOHELPER_API const char* videohelper_encoder_error(const videohelper_encoder* encoder);

#ifdef __cplusplus
}
#endif

#endif /* VIDEOHELPER_CLIENT_H */
