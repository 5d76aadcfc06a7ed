/* C frames around libjpeg; see codec_frames.h for why they are C. */
#include "files/codec_frames.h"

#include <setjmp.h>
#include <stdio.h> /* jpeglib.h needs FILE */
#include <stdlib.h>

#include <jpeglib.h>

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
