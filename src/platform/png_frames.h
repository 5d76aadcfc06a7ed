/* The libpng calls of the picture pipeline and of the desktop's thumbnails.
 * The library reports errors by longjmp; written in C, these frames hold
 * nothing with a destructor, so a jump can never skip C++ clean-up. Every
 * function sets its own jump target before it calls into the library and
 * answers 1 on success, 0 on failure; a reader that failed must only be
 * closed. */
#ifndef KORVANE_PLATFORM_PNG_FRAMES_H
#define KORVANE_PLATFORM_PNG_FRAMES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A growable byte buffer owned by C code; release with kv_bytes_release. */
typedef struct kv_bytes {
  uint8_t* data;
  size_t size;
  size_t capacity;
} kv_bytes;

void kv_bytes_release(kv_bytes* bytes);

/* One text chunk: a keyword and its text, both NUL-terminated. */
typedef struct kv_png_text {
  const char* key;
  const char* text;
} kv_png_text;

/* PNG reading. Palettes are expanded to RGB, grey below 8 bits to 8 bits, a
 * tRNS chunk to an alpha channel; 16-bit samples come in host byte order. */
typedef struct kv_png_reader kv_png_reader;

typedef struct kv_png_info {
  uint32_t width;
  uint32_t height;
  int channels;  /* 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA */
  int bit_depth; /* 8 or 16 */
  int interlaced;
} kv_png_info;

/* Where a streamed reader pulls its bytes: up to `count` into `out`, the
 * answer saying how many; fewer means the data ended or could not be read. */
typedef size_t (*kv_read_fn)(void* context, uint8_t* out, size_t count);
/* The reader calls `read` (with `context`) until it is closed. */
kv_png_reader* kv_png_reader_open_stream(kv_read_fn read, void* context);
void kv_png_reader_close(kv_png_reader* reader);
/* Reads the header; an interlaced picture is then read pass by pass with
 * kv_png_read_rows: the rows of each of the seven passes that
 * has pixels, each row holding only that pass's pixels of it. */
int kv_png_read_info_by_pass(kv_png_reader* reader, kv_png_info* info);
/* The next `count` rows of a non-interlaced picture (or of a pass). */
int kv_png_read_rows(kv_png_reader* reader, uint8_t** rows, uint32_t count);

/* PNG writing with the library's default filters and compression, and
 * `text_count` uncompressed text chunks right after the header. 16-bit
 * samples are read in host byte order. `out` must start empty. */
int kv_png_write(const uint8_t* pixels, uint32_t width, uint32_t height, size_t stride,
                 int channels, int bit_depth, const kv_png_text* texts, size_t text_count,
                 kv_bytes* out);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_PLATFORM_PNG_FRAMES_H */
