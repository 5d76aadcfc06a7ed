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

/* `base` must stay the first member: libjpeg hands back only a pointer to it, which the error
   handler casts to the whole struct. */
struct kv_jpeg_error {
  struct jpeg_error_mgr base;
  jmp_buf jump;
};

#define KV_JPEG_STREAM_BUFFER 65536

/* `base` comes first for the same kind of cast, from `cinfo->src`. The buffer lives here because
   libjpeg keeps reading from it between fills. */
struct kv_jpeg_stream {
  struct jpeg_source_mgr base;
  kv_jpeg_read_fn read;
  void* context;
  JOCTET buffer[KV_JPEG_STREAM_BUFFER];
};

struct kv_jpeg_reader {
  struct jpeg_decompress_struct cinfo;
  struct kv_jpeg_error error;
  struct jpeg_progress_mgr progress;
  struct kv_jpeg_stream* stream; /* a streamed reader's source, else NULL */
  int created;
};

/* Nothing to prepare: the zeroed allocation leaves `bytes_in_buffer` at 0, so the first access
   triggers a fill. */
static void kv_jpeg_stream_init(j_decompress_ptr cinfo) { (void)cinfo; }

/* Never answers FALSE, so the decoder never suspends for want of input; even an exhausted source
   yields two bytes. */
static boolean kv_jpeg_stream_fill(j_decompress_ptr cinfo) {
  struct kv_jpeg_stream* stream = (struct kv_jpeg_stream*)cinfo->src;
  size_t n = stream->read(stream->context, stream->buffer, KV_JPEG_STREAM_BUFFER);
  if (n == 0) {
    /* As the memory source does: the picture ends here, padded by the decoder. */
    stream->buffer[0] = (JOCTET)0xFF;
    stream->buffer[1] = (JOCTET)JPEG_EOI;
    n = 2;
  }
  stream->base.next_input_byte = stream->buffer;
  stream->base.bytes_in_buffer = n;
  return TRUE;
}

/* A skip may run past what is buffered. With 65536 bytes left and 70000 to skip, the first round
   leaves 4464, refills, and the pointer then moves 4464 into the new data. After the data ends,
   each fill still supplies 2 bytes, so the loop ends. */
static void kv_jpeg_stream_skip(j_decompress_ptr cinfo, long count) {
  struct jpeg_source_mgr* source = cinfo->src;
  if (count <= 0) return;
  while ((size_t)count > source->bytes_in_buffer) {
    count -= (long)source->bytes_in_buffer;
    kv_jpeg_stream_fill(cinfo);
  }
  source->next_input_byte += count;
  source->bytes_in_buffer -= (size_t)count;
}

static void kv_jpeg_stream_term(j_decompress_ptr cinfo) { (void)cinfo; }

/* Must not return to libjpeg, whose default handler would end the process. It lands in the setjmp
   of the function now running, hence each entry point sets its own. */
static void kv_jpeg_on_error(j_common_ptr cinfo) {
  struct kv_jpeg_error* error = (struct kv_jpeg_error*)cinfo->err;
  longjmp(error->jump, 1);
}

/* Drops warnings and traces, so damage the decoder can recover from does not fail the picture. */
static void kv_jpeg_on_message(j_common_ptr cinfo, int level) {
  (void)cinfo;
  (void)level;
}

static void kv_jpeg_on_output(j_common_ptr cinfo) { (void)cinfo; }

/* libjpeg calls this while it works. Scan 500 still passes; scan 501 leaves through the error jump
   like a library fault. */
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
  /* Set only after creation returns: a jump out of it leaves 0, and closing then skips the destroy
     call. */
  reader->created = 1;
  /* Creation makes `mem` and clears the other fields except `err` and the client data, so the
     bound, the progress hook and the source must all be set after it. */
  reader->cinfo.mem->max_memory_to_use = (long)max_memory;
  reader->progress.progress_monitor = kv_jpeg_on_progress;
  reader->cinfo.progress = &reader->progress;
  if (reader->stream != NULL) {
    reader->stream->base.init_source = kv_jpeg_stream_init;
    reader->stream->base.fill_input_buffer = kv_jpeg_stream_fill;
    reader->stream->base.skip_input_data = kv_jpeg_stream_skip;
    reader->stream->base.resync_to_restart = jpeg_resync_to_restart;
    reader->stream->base.term_source = kv_jpeg_stream_term;
    reader->cinfo.src = &reader->stream->base;
  } else {
    jpeg_mem_src(&reader->cinfo, data, (unsigned long)size);
  }
  return 1;
}

