/* C frames around libpng and libjpeg; see codec_frames.h for why they are C. */
#include "files/codec_frames.h"

#include <setjmp.h>
#include <stdio.h> /* jpeglib.h needs FILE */
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <png.h>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KV_HOST_LITTLE_ENDIAN 1
#else
#define KV_HOST_LITTLE_ENDIAN 0
#endif

void kv_bytes_release(kv_bytes* bytes) {
  free(bytes->data);
  bytes->data = NULL;
  bytes->size = 0;
  bytes->capacity = 0;
}

/* ---- PNG ---------------------------------------------------------------- */

struct kv_png_reader {
  png_structp png;
  png_infop info;
  const uint8_t* data;
  size_t size;
  size_t offset;
};

static void kv_png_on_error(png_structp png, png_const_charp message) {
  (void)message;
  png_longjmp(png, 1);
}

static void kv_png_on_warning(png_structp png, png_const_charp message) {
  (void)png;
  (void)message;
}

static void kv_png_read_memory(png_structp png, png_bytep out, size_t count) {
  kv_png_reader* reader = (kv_png_reader*)png_get_io_ptr(png);
  if (count > reader->size - reader->offset) png_error(png, "truncated");
  memcpy(out, reader->data + reader->offset, count);
  reader->offset += count;
}

kv_png_reader* kv_png_reader_open(const uint8_t* data, size_t size) {
  kv_png_reader* reader = (kv_png_reader*)calloc(1, sizeof(kv_png_reader));
  if (reader == NULL) return NULL;
  reader->data = data;
  reader->size = size;
  reader->png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, kv_png_on_error, kv_png_on_warning);
  if (reader->png != NULL) reader->info = png_create_info_struct(reader->png);
  if (reader->png == NULL || reader->info == NULL) {
    kv_png_reader_close(reader);
    return NULL;
  }
  png_set_read_fn(reader->png, reader, kv_png_read_memory);
#ifdef PNG_IGNORE_ADLER32
  /* Chunk CRCs still guard the data; the second checksum of the zlib stream
   * only costs time on large pictures. */
  png_set_option(reader->png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  return reader;
}

void kv_png_reader_close(kv_png_reader* reader) {
  if (reader == NULL) return;
  if (reader->png != NULL) {
    png_destroy_read_struct(&reader->png, reader->info != NULL ? &reader->info : NULL, NULL);
  }
  free(reader);
}

int kv_png_read_info(kv_png_reader* reader, kv_png_info* out) {
  png_structp png = reader->png;
  png_infop info = reader->info;
  if (setjmp(png_jmpbuf(png))) return 0;
  png_read_info(png, info);
  int color_type = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16 && KV_HOST_LITTLE_ENDIAN) png_set_swap(png);
  int interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  if (interlaced) (void)png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->channels = png_get_channels(png, info);
  out->bit_depth = png_get_bit_depth(png, info);
  out->interlaced = interlaced;
  return 1;
}

int kv_png_read_rows(kv_png_reader* reader, uint8_t** rows, uint32_t count) {
  if (setjmp(png_jmpbuf(reader->png))) return 0;
  png_read_rows(reader->png, rows, NULL, count);
  return 1;
}

int kv_png_read_image(kv_png_reader* reader, uint8_t** rows) {
  if (setjmp(png_jmpbuf(reader->png))) return 0;
  png_read_image(reader->png, rows);
  return 1;
}

static void kv_png_write_memory(png_structp png, png_bytep data, size_t count) {
  kv_bytes* out = (kv_bytes*)png_get_io_ptr(png);
  if (count > out->capacity - out->size) {
    size_t wanted = out->size + count;
    size_t capacity = out->capacity < 4096 ? 4096 : out->capacity;
    while (capacity < wanted) capacity *= 2;
    uint8_t* grown = (uint8_t*)realloc(out->data, capacity);
    if (grown == NULL) png_error(png, "out of memory");
    out->data = grown;
    out->capacity = capacity;
  }
  memcpy(out->data + out->size, data, count);
  out->size += count;
}

static void kv_png_flush_memory(png_structp png) { (void)png; }

int kv_png_write(const uint8_t* pixels, uint32_t width, uint32_t height, size_t stride,
                 int channels, int bit_depth, kv_bytes* out) {
  int color_type;
  switch (channels) {
    case 1:
      color_type = PNG_COLOR_TYPE_GRAY;
      break;
    case 2:
      color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
      break;
    case 3:
      color_type = PNG_COLOR_TYPE_RGB;
      break;
    case 4:
      color_type = PNG_COLOR_TYPE_RGB_ALPHA;
      break;
    default:
      return 0;
  }
  if (bit_depth != 8 && bit_depth != 16) return 0;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, kv_png_on_error, kv_png_on_warning);
  if (png == NULL) return 0;
  png_infop info = png_create_info_struct(png);
  if (info == NULL) {
    png_destroy_write_struct(&png, NULL);
    return 0;
  }
  /* png and info are not changed past this point, so they survive the jump. */
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 0;
  }
  png_set_write_fn(png, out, kv_png_write_memory, kv_png_flush_memory);
  png_set_IHDR(png, info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (bit_depth == 16 && KV_HOST_LITTLE_ENDIAN) png_set_swap(png);
  for (uint32_t y = 0; y < height; ++y) {
    png_write_row(png, (png_const_bytep)(pixels + (size_t)y * stride));
  }
  png_write_end(png, NULL);
  png_destroy_write_struct(&png, &info);
  return 1;
}

