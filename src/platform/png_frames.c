/* C frames around libpng; see png_frames.h for why they are C. */
#include "platform/png_frames.h"

#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include <png.h>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KV_HOST_LITTLE_ENDIAN 1
#else
#define KV_HOST_LITTLE_ENDIAN 0
#endif

/* Clearing the fields leaves an empty buffer, so a second release frees only NULL and the struct
   can be filled again. */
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
  kv_read_fn read;
  void* context;
};

/* libpng requires that its error handler does not return, so this jumps to the setjmp of the
   function now running, which then answers 0. The message is dropped. */
static void kv_png_on_error(png_structp png, png_const_charp message) {
  (void)message;
  png_longjmp(png, 1);
}

/* Without a handler of its own, libpng would print warnings to stderr; they never fail a read or a
   write here. */
static void kv_png_on_warning(png_structp png, png_const_charp message) {
  (void)png;
  (void)message;
}

static void kv_png_read_stream(png_structp png, png_bytep out, size_t count) {
  kv_png_reader* reader = (kv_png_reader*)png_get_io_ptr(png);
  /* libpng expects the full count from this callback and has no return value to test, so a short
     read must leave through png_error. */
  if (reader->read(reader->context, out, count) != count) png_error(png, "truncated");
}

kv_png_reader* kv_png_reader_open_stream(kv_read_fn read, void* context) {
  /* Zeroed memory lets kv_png_reader_close tell which libpng structs exist when a later step of
     the opening fails. */
  kv_png_reader* reader = (kv_png_reader*)calloc(1, sizeof(kv_png_reader));
  if (reader == NULL) return NULL;
  reader->read = read;
  reader->context = context;
  reader->png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, kv_png_on_error, kv_png_on_warning);
  if (reader->png != NULL) reader->info = png_create_info_struct(reader->png);
  if (reader->png == NULL || reader->info == NULL) {
    kv_png_reader_close(reader);
    return NULL;
  }
  png_set_read_fn(reader->png, reader, kv_png_read_stream);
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
    /* The info struct is absent when its creation failed during opening, and libpng then takes
       NULL in its place. */
    png_destroy_read_struct(&reader->png, reader->info != NULL ? &reader->info : NULL, NULL);
  }
  free(reader);
}

int kv_png_read_info_by_pass(kv_png_reader* reader, kv_png_info* out) {
  png_structp png = reader->png;
  png_infop info = reader->info;
  /* The target must be set anew in each function, because a jump into a frame that has already
     returned is undefined. */
  if (setjmp(png_jmpbuf(png))) return 0;
  png_read_info(png, info);
  int color_type = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  /* The expansions combine: a palette picture with a tRNS chunk comes out as 4 channels of 8 bits,
     and a 2-bit grey one without it as 1 channel of 8 bits. */
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  /* PNG stores 16-bit samples high byte first, so 0x1234 arrives as 12 34 and a little-endian host
     needs 34 12. */
  if (depth == 16 && KV_HOST_LITTLE_ENDIAN) png_set_swap(png);
  int interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  /* Applies the transformations requested above to info; the getters below therefore describe the
     rows as they will be delivered, not as the file stores them. */
  png_read_update_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->channels = png_get_channels(png, info);
  out->bit_depth = png_get_bit_depth(png, info);
  out->interlaced = interlaced;
  return 1;
}

/* Needs a successful kv_png_read_info_by_pass first. libpng keeps the position, so successive
   calls continue downwards. Each of the `count` pointers needs room for a whole converted row: 100
   RGBA pixels at 16 bits take 800 bytes. */
int kv_png_read_rows(kv_png_reader* reader, uint8_t** rows, uint32_t count) {
  if (setjmp(png_jmpbuf(reader->png))) return 0;
  png_read_rows(reader->png, rows, NULL, count);
  return 1;
}

static void kv_png_write_memory(png_structp png, png_bytep data, size_t count) {
  kv_bytes* out = (kv_bytes*)png_get_io_ptr(png);
  if (count > out->capacity - out->size) {
    size_t wanted = out->size + count;
    /* Doubling keeps the number of reallocations low over many small writes. With 8000 of 8192
       bytes used, 300 more want 8300, so the capacity becomes 16384. */
    size_t capacity = out->capacity < 4096 ? 4096 : out->capacity;
    while (capacity < wanted) capacity *= 2;
    uint8_t* grown = (uint8_t*)realloc(out->data, capacity);
    /* A failed realloc leaves the old block in out->data, where kv_bytes_release can still free
       it. */
    if (grown == NULL) png_error(png, "out of memory");
    out->data = grown;
    out->capacity = capacity;
  }
  memcpy(out->data + out->size, data, count);
  out->size += count;
}

/* Memory needs no flushing, but passing NULL instead would install libpng's stdio flush, which
   takes the io pointer for a FILE. */
static void kv_png_flush_memory(png_structp png) { (void)png; }

/* `stride` is the distance in bytes between row starts and may exceed the row's own length. After
   a failure `out` may hold part of a file, and the caller still has to release it. */
int kv_png_write(const uint8_t* pixels, uint32_t width, uint32_t height, size_t stride,
                 int channels, int bit_depth, const kv_png_text* texts, size_t text_count,
                 kv_bytes* out) {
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
  for (size_t i = 0; i < text_count; ++i) {
    /* The library copies the key and the text. */
    png_text text;
    memset(&text, 0, sizeof text);
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = (png_charp)texts[i].key;
    text.text = (png_charp)texts[i].text;
    text.text_length = strlen(texts[i].text);
    png_set_text(png, info, &text, 1);
  }
  png_write_info(png, info);
  /* This has to follow png_write_info: libpng accepts the swap only once writing the header has
     told it the depth is 16. */
  if (bit_depth == 16 && KV_HOST_LITTLE_ENDIAN) png_set_swap(png);
  for (uint32_t y = 0; y < height; ++y) {
    png_write_row(png, (png_const_bytep)(pixels + (size_t)y * stride));
  }
  /* No second info struct is needed, since the texts already went out with png_write_info. */
  png_write_end(png, NULL);
  png_destroy_write_struct(&png, &info);
  return 1;
}
