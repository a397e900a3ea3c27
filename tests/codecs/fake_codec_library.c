/* A library that looks like a codec library of another generation: a libavcodec of major 58, and
   a LAME that has lame_init and nothing more. */
unsigned avcodec_version(void) { return 58u << 16; }
void* lame_init(void) { return 0; }