/* ---- JPEG --------------------------------------------------------------- */

/* Progressive files can hold thousands of tiny scans, each costing a full
 * pass over the picture; past this many the file is treated as hostile. */
#define KV_JPEG_MAX_SCANS 500

struct kv_jpeg_error {
  struct jpeg_error_mgr base;
  jmp_buf jump;
};

struct kv_jpeg_reader {
  struct jpeg_decompress_struct cinfo;
  struct kv_jpeg_error error;
  struct jpeg_progress_mgr progress;
  int created;
};

static void kv_jpeg_on_error(j_common_ptr cinfo) {
  struct kv_jpeg_error* error = (struct kv_jpeg_error*)cinfo->err;
  longjmp(error->jump, 1);
}

static void kv_jpeg_on_message(j_common_ptr cinfo, int level) {
  (void)cinfo;
  (void)level;
}

static void kv_jpeg_on_output(j_common_ptr cinfo) { (void)cinfo; }

static void kv_jpeg_on_progress(j_common_ptr cinfo) {
  j_decompress_ptr dinfo = (j_decompress_ptr)cinfo;
  if (dinfo->input_scan_number > KV_JPEG_MAX_SCANS) kv_jpeg_on_error(cinfo);
}

/* Creation and the memory source can both fail (the source refuses empty
 * input), so they share one jump target. */
static int kv_jpeg_setup(kv_jpeg_reader* reader, const uint8_t* data, size_t size,
                         size_t max_memory) {
  if (setjmp(reader->error.jump)) return 0;
  jpeg_create_decompress(&reader->cinfo);
  reader->created = 1;
  reader->cinfo.mem->max_memory_to_use = (long)max_memory;
  reader->progress.progress_monitor = kv_jpeg_on_progress;
  reader->cinfo.progress = &reader->progress;
  jpeg_mem_src(&reader->cinfo, data, (unsigned long)size);
  return 1;
}

kv_jpeg_reader* kv_jpeg_reader_open(const uint8_t* data, size_t size, size_t max_memory) {
  kv_jpeg_reader* reader = (kv_jpeg_reader*)calloc(1, sizeof(kv_jpeg_reader));
  if (reader == NULL) return NULL;
  reader->cinfo.err = jpeg_std_error(&reader->error.base);
  reader->error.base.error_exit = kv_jpeg_on_error;
  reader->error.base.emit_message = kv_jpeg_on_message;
  reader->error.base.output_message = kv_jpeg_on_output;
  if (!kv_jpeg_setup(reader, data, size, max_memory)) {
    kv_jpeg_reader_close(reader);
    return NULL;
  }
  return reader;
}

void kv_jpeg_reader_close(kv_jpeg_reader* reader) {
  if (reader == NULL) return;
  if (reader->created) jpeg_destroy_decompress(&reader->cinfo);
  free(reader);
}

int kv_jpeg_read_info(kv_jpeg_reader* reader, kv_jpeg_info* out) {
  j_decompress_ptr cinfo = &reader->cinfo;
  if (setjmp(reader->error.jump)) return 0;
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return 0;
  out->width = cinfo->image_width;
  out->height = cinfo->image_height;
  out->adobe_inverted = 0;
  switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo->out_color_space = JCS_GRAYSCALE;
      out->kind = KV_JPEG_GREY;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo->out_color_space = JCS_CMYK;
      out->kind = KV_JPEG_CMYK;
      out->adobe_inverted = cinfo->saw_Adobe_marker ? 1 : 0;
      break;
    default:
      cinfo->out_color_space = JCS_RGB;
      out->kind = KV_JPEG_RGB;
      break;
  }
  return 1;
}

int kv_jpeg_scaled_size(kv_jpeg_reader* reader, int scale_num, uint32_t* width, uint32_t* height) {
  j_decompress_ptr cinfo = &reader->cinfo;
  if (setjmp(reader->error.jump)) return 0;
  cinfo->scale_num = (unsigned int)scale_num;
  cinfo->scale_denom = 8;
  jpeg_calc_output_dimensions(cinfo);
  *width = cinfo->output_width;
  *height = cinfo->output_height;
  return 1;
}

int kv_jpeg_start(kv_jpeg_reader* reader, int scale_num, uint32_t* width, uint32_t* height) {
  j_decompress_ptr cinfo = &reader->cinfo;
  if (setjmp(reader->error.jump)) return 0;
  cinfo->scale_num = (unsigned int)scale_num;
  cinfo->scale_denom = 8;
  if (!jpeg_start_decompress(cinfo)) return 0;
  *width = cinfo->output_width;
  *height = cinfo->output_height;
  return 1;
}

int kv_jpeg_read_rows(kv_jpeg_reader* reader, uint8_t** rows, uint32_t count, uint32_t* got) {
  j_decompress_ptr cinfo = &reader->cinfo;
  *got = 0;
  if (setjmp(reader->error.jump)) return 0;
  uint32_t filled = 0;
  while (filled < count && cinfo->output_scanline < cinfo->output_height) {
    JDIMENSION n = jpeg_read_scanlines(cinfo, (JSAMPARRAY)(rows + filled), count - filled);
    if (n == 0) return 0; /* a memory source never suspends: no progress is a fault */
    filled += n;
  }
  *got = filled;
  return 1;
}
