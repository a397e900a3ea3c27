/*
 * encode_frames: an editor in miniature. Makes moving pictures, encodes them into H.264
 * through the videohelper service with libvideohelper-client, and writes the stream to a file.
 *
 *   cc encode_frames.c $(pkg-config --cflags --libs videohelper-client) -o encode_frames
 *   (installed outside /usr: add -Wl,-rpath,$(pkg-config --variable=libdir videohelper-client))
 *   ./encode_frames out.h264 [FRAMES [WIDTHxHEIGHT]]
 *
 * It drives the encoder the way an editor with an event loop does: frames are sent without
 * waiting, and when the helper has enough of them the program waits on the client's descriptor
 * with poll() (a GLib or Qt program watches the same descriptor) and dispatches what came back.
 */
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <videohelper/client.h>

struct output {
  FILE* file;
  long packets;
  int failed;
};

/* Called inside dispatch, flush and destroy. Annex-B packets (every output type but MP4 and
 * MOV) carry their parameter sets, so they are written as they come. */
static void on_output(videohelper_encoder* encoder, const videohelper_output* output, void* user) {
  struct output* out = user;
  (void)encoder;
  if (output->kind == VIDEOHELPER_OUTPUT_PACKET) {
    if (fwrite(output->data, 1, output->size, out->file) != output->size) out->failed = 1;
    out->packets++;
  } else if (output->kind == VIDEOHELPER_OUTPUT_FAILED) {
    out->failed = 1;
  }
}

/* A YUV 4:2:0 picture: a diagonal gradient with a bright bar sweeping across it. */
static void make_picture(uint8_t* pixels, int width, int height, int index) {
  uint8_t* luma = pixels;
  uint8_t* cb = pixels + (size_t)width * height;
  uint8_t* cr = cb + (size_t)(width / 2) * (height / 2);
  int bar = (index * 8) % width;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      luma[(size_t)y * width + x] = (uint8_t)(abs(x - bar) < width / 20 ? 235 : 16 + (x + y + index) % 200);
  for (int y = 0; y < height / 2; y++)
    for (int x = 0; x < width / 2; x++) {
      cb[(size_t)y * (width / 2) + x] = (uint8_t)(96 + x % 64);
      cr[(size_t)y * (width / 2) + x] = (uint8_t)(96 + (y + index) % 64);
    }
}

static int fail(videohelper_client* client, const char* what, const char* message) {
  fprintf(stderr, "encode_frames: %s: %s\n", what, message);
  videohelper_client_close(client);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: encode_frames OUTPUT.h264 [FRAMES [WIDTHxHEIGHT]]\n");
    return 2;
  }
  int frames = argc > 2 ? atoi(argv[2]) : 50;
  int width = 320, height = 240;
  if (argc > 3 && sscanf(argv[3], "%dx%d", &width, &height) != 2) {
    fprintf(stderr, "encode_frames: %s is not WIDTHxHEIGHT\n", argv[3]);
    return 2;
  }
  struct output out = {fopen(argv[1], "wb"), 0, 0};
  if (!out.file) {
    perror(argv[1]);
    return 1;
  }

  videohelper_client* client = videohelper_client_new();
  if (!client) return 1;
  if (videohelper_client_connect(client, 0) != VIDEOHELPER_OK)
    return fail(client, "connect", videohelper_client_error(client));

  videohelper_settings settings;
  videohelper_settings_init(&settings, sizeof settings);
  settings.output_type = VIDEOHELPER_OUTPUT_AVI; /* an Annex-B stream */
  settings.width = width;
  settings.height = height;
  settings.frame_rate_num = 25;
  settings.frame_rate_den = 1;
  settings.quality = 600;
  settings.keyframe_interval = 25;
  videohelper_encoder* encoder = NULL;
  if (videohelper_encoder_create(client, &settings, on_output, &out, &encoder) != VIDEOHELPER_OK)
    return fail(client, "create", videohelper_client_error(client));

  size_t size = videohelper_encoder_frame_size(encoder);
  uint8_t* pixels = malloc(size);
  if (!pixels) return fail(client, "picture", "out of memory");
  struct pollfd watched = {videohelper_client_fd(client), POLLIN, 0};
  for (int index = 0; index < frames && !out.failed;) {
    make_picture(pixels, width, height, index);
    int status = videohelper_encoder_send_frame(encoder, pixels, size, index * 40LL, VIDEOHELPER_FRAME_NONBLOCK);
    if (status == VIDEOHELPER_OK) {
      index++;
    } else if (status == VIDEOHELPER_ERROR_AGAIN) {
      /* The helper has enough frames: wait for its answers, deliver what came. */
      if (poll(&watched, 1, 30000) <= 0) {
        free(pixels);
        return fail(client, "poll", "no answer from the helper");
      }
      videohelper_client_dispatch(client);
    } else {
      free(pixels);
      return fail(client, "frame", videohelper_encoder_error(encoder));
    }
  }
  free(pixels);
  if (videohelper_encoder_flush(encoder) != VIDEOHELPER_OK)
    return fail(client, "flush", videohelper_encoder_error(encoder));
  if (videohelper_encoder_destroy(encoder) != VIDEOHELPER_OK)
    return fail(client, "destroy", videohelper_client_error(client));
  videohelper_client_close(client);
  if (fclose(out.file) != 0 || out.failed) {
    fprintf(stderr, "encode_frames: %s: cannot write the stream\n", argv[1]);
    return 1;
  }
  printf("%ld frames in %ld packets to %s\n", (long)frames, out.packets, argv[1]);
  return 0;
}
