/* The libjpeg calls of the picture pipeline (libpng's are in
 * platform/png_frames.h). The library reports errors by longjmp; written in C,
 * these frames hold nothing with a destructor, so a jump can never skip C++
 * clean-up. Every function sets its own jump target before it calls into the
 * library and answers 1 on success, 0 on failure; a reader that failed must
 * only be closed. */
#ifndef KORVANE_FILES_CODEC_FRAMES_H
#define KORVANE_FILES_CODEC_FRAMES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* JPEG reading. */
typedef struct kv_jpeg_reader kv_jpeg_reader;

enum { KV_JPEG_GREY = 1, KV_JPEG_RGB = 3, KV_JPEG_CMYK = 4 };

typedef struct kv_jpeg_info {
  uint32_t width;
  uint32_t height;
  int kind;           /* KV_JPEG_GREY, KV_JPEG_RGB or KV_JPEG_CMYK: the samples per pixel */
  int adobe_inverted; /* CMYK written by Adobe software stores inverted samples */
  /* Progressive or multi-scan files keep every DCT coefficient of the
   * picture until the last scan: this many bytes of them. 0 otherwise. */
  uint64_t coefficient_bytes;
} kv_jpeg_info;

/* Where a streamed reader pulls its bytes: up to `count` into `out`, the
 * answer saying how many; fewer means the data ended or could not be read. */
typedef size_t (*kv_jpeg_read_fn)(void* context, uint8_t* out, size_t count);

/* The reader borrows `data`; the decoder's own allocations stop at
 * `max_memory` bytes. NULL when out of memory. */
kv_jpeg_reader* kv_jpeg_reader_open(const uint8_t* data, size_t size, size_t max_memory);
/* The same pulling its bytes from `read` (with `context`) until closed; data
 * that ends early reads as the end of the picture, as with memory. */
kv_jpeg_reader* kv_jpeg_reader_open_stream(kv_jpeg_read_fn read, void* context, size_t max_memory);
void kv_jpeg_reader_close(kv_jpeg_reader* reader);
/* Replaces the memory bound; before kv_jpeg_start. */
void kv_jpeg_set_max_memory(kv_jpeg_reader* reader, size_t max_memory);
int kv_jpeg_read_info(kv_jpeg_reader* reader, kv_jpeg_info* info);
/* The output size at scale scale_num/8 (1 to 8), without decoding. */
int kv_jpeg_scaled_size(kv_jpeg_reader* reader, int scale_num, uint32_t* width, uint32_t* height);
/* Starts decoding at scale scale_num/8 and gives the output size. */
int kv_jpeg_start(kv_jpeg_reader* reader, int scale_num, uint32_t* width, uint32_t* height);
/* Up to `count` output rows; `*got` says how many were filled. */
int kv_jpeg_read_rows(kv_jpeg_reader* reader, uint8_t** rows, uint32_t count, uint32_t* got);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_FILES_CODEC_FRAMES_H */