static kv_jpeg_reader* kv_jpeg_reader_new(const uint8_t* data, size_t size, kv_jpeg_read_fn read,
                                          void* context, size_t max_memory) {
  /* Zeroed memory matters: `stream` and `created` must read as unset until they are filled in. */
  kv_jpeg_reader* reader = (kv_jpeg_reader*)calloc(1, sizeof(kv_jpeg_reader));
  if (reader == NULL) return NULL;
  if (read != NULL) {
    reader->stream = (struct kv_jpeg_stream*)calloc(1, sizeof(struct kv_jpeg_stream));
    if (reader->stream == NULL) {
      free(reader);
      return NULL;
    }
    reader->stream->read = read;
    reader->stream->context = context;
  }
  /* The handlers go in before setup, since creation itself can already report an error through
     them. */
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

kv_jpeg_reader* kv_jpeg_reader_open(const uint8_t* data, size_t size, size_t max_memory) {
  return kv_jpeg_reader_new(data, size, NULL, NULL, max_memory);
}

kv_jpeg_reader* kv_jpeg_reader_open_stream(kv_jpeg_read_fn read, void* context, size_t max_memory) {
  return kv_jpeg_reader_new(NULL, 0, read, context, max_memory);
}

/* Also takes a half-built reader from a failed setup: `created` tells whether there is a decoder
   to destroy, and freeing a NULL stream does nothing. */
void kv_jpeg_reader_close(kv_jpeg_reader* reader) {
  if (reader == NULL) return;
  if (reader->created) jpeg_destroy_decompress(&reader->cinfo);
  free(reader->stream);
  free(reader);
}

/* Only stores a number, so it needs no jump target. */
void kv_jpeg_set_max_memory(kv_jpeg_reader* reader, size_t max_memory) {
  reader->cinfo.mem->max_memory_to_use = (long)max_memory;
}

/* Comes before any sizing or decoding: those rely on the header read here and on the output colour
   space chosen below. */
int kv_jpeg_read_info(kv_jpeg_reader* reader, kv_jpeg_info* out) {
  j_decompress_ptr cinfo = &reader->cinfo;
  if (setjmp(reader->error.jump)) return 0;
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return 0;
  out->width = cinfo->image_width;
  out->height = cinfo->image_height;
  out->adobe_inverted = 0;
  out->coefficient_bytes = 0;
  /* A first scan that lacks some components means more scans follow, even in a file that is not
     progressive. */
  if (cinfo->progressive_mode || cinfo->comps_in_scan < cinfo->num_components) {
    /* Whole MCU rows of blocks per component, as the coefficient buffer holds them. */
    for (int i = 0; i < cinfo->num_components; ++i) {
      const jpeg_component_info* c = &cinfo->comp_info[i];
      uint64_t across = ((uint64_t)c->width_in_blocks + c->h_samp_factor) / c->h_samp_factor * c->h_samp_factor;
      uint64_t down = ((uint64_t)c->height_in_blocks + c->v_samp_factor) / c->v_samp_factor * c->v_samp_factor;
      out->coefficient_bytes += across * down * sizeof(JBLOCK);
    }
  }
  /* Set after the header, which resets the output defaults, and before the start, which builds the
     converter. YCCK goes out as CMYK because libjpeg does not turn either into RGB; the caller
     does that. */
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

/* May be repeated with different scales before the start. Sides round up: 1001 pixels at scale 1
   give 126. */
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

/* Sets the scale again, since sizing calls leave behind the last one tried. For a multi-scan file,
   the start reads all the scans, so the scan limit usually strikes here. */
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

/* libjpeg may return fewer rows than asked, hence the loop. A 50-row picture read 16 at a time
   gives 16, 16, 16 and 2, then success with 0. After a failure `*got` stays 0, even if some rows
   were written. */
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
